#pragma once

// Tidying of the speech server's transcript. White space is the Unicode White_Space set, read
// from UTF-8.

#include <string>
#include <string_view>

namespace lirra::audio {

// Drops every "[...]" with its content (nested ones too; a stray "]" goes alone, an unclosed "["
// takes the rest of the text), then joins the remaining words with single spaces.
std::string clean_up(std::string_view text);

// Only the white space at both ends goes.
std::string_view trim_white_space(std::string_view text);

// `clean_up` when `cleanup` is set, otherwise `trim_white_space`.
std::string tidy_transcript(std::string_view text, bool cleanup);

}  // namespace lirra::audio
