#pragma once

namespace lirra {

// What happens to other audio while dictation is active.
enum class DuckingMode { Off, Mute, Duck };

}  // namespace lirra
