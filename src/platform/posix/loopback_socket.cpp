// The loopback listener of platform/net.h, on plain POSIX sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net.h"

namespace lirra::platform {

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

BindOutcome bind_loopback(std::uint16_t port) {
  BindOutcome outcome;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    outcome.error = std::strerror(errno);
    return outcome;
  }
  LoopbackListener listener(fd);
  // Lets a new run claim the port while an old connection lingers in TIME_WAIT; a live listener
  // still keeps everyone else out.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    outcome.address_in_use = errno == EADDRINUSE;
    outcome.error = std::strerror(errno);
    return outcome;
  }
  outcome.listener = std::move(listener);
  return outcome;
}

}  // namespace lirra::platform
