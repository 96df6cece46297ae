// A stand-in for whisper-server in tests. It takes the server's command line (-m, --host, --port,
// -t) and answers POST /inference with plain text. Options, as flags or as environment variables
// (TEST_SPEECH_SERVER_ followed by the flag's name in capitals with underscores), make it
// misbehave the ways a real server or a foreign one can:
//   --status N          answer every request, on any path, with status N (404: not the server)
//   --ready-delay-ms N  start listening only after N ms
//   --exit-immediately  exit with status 1 before listening
//   --exit-after N      exit once N requests have been answered (readiness probes count)
//   --text T            the transcript to answer with
//   --invalid-utf8      answer with bytes that are not UTF-8
//   --truncate-body     answer requests that carry a body with a body cut short: the
//                       connection closes before the announced length has been sent
//   --record-dir D      write each request to D/request-NNNN.body and D/request-NNNN.meta
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

struct Options {
  std::string model;
  std::string host = "127.0.0.1";
  int port = 8080;
  int status = 0;
  int ready_delay_ms = 0;
  bool exit_immediately = false;
  int exit_after = 0;
  std::string text = "Hello from the test speech server.";
  bool invalid_utf8 = false;
  bool truncate_body = false;
  std::string record_dir;
};

std::optional<std::string> env(const char* flag) {
  std::string name = "TEST_SPEECH_SERVER_";
  for (const char* c = flag; *c != '\0'; ++c) {
    name += *c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  }
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void read_environment(Options& o) {
  if (auto v = env("status")) o.status = std::atoi(v->c_str());
  if (auto v = env("ready-delay-ms")) o.ready_delay_ms = std::atoi(v->c_str());
  if (auto v = env("exit-immediately")) o.exit_immediately = *v != "0";
  if (auto v = env("exit-after")) o.exit_after = std::atoi(v->c_str());
  if (auto v = env("text")) o.text = *v;
  if (auto v = env("invalid-utf8")) o.invalid_utf8 = *v != "0";
  if (auto v = env("truncate-body")) o.truncate_body = *v != "0";
  if (auto v = env("record-dir")) o.record_dir = *v;
}

bool read_arguments(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "test-speech-server: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "-m")
      o.model = next();
    else if (arg == "--host")
      o.host = next();
    else if (arg == "--port")
      o.port = std::atoi(next().c_str());
    else if (arg == "-t")
      next();
    else if (arg == "--status")
      o.status = std::atoi(next().c_str());
    else if (arg == "--ready-delay-ms")
      o.ready_delay_ms = std::atoi(next().c_str());
    else if (arg == "--exit-immediately")
      o.exit_immediately = true;
    else if (arg == "--exit-after")
      o.exit_after = std::atoi(next().c_str());
    else if (arg == "--text")
      o.text = next();
    else if (arg == "--invalid-utf8")
      o.invalid_utf8 = true;
    else if (arg == "--truncate-body")
      o.truncate_body = true;
    else if (arg == "--record-dir")
      o.record_dir = next();
    else {
      std::fprintf(stderr, "test-speech-server: unknown argument %s\n", arg.c_str());
      return false;
    }
  }
  return true;
}

// Put in front of a recorded request's multipart Content-Type (see main).
const std::string kRawMark = "recorded-raw;";

// Written under a temporary name and renamed, so a test that polls the folder sees whole files.
void write_file(const std::filesystem::path& path, const std::string& content) {
  const auto partial = path.string() + ".tmp";
  {
    std::ofstream out(partial, std::ios::binary);
    out << content;
  }
  std::filesystem::rename(partial, path);
}

void record(const Options& o, int number, const httplib::Request& request) {
  if (o.record_dir.empty()) return;
  char stem[32];
  std::snprintf(stem, sizeof stem, "request-%04d", number);
  const std::filesystem::path dir(o.record_dir);
  std::string meta = request.method + " " + request.path + "\n";
  for (const auto& [name, value] : request.headers) {
    const bool marked = value.rfind(kRawMark, 0) == 0;
    meta += name + ": " + (marked ? value.substr(kRawMark.size()) : value) + "\n";
  }
  write_file(dir / (std::string(stem) + ".body"), request.body);
  write_file(dir / (std::string(stem) + ".meta"), meta);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  read_environment(options);
  if (!read_arguments(argc, argv, options)) return 2;
  if (options.exit_immediately) return 1;
  if (!options.model.empty() && !std::filesystem::exists(options.model)) {
    std::fprintf(stderr, "test-speech-server: no model file at %s\n", options.model.c_str());
    return 1;
  }
  if (options.ready_delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options.ready_delay_ms));
  }

  httplib::Server server;
  // Without SO_REUSEPORT: a second server on a taken port must fail to start, not share it.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  std::atomic<int> answered{0};
  auto answer = [&](const httplib::Request& request, httplib::Response& response) {
    const int number = ++answered;
    record(options, number, request);
    if (options.status != 0) {
      response.status = options.status;
      response.set_content("status " + std::to_string(options.status) + "\n", "text/plain");
    } else if (request.method != "POST" || request.path != "/inference") {
      response.status = 404;
      response.set_content("Not Found", "text/plain");
    } else if (options.truncate_body &&
               (request.is_multipart_form_data() || !request.body.empty())) {
      response.set_content_provider(
          options.text.size() + 100, "text/plain",
          [text = options.text](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset > 0) return false;  // the connection breaks
            sink.write(text.data(), text.size());
            return true;
          });
    } else if (options.invalid_utf8) {
      response.set_content(std::string("caf\xe9 \xff\xfe", 7), "text/plain");
    } else {
      response.set_content(options.text, "text/plain");
    }
    if (options.exit_after > 0 && number >= options.exit_after) {
      // Leave time for the answer to go out before the process ends.
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::_Exit(0);
      }).detach();
    }
  };
  if (!options.record_dir.empty()) {
    // The library splits a multipart body into parts before any handler runs; a marked
    // Content-Type keeps it whole, so the recording holds the bytes exactly as they arrived.
    server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
      auto& incoming = const_cast<httplib::Request&>(request);  // the server's own request
      const auto type = incoming.headers.find("Content-Type");
      if (type != incoming.headers.end() && type->second.rfind("multipart/form-data", 0) == 0) {
        type->second.insert(0, kRawMark);
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  server.Get(".*", answer);
  server.Post(".*", answer);
  server.Put(".*", answer);
  server.Delete(".*", answer);

  if (!server.listen(options.host, options.port)) {
    std::fprintf(stderr, "test-speech-server: cannot listen on %s:%d\n", options.host.c_str(),
                 options.port);
    return 1;
  }
  return 0;
}
