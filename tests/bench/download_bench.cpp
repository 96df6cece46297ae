// Downloads one file the way a speech model is downloaded (streamed to a ".part" file, verified
// against its SHA-256 digest, renamed into place) and prints how long it took.
//   download-bench <address> <destination> <sha256>
#include <chrono>
#include <cstdio>

#include "models/download.h"
#include "platform/linux/adapters.h"
#include "shell/fake/fake_shell.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: download-bench <address> <destination> <sha256>\n");
    return 2;
  }
  lirra::shell::FakeApp app;
  lirra::models::DownloadJob job;
  job.app = &app;
  job.http = lirra::platform::linux_adapters::make_http_client();
  job.id = "bench";
  job.url = argv[1];
  job.destination = argv[2];
  job.part = std::string(argv[2]) + ".part";
  job.expected_sha256 = argv[3];

  const auto began = std::chrono::steady_clock::now();
  lirra::models::download_model_worker(job);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;

  const auto outcome = app.payloads(lirra::models::kModelReadyEvent);
  std::printf("%.3f s %s\n", took.count(), outcome.empty() ? "" : outcome.back().c_str());
  return outcome.size() == 1 && outcome.back().find("\"ok\":true") != std::string::npos ? 0 : 1;
}
