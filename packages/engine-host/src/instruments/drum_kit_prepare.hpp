// A drum kit prepared for one output rate: notes with velocity zones of shared, decoded
// sample planes and a 128-entry key table. Immutable once built; shared by reference and
// read by the drum feed derivation, the preview path and the drum sampler.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvik_engine_host::drum_kit_prepare {

namespace sample {

// The decoded audio of one sample file at the kit's rate: one or two planes of equal
// length (the first left or mono). Shared by the zones that list it, feeds and voices.
struct PreparedDrumSample {
  std::vector<std::shared_ptr<const std::vector<float>>> planes;
};

}  // namespace sample

using SharedSample = std::shared_ptr<const sample::PreparedDrumSample>;

struct PreparedZone {
  std::vector<SharedSample> samples;  // alternatives, played in turn
  float lo = 0.0F;
  float hi = 1.0F;  // upper velocity bound, 0..1
};

struct PreparedNote {
  std::vector<PreparedZone> zones;
};

inline constexpr std::size_t kKeys = 128;

struct PreparedDrumKit {
  std::string kit_id;
  std::vector<PreparedNote> notes;
  std::array<std::optional<std::uint16_t>, kKeys> key_table{};  // key -> note position
  std::uint32_t sample_rate = 0;
};

}  // namespace tarvik_engine_host::drum_kit_prepare
