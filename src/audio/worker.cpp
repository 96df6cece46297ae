/*
 * Turns each finished phrase into delivered text: it resamples the phrase and encodes it as WAV,
 * asks the speech server for a transcript, tidies it, announces it on the transcript event and
 * hands it to delivery. `busy` is switched on just before the server round trip and off after it,
 * and each change is shown through `show_status`. Any failure on that path becomes one activity
 * line, and the worker then moves on to the next phrase.
 */
#include "audio/worker.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audio/text_tidy.h"
#include "audio/transcription_request.h"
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
    // One snapshot per phrase, so the language, cleanup and output settings used for a phrase all
    // come from the same moment, even if the settings change while it is being handled.
    const Config config = shared_->config_snapshot();
    // The audio is encoded before `busy` goes on, so `busy` covers only the request and delivery.
    const std::string wav = build_wav(resample_to_16k(segment));
    set_busy(true);
    // The failure line is logged while `busy` is still on; the next line clears `busy` on either
    // outcome.
    if (auto done = transcribe_and_deliver(wav, config); !done) emit_log(app_, done.error());
    set_busy(false);
  }

 private:
  // Every failure comes back as its activity line.
  Result<> transcribe_and_deliver(const std::string& wav, const Config& config) {
    // Checked first, so no multipart body is built and no request is sent while the server is
    // down.
    if (!engine_->is_running()) return fail(kEngineNotRunning);
    auto answer = request_transcript(*ports_.http, build_multipart_body(wav, config.language));
    if (!answer) return fail(answer.error());
    const std::string text = tidy_transcript(answer.value(), config.cleanup);
    // Text that tidies down to nothing is reported as no speech; nothing is announced or typed.
    if (text.empty()) return fail(kNoSpeech);

    (void)app_.emit(kTranscriptEvent, json_text::quote(text));
    // The transcript event goes out first, so the page shows the text even when typing or pasting
    // then fails.
    auto delivered = deliver(text, config.output, *ports_.keyboard, *ports_.clipboard, timings_);
    if (!delivered) return fail("Output failed: " + delivered.error());
    return {};
  }

  void set_busy(bool busy) {
    // Stored before `read_status` runs, so the status shown already reflects the new value.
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
