/*
 * Implements the test side of the automation socket. AutomationLine frames newline-terminated
 * lines over a connected Unix socket, buffering partial reads. AutomationClient starts a reader
 * thread at construction that parses each incoming line and files it, under one mutex, either as
 * an event or as the answer for its id. request() takes the next id, sends, then waits on the
 * condition variable for that answer or for the connection to close, and events() waits the same
 * way for enough matching payloads. Destruction shuts the socket down so the reader's blocking
 * read returns and the thread can be joined.
 */
#include "automation_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "test_support.h"

namespace lirra::testing {

using namespace std::chrono_literals;

AutomationLine::AutomationLine(const std::filesystem::path& path, std::chrono::seconds patience)
    : fd_(connect_unix_socket(path)) {
  // With zero patience no receive timeout is set and recv blocks until data or close; otherwise
  // recv gives up after `patience` seconds and read() returns none.
  if (patience.count() > 0) {
    const timeval limit{static_cast<time_t>(patience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
}

AutomationLine::~AutomationLine() { ::close(fd_); }

bool AutomationLine::send(const std::string& line) {
  const std::string framed = line + "\n";
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a partial send
  // also counts as failure.
  return ::send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(framed.size());
}

std::optional<std::string> AutomationLine::read() {
  for (;;) {
    // A complete line already in the buffer is returned before reading more; any bytes after it
    // stay for the next call.
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    // An interrupted recv is retried; a closed connection, a timeout or any other error ends
    // reading.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

void AutomationLine::shut_down() { ::shutdown(fd_, SHUT_RDWR); }

AutomationClient::AutomationClient(const std::filesystem::path& path)
    : line_(path), reader_([this] { read_lines(); }) {}

AutomationClient::~AutomationClient() {
  // Shutting the socket down wakes the reader thread's recv, so join does not block.
  line_.shut_down();
  reader_.join();
}

Json AutomationClient::request(Json message) {
  int id = 0;
  {
    std::lock_guard lock(mutex_);
    id = ++next_id_;
  }
  message["id"] = id;
  if (!line_.send(message.dump())) return Json();
  std::unique_lock lock(mutex_);
  // Waits at most 120 seconds; on timeout or close without an answer the result is a null Json.
  changed_.wait_for(lock, 120s, [&] { return answers_.count(id) != 0 || closed_; });
  return answers_.count(id) ? answers_[id] : Json();
}

Json AutomationClient::invoke(const std::string& command, Json args) {
  return request({{"invoke", command}, {"args", std::move(args)}});
}

Json AutomationClient::eval(const std::string& label, const std::string& script) {
  return request({{"eval", label}, {"script", script}});
}

std::vector<Json> AutomationClient::events(const std::string& event, std::size_t count) {
  std::unique_lock lock(mutex_);
  // With the default count of zero this returns the payloads seen so far without waiting.
  changed_.wait_for(lock, 60s, [&] { return matching(event).size() >= count || closed_; });
  return matching(event);
}

std::vector<Json> AutomationClient::matching(const std::string& event) const {
  std::vector<Json> out;
  for (const auto& e : events_) {
    if (e["event"] == event) out.push_back(e["payload"]);
  }
  return out;
}

void AutomationClient::read_lines() {
  while (const auto line = line_.read()) take(Json::parse(*line, nullptr, false));
  std::lock_guard lock(mutex_);
  // Marks the connection closed so every pending request() and events() stops waiting.
  closed_ = true;
  changed_.notify_all();
}

void AutomationClient::take(Json message) {
  std::lock_guard lock(mutex_);
  // A line with an "event" key is filed as an event even if it also carries an id.
  if (message.contains("event")) {
    events_.push_back(std::move(message));
  } else if (message.contains("id") && message["id"].is_number_integer()) {
    const int id = message["id"].get<int>();
    answers_[id] = std::move(message);
  } else {
    std::fprintf(stderr, "automation: unexpected line %s\n", message.dump().c_str());
  }
  // Every waiter is woken and rechecks its own condition, since one lock and condition variable
  // serve all of them.
  changed_.notify_all();
}

}  // namespace lirra::testing
