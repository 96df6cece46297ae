// Serves the files of a folder over HTTP on loopback, for download benchmarks.
//   bench-file-server <folder> <port>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench-file-server <folder> <port>\n");
    return 2;
  }
  httplib::Server server;
  if (!server.set_mount_point("/", argv[1])) {
    std::fprintf(stderr, "bench-file-server: no folder %s\n", argv[1]);
    return 1;
  }
  return server.listen("127.0.0.1", std::atoi(argv[2])) ? 0 : 1;
}
