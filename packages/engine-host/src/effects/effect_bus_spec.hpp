// One planned effect bus as a render program carries it to the audio thread: what it
// mixes (clips, instrument lanes, a monitored input), the stages it runs, where its output
// goes (meter taps, later buses, the master output) and the identity (bus key) by which
// the bus pool keeps its state from one program to the next.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "amp_stage_spec.hpp"  // AmpStageBinding
#include "clip_lane.hpp"
#include "effect_chain.hpp"
#include "mix_matrix.hpp"

namespace tarvik_engine_host::effect_bus_spec {

using mix_matrix::MixMatrix;

// A meter feed: (m00 L + m01 R, m10 L + m11 R) x level of the bus output into a meter slot.
struct MeterTap {
  std::uint16_t slot = 0;
  MixMatrix matrix;
  float level = 1.0F;
  bool operator==(const MeterTap&) const = default;
};

// A feed of the bus output into a later bus: the plan's materialized row, or, once the
// program is built, the index in the program's bus list.
struct BusOutput {
  std::uint64_t target = 0;
  MixMatrix matrix;
  float level = 1.0F;
  bool operator==(const BusOutput&) const = default;
};

// How the bus output reaches the master output.
struct DirectRoute {
  MixMatrix matrix;
  float level = 0.0F;
  bool operator==(const DirectRoute&) const = default;
};

// A monitored input folded into the bus: its capture channels and the matrix to the bus.
struct MonitorFold {
  std::uint64_t first_channel = 0;
  std::optional<std::uint64_t> second_channel;
  MixMatrix matrix;
  float level = 1.0F;
  bool operator==(const MonitorFold&) const = default;
};

struct EffectBus {
  std::optional<MonitorFold> monitor;
  clip_lane::ClipLane clips;
  std::vector<MeterTap> track_taps;
  std::vector<MeterTap> send_taps;
  std::vector<BusOutput> outputs;  // targets are indices in the program's bus list
  std::vector<effect_chain::EffectStage> stages;
  std::vector<AmpStageBinding> amp_bindings;
  std::vector<std::uint64_t> instrument_slots;
  std::uint64_t bus_key = 0;
  DirectRoute direct;
  bool mono = false;  // only the left channel of the bus input is meaningful
};

// A render program's buses (`mixer::RenderProgram::effect_buses`); never empty.
struct EffectBusList {
  std::vector<EffectBus> buses;
};

}  // namespace tarvik_engine_host::effect_bus_spec
