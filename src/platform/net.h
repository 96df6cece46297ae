#pragma once

// A TCP listener on the loopback interface, held only for the port it occupies.

#include <cstdint>
#include <optional>
#include <string>

namespace lirra::platform {

class LoopbackListener {
 public:
  explicit LoopbackListener(int fd) : fd_(fd) {}
  LoopbackListener(LoopbackListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

 private:
  int fd_;
};

struct BindOutcome {
  std::optional<LoopbackListener> listener;
  bool address_in_use = false;
  std::string error;  // the system's text when the bind failed
};

// Binds and listens on 127.0.0.1:`port`.
BindOutcome bind_loopback(std::uint16_t port);

}  // namespace lirra::platform
