// A track's effect chain: its "effects" array read into an ordered list of at most 16
// stages, with live parameter values laid over the stored ones, every stage's working
// coefficients designed at the device rate, a stable 64-bit stage id per stage and, for
// compressors and neural amps, an effect telemetry slot. Neural amp stages also list the
// model and cabinet impulse response they need.
//
// Resolution runs on the connection thread once per track and derivation; it allocates
// freely and writes its diagnostics to standard error. No other module reads "effects".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "amp_filters.hpp"
#include "amp_gate.hpp"
#include "amp_stage_spec.hpp"
#include "compressor.hpp"
#include "delay.hpp"
#include "effect_telemetry_layout.hpp"
#include "eq_biquad.hpp"
#include "fmv_tone_stack.hpp"
#include "mix_graph.hpp"
#include "payload.hpp"
#include "reverb.hpp"

namespace tarvik_engine_host::effect_chain {

// The most stages one chain holds; later stages are dropped.
inline constexpr std::size_t kMaxStages = 16;

// Stage kinds; the value is the kind code hashed into the stage id.
enum class StageKind : std::uint8_t { EqBand = 0, Compressor = 1, Delay = 2, Reverb = 3, NeuralAmp = 4 };

// "eq band", "compressor", "delay", "reverb" or "neural amp".
std::string_view kind_name(StageKind kind) noexcept;

// A neural amp stage's settings, shared with the residences and the amp stage's audio
// path; the cabinet residence fills in the cabinet's gain, layout and activity.
using CabSettings = amp_stage_spec::CabSettings;
using AmpStageSettings = amp_stage_spec::AmpStageSettings;

// Sets the cabinet back to "no impulse response" (gain 1, layout 2, not active).
void bypass_cab(AmpStageSettings& settings) noexcept;

// One neural amp after overrides and validation: the ids it names and its stage settings.
struct ResolvedAmp {
  std::string model_id;
  std::string cab_ir_id;
  AmpStageSettings stage;
};

// A resolved neural amp's needs, by effect and stage.
struct AmpStageModel {
  std::string effect_id;
  std::string model_id;   // empty when none
  std::string cab_ir_id;  // empty when none
  std::uint64_t stage_id = 0;
  bool model_core = false;  // set by the planner
  // The position of the model's own stage in the chain: stages that share a stage id
  // (one effect id listed twice) are told apart by it.
  std::size_t stage_index = 0;
  bool operator==(const AmpStageModel&) const = default;
};

// A stage's working coefficients; monostate means none (the stage is bypassed).
using StageCoeffs = std::variant<std::monostate, eq_biquad::BiquadCoeffs, compressor::CompressorCoeffs,
                                 delay::DelayCoeffs, reverb::tuning::ReverbCoeffs, AmpStageSettings>;

struct EffectStage {
  StageKind kind = StageKind::EqBand;
  StageCoeffs coeffs;
  bool ping_pong = false;  // delay only; kept even without coefficients
  std::uint64_t stage_id = 1;
  std::optional<std::uint16_t> telemetry_slot;  // compressor and neural amp only

  bool bypassed() const noexcept { return std::holds_alternative<std::monostate>(coeffs); }
  // Drops the coefficients: the stage passes its input but keeps its place, id and slot.
  void bypass() noexcept { coeffs = std::monostate{}; }
  const AmpStageSettings* amp() const noexcept { return std::get_if<AmpStageSettings>(&coeffs); }
  AmpStageSettings* amp() noexcept { return std::get_if<AmpStageSettings>(&coeffs); }
};

struct EffectChainSpec {
  std::vector<EffectStage> stages;              // at most kMaxStages
  std::vector<AmpStageModel> amp_models;        // chain order
  std::vector<std::string> unbound_amps;        // effect ids, chain order
};

// Any thread: SipHash-1-3 (zero keys) over effect id, 0xFF, the kind code and the index as
// a little-endian 64-bit word; 0 becomes 1.
std::uint64_t stage_id(std::string_view effect_id, StageKind kind, std::uint64_t index);

// Connection thread: the chain of `track` (a track object of the session mirror) for a
// device rate of `rate` Hz and a tempo of `bpm`. `telemetry_ids` gives compressors and
// neural amps their slot (its index). None when the track is not an object, has no
// non-empty "effects" array, or no element has a supported type. `quiet` suppresses every
// diagnostic line and changes nothing else.
std::optional<EffectChainSpec> resolve_track_chain(const payload::Payload& track, const mix_graph::LiveValues& overlay,
                                                   std::string_view track_id, std::uint32_t rate, bool quiet,
                                                   std::span<const effect_telemetry_layout::TelemetryEntry> telemetry_ids,
                                                   double bpm);

}  // namespace tarvik_engine_host::effect_chain
