#pragma once

// Whole frames out of device buffers, which may end inside a frame.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace lirra::platform::pulse {

class FrameJoiner {
 public:
  explicit FrameJoiner(std::size_t frame_bytes) : frame_bytes_(frame_bytes) {}

  // Calls `deliver` with the whole frames that have arrived, when there is at least one; the
  // bytes of a frame that is not complete yet wait for the next buffer.
  template <class Deliver>
  void take(std::span<const std::uint8_t> bytes, Deliver&& deliver) {
    std::vector<std::uint8_t> joined;
    if (!partial_.empty()) {
      joined = std::exchange(partial_, {});
      joined.insert(joined.end(), bytes.begin(), bytes.end());
      bytes = joined;
    }
    const std::size_t whole = bytes.size() / frame_bytes_ * frame_bytes_;
    partial_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(whole), bytes.end());
    if (whole > 0) deliver(bytes.first(whole));
  }

  // A gap in the data: the frame begun before it can never be completed.
  void drop_partial() { partial_.clear(); }

 private:
  std::size_t frame_bytes_;
  std::vector<std::uint8_t> partial_;
};

}  // namespace lirra::platform::pulse
