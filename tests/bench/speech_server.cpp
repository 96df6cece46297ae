// A stand-in for whisper-server for the figures (tests/bench/figures.sh): it takes the server's
// command line (-m, --host, --port, -t), answers every request with a short plain-text
// transcript, and notes when each request that carries a body began to arrive: the moment its
// first bytes were read, on the monotonic clock that every process of the machine shares.
//   LIRRA_BENCH_REQUEST_LOG=<file>   one line per such request: "<nanoseconds> <body bytes>"
// The readiness probes (requests without a body) are answered but not noted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr std::string_view kTranscript = "Measured.";

long long monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of header `name` (lower case) in a header block, or empty.
std::string header(const std::string& head, const std::string& name) {
  const std::string folded = lower(head);
  const auto at = folded.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  const auto start = at + 3 + name.size();
  const auto end = folded.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
  return value;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void note(long long began, std::size_t body_bytes) {
  const char* log = std::getenv("LIRRA_BENCH_REQUEST_LOG");
  if (log == nullptr || log[0] == '\0') return;
  char line[64];
  const int length = std::snprintf(line, sizeof line, "%lld %zu\n", began, body_bytes);
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line, static_cast<std::size_t>(length));
  ::close(fd);
}

// Requests on one connection, one after another, until the client closes it.
void serve(int fd) {
  std::string buffer;
  char block[65536];
  for (;;) {
    long long began = 0;
    std::size_t head_end = std::string::npos;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(fd, block, sizeof block, 0);
      if (got <= 0) {
        ::close(fd);
        return;
      }
      if (began == 0) began = monotonic_ns();
      buffer.append(block, static_cast<std::size_t>(got));
    }
    if (began == 0) began = monotonic_ns();  // a pipelined request, already read
    const std::string head = buffer.substr(0, head_end + 2);
    buffer.erase(0, head_end + 4);
    const std::size_t length = std::strtoull(header(head, "content-length").c_str(), nullptr, 10);
    if (lower(header(head, "expect")) == "100-continue" &&
        !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      break;
    }
    while (buffer.size() < length) {
      const ssize_t got = ::recv(fd, block, sizeof block, 0);
      if (got <= 0) {
        ::close(fd);
        return;
      }
      buffer.append(block, static_cast<std::size_t>(got));
    }
    buffer.erase(0, length);
    if (length > 0) note(began, length);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(kTranscript.size()) + "\r\n\r\n" + std::string(kTranscript);
    if (!send_all(fd, answer)) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 8080;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--host") host = argv[i + 1];
    if (flag == "--port") port = std::atoi(argv[i + 1]);
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (listener < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::fprintf(stderr, "bench-speech-server: cannot listen on %s:%d: %s\n", host.c_str(), port,
                 std::strerror(errno));
    return 1;
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::thread(serve, fd).detach();
  }
}
