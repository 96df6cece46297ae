#pragma once

// Unix stream sockets that only this user may reach, for the single-instance hand-over and the
// automation socket.

#include <sys/un.h>

#include <filesystem>
#include <string>

#include "util/file_descriptor.h"
#include "util/result.h"

namespace lirra::shell::gtk {

// Fails when `path` does not fit into a socket address.
Result<sockaddr_un> unix_address(const std::filesystem::path& path);

// The start of the message of each way listening fails; the system's reason follows after ": ".
struct ListenFailures {
  std::string create;  // no socket could be made
  std::string listen;  // the socket could not be bound or listen
};

// A non-blocking listener at `path`, whose socket file has mode 0600 before anyone can connect.
// A socket file it made is removed again when a later step fails. `path` must fit (unix_address).
Result<FileDescriptor> listen_private(const std::filesystem::path& path, int backlog,
                                      const ListenFailures& failures);

}  // namespace lirra::shell::gtk
