/*
 * Chooses an input buffer size from the device's reported range and words the choice for people to
 * read.
 */
#include "buffer_ladder.hpp"

#include <string>

namespace tarvik_engine_host::buffer_ladder {

std::string LadderChoice::text() const {
  switch (kind_) {
    case Kind::Fixed:
      return "fixed " + std::to_string(frames_) + " frames";
    case Kind::Clamped:
      return "no ladder rung in the device's range; asked for " + std::to_string(asked_) + ", clamped to " +
             std::to_string(frames_) + " frames";
    case Kind::DeviceDefault:
      break;
  }
  return "device default (the device reports no buffer-size range)";
}

LadderChoice choose(std::optional<std::pair<std::uint32_t, std::uint32_t>> range) noexcept {
  if (!range) return LadderChoice::device_default();
  const auto [min, max] = *range;
  if (min > max || max == 0) return LadderChoice::device_default();
  for (const std::uint32_t rung : kRungs) {
    if (min <= rung && rung <= max) return LadderChoice::fixed(rung);
  }
  // A range above 512 or between two rungs takes its minimum: 600 to 1024 gives 600 and 33 to 63
  // gives 33, both with 512 as the asked size.
  if (max < kRungs.front()) return LadderChoice::clamped(kRungs.front(), max);
  return LadderChoice::clamped(kRungs.back(), min);
}

}  // namespace tarvik_engine_host::buffer_ladder
