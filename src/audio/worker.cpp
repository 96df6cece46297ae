#include "audio/worker.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audio/text_tidy.h"
#include "audio/wav.h"
#include "util/fatal.h"
#include "util/json_text.h"

namespace lirra::audio {
namespace {

constexpr const char* kEngineNotRunning = "Engine is not running.";
constexpr const char* kNoSpeech =
    "Engine returned no speech (too quiet, or only background noise).";

class Worker {
 public:
  Worker(shell::App& app, std::shared_ptr<Engine> engine, std::shared_ptr<SharedState> shared,
         WorkerPorts ports, WorkerTimings timings)
      : app_(app),
        engine_(std::move(engine)),
        shared_(std::move(shared)),
        ports_(std::move(ports)),
        timings_(timings) {}

  void handle(const Segment& segment) {
    const Config config = shared_->config_snapshot();
    const std::string wav = build_wav(resample_to_16k(segment));
    set_busy(true);
    if (auto done = transcribe_and_deliver(wav, config); !done) emit_log(app_, done.error());
    set_busy(false);
  }

 private:
  // Every failure comes back as its activity line.
  Result<> transcribe_and_deliver(const std::string& wav, const Config& config) {
    if (!engine_->is_running()) return fail(kEngineNotRunning);
    auto answer = request_transcript(build_multipart_body(wav, config.language));
    if (!answer) return fail(answer.error());
    const std::string text = tidy_transcript(answer.value(), config.cleanup);
    if (text.empty()) return fail(kNoSpeech);

    (void)app_.emit(kTranscriptEvent, json_text::quote(text));
    auto delivered = deliver(text, config.output, *ports_.keyboard, *ports_.clipboard, timings_);
    if (!delivered) return fail("Output failed: " + delivered.error());
    return {};
  }

  Result<std::string> request_transcript(std::string body) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = engine::kInferenceUrl;
    request.headers.emplace_back(
        "Content-Type", "multipart/form-data; boundary=" + std::string(kMultipartBoundary));
    request.body = std::move(body);
    request.total_timeout = kTranscriptionTimeout;

    // Streamed, so that a failure after the answer's head reads as a failure to read the answer.
    std::optional<long> status;
    std::string text;
    platform::HttpStreamHandlers handlers;
    handlers.on_head = [&](const platform::HttpResponseHead& head) {
      status = head.status;
      return head.status < 400;
    };
    handlers.on_data = [&](std::string_view block) {
      text.append(block);
      return true;
    };
    auto answered = ports_.http->stream(request, handlers);
    if (status && *status >= 400) {
      return fail("transcription request failed: " + request.url + ": status code " +
                  std::to_string(*status));
    }
    if (!answered) {
      return fail((status ? "reading transcription response: " : "transcription request failed: ") +
                  answered.error());
    }
    if (!is_valid_utf8(text)) {
      return fail("reading transcription response: stream did not contain valid UTF-8");
    }
    return text;
  }

  void set_busy(bool busy) {
    shared_->busy.store(busy);
    ports_.show_status(read_status(*shared_, *engine_));
  }

  shell::App& app_;
  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<SharedState> shared_;
  const WorkerPorts ports_;
  const WorkerTimings timings_;
};

}  // namespace

void transcription_worker(PhraseReceiver phrases, shell::App& app, std::shared_ptr<Engine> engine,
                          std::shared_ptr<SharedState> shared, WorkerPorts ports,
                          WorkerTimings timings) {
  name_this_thread("transcriber");
  Worker worker(app, std::move(engine), std::move(shared), std::move(ports), timings);
  while (auto segment = phrases.recv()) worker.handle(*segment);
}

}  // namespace lirra::audio
