#include "shell/gtk/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lirra::shell::gtk {

Result<sockaddr_un> unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) {
    return fail("the socket path " + text + " is too long for a Unix socket");
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

Result<FileDescriptor> listen_private(const std::filesystem::path& path, int backlog,
                                      const ListenFailures& failures) {
  auto address = unix_address(path);
  if (!address) return Failure{address.error()};
  FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.is_open()) return fail(failures.create + ": " + std::strerror(errno));
  // Only this user may connect, and the mode is set before listen, so nobody connects earlier:
  // Linux gives the socket file the mode of the socket, and the chmod makes sure of it.
  ::fchmod(listener.get(), 0600);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.value()),
             sizeof(sockaddr_un)) != 0) {
    return fail(failures.listen + ": " + std::strerror(errno));
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), backlog) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return fail(failures.listen + ": " + std::strerror(error));
  }
  return listener;
}

}  // namespace lirra::shell::gtk
