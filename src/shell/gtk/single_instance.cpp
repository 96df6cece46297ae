/*
 * Decides which copy of the application runs for a user and identifier, and carries later launches
 * over to it. `claim` picks the runtime folder, takes an exclusive lock on the identifier's lock
 * file, and then either connects to a live socket and sends a length-prefixed launch message, or
 * removes a stale socket and listens. While listening, the GLib main context calls
 * `accept_pending` for new clients. Each client of the same user gets a `Connection` whose reads
 * go through `read_from` until one whole message is decoded and handed to the callback. The
 * connection is then dropped.
 */
#include "shell/gtk/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <utility>

#include "shell/gtk/unix_socket.h"

namespace lirra::shell::gtk {
namespace {

// A launch message: its length, then the argument count, each argument and the working folder,
// every number 32 bits big-endian and every text its length followed by its bytes. Arguments are
// bytes on Linux, not necessarily UTF-8, so the message carries them as they are.
constexpr std::size_t kMaxMessage = 16u << 20;

// Takes `errno` as a default argument, so it is read at the call, before the message string is
// built.
std::string os_error(const std::string& what, int error = errno) {
  return what + ": " + std::strerror(error);
}

// The identifier names files; anything but a plain file-name character becomes "_".
std::string file_name_for(const std::string& identifier) {
  // Example: "org.app/x" becomes "org.app_x". An empty identifier becomes "_", and ".hidden"
  // becomes "_.hidden", so the result is never empty and never a hidden name.
  std::string name = identifier;
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) c = '_';
  }
  if (name.empty() || name[0] == '.') name.insert(0, "_");
  return name;
}

// A folder under /tmp that only this user can enter. /tmp is shared, so an existing entry of
// that name is used only when it is a real folder of this user.
Result<std::filesystem::path> private_tmp_folder() {
  const std::filesystem::path folder = "/tmp/lirra-" + std::to_string(::getuid());
  // EEXIST is accepted here and the entry is checked through the descriptor below. O_NOFOLLOW
  // makes the open fail on a symbolic link put in the folder's place.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(os_error("cannot create the folder " + folder.string()));
  }
  const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.is_open()) return fail(os_error("cannot open the folder " + folder.string()));
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) return fail(os_error("cannot read " + folder.string()));
  if (info.st_uid != ::getuid()) {
    return fail("the folder " + folder.string() + " belongs to another user");
  }
  // fchmod runs only when the permission bits differ from 0700, and it works on the opened
  // descriptor, so it changes the same entry whose owner was just checked.
  if ((info.st_mode & 0777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return fail(os_error("cannot make " + folder.string() + " private"));
  }
  return folder;
}

Result<std::filesystem::path> runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset or relative XDG_RUNTIME_DIR falls back to the private folder under /tmp.
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime);
  return private_tmp_folder();
}

// Writes the low 32 bits big-endian; higher bits are dropped. Example: 258 gives the bytes 00 00
// 01 02.
void put_u32(std::string& out, std::size_t value) {
  for (const int shift : {24, 16, 8, 0}) {
    out.push_back(static_cast<char>((value >> shift) & 0xffu));
  }
}

void put_text(std::string& out, const std::string& text) {
  put_u32(out, text.size());
  out += text;
}

// Example: args {"a"} and cwd "/" give a 14-byte payload (count 1, then 4+1 bytes for "a", then
// 4+1 bytes for "/"). The message is the header 00 00 00 0E followed by that payload, 18 bytes in
// all.
std::string launch_message(const std::vector<std::string>& args, const std::string& cwd) {
  std::string payload;
  put_u32(payload, args.size());
  for (const std::string& arg : args) put_text(payload, arg);
  put_text(payload, cwd);
  std::string message;
  put_u32(message, payload.size());
  return message + payload;
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // Consumes nothing when fewer than four bytes remain, so a failed read leaves the view
  // unchanged.
  std::optional<std::uint32_t> u32() {
    if (bytes_.size() < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes_[i]);
    bytes_.remove_prefix(4);
    return value;
  }
  std::optional<std::string> text() {
    const auto size = u32();
    // A declared length longer than what remains fails without copying.
    if (!size || bytes_.size() < *size) return std::nullopt;
    std::string out(bytes_.substr(0, *size));
    bytes_.remove_prefix(*size);
    return out;
  }
  bool at_end() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

std::optional<Launch> parse_launch(std::string_view payload) {
  Reader reader(payload);
  const auto count = reader.u32();
  // Every argument takes at least its 4-byte length, so a count above payload size / 4 cannot fit.
  // Rejecting it early stops a huge count from driving the loop. Example: a 12-byte payload allows
  // at most 3.
  if (!count || *count > payload.size() / 4) return std::nullopt;
  Launch launch;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto arg = reader.text();
    if (!arg) return std::nullopt;
    launch.args.push_back(std::move(*arg));
  }
  auto cwd = reader.text();
  // Bytes left after the working folder make the whole message invalid.
  if (!cwd || !reader.at_end()) return std::nullopt;
  launch.cwd = std::move(*cwd);
  return launch;
}

Result<> send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error here, instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error("cannot hand the launch over to the running copy"));
    // Short sends are resumed from the offset already sent.
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // If the peer's credentials cannot be read, the client is treated as another user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::getuid();
}

// Serialises claims of one identifier, so that two copies started together cannot both take a
// socket for stale and replace each other's.
Result<FileDescriptor> lock_claims(const std::filesystem::path& lock_path) {
  FileDescriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.is_open()) return fail(os_error("cannot open " + lock_path.string()));
  // Blocks until any other claimer of the same identifier has finished; an interrupted wait is
  // retried.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(os_error("cannot lock " + lock_path.string()));
  }
  return lock;
}

struct Connection {
  // The state that accepted this connection, through which the callbacks read and drop it.
  SingleInstance::State* owner = nullptr;
  FileDescriptor fd;
  // Bytes collected so far; a message may arrive over several reads.
  std::string received;
  // The GLib source watching `fd`; 0 once no source needs removing.
  guint source = 0;
};

}  // namespace

struct SingleInstance::State {
  std::filesystem::path socket_path;
  // Device and inode of the socket this copy bound, recorded so the destructor can tell it apart
  // from a socket made later at the same path.
  dev_t socket_device = 0;
  ino_t socket_inode = 0;
  FileDescriptor listener;
  guint listen_source = 0;
  OnSecondLaunch on_second_launch;
  // Each connection sits behind a unique_ptr, so the pointer given to its GLib source stays valid
  // while the list changes.
  std::list<std::unique_ptr<Connection>> connections;

  void accept_pending();
  // Reads what the client has sent; false once the connection is finished with.
  bool read_from(Connection& connection);
  void drop(Connection& connection);
};

namespace {

gboolean on_listener_ready(gint, GIOCondition, gpointer data) {
  static_cast<SingleInstance::State*>(data)->accept_pending();
  return G_SOURCE_CONTINUE;
}

gboolean on_connection_ready(gint, GIOCondition, gpointer data) {
  // Once `drop` has run, the Connection is destroyed, so nothing may touch it after that call.
  auto* connection = static_cast<Connection*>(data);
  if (connection->owner->read_from(*connection)) return G_SOURCE_CONTINUE;
  // The source ends with this return, so the connection must not remove it a second time.
  connection->source = 0;
  connection->owner->drop(*connection);
  return G_SOURCE_REMOVE;
}

}  // namespace

void SingleInstance::State::accept_pending() {
  // Takes every pending client in one wake-up, and stops at the first failure other than EINTR.
  for (;;) {
    FileDescriptor client(
        ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client.is_open()) {
      if (errno == EINTR) continue;
      return;
    }
    // A client of another user is skipped before any of its bytes are read.
    if (!same_user(client.get())) continue;
    auto connection = std::make_unique<Connection>();
    connection->owner = this;
    connection->fd = std::move(client);
    connection->source = g_unix_fd_add(connection->fd.get(),
                                       static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                       on_connection_ready, connection.get());
    connections.push_back(std::move(connection));
  }
}

bool SingleInstance::State::read_from(Connection& connection) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(connection.fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // No more data for now: the source stays and the next readiness resumes reading.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) return false;  // closed before the message was complete, or broken
    connection.received.append(buffer, static_cast<std::size_t>(got));

    Reader header(connection.received);
    const auto size = header.u32();
    // The 4-byte length header may still be incomplete.
    if (!size) continue;
    // Limits buffering to 16 MiB per message; a larger declared length ends the connection.
    if (*size > kMaxMessage) return false;
    if (connection.received.size() < 4 + std::size_t{*size}) continue;

    // Only the declared payload is parsed; any bytes after it are ignored. A payload that fails to
    // parse is dropped without calling the callback.
    auto launch = parse_launch(std::string_view(connection.received).substr(4, *size));
    if (launch && on_second_launch) {
      on_second_launch(std::move(launch->args), std::move(launch->cwd));
    }
    // One launch per connection: the connection ends after its first complete message, whether or
    // not it parsed.
    return false;
  }
}

void SingleInstance::State::drop(Connection& connection) {
  if (connection.source != 0) g_source_remove(connection.source);
  // Destroys the Connection, freeing its buffer along with it.
  connections.remove_if([&](const auto& entry) { return entry.get() == &connection; });
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& identifier,
                                                              const std::vector<std::string>& args,
                                                              const std::string& cwd,
                                                              OnSecondLaunch on_second_launch) {
  auto folder = runtime_folder();
  if (!folder) return Failure{folder.error()};
  const std::string name = file_name_for(identifier);
  const std::filesystem::path socket_path = folder.value() / (name + ".sock");
  auto address = unix_address(socket_path);
  if (!address) return Failure{address.error()};
  const auto* raw_address = reinterpret_cast<const sockaddr*>(&address.value());

  // The lock stays held through the connect, the unlink and the listen below, so only one copy at
  // a time can find a socket stale and replace it.
  auto claim_lock = lock_claims(folder.value() / (name + ".lock"));
  if (!claim_lock) return Failure{claim_lock.error()};

  FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client.is_open()) return fail(os_error("cannot create a Unix socket"));
  // A successful connect means a copy is running. This copy sends its launch and answers a null
  // pointer, with no state created.
  if (::connect(client.get(), raw_address, sizeof(sockaddr_un)) == 0) {
    auto sent = send_all(client.get(), launch_message(args, cwd));
    if (!sent) return Failure{sent.error()};
    return std::unique_ptr<SingleInstance>();
  }
  // ECONNREFUSED means the file exists but nobody accepts on it. ENOENT means there is no socket
  // yet. Both lead to listening here, and any other error ends the claim.
  if (errno == ECONNREFUSED) {
    // Nobody listens: a copy that ended without cleaning up left its socket behind.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
      return fail(os_error("cannot remove the stale socket " + socket_path.string()));
    }
  } else if (errno != ENOENT) {
    return fail(os_error("cannot reach the running copy at " + socket_path.string()));
  }

  auto state = std::make_unique<State>();
  state->socket_path = socket_path;
  state->on_second_launch = std::move(on_second_launch);
  auto listener =
      listen_private(socket_path, SOMAXCONN,
                     {"cannot create a Unix socket", "cannot listen at " + socket_path.string()});
  if (!listener) return Failure{listener.error()};
  state->listener = std::move(listener).value();
  struct stat info {};
  // Without the socket's identity, the destructor could not recognise it, so the socket is removed
  // and the claim fails. `errno` is saved before `unlink` can change it.
  if (::stat(socket_path.c_str(), &info) != 0) {
    const int error = errno;
    ::unlink(socket_path.c_str());
    return fail(os_error("cannot listen at " + socket_path.string(), error));
  }
  state->socket_device = info.st_dev;
  state->socket_inode = info.st_ino;
  // From here on, `on_listener_ready` receives the State pointer; the destructor removes this
  // source before the State is freed.
  state->listen_source =
      g_unix_fd_add(state->listener.get(), G_IO_IN, on_listener_ready, state.get());
  return std::make_unique<SingleInstance>(std::move(state));
}

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

SingleInstance::~SingleInstance() {
  // Every GLib source is removed first, so no callback can run against State after it is freed.
  if (state_->listen_source != 0) g_source_remove(state_->listen_source);
  for (const auto& connection : state_->connections) {
    if (connection->source != 0) g_source_remove(connection->source);
  }
  // Only the socket this copy made: a later copy may have replaced it already.
  struct stat info {};
  // The path is unlinked only if it still names the same device and inode recorded at claim time.
  if (::stat(state_->socket_path.c_str(), &info) == 0 && info.st_dev == state_->socket_device &&
      info.st_ino == state_->socket_inode) {
    ::unlink(state_->socket_path.c_str());
  }
}

const std::filesystem::path& SingleInstance::socket_path() const { return state_->socket_path; }

}  // namespace lirra::shell::gtk
