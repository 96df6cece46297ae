/*
 * Builds the multipart form body around a phrase's WAV file and posts it to the engine's inference
 * address, collecting the answer as it streams in. The text parts come first and the file part
 * last. Each part opens with the boundary line, and one closing boundary ends the body. The answer
 * counts as text only when its status is below 400 and its bytes are valid UTF-8.
 */
#include "audio/transcription_request.h"

#include <optional>
#include <utility>

#include "engine/engine.h"
#include "util/utf8.h"

namespace lirra::audio {
namespace {

// Multipart lines end in CR LF, as the form format requires.
constexpr std::string_view kCrlf = "\r\n";
// Room for the text parts, the file part's head and the closing line.
constexpr std::size_t kMultipartOverhead = 512;

void append_boundary_line(std::string& out) {
  out.append("--").append(kMultipartBoundary).append(kCrlf);
}

void append_text_part(std::string& out, std::string_view name, std::string_view value) {
  append_boundary_line(out);
  out.append("Content-Disposition: form-data; name=\"").append(name).append("\"");
  out.append(kCrlf).append(kCrlf);
  out.append(value).append(kCrlf);
}

}  // namespace

std::string build_multipart_body(std::string_view wav, std::string_view language) {
  std::string body;
  // The language text is counted too, so that no setting can make the buffer grow.
  body.reserve(wav.size() + kMultipartOverhead + language.size());
  append_text_part(body, "response_format", "text");
  append_text_part(body, "temperature", "0.0");
  // With language "auto" or empty, two text parts come before the file; otherwise three.
  if (!language.empty() && language != "auto") append_text_part(body, "language", language);

  append_boundary_line(body);
  body.append("Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"")
      .append(kCrlf);
  body.append("Content-Type: audio/wav").append(kCrlf).append(kCrlf);
  body.append(wav).append(kCrlf);
  // The closing boundary is the boundary with "--" on both sides.
  body.append("--").append(kMultipartBoundary).append("--").append(kCrlf);
  return body;
}

Result<std::string> request_transcript(platform::HttpClient& http, std::string body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = engine::kInferenceUrl;
  request.headers.emplace_back("Content-Type",
                               "multipart/form-data; boundary=" + std::string(kMultipartBoundary));
  request.body = std::move(body);
  request.total_timeout = kTranscriptionTimeout;

  // Streamed, so that a failure after the answer's head reads as a failure to read the answer.
  std::optional<long> status;
  std::string text;
  platform::HttpStreamHandlers handlers;
  // Records the status and accepts the head only below 400.
  handlers.on_head = [&](const platform::HttpResponseHead& head) {
    status = head.status;
    return head.status < 400;
  };
  // Gathers the answer block by block into one string.
  handlers.on_data = [&](std::string_view block) {
    text.append(block);
    return true;
  };
  auto answered = http.stream(request, handlers);
  // Checked first, so a status of 400 or more reports its code whatever `answered` holds.
  if (status && *status >= 400) {
    return fail("transcription request failed: " + request.url + ": status code " +
                std::to_string(*status));
  }
  if (!answered) {
    // Once a head has arrived, a later failure reads as a failure reading the answer; before that,
    // as a failed request.
    return fail((status ? "reading transcription response: " : "transcription request failed: ") +
                answered.error());
  }
  if (!is_valid_utf8(text)) {
    return fail("reading transcription response: stream did not contain valid UTF-8");
  }
  return text;
}

}  // namespace lirra::audio
