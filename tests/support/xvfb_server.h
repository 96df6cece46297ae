#pragma once

// A private X server for tests that need a real display (keyboard, clipboard, hotkeys, windows).
//
//   lirra::testing::XvfbServer x;  // starts Xvfb; throws std::runtime_error when it can't
//   x.display();                   // ":N", also the value of DISPLAY while `x` lives
//
// Xvfb chooses a display that no other server holds (-displayfd), so test executables that run
// at the same time each get their own. It reports that display only once it accepts clients, so
// a client may connect as soon as the constructor returns. While the object lives DISPLAY names
// the server; destroying it restores the previous DISPLAY and stops the server.
//
// The server: screen 0 at 1280x1024, 24 bits; no TCP listener; no reset when the last client
// disconnects, so a keymap change that one client leaves behind is what the next one sees. The
// server's own output goes to a log file that is quoted in the exception when the start fails.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace lirra::testing {

class XvfbServer {
 public:
  explicit XvfbServer(std::chrono::milliseconds start_timeout = std::chrono::seconds(30)) {
    const std::string number = start(start_timeout);
    display_ = ":" + number;
    display_env_.emplace("DISPLAY", display_);
  }

  ~XvfbServer() {
    display_env_.reset();
    stop();
  }

  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& display() const { return display_; }

 private:
  class Pipe {
   public:
    Pipe() {
      if (::pipe2(fds_, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
      }
    }
    ~Pipe() {
      close_read();
      close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() { close_fd(fds_[0]); }
    void close_write() { close_fd(fds_[1]); }

   private:
    static void close_fd(int& fd) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    int fds_[2] = {-1, -1};
  };

  // Returns the display number that Xvfb wrote to the pipe.
  std::string start(std::chrono::milliseconds timeout) {
    Pipe pipe;
    // The child gets the write end under a number of its own, which drops close-on-exec.
    int child_fd = 3;
    while (child_fd == pipe.read_end() || child_fd == pipe.write_end()) ++child_fd;
    const auto log = log_dir_.path() / "xvfb.log";

    // Its standard input is /dev/null, and the pipe's write end is its descriptor `child_fd`.
    process_.emplace(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(child_fd), "-screen", "0",
                                 "1280x1024x24", "-nolisten", "tcp", "-noreset"},
        ChildOptions{.output = log,
                     .errors = log,
                     .input = "/dev/null",
                     .descriptors = {{pipe.write_end(), child_fd}},
                     .end_signal = SIGTERM,
                     .end_grace = std::chrono::seconds(10)});
    pipe.close_write();

    std::string number = read_line(pipe.read_end(), timeout);
    if (number.empty()) {
      stop();
      throw std::runtime_error("Xvfb reported no display; its output:\n" + read_file(log));
    }
    return number;
  }

  // The first line written to `fd`, without its line feed; empty on end of file or time-out.
  static std::string read_line(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd waiter{fd, POLLIN, 0};
      const int ready = ::poll(&waiter, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return {};
      char buffer[64];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return {};
      line.append(buffer, static_cast<std::size_t>(got));
      if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    }
  }

  // SIGTERM, and SIGKILL when it has not ended within 10 s.
  void stop() { process_.reset(); }

  TempDir log_dir_;
  std::optional<ChildProcess> process_;
  std::string display_;
  std::optional<ScopedEnv> display_env_;
};

// One server for a whole test process: GTK keeps its display connection until the process ends.
inline XvfbServer& shared_xvfb() {
  static XvfbServer server;
  return server;
}

}  // namespace lirra::testing
