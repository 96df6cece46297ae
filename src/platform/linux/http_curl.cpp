#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/adapters.h"

namespace lirra::platform::linux_adapters {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void init_curl_once() {
  static const bool initialised = [] {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  (void)initialised;
}

long millis(std::chrono::milliseconds duration) { return static_cast<long>(duration.count()); }

// "30 s", or "300 ms" for a time that is not in whole seconds.
std::string duration_text(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

// State of one transfer that the callbacks see.
struct Transfer {
  CURL* handle = nullptr;
  const HttpStreamHandlers* handlers = nullptr;
  std::string* body = nullptr;  // when the whole answer is collected
  std::optional<std::string> content_length;
  bool follows_redirects = false;
  bool location_seen = false;  // in the header block being read
  bool head_delivered = false;
  bool stopped = false;
  // The longest wait for data once connected, and when data last moved. Until the connection
  // (with its TLS handshake) is made, the connect time-out is the one that counts.
  std::chrono::milliseconds stall_timeout{0};
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_received = 0;
  curl_off_t last_sent = 0;
  bool connecting = true;
  bool stalled = false;

  // Set once the request is about to go out: every connect and handshake before it is done.
  bool connected() const {
    curl_off_t pretransfer = 0;
    return curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
           pretransfer > 0;
  }

  HttpResponseHead head() const {
    HttpResponseHead result;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
    char* url = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
    if (url != nullptr) result.url = url;
    result.content_length = content_length;
    return result;
  }

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    if (handlers != nullptr && handlers->on_head && !handlers->on_head(head())) stopped = true;
    return !stopped;
  }

  // A header block that curl answers itself (an interim answer, a redirect it follows) is not
  // the final answer's head.
  bool is_final_block() const {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return false;
    return !(status >= 300 && status < 400 && location_seen && follows_redirects);
  }
};

std::string trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return std::string(text);
}

// Each header block (one per answer, redirects included) starts with its status line; only the
// last block's Content-Length counts.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer.content_length.reset();
    transfer.location_seen = false;
  }
  // The blank line ends a block: the head is known before the first byte of the body, so a
  // failure from here on is a failure to read the answer, not to get one.
  if (line == "\r\n" || line == "\n") {
    if (transfer.is_final_block() && !transfer.deliver_head()) return 0;
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") transfer.content_length = trim(line.substr(colon + 1));
    if (name == "location") transfer.location_seen = true;
  }
  return size * count;
}

// Called about once a second and whenever data moves; ends a transfer that waited too long.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (!transfer.connected()) {
    transfer.connecting = true;
    return 0;
  }
  if (std::exchange(transfer.connecting, false)) transfer.last_activity = now;
  if (received != transfer.last_received || sent != transfer.last_sent) {
    transfer.last_received = received;
    transfer.last_sent = sent;
    transfer.last_activity = now;
    return 0;
  }
  if (now - transfer.last_activity < transfer.stall_timeout) return 0;
  transfer.stalled = true;
  return 1;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view block(data, size * count);
  if (transfer.body != nullptr) {
    transfer.body->append(block);
    return block.size();
  }
  if (!transfer.deliver_head()) return 0;
  if (transfer.handlers->on_data && !transfer.handlers->on_data(block)) {
    transfer.stopped = true;
    return 0;
  }
  return block.size();
}

// A connection not made in time; curl's own text says only that an operation timed out.
std::optional<std::string> timeout_text(const HttpRequest& request, bool connected) {
  const auto connect = request.connect_timeout;
  const auto total = request.total_timeout;
  if (connected || connect.count() == 0 || (total.count() > 0 && total < connect)) {
    return std::nullopt;
  }
  return "connecting timed out after " + duration_text(connect);
}

class CurlClient : public HttpClient {
 public:
  CurlClient() { init_curl_once(); }

  Result<HttpResponse> perform(const HttpRequest& request) override {
    HttpResponse response;
    Transfer transfer;
    transfer.body = &response.body;
    auto done = run(request, transfer);
    if (!done) return fail(done.error());
    response.status = transfer.head().status;
    return response;
  }

  Result<> stream(const HttpRequest& request, const HttpStreamHandlers& handlers) override {
    Transfer transfer;
    transfer.handlers = &handlers;
    auto done = run(request, transfer);
    if (!done) return done;
    // An answer without a body still has a head.
    if (!transfer.deliver_head()) return fail("stopped");
    return {};
  }

 private:
  static Result<> run(const HttpRequest& request, Transfer& transfer) {
    CurlHandle curl(curl_easy_init());
    if (!curl) return fail("could not create an HTTP request");
    CURL* handle = curl.get();
    transfer.handle = handle;
    char error[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 65536L);
    const bool follows_redirects = request.max_redirects > 0;
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, follows_redirects ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, request.max_redirects);
    if (request.https_only) {
      curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
      curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    if (!request.ca_file.empty()) {
      curl_easy_setopt(handle, CURLOPT_CAINFO, request.ca_file.c_str());
      curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }
    if (request.total_timeout.count() > 0) {
      curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, millis(request.total_timeout));
    }
    if (request.connect_timeout.count() > 0) {
      curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, millis(request.connect_timeout));
    }
    transfer.follows_redirects = follows_redirects;
    if (request.stall_timeout.count() > 0) {
      transfer.stall_timeout = request.stall_timeout;
      curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
      curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }
    if (request.method == "POST") {
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // No "Expect: 100-continue" round trip: the servers answer the whole body at once.
    HeaderList headers(curl_slist_append(nullptr, "Expect:"));
    if (!headers) return fail("could not create an HTTP request");
    for (const auto& [name, value] : request.headers) {
      // The list's head stays; a failed append leaves the list as it was.
      if (curl_slist_append(headers.get(), (name + ": " + value).c_str()) == nullptr) {
        return fail("could not create an HTTP request");
      }
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(handle);
    if (transfer.stopped) return fail("stopped");
    if (transfer.stalled) {
      return fail(request.url + ": no data arrived for " + duration_text(request.stall_timeout));
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      if (auto text = timeout_text(request, transfer.connected())) {
        return fail(request.url + ": " + *text);
      }
    }
    if (code != CURLE_OK) {
      return fail(request.url + ": " + (error[0] != '\0' ? error : curl_easy_strerror(code)));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<HttpClient> make_http_client() { return std::make_shared<CurlClient>(); }

}  // namespace lirra::platform::linux_adapters
