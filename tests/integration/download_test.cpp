/*
 * Runs the model download worker, and the command that starts it, against a loopback HTTP server
 * whose first path segment picks how it answers: the whole body, a chunked body with no length,
 * slow pieces, a connection that breaks mid-body or before it, silence after the head, a chain of
 * redirects, or a chosen status code. Each test builds a job aimed at a models folder inside a
 * temporary data directory, runs it, and then checks the progress and ready events the fake app
 * collected together with the files left on disk. Because the fixture's ready() expects exactly
 * one outcome, a test that runs twice calls app.clear() between the runs.
 */
#include <gtest/gtest.h>

#include <thread>

#include "loopback_server.h"
#include "models/catalogue.h"
#include "models/download.h"
#include "platform/linux/adapters.h"
#include "shell/fake/fake_shell.h"
#include "signing_support.h"
#include "test_support.h"
#include "util/json.h"

namespace lirra {
namespace {

using namespace std::chrono_literals;
using shell::FakeApp;
using testing::TempDir;

// A model repository on loopback. Its first path segment chooses how it answers.
class ModelServer {
 public:
  // Every handler captures this and reads content_ on the server's threads, which is why the
  // server is started only after all routes are registered.
  explicit ModelServer(std::string content) : content_(std::move(content)) {
    server_.routes().Get(R"(/plain/.+)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(content_, "application/octet-stream");
    });
    server_.routes().Get(R"(/chunked/.+)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
            // The chunked answer goes out in pieces of at most 4096 bytes, for example 73 full
            // pieces and a last one of 992 bytes for the 300000-byte model, and it announces no
            // length, so the client sees a total of zero.
            const auto piece = std::min<std::size_t>(4096, content_.size() - offset);
            sink.write(content_.data() + offset, piece);
            // Only done() after the last piece ends the chunked body; the provider is called again
            // with a larger offset until then.
            if (offset + piece == content_.size()) sink.done();
            return true;
          });
    });
    server_.routes().Get(R"(/slow/.+)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(content_.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The slow_pause is read at each call, so a test can change it
                                 // after construction; pieces of size / 8 + 1 bytes make eight
                                 // calls for 300000 bytes (seven of 37501 and one of 37493), about
                                 // 480 ms at the default pause.
                                 std::this_thread::sleep_for(slow_pause);
                                 const auto piece = std::min<std::size_t>(content_.size() / 8 + 1,
                                                                          content_.size() - offset);
                                 sink.write(content_.data() + offset, piece);
                                 return true;
                               });
    });
    server_.routes().Get(R"(/drop/.+)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(content_.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The first call sends 150000 of the 300000 announced bytes and
                                 // the next call breaks off, so the client gets a short body.
                                 if (offset > 0) return false;  // the connection breaks
                                 sink.write(content_.data(), content_.size() / 2);
                                 return true;
                               });
    });
    // The head arrives, then the connection closes before the first byte of the body.
    server_.routes().Get(R"(/cut/.+)", [this](const httplib::Request&, httplib::Response& res) {
      // The provider fails on its first call, so the status line and headers are sent but none of
      // the announced body is.
      res.set_content_provider(content_.size(), "application/octet-stream",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    });
    // The head arrives, then nothing for a while.
    server_.routes().Get(R"(/silent/.+)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(content_.size(), "application/octet-stream",
                               [this](std::size_t, std::size_t, httplib::DataSink&) {
                                 // The pause of 1500 ms is well beyond the 300 ms stall timeout
                                 // that the silent test sets, so the client gives up first.
                                 std::this_thread::sleep_for(silent_pause);
                                 return false;
                               });
    });
    server_.routes().Get(
        R"(/redirect/(\d+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
          // The number counts the redirects still to come: /redirect/5/x passes through 4, 3, 2, 1
          // and 0 before the body arrives, which makes five redirects, while /redirect/6 needs
          // six.
          const int left = std::stoi(req.matches[1]);
          if (left == 0) {
            res.set_content(content_, "application/octet-stream");
          } else {
            res.set_redirect("/redirect/" + std::to_string(left - 1) + "/" + req.matches[2].str());
          }
        });
    server_.routes().Get(R"(/status/(\d+)/.+)",
                         [](const httplib::Request& req, httplib::Response& res) {
                           // Any status code in the path is answered with a short text body, so
                           // the 404 and 500 cases exercise the error path and not a missing
                           // route.
                           res.status = std::stoi(req.matches[1]);
                           res.set_content("no", "text/plain");
                         });
    // The socket listens from the bind on, so clients may connect at once.
    if (!server_.start()) throw std::runtime_error("the model server cannot listen");
  }

  // Jobs append the file name to this, for example base("plain") + "/ggml-base.en.bin", which the
  // /plain/.+ route matches.
  std::string base(const std::string& mode) const { return server_.url("/" + mode); }

  // These are public so that a test can lengthen the pauses before it starts a download.
  std::chrono::milliseconds slow_pause{60};
  std::chrono::milliseconds silent_pause{1500};

 private:
  std::string content_;
  testing::LoopbackServer<> server_;  // last: its handlers use the members above
};

// Builds a fixed, non-repeating byte pattern so that a short or shuffled body changes the digest;
// for i = 1, 7919 >> 3 is 989, and the cast to char keeps 989 mod 256, which is 221.
std::string model_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  return bytes;
}

// Members are initialised in declaration order: models needs home, and server needs content, so
// neither may be moved above what it uses.
struct DownloadFixture : ::testing::Test {
  TempDir home;
  FakeApp app;
  std::filesystem::path models = home.path() / "com.halvet.lirra" / "models";
  std::string content = model_bytes(300'000);
  ModelServer server{content};
  std::shared_ptr<platform::HttpClient> http = platform::linux_adapters::make_http_client();

  // The models folder is created up front because the worker writes its part file there.
  DownloadFixture() {
    app.set_data_dir(home.path() / "com.halvet.lirra");
    std::filesystem::create_directories(models);
  }

  // The part file lies next to the destination, so a run that passes verification can replace the
  // model file with it and a failed run can delete it.
  models::DownloadJob job(const std::string& mode, const std::string& digest) {
    models::DownloadJob job;
    job.app = &app;
    job.http = http;
    job.id = "base.en";
    job.destination = models / "ggml-base.en.bin";
    job.part = models / "ggml-base.en.bin.part";
    job.url = server.base(mode) + "/ggml-base.en.bin";
    job.expected_sha256 = digest;
    return job;
  }

  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const auto& p : app.payloads(models::kModelProgressEvent)) out.push_back(Json::parse(p));
    return out;
  }

  // When no outcome has arrived, the expectation above fails and a null Json is returned rather
  // than parsing a missing payload.
  Json ready() const {
    const auto all = app.payloads(models::kModelReadyEvent);
    EXPECT_EQ(all.size(), 1u) << "exactly one outcome per run";
    return all.empty() ? Json() : Json::parse(all.back());
  }
};

TEST_F(DownloadFixture, CompletesVerifiedWithProgressThatEndsAtTheFileSize) {
  for (const char* mode : {"plain", "slow"}) {
    SCOPED_TRACE(mode);
    app.clear();
    models::download_model_worker(job(mode, testing::sha256_hex(content)));

    EXPECT_EQ(ready().dump(), R"({"id":"base.en","ok":true,"message":"Download complete."})");
    EXPECT_EQ(testing::read_file(models / "ggml-base.en.bin"), content);
    EXPECT_FALSE(std::filesystem::exists(models / "ggml-base.en.bin.part"));
    const auto events = progress();
    ASSERT_FALSE(events.empty());
    // The length was announced, so every event carries the full size as its total and the last one
    // has received all of it.
    EXPECT_EQ(events.back()["received"].get<std::uint64_t>(), content.size());
    for (const auto& e : events) EXPECT_EQ(e["total"].get<std::uint64_t>(), content.size());
    // The plain body arrives at once and yields only the final event, while the slow body spans
    // several timed events.
    if (std::string(mode) == "plain") {
      EXPECT_EQ(events.size(), 1u) << "a body within 200 ms gives only the final event";
    } else {
      EXPECT_GT(events.size(), 1u) << "a slow body gives timed events too";
    }
  }
}

// With a chunked body no length is known in advance, so each progress event reports a total of
// zero.
TEST_F(DownloadFixture, NoAnnouncedLengthMeansTotalZero) {
  models::download_model_worker(job("chunked", testing::sha256_hex(content)));
  EXPECT_TRUE(ready()["ok"].get<bool>());
  for (const auto& e : progress()) EXPECT_EQ(e["total"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(progress().back()["received"].get<std::uint64_t>(), content.size());
}

TEST_F(DownloadFixture, DigestComparisonIgnoresLetterCase) {
  std::string upper = testing::sha256_hex(content);
  // Converting through unsigned char keeps std::toupper defined for every byte value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  models::download_model_worker(job("plain", upper));
  EXPECT_TRUE(ready()["ok"].get<bool>());
}

TEST_F(DownloadFixture, RedownloadKeepsTheOldFileUntilTheNewOneIsVerified) {
  std::ofstream(models / "ggml-base.en.bin") << "old model";
  // At 100 ms a piece the slow body takes about 800 ms, which leaves time to look at the model
  // file while the download is in flight.
  server.slow_pause = 100ms;
  std::thread download(
      [&] { models::download_model_worker(job("slow", testing::sha256_hex(content))); });
  // The first progress event proves that the download has started, so the old file must still be
  // in place at this point.
  ASSERT_TRUE(app.wait_for_events(models::kModelProgressEvent, 1));
  EXPECT_EQ(testing::read_file(models / "ggml-base.en.bin"), "old model");
  download.join();
  EXPECT_EQ(testing::read_file(models / "ggml-base.en.bin"), content);

  // A run that fails verification leaves the model file as it was.
  app.clear();
  // Sixty-four zeros is a well-formed digest that the served content does not match, so the run
  // fails verification after the whole body has arrived.
  models::download_model_worker(job("plain", std::string(64, '0')));
  EXPECT_FALSE(ready()["ok"].get<bool>());
  EXPECT_EQ(testing::read_file(models / "ggml-base.en.bin"), content);
}

TEST_F(DownloadFixture, FailedRunsDeleteThePartFileAndSayWhy) {
  const std::string file_url_tail = "/ggml-base.en.bin";
  // Only a prefix of each message is compared, because the read errors and the redirect failure
  // end with text from the HTTP layer.
  const std::pair<std::string, std::string> cases[] = {
      {"status/404", "download request failed: " + server.base("status/404") + file_url_tail +
                         ": status code 404"},
      {"status/500", "download request failed: " + server.base("status/500") + file_url_tail +
                         ": status code 500"},
      {"drop", "download read error: "},
      {"cut", "download read error: "},
      {"redirect/6", "download request failed: "},
  };
  for (const auto& [mode, message] : cases) {
    SCOPED_TRACE(mode);
    app.clear();
    // A stale part file is written before each case so that the test shows the failed run deletes
    // it.
    std::ofstream(models / "ggml-base.en.bin.part") << "left from an earlier run";
    models::download_model_worker(job(mode, testing::sha256_hex(content)));
    const Json outcome = ready();
    EXPECT_FALSE(outcome["ok"].get<bool>());
    EXPECT_EQ(outcome["message"].get<std::string>().substr(0, message.size()), message)
        << outcome["message"];
    EXPECT_FALSE(std::filesystem::exists(models / "ggml-base.en.bin.part"));
    // No model file existed before these runs, so a failed run must not have created one.
    EXPECT_FALSE(std::filesystem::exists(models / "ggml-base.en.bin"));
  }
  app.clear();
  models::download_model_worker(job("redirect/5", testing::sha256_hex(content)));
  EXPECT_TRUE(ready()["ok"].get<bool>()) << "five redirects are followed";
}

TEST_F(DownloadFixture, AnAnswerThatStopsSendingIsAReadError) {
  std::ofstream(models / "ggml-base.en.bin") << "old model";
  auto silent = job("silent", testing::sha256_hex(content));
  // A stall timeout much shorter than the server's 1500 ms of silence makes the run end with the
  // no-data message.
  silent.settings.stall_timeout = 300ms;
  models::download_model_worker(silent);
  EXPECT_EQ(ready()["message"].get<std::string>(),
            "download read error: " + silent.url + ": no data arrived for 300 ms");
  EXPECT_FALSE(std::filesystem::exists(models / "ggml-base.en.bin.part"));
  EXPECT_EQ(testing::read_file(models / "ggml-base.en.bin"), "old model");
}

TEST_F(DownloadFixture, CommandChecksTheCatalogueDigest) {
  models::DownloadSettings settings;
  settings.repository = server.base("plain");
  // The command returns before the download ends, with the JSON text null as its value; the
  // outcome comes later as a ready event, which is why the test waits for it.
  ASSERT_EQ(models::download_model(app, http, "tiny.en", settings).value(), "null");
  ASSERT_TRUE(app.wait_for_events(models::kModelReadyEvent, 1));
  // The catalogue's digest for tiny.en differs from that of the bytes this server serves, so
  // verification fails and both digests appear in the message.
  EXPECT_EQ(ready()["message"].get<std::string>(),
            "Integrity check failed — the download was discarded. Expected sha256 "
            "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f, got " +
                testing::sha256_hex(content) + ". Please try again.");
  EXPECT_FALSE(std::filesystem::exists(models / "ggml-tiny.en.bin.part"));
  EXPECT_FALSE(std::filesystem::exists(models / "ggml-tiny.en.bin"));
}

TEST_F(DownloadFixture, RefusedConnectionGivesOnlyTheOutcome) {
  std::ofstream(models / "ggml-small.bin.part") << "stale";
  models::DownloadSettings settings;
  // Port 1 on loopback has no listener here, so the request fails before any body arrives and no
  // progress event is sent.
  settings.repository = "http://127.0.0.1:1";
  ASSERT_TRUE(models::download_model(app, http, "small", settings));
  ASSERT_TRUE(app.wait_for_events(models::kModelReadyEvent, 1));
  const Json outcome = ready();
  EXPECT_EQ(outcome["id"], "small");
  EXPECT_EQ(outcome["message"].get<std::string>().rfind("download request failed: ", 0), 0u);
  EXPECT_TRUE(progress().empty());
  EXPECT_FALSE(std::filesystem::exists(models / "ggml-small.bin.part"));
}

TEST_F(DownloadFixture, UnknownIdStartsNothing) {
  // Ids are matched exactly, so a change of letter case makes an unknown model.
  auto rejected = models::download_model(app, http, "Base.en");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "unknown model: Base.en");
  // The short sleep gives any worker that was wrongly started time to send an event before the
  // check.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(DownloadFixture, ASecondRunOfOneModelIsRefusedWhileTheFirstRuns) {
  server.slow_pause = 100ms;
  models::DownloadSettings settings;
  settings.repository = server.base("slow");
  // At 100 ms a piece the first base.en run is still going when the second request arrives.
  ASSERT_TRUE(models::download_model(app, http, "base.en", settings));
  auto second = models::download_model(app, http, "base.en", settings);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A download of base.en is already running.");
  EXPECT_TRUE(models::download_model(app, http, "tiny.en", settings)) << "other models may run";
  // Two ready events mean that both the base.en run and the tiny.en run have ended, which frees
  // base.en for a new run.
  ASSERT_TRUE(app.wait_for_events(models::kModelReadyEvent, 2));
  EXPECT_TRUE(models::download_model(app, http, "base.en", settings))
      << "free again after it ended";
  ASSERT_TRUE(app.wait_for_events(models::kModelReadyEvent, 3));
}

}  // namespace
}  // namespace lirra
