#pragma once

// The transcription request to the speech server: a phrase's WAV file in a multipart form, posted
// to its inference address, and the text of its answer.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "util/result.h"

namespace lirra::audio {

inline constexpr std::string_view kMultipartBoundary = "----dvaoyymxtqhXjmlDnauxypd8l2i8n";
inline constexpr std::chrono::seconds kTranscriptionTimeout{120};

// The request body: "response_format" "text", "temperature" "0.0", "language" unless it is empty
// or exactly "auto", then the WAV file as "audio.wav".
std::string build_multipart_body(std::string_view wav, std::string_view language);

// Posts `body` and returns the answer's text. A status of 400 or more, a failure to connect or to
// read the answer, and an answer that is not UTF-8 each fail with the line the activity list
// shows.
Result<std::string> request_transcript(platform::HttpClient& http, std::string body);

}  // namespace lirra::audio
