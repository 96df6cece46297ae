#pragma once

// Small helpers shared by the tests: temporary folders, scoped environment variables, a
// speech-server folder holding the test speech server under the real server's name, polling, the
// loopback ports, and a host that never answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/net.h"

namespace lirra::testing {

// Polls `condition` every `step` until it holds; false once `patience` has passed without it.
template <class C>
bool eventually(C condition, std::chrono::milliseconds patience = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Whether `condition` holds all through `period`, looked at every `step`: for what must not
// happen, once the test knows that its cause has been handled.
template <class C>
bool holds_throughout(C condition, std::chrono::milliseconds period,
                      std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + period;
  do {
    if (!condition()) return false;
    std::this_thread::sleep_for(step);
  } while (std::chrono::steady_clock::now() < deadline);
  return condition();
}

// Binding is the only sure test: another process may hold the port without answering on it.
inline bool port_is_free(std::uint16_t port) {
  return platform::bind_loopback(port).listener.has_value();
}

// A host that has hung: a loopback TCP listener that never accepts, so the kernel completes each
// connection and nothing is ever read or answered.
class SilentHost {
 public:
  SilentHost() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentHost() { ::close(fd_); }
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A connected stream socket to the Unix socket at `path`; throws when nobody listens there.
// A listener's socket file appears when it binds, a moment before it listens: a connection
// refused meanwhile is tried again for a while, so a test that waited for the file to appear
// does not take a program still starting for one that has gone.
inline int connect_unix_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      return fd;
    }
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (error != ECONNREFUSED || std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("cannot connect to " + path.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("lirra-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder like resources/whisper-bin, its server being the test speech server, and a model file.
struct ServerFolder {
  TempDir dir;
  std::filesystem::path executable = dir.path() / "whisper-server";
  std::filesystem::path model = dir.write("ggml-test.bin", "not a real model");

  ServerFolder() {
    std::filesystem::copy_file(TEST_SPEECH_SERVER_PATH, executable);
    std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
  }
};

}  // namespace lirra::testing
