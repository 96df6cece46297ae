#include "audio/chunk_pace.h"

namespace lirra::audio {

void ChunkPace::attach(platform::InputStream& stream) {
  std::lock_guard lock(mutex_);
  stream_ = &stream;
  prompt_now_ = true;
  loop_needs_ = true;  // a new stream's first chunk decides again
  apply();
}

void ChunkPace::detach() {
  std::lock_guard lock(mutex_);
  stream_ = nullptr;
}

void ChunkPace::set_recording(bool recording) {
  std::lock_guard lock(mutex_);
  recording_ = recording;
  apply();
}

void ChunkPace::set_loop_needs_prompt(bool needed) {
  std::lock_guard lock(mutex_);
  loop_needs_ = needed;
  apply();
}

std::optional<bool> ChunkPace::prompt() const {
  std::lock_guard lock(mutex_);
  if (stream_ == nullptr) return std::nullopt;
  return prompt_now_;
}

// A stream that refuses the change keeps the pace it has; it is asked again at the next change.
void ChunkPace::apply() {
  const bool wanted = recording_ || loop_needs_;
  if (stream_ == nullptr || wanted == prompt_now_) return;
  const auto length = wanted ? kPrompt : kRelaxed;
  if (stream_->set_buffer_length(length)) prompt_now_ = wanted;
}

}  // namespace lirra::audio
