#pragma once

// A blocking HTTP client. Transport failures (no connection, a time-out, a broken answer) are
// failures; any HTTP answer, whatever its status, is a response for the caller to judge.

#include <chrono>
#include <string>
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
  std::chrono::milliseconds connect_timeout{0};
  long max_redirects = 5;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> perform(const HttpRequest& request) = 0;
};

}  // namespace lirra::platform
