#include "shell/gtk/page_server.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "util/text.h"

namespace lirra::shell::gtk {
namespace {

struct DecoderFree {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderFree>;

std::string quoted_source(const std::string& hash) {
  // A hash already starting with a quote is used as it is; otherwise "sha256-x" becomes
  // "'sha256-x'".
  if (!hash.empty() && hash.front() == '\'') return hash;
  return "'" + hash + "'";
}

bool is_html(std::string_view mime) { return mime == "text/html"; }

}  // namespace

std::string policy_with_script_hashes(std::string_view policy,
                                      const std::vector<std::string>& hashes) {
  if (hashes.empty()) return std::string(policy);
  std::string out;
  std::size_t start = 0;
  bool first = true;
  // The loop also runs past the last ';', so "a; b" gives "a" and " b", and "a;" keeps an empty
  // last directive. The directives are joined by ';' again, so the original spacing survives.
  while (start <= policy.size()) {
    const auto end = std::min(policy.find(';', start), policy.size());
    std::string directive(policy.substr(start, end - start));
    // The name is trim_blanks(directive) up to its first space, so " script-src 'self'" matches
    // and the hashes follow 'self'.
    const auto name = trim_blanks(directive).substr(0, trim_blanks(directive).find(' '));
    if (name == "script-src") {
      for (const auto& hash : hashes) directive += " " + quoted_source(hash);
    }
    if (!first) out += ';';
    out += directive;
    first = false;
    start = end + 1;
  }
  return out;
}

Result<std::string> brotli_decode(std::span<const std::uint8_t> compressed) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return fail("cannot create a Brotli decoder");
  std::string out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  for (;;) {
    // Each pass takes up to 16384 bytes of output; next_in and available_in carry the input
    // position between passes.
    std::uint8_t buffer[16384];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    const auto state = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                     &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (state == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (state == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All input was given at once, so a decoder that still wants more means the data is truncated.
    if (state == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("the page data is cut short");
    return fail(std::string("the page data is not valid Brotli: ") +
                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
  }
}

PageResponse serve_page(std::span<const context::PageFile> pages, std::string_view path,
                        const std::string& policy) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& page : pages) {
    if (page.path != path) continue;
    auto body = brotli_decode(page.brotli);
    // Pages are searched in order and the first match wins; one that fails to decode answers 500
    // with the decoder's message as its body.
    if (!body) return {500, "text/plain", body.error(), {}};
    PageResponse response{200, std::string(page.mime), std::move(body).value(), {}};
    if (is_html(page.mime)) response.headers.emplace_back("Content-Security-Policy", policy);
    return response;
  }
  return {404, "text/plain", "Not found: " + std::string(path), {}};
}

std::string page_url(std::string_view page) {
  std::string url = std::string(kPageScheme) + "://" + std::string(kPageHost);
  if (page.empty() || page.front() != '/') url += '/';
  return url + std::string(page);
}

}  // namespace lirra::shell::gtk
