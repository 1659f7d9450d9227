// The effect telemetry layout of a session: every measuring effect (compressors and
// neural amps) in track order; an effect's position is its telemetry slot, and the
// audio side writes its two values at 2 × slot and 2 × slot + 1.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "payload.hpp"

namespace tarvik_engine_host::effect_telemetry_layout {

// Gain reduction (dB) for "compressor"; input and output peaks for "neural-amp".
enum class EffectTelemetryKind {
  Compressor = 0,
  NeuralAmp = 1,
  GainReduction = Compressor,
  Peak = NeuralAmp,
};

inline constexpr std::size_t kTelemetrySlots = 64;

struct TelemetryEntry {
  std::string_view track_id;  // borrowed from the tracks
  std::string_view effect_id;
  EffectTelemetryKind kind = EffectTelemetryKind::GainReduction;
  bool operator==(const TelemetryEntry&) const = default;
};

// Connection thread: the measuring effects of `tracks`: tracks with a string "id" not
// seen before, their "effects" objects whose "type" is "compressor" or "neural-amp" and
// whose "effectId" is a string, each (track, effect) pair once.
std::vector<TelemetryEntry> effect_telemetry_ids(std::span<const payload::Payload> tracks);

}  // namespace tarvik_engine_host::effect_telemetry_layout
