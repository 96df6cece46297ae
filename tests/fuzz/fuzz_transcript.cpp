// The speech server's answer as the worker reads it: bytes that are not UTF-8 are refused; the
// rest is tidied (with and without clean-up) into text that is UTF-8, has no blank at either end,
// and travels to the pages as a JSON string that reads back to itself.
#include <cstdint>
#include <string>

#include "audio/text_tidy.h"
#include "fuzz_support.h"
#include "util/json.h"
#include "util/json_text.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lirra;
  const auto answer = fuzz::text_of(data, size);
  if (!is_valid_utf8(answer)) return 0;
  for (const bool cleanup : {true, false}) {
    const std::string text = audio::tidy_transcript(answer, cleanup);
    fuzz::check(is_valid_utf8(text), "the tidied text is UTF-8");
    fuzz::check(audio::trim_white_space(text).size() == text.size(), "it is trimmed");
    if (cleanup) {
      fuzz::check(audio::tidy_transcript(text, true) == text, "tidying twice changes nothing");
    }
    const Json quoted = Json::parse(json_text::quote(text), nullptr, false);
    fuzz::check(quoted.is_string() && quoted.get<std::string>() == text,
                "the transcript event carries the text unchanged");
  }
  return 0;
}
