// The input buffer size a device-mode capture asks for: the smallest rung of 32, 64,
// 128, 256 and 512 frames that the device's buffer-size range allows; a clamped size
// when no rung fits; the device's own size when it reports no usable range.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvik_engine_host::buffer_ladder {

inline constexpr std::array<std::uint32_t, 5> kRungs = {32, 64, 128, 256, 512};

class LadderChoice {
 public:
  enum class Kind : std::uint8_t { Fixed, Clamped, DeviceDefault };

  static LadderChoice fixed(std::uint32_t frames) noexcept { return {Kind::Fixed, 0, frames}; }
  static LadderChoice clamped(std::uint32_t asked, std::uint32_t frames) noexcept {
    return {Kind::Clamped, asked, frames};
  }
  static LadderChoice device_default() noexcept { return {Kind::DeviceDefault, 0, 0}; }

  Kind kind() const noexcept { return kind_; }
  // The frames the stream asks for; none for the device default.
  std::optional<std::uint32_t> frames() const noexcept {
    if (kind_ == Kind::DeviceDefault) return std::nullopt;
    return frames_;
  }
  // "fixed {} frames", "no ladder rung in the device's range; asked for {}, clamped to {}
  // frames" or "device default (the device reports no buffer-size range)".
  std::string text() const;
  bool operator==(const LadderChoice&) const = default;

 private:
  LadderChoice(Kind kind, std::uint32_t asked, std::uint32_t frames) noexcept
      : kind_(kind), asked_(asked), frames_(frames) {}
  Kind kind_;
  std::uint32_t asked_;
  std::uint32_t frames_;
};

// Any thread: the choice for a device reporting `range` (min, max), or none.
LadderChoice choose(std::optional<std::pair<std::uint32_t, std::uint32_t>> range) noexcept;

}  // namespace tarvik_engine_host::buffer_ladder
