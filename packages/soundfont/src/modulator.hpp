// Modulators as voices use them: a SoundFont modulator record split into its sources,
// destination, transform and amount, the identity rule that merges zone layers, and the
// engine's 15 default modulators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sf3.hpp"

namespace tarvik_soundfont::modulator {

// A destination of 67 or more (no generator of the engine) is stored as this.
inline constexpr std::uint16_t kNoDestination = 0xFFFF;
// Generators 0..66: SoundFont 2.04's 0..60 and the engine's 61..66.
inline constexpr std::uint16_t kGeneratorCount = 67;

struct Source {
  std::uint16_t index = 0;  // low 7 bits of the enumerator
  std::uint8_t curve = 0;   // 0 linear, 1 concave, 2 convex, 3 switch
  bool bipolar = false;
  bool negative = false;
  bool is_cc = false;
  bool operator==(const Source&) const = default;

  // Any thread: the source read from a SoundFont source enumerator.
  static Source from_enumerator(std::uint16_t e) noexcept;
  // Any thread: the SoundFont 2.04 source word (index, CC bit 7, direction bit 8,
  // polarity bit 9, curve from bit 10).
  std::uint16_t word() const noexcept;
  // Any thread (tables warm): the source's value for a raw 14-bit input 0..16383 through
  // its direction, polarity and curve.
  float value(std::uint16_t raw) const noexcept;
};

struct ResolvedModulator {
  std::int32_t amount = 0;
  std::uint16_t destination = 0;
  std::uint16_t transform = 0;
  Source source;
  Source amount_source;
  bool operator==(const ResolvedModulator&) const = default;

  // Any thread: the record converted (amount sign-extended, destination mapped).
  static ResolvedModulator from_record(const sf3::ModulatorRecord& r) noexcept;
  // Any thread: same sources (their fields are exactly the enumerators' low 12 bits),
  // destination (mapped) and transform; the amount does not count.
  bool same_identity(const ResolvedModulator& other) const noexcept;
};

// Any thread: the (minimum, maximum) a modulated generator is clamped to; none for the
// generators without limits and for numbers above 66.
std::optional<std::pair<double, double>> generator_limits(std::size_t number) noexcept;

// Any thread: the identity rule on two records as stored.
bool same_identity(const sf3::ModulatorRecord& a, const sf3::ModulatorRecord& b) noexcept;

// Any thread: the 15 default modulators as SoundFont records, in the engine's order.
std::vector<sf3::ModulatorRecord> default_modulators();

}  // namespace tarvik_soundfont::modulator
