#pragma once

namespace lirra {

// The pair of sounds the cues play.
enum class CueSound { Glass, Click };

}  // namespace lirra
