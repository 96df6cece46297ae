#pragma once

// The program's automation socket (src/shell/gtk/automation.h) from outside, for the end-to-end
// tests, the shell's own tests and the bench programs alike:
//
//   lirra::testing::AutomationClient client(socket);  // throws when nobody listens there
//   client.invoke("set_config", {{"config", c}});     // {"id":N,"ok":...} or {"id":N,"error":...}
//   client.status();                                  // the "ok" of `status`; null when gone
//   client.config();                                  // the "ok" of `get_config`
//   client.eval("main", "return document.title");     // a page's script: an async function body
//   client.request({{"listen", "lirra://log"}});      // any request; the id is added
//   client.events("lirra://log", 2);                  // the payloads so far, waiting for two
//
//   lirra::testing::AutomationLine line(socket);      // the bare protocol, a line at a time
//   line.send(R"({"id":1,"invoke":"echo"})");
//   line.read();                                      // the next line; none once closed
//
// A client reads on a thread of its own, so events and answers are taken as they come and a test
// may ask from several threads at once.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/json.h"

namespace lirra::testing {

// One connection to the socket: lines out, lines in.
class AutomationLine {
 public:
  // `patience` bounds each wait in read(); zero waits for as long as the connection lasts.
  explicit AutomationLine(const std::filesystem::path& path,
                          std::chrono::seconds patience = std::chrono::seconds(0));
  ~AutomationLine();
  AutomationLine(const AutomationLine&) = delete;
  AutomationLine& operator=(const AutomationLine&) = delete;

  // Sends `line` and its line feed; false when the program has gone.
  bool send(const std::string& line);
  // The next line without its line feed; none once the connection has closed or the patience ran
  // out.
  std::optional<std::string> read();
  // Ends the connection both ways: a read() on another thread returns.
  void shut_down();

 private:
  int fd_ = -1;
  std::string buffer_;
};

class AutomationClient {
 public:
  explicit AutomationClient(const std::filesystem::path& path);
  ~AutomationClient();
  AutomationClient(const AutomationClient&) = delete;
  AutomationClient& operator=(const AutomationClient&) = delete;

  // Sends a request and waits for its answer; null when the program has gone.
  Json request(Json message);
  Json invoke(const std::string& command, Json args = Json::object());
  // `script` as the body of an async function in the page of the window `label`.
  Json eval(const std::string& label, const std::string& script);

  // The common queries: the "ok" of `status` and of `get_config`, null when they failed.
  Json status() { return invoke("status")["ok"]; }
  Json config() { return invoke("get_config")["ok"]; }

  // Every payload of `event` seen so far, waiting (up to a minute) until there are `count`.
  std::vector<Json> events(const std::string& event, std::size_t count = 0);

 private:
  std::vector<Json> matching(const std::string& event) const;
  void read_lines();
  void take(Json message);

  AutomationLine line_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int next_id_ = 0;
  std::map<int, Json> answers_;
  std::vector<Json> events_;
  bool closed_ = false;
  std::thread reader_;  // last: it uses everything above
};

}  // namespace lirra::testing
