#pragma once

// A blocking HTTP client. Transport failures (no connection, a time-out, a broken answer) are
// failures; any HTTP answer, whatever its status, is a response for the caller to judge.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace lirra::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds total_timeout{0};  // 0 = no limit on the whole exchange
  // Name lookup, connecting and the TLS handshake together; 0 = the library's own limit.
  std::chrono::milliseconds connect_timeout{0};
  // The longest wait for data once connected; 0 = no limit.
  std::chrono::milliseconds stall_timeout{0};
  long max_redirects = 5;
  // The request and every redirect must use https.
  bool https_only = false;
  // Trust only the certificate authorities in this PEM file; empty: the system's store.
  std::string ca_file;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The final answer's status line and headers, after any redirects.
struct HttpResponseHead {
  long status = 0;
  std::string url;                            // the address that answered
  std::optional<std::string> content_length;  // the raw header value
};

struct HttpStreamHandlers {
  // Called once, before any body data; false stops the transfer.
  std::function<bool(const HttpResponseHead&)> on_head;
  // Each block of body data in order; false stops the transfer.
  std::function<bool(std::string_view)> on_data;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The whole answer in memory.
  virtual Result<HttpResponse> perform(const HttpRequest& request) = 0;
  // The answer as it arrives. A transfer stopped by a handler fails too; the handler knows why.
  virtual Result<> stream(const HttpRequest& request, const HttpStreamHandlers& handlers) = 0;
};

}  // namespace lirra::platform
