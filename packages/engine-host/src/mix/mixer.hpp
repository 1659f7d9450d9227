// The render program: the immutable product of one program derivation, completed by the
// program installer with its instrument lanes and layout ids, published to the audio
// thread through the program slot and never patched once published.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clip_lane.hpp"
#include "instrument_feed_slot.hpp"
#include "metronome.hpp"
#include "mix_matrix.hpp"
#include "ora_params.hpp"
#include "placed_clip.hpp"

namespace tarvik_engine_host::effect_bus_spec {
// The planned effect buses of a program, defined by the effects area (which runs them).
struct EffectBusList;
}  // namespace tarvik_engine_host::effect_bus_spec

namespace tarvik_engine_host::mixer {

using mix_matrix::InstrumentRoute;
using mix_matrix::MixMatrix;

// The path by which a live signal (instrument lane, monitored input) reaches one meter
// slot: matrix and linear level.
struct LevelTap {
  std::uint16_t slot = 0;
  InstrumentRoute route;
  bool operator==(const LevelTap&) const = default;
};

// Whether an effect bus renders an instrument lane, and which.
struct LaneCarrier {
  bool carried = false;
  std::size_t bus = 0;
  bool operator==(const LaneCarrier&) const = default;
};

// One instrument instance's lane: lane i is played by instance i.
struct InstrumentLane {
  // The instance's feed slot (shared with the installer); absent for a silent lane.
  std::shared_ptr<instrument_feed_slot::InstrumentFeedSlot> feed_slot;
  InstrumentRoute route;
  // The lane's resolved "ora" parameters; absent for lanes that do not play "ora".
  std::optional<ora_params::OraSnapshot> ora_snapshot;
};

// One monitored input: which capture channels are read and how they reach the output.
struct MonitorTap {
  bool carried = false;  // an effect bus renders this input; the direct fold skips it
  std::size_t bus = 0;   // the carrying bus (when carried)
  std::uint8_t left_channel = 0;
  bool stereo = false;
  std::uint8_t right_channel = 1;
  MixMatrix matrix;  // the direct route to the output
  float gain = 1.0f;
  bool operator==(const MonitorTap&) const = default;
};

// Indices into RenderProgram::layout_ids.
inline constexpr std::size_t kTrackMeterLayout = 0;
inline constexpr std::size_t kSendMeterLayout = 1;
inline constexpr std::size_t kTelemetryLayout = 2;

struct RenderProgram {
  clip_lane::ClipLane clips;
  // The effect buses in run order (source buses, then materialized buses); null when
  // the program has none. Derivation fills it; the installer's residences may adjust
  // its amp stages before publication; nothing changes it afterwards.
  std::shared_ptr<effect_bus_spec::EffectBusList> effect_buses;
  std::vector<LaneCarrier> lane_carriers;        // per instrument track of the derivation
  std::vector<InstrumentLane> instrument_lanes;  // per instrument slot (installer)
  std::vector<std::vector<LevelTap>> instrument_track_taps;
  std::vector<std::vector<LevelTap>> instrument_send_taps;
  std::vector<MonitorTap> monitor_taps;
  metronome::MetronomeGrid metronome = metronome::MetronomeGrid::empty_program();
  // Track meters, send meters, telemetry: compared as numbers, 0 after derivation.
  std::array<std::uint64_t, 3> layout_ids{};

  bool has_effect_buses() const noexcept { return effect_buses != nullptr; }

  // Builder thread, before publication: replaces the instrument lanes (the old lanes'
  // references to feed slots are released).
  void set_instrument_lanes(std::vector<InstrumentLane> lanes) { instrument_lanes = std::move(lanes); }
};

}  // namespace tarvik_engine_host::mixer
