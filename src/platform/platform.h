#pragma once

// Every port the program uses, gathered so that one value hands them on.

#include <memory>

#include "platform/audio_input.h"
#include "platform/audio_output.h"
#include "platform/clipboard.h"
#include "platform/endpoint_volume.h"
#include "platform/http.h"
#include "platform/keyboard.h"
#include "platform/process.h"

namespace lirra::platform {

struct Platform {
  std::shared_ptr<ProcessLauncher> processes;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<AudioInput> audio_input;
  std::shared_ptr<AudioOutput> audio_output;
  std::shared_ptr<EndpointVolumeProvider> endpoint_volume;
  std::shared_ptr<KeyboardFactory> keyboard;
  std::shared_ptr<Clipboard> clipboard;
};

}  // namespace lirra::platform
