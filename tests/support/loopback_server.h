#pragma once

// An HTTP server of the test's own on loopback (cpp-httplib), serving on a thread of its own:
//
//   lirra::testing::LoopbackServer<> server;       // or <httplib::SSLServer>(cert, key)
//   server.routes().Get("/x", handler);            // the routes, before start()
//   server.start();                                // any free port; start(5292) binds that one
//   server.url("/x");                              // "http://127.0.0.1:<port>/x" (https for TLS)
//   ... server.stop();                             // or at destruction
//
// A handler that holds its answer open (a slow or a hung host) waits with pause() or
// wait_for_stop(): stop() wakes those first, so a held answer never keeps the server from ending.
// An owner whose handlers use its other members declares the server last, or calls stop() first
// in its destructor, so the server ends before what its handlers use.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace lirra::testing {

template <class Server = httplib::Server>
class LoopbackServer {
 public:
  // The arguments of the server's constructor: a TLS server's certificate and key files.
  template <class... Args>
  explicit LoopbackServer(Args&&... args) : server_(std::forward<Args>(args)...) {}
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Where the routes and options go, before start().
  Server& routes() { return server_; }

  // Binds 127.0.0.1 at `port` (0: any free one) and serves; false when the port cannot be had.
  bool start(int port = 0) {
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else if (server_.bind_to_port("127.0.0.1", port)) {
      port_ = port;
    }
    if (port_ <= 0) return false;
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    return true;
  }

  // Wakes the held answers, ends the server and waits for its thread. Safe to call twice.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (!serving_.joinable()) return;
    server_.stop();
    serving_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return std::string(kScheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // For a handler: waits `step`, or less when woken; false once the server is stopping.
  bool pause(std::chrono::milliseconds step) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, step, [&] { return stopping_; });
  }
  // For a handler that never answers: returns when the server stops.
  void wait_for_stop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_; });
  }
  // Ends the current pause() of every handler early, after the test changed what they wait for.
  void wake() { changed_.notify_all(); }

 private:
  static constexpr const char* kScheme = std::is_same_v<Server, httplib::Server> ? "http" : "https";

  Server server_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::thread serving_;
};

}  // namespace lirra::testing
