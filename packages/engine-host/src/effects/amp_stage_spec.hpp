// What a program says about one neural amp stage, as the residences and the audio side
// read it: the stage's resolved settings (the neural amp part of a resolved chain stage),
// its binding to a model and a cabinet impulse response with their publication slots,
// and the per-bus view through which the residences reach a program's amp stages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "effect_bus_spec.hpp"
#include "host_notice.hpp"

#include "amp_filters.hpp"
#include "amp_gate.hpp"
#include "fmv_tone_stack.hpp"

namespace tarvik_engine_host::amp_residence {
class AmpModelSlot;
}
namespace tarvik_engine_host::cab_stage::residence {
class CabIrSlot;
}

namespace tarvik_engine_host::amp_stage_spec {

// The cabinet settings of a stage. Chain resolution leaves gain 1, layout 2 (none) and
// not active; the cabinet residence's `bind` fills in the first three from the slot.
struct CabSettings {
  float gain = 1.0F;
  std::uint8_t layout = 2;  // 0 mono response, 1 stereo, 2 none
  bool active = false;
  std::optional<double> cab_level_db;  // absent reads as 0 dB
  bool cab_enabled = false;
  bool cab_normalize = true;
};

// The signal path's settings of one neural amp stage, read-only on the audio thread.
struct AmpStageSettings {
  std::optional<fmv_tone_stack::FmvToneStackCoeffs> tone_stack;
  CabSettings cab;
  amp_gate::GateParams gate;
  double input_gain = 1.0;
  double output_gain = 1.0;
  std::uint32_t output_ramp = 1;  // max(round(0.01 fs), 1) samples
  amp_filters::AmpFilterCoeffs filters;
  std::uint32_t fade_len = 1;  // max(round(0.01 fs), 1) samples
  // Read by the amp residence's loudness normalisation only.
  double input_gain_db = 0.0;
  double output_level_db = 0.0;
  bool normalize = true;
};

}  // namespace tarvik_engine_host::amp_stage_spec


namespace tarvik_engine_host::amp_stage_spec {

// One neural amp stage of a bus that is not bypassed; `settings` is null for a stage
// whose settings could not be resolved.
struct AmpStageRef {
  std::uint64_t stage_id = 0;
  AmpStageSettings* settings = nullptr;
};

// A bus of a program being installed, as the residences' `bind` sees it.
struct AmpBusRef {
  std::uint64_t bus_key = 0;
  std::span<effect_bus_spec::AmpStageBinding> bindings;
  std::span<const AmpStageRef> stages;
};

// An amp stage's identity in a program: its bus key and stage id.
struct AmpStageKey {
  std::uint64_t bus_key = 0;
  std::uint64_t stage_id = 0;
  auto operator<=>(const AmpStageKey&) const = default;
};

// What a residence's `settle` reports: whether anything changed (the installer then
// derives and installs the program once more) and the notices for the page.
struct Settled {
  bool changed = false;
  std::vector<host_notice::HostNotice> notices;
};

}  // namespace tarvik_engine_host::amp_stage_spec
