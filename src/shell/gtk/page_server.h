#pragma once

// The answers of the app:// scheme: files of the embedded page table, Brotli-decoded, with their
// MIME type; the HTML pages carry the build's content-security policy as a response header.
// Plain functions without GTK, so that the answers can be checked on their own.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/context.h"
#include "util/result.h"

namespace lirra::shell::gtk {

inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageHost = "localhost";

struct PageResponse {
  int status = 200;
  std::string mime;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The policy with the script hashes added to its script-src directive, each as a quoted source
// expression ("'sha256-...'"); a policy without script-src is returned as it is.
std::string policy_with_script_hashes(std::string_view policy,
                                      const std::vector<std::string>& hashes);

Result<std::string> brotli_decode(std::span<const std::uint8_t> compressed);

// The answer for the (already percent-decoded) URL path; "/" means "/index.html". An unknown
// path answers 404.
PageResponse serve_page(std::span<const context::PageFile> pages, std::string_view path,
                        const std::string& policy);

// The address of a page of the table, e.g. "app://localhost/index.html".
std::string page_url(std::string_view page);

}  // namespace lirra::shell::gtk
