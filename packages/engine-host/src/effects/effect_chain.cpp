/*
 * Turns a track's effects array into a capped list of stages. resolve_track_chain walks the array
 * in order, settles whether each supported effect is enabled and hands it to a Resolver method,
 * which reads settings through Params, asks the designers for coefficients and appends through
 * push. A stage whose coefficients cannot be made is still appended empty, so later stages keep
 * their place. The Resolver carries the growing spec and the drop count from effect to effect, and
 * the drops are reported once after the loop. Filter designs sit in per-thread memos, so repeated
 * resolutions on one thread reuse them without locking.
 */
#include "effect_chain.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <string>
#include <type_traits>
#include <limits>

#include "diag.hpp"
#include "nam_config.hpp"
#include "saturate.hpp"
#include "siphash.hpp"

namespace tarvik_engine_host::effect_chain {

namespace {

using payload::Payload;
using tarvik_common::saturate::round_to_int;

// Lengths in beats, picked by index and multiplied by a modifier from the next table. Division 3
// with modifier 2 gives 0.5 * 2/3, a third of a beat.
constexpr std::array<double, 6> kSyncDivisions{4.0, 2.0, 1.0, 0.5, 0.25, 0.125};
constexpr std::array<double, 3> kSyncModifiers{1.0, 1.5, 2.0 / 3.0};
// The order is a contract: a live "type" value is an index into this table, and the switch in
// band_design uses the same positions.
constexpr std::array<std::string_view, 3> kBandTypes{"lowshelf", "peaking", "highshelf"};

// Has static storage because string_or_empty hands out references to it, and callers keep those
// references and views of them after the call returns.
const std::string kEmpty;

// The concatenation of texts and integers (a line's pieces).
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  const auto add = [&out](const auto& part) {
    // Any integral type is printed as a number, so a single char would come out as its code; pass
    // one-character text as a string.
    if constexpr (std::is_integral_v<std::decay_t<decltype(part)>>) {
      out += std::to_string(part);
    } else {
      out += std::string_view(part);
    }
  };
  (add(parts), ...);
  return out;
}

// A null pointer and a value that is not a string both read as empty text, so the result of
// member() can be passed in unchecked.
const std::string& string_or_empty(const Payload* value) {
  const std::string* text = value == nullptr ? nullptr : value->as_string();
  return text == nullptr ? kEmpty : *text;
}

const Payload* member(const Payload* object, std::string_view key) {
  return object == nullptr ? nullptr : object->get(key);
}

// One effect's parameters: live value first, then the stored member of the right type,
// then the default.
class Params {
 public:
  // Keeps a reference and views, not copies: the overlay, both ids and the stored object must
  // outlive it. resolve_track_chain builds a new one for each effect inside the loop.
  Params(const mix_graph::LiveValues& overlay, std::string_view track_id, std::string_view effect_id,
         const Payload* stored)
      : overlay_(overlay), track_id_(track_id), effect_id_(effect_id), stored_(stored) {}

  std::optional<double> live(std::string_view key) const { return overlay_.effect_param(track_id_, effect_id_, key); }

  double number(std::string_view key, double fallback) const { return number_in(stored_, key, key, fallback); }
  bool boolean(std::string_view key, bool fallback) const { return boolean_in(stored_, key, key, fallback); }

  // The same with a live key of its own and an explicit stored object (an eq band).
  std::optional<double> number_opt_in(const Payload* object, std::string_view key, std::string_view live_key) const {
    // The live value wins even when the stored member is missing or has another type, and it is
    // returned without a range check; the code that uses it must do that.
    if (const auto value = live(live_key)) {
      return value;
    }
    const Payload* stored = member(object, key);
    const double* number = stored == nullptr ? nullptr : stored->as_number();
    return number == nullptr ? std::nullopt : std::optional(*number);
  }
  double number_in(const Payload* object, std::string_view key, std::string_view live_key, double fallback) const {
    return number_opt_in(object, key, live_key).value_or(fallback);
  }
  bool boolean_in(const Payload* object, std::string_view key, std::string_view live_key, bool fallback) const {
    if (const auto value = live(live_key)) {
      // Live values are numbers only, so flags are cut at 0.5: 0.5 is on, 0.49 is off, and NaN
      // compares false and reads as off.
      return *value >= 0.5;
    }
    const Payload* stored = member(object, key);
    const bool* flag = stored == nullptr ? nullptr : stored->as_bool();
    return flag == nullptr ? fallback : *flag;
  }

 private:
  const mix_graph::LiveValues& overlay_;
  std::string_view track_id_;
  std::string_view effect_id_;
  const Payload* stored_;  // the "params" object, or nullptr
};

// A finite, non-negative number rounded to an index; none otherwise.
std::optional<std::uint64_t> index_of(double value) {
  // The sign is tested before rounding, so -0.2 is refused instead of becoming index 0. There is
  // no upper limit here; callers compare the result with their table size.
  if (!std::isfinite(value) || value < 0.0) {
    return std::nullopt;
  }
  return round_to_int<std::uint64_t>(value);
}

std::optional<std::uint16_t> telemetry_slot(std::span<const effect_telemetry_layout::TelemetryEntry> ids,
                                            std::string_view track_id, std::string_view effect_id,
                                            effect_telemetry_layout::EffectTelemetryKind kind) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // All three must match, since one effect id could be listed under more than one kind. The
    // first match wins and its position in the list is the slot.
    if (ids[i].track_id == track_id && ids[i].effect_id == effect_id && ids[i].kind == kind) {
      return tarvik_common::saturate::narrow<std::uint16_t>(i);
    }
  }
  return std::nullopt;
}

// The peak magnitude of the neutral tone-stack setting at `rate`, none when that setting
// cannot be designed. It depends on the rate alone, so the last rate's value is kept per
// thread: every amp of a derivation shares one design.
std::optional<double> neutral_peak(std::uint32_t rate) {
  // Two levels of optional: the outer one is empty until a first rate has been tried, the inner
  // one is empty when the design failed at that rate. A failure is therefore remembered and not
  // retried until the rate changes.
  thread_local std::optional<std::pair<std::uint32_t, std::optional<double>>> last;
  if (!last || last->first != rate) {
    const auto neutral = fmv_tone_stack::coefficients::compute_normalized(rate, 0.5, 0.5, 0.5);
    last.emplace(rate, neutral ? std::optional(fmv_tone_stack::coefficients::peak_magnitude(*neutral, rate))
                               : std::nullopt);
  }
  return last->second;
}

// Designs that depend on their settings alone, kept per thread by the exact bits of those
// settings: the pump re-derives the session on every parameter refresh, and each stage whose
// settings did not move gets the design it had (the same value, without its trigonometry).
// A full memo starts over, so it never holds more than `kCapacity` designs.
template <std::size_t N, class Design>
class DesignMemo {
 public:
  using Key = std::array<std::uint64_t, N>;
  // The reference holds until a later miss empties a full map, so it must not be kept across
  // calls. band_design and tone_stack_design copy the design out by returning it by value.
  template <class Make>
  const Design& get(const Key& key, Make make) {
    if (const auto it = designs_.find(key); it != designs_.end()) {
      return it->second;
    }
    if (designs_.size() >= kCapacity) {
      designs_.clear();
    }
    // Whatever make() returns is stored, including an empty optional, so settings that cannot be
    // designed are not tried again on the next derivation.
    return designs_.emplace(key, make()).first->second;
  }

 private:
  struct Hash {
    std::size_t operator()(const Key& key) const noexcept {
      std::uint64_t h = 0x9e3779b97f4a7c15ULL;
      for (const std::uint64_t word : key) {
        h = (h ^ word) * 0xff51afd7ed558ccdULL;
        // Multiplication carries differences only towards the high bits, and round doubles such as
        // 0.5 and 0.25 differ only there. Folding the high half down lets the low bits of the hash
        // see them. A collision costs time only, because the map still compares whole keys.
        h ^= h >> 32;
      }
      return static_cast<std::size_t>(h);
    }
  };
  static constexpr std::size_t kCapacity = 4096;
  std::unordered_map<Key, Design, Hash> designs_;
};

// Comparing bits lets a NaN setting find its own entry, which comparing doubles never would. The
// price is that 0.0 and -0.0 get separate entries.
std::uint64_t bits(double v) noexcept { return std::bit_cast<std::uint64_t>(v); }

// An eq band's design; `type` indexes kBandTypes.
std::optional<eq_biquad::BiquadCoeffs> band_design(std::size_t type, std::uint32_t rate, double frequency,
                                                   double gain, double q) {
  thread_local DesignMemo<5, std::optional<eq_biquad::BiquadCoeffs>> memo;
  return memo.get({type, rate, bits(frequency), bits(gain), bits(q)}, [&] {
    // The shelves take no q, but q is part of the key all the same, so moving it on a shelf band
    // adds an entry with an equal design.
    switch (type) {
      case 0:
        return eq_biquad::BiquadCoeffs::low_shelf(rate, frequency, gain);
      case 1:
        return eq_biquad::BiquadCoeffs::peaking(rate, frequency, gain, q);
      default:
        return eq_biquad::BiquadCoeffs::high_shelf(rate, frequency, gain);
    }
  });
}

// A tone-stack setting's design; the designer is a function of its rate.
std::optional<fmv_tone_stack::FmvToneStackCoeffs> tone_stack_design(const fmv_tone_stack::FmvToneStackDesigner& designer,
                                                                    const fmv_tone_stack::ToneKnobs& knobs) {
  thread_local DesignMemo<5, std::optional<fmv_tone_stack::FmvToneStackCoeffs>> memo;
  // The designer's peak, smoothing, block count and step are left out of the key because
  // amp_settings derives them from the rate. A designer field that varied on its own would have to
  // join the key, or a stale design would be returned.
  return memo.get({designer.rate, bits(knobs.bass), bits(knobs.mid), bits(knobs.treble), knobs.eq_enabled ? 1u : 0u},
                  [&] { return fmv_tone_stack::FmvToneStackDesigner::resolve(designer, knobs); });
}

// Working state for one track: the inputs come first and stay fixed, while spec and dropped grow
// as effects are added. resolve_track_chain fills it by position, so the field order matters.
struct Resolver {
  const mix_graph::LiveValues& overlay;
  std::string_view track_id;
  std::uint32_t rate;
  bool quiet;
  std::span<const effect_telemetry_layout::TelemetryEntry> telemetry_ids;
  // Meaningful only while tempo_valid is true; a tempo of 0 makes it infinite.
  double seconds_per_beat;
  bool tempo_valid;

  EffectChainSpec spec;
  // Counts stages, not effects: an equaliser with 20 bands at the head of a chain fills all 16
  // places and adds 4 here.
  std::size_t dropped = 0;

  void line(const std::string& message) const {
    if (!quiet) {
      tarvik_common::diag::engine_line(message);
    }
  }

  // Appends the stage unless the chain is full; false when it was dropped.
  bool push(std::string_view effect_id, StageKind kind, std::uint64_t index, StageCoeffs coeffs, bool ping_pong,
            std::optional<std::uint16_t> slot) {
    // A full chain is not an error to the caller. The methods carry on after a refusal, so that
    // the count covers every stage that did not fit.
    if (spec.stages.size() >= kMaxStages) {
      ++dropped;
      return false;
    }
    spec.stages.push_back(EffectStage{kind, std::move(coeffs), ping_pong, stage_id(effect_id, kind, index), slot});
    return true;
  }

  void delay(const Params& p, std::string_view effect_id, bool enabled) {
    // Read before the enabled test because the flag is stored on the stage even when the delay has
    // no coefficients.
    const bool ping_pong = p.boolean("pingPong", false);
    StageCoeffs coeffs;
    if (enabled) {
      double time = p.number("delayTime", 0.25);
      if (p.boolean("syncEnabled", false)) {
        const auto division = index_of(p.number("syncDivision", 2.0));
        const auto modifier = index_of(p.number("syncModifier", 0.0));
        // Both indices and the tempo must be usable, otherwise the plain delayTime stays in force.
        // The defaults pick 1 beat times 1, which is 0.5 s at 120 bpm. Four beats times 1.5 at 60
        // bpm would be 6 s and is held to 2 s.
        if (division && modifier && *division < kSyncDivisions.size() && *modifier < kSyncModifiers.size() &&
            tempo_valid) {
          time = std::clamp(kSyncDivisions[*division] * kSyncModifiers[*modifier] * seconds_per_beat, 0.001, 2.0);
        }
      }
      if (auto c = delay::DelayCoeffs::new_coeffs(rate, ping_pong, time, p.number("feedback", 35.0),
                                                  p.number("highCut", 6000.0), p.number("lowCut", 80.0),
                                                  p.number("mix", 30.0))) {
        coeffs = *c;
      }
    }
    push(effect_id, StageKind::Delay, 0, std::move(coeffs), ping_pong, std::nullopt);
  }

  void reverb(const Params& p, std::string_view effect_id, bool enabled) {
    using reverb::tuning::ReverbCoeffs;
    StageCoeffs coeffs;
    // Tested ahead of the enabled flag, so a disabled reverb that would not fit at this rate is
    // reported too. In both cases an empty stage is appended below.
    if (!ReverbCoeffs::fits(rate)) {
      line(cat("track ", track_id, " reverb ", effect_id, " needs ", ReverbCoeffs::words_needed_at(rate),
               " words but a pooled effect buffer holds ", ReverbCoeffs::pooled_words(rate),
               "; it is bypassed and the rest of its chain still runs (#4089)"));
    } else if (enabled) {
      if (auto c = ReverbCoeffs::with_low_band(rate, p.number("decay", 1.5), p.number("preDelay", 0.01),
                                               p.number("damping", 50.0), p.number("mix", 30.0),
                                               p.number("lowDecay", 1.0), p.number("lowCrossover", 250.0))) {
        coeffs = std::move(*c);
      }
    }
    push(effect_id, StageKind::Reverb, 0, std::move(coeffs), false, std::nullopt);
  }

  void compressor(const Params& p, std::string_view effect_id, bool enabled) {
    StageCoeffs coeffs;
    if (enabled) {
      if (auto c = compressor::CompressorCoeffs::new_coeffs(
              rate, p.number("threshold", -24.0), p.number("ratio", 4.0), p.number("knee", 8.0),
              p.number("attack", 0.003), p.number("release", 0.25), p.number("makeupGain", 0.0), p.number("mix", 100.0))) {
        coeffs = *c;
      }
    }
    push(effect_id, StageKind::Compressor, 0, std::move(coeffs), false,
         telemetry_slot(telemetry_ids, track_id, effect_id, effect_telemetry_layout::EffectTelemetryKind::Compressor));
  }

  void eq(const Params& p, const Payload* params, std::string_view effect_id, bool enabled) {
    const Payload* bands_member = member(params, "bands");
    const payload::Array* bands = bands_member == nullptr ? nullptr : bands_member->as_array();
    // Without a bands array the equaliser adds no stage at all, unlike the other effects, which
    // add one even when disabled.
    if (bands == nullptr) {
      return;
    }
    for (std::size_t i = 0; i < bands->size(); ++i) {
      StageCoeffs coeffs;
      if (enabled) {
        coeffs = eq_band(p, &(*bands)[i], i);
      }
      // Each band is a stage of its own and its position goes into the stage id. Disabled or
      // unusable bands are appended too, so the bands after them keep their order in the chain.
      push(effect_id, StageKind::EqBand, i, std::move(coeffs), false, std::nullopt);
    }
  }

  StageCoeffs eq_band(const Params& p, const Payload* band, std::size_t i) const {
    // A band that is not an object counts as one with no stored members; live values alone can
    // still supply its type and frequency.
    const Payload* object = band->is_object() ? band : nullptr;
    // The band's live keys ("band.<i>.<name>") are built in one buffer: a derivation asks
    // for five per band.
    std::string buffer = cat("band.", i, ".");
    const std::size_t prefix = buffer.size();
    // Each call overwrites the shared buffer and so invalidates the view returned before it. Use
    // at most one key per lookup and never keep one. For band 2 the buffer holds "band.2." and the
    // name is written after that prefix.
    const auto key = [&buffer, prefix](std::string_view name) -> std::string_view {
      buffer.resize(prefix);
      buffer += name;
      return buffer;
    };
    if (!p.boolean_in(object, "enabled", key("enabled"), true)) {
      return {};
    }
    // Frequency is the one setting without a default: a band with neither a live nor a stored
    // value gets no coefficients.
    const auto frequency = p.number_opt_in(object, "frequency", key("frequency"));
    const double gain = p.number_in(object, "gain", key("gain"), 0.0);
    const double q = p.number_in(object, "q", key("q"), 1.0);
    std::string_view type;
    // The live type is a number and the stored type is a name. A live value outside the table,
    // such as 3, bypasses the band and does not fall back to the stored name.
    if (const auto live = p.live(key("type"))) {
      const auto index = index_of(*live);
      if (!index || *index >= kBandTypes.size()) {
        return {};
      }
      type = kBandTypes[*index];
    } else {
      type = string_or_empty(member(object, "type"));
    }
    if (!frequency) {
      return {};
    }
    // Stored names must match exactly. A missing type arrives as empty text and ends here as a
    // bypass.
    const auto known = std::find(kBandTypes.begin(), kBandTypes.end(), type);
    if (known == kBandTypes.end()) {
      return {};
    }
    const auto c = band_design(static_cast<std::size_t>(known - kBandTypes.begin()), rate, *frequency, gain, q);
    return c ? StageCoeffs(*c) : StageCoeffs{};
  }

  // The settings of an enabled neural amp, or the name of the first part that cannot be
  // realised at this rate.
  std::variant<AmpStageSettings, std::string_view> amp_settings(const nam_config::NamParams& n) const {
    const double fs = rate;
    AmpStageSettings s;
    // Rules out a zero rate before the divisions by fs below. The threshold is tested before
    // clamping because std::clamp passes NaN through and would turn an infinity into a plausible
    // limit.
    if (rate == 0 || !std::isfinite(n.gate_threshold_db)) {
      return std::string_view("noise gate");
    }
    // Decibels to amplitude: -80 gives 0.0001, -20 gives 0.1 and 0 gives 1.
    s.gate.threshold = std::pow(10.0, std::clamp(n.gate_threshold_db, -80.0, 0.0) / 20.0);
    // A factor that falls to 1/e after 0.05 s when applied once per sample: at 48 kHz that is 2400
    // samples and about 0.99958. The opening factor uses 0.5 ms, or 24 samples, and is about
    // 0.959.
    s.gate.envelope_decay = std::exp(-1.0 / (0.05 * fs));
    s.gate.open_coeff = std::exp(-1.0 / (0.0005 * fs));
    s.gate.close_coeff = std::exp(-1.0 / (0.05 * fs));
    s.gate.enabled = n.gate_enabled;

    if (!std::isfinite(n.input_gain_db) || !std::isfinite(n.output_level_db)) {
      return std::string_view("gain stage");
    }
    // The clamps bound the input gain to 0.1 to 10 and the output gain to 0.01 to 100.
    const double input = std::pow(10.0, std::clamp(n.input_gain_db, -20.0, 20.0) / 20.0);
    const double output = std::pow(10.0, std::clamp(n.output_level_db, -40.0, 40.0) / 20.0);
    // The gains stay 64-bit; only the output level must also fit single precision's
    // normal range.
    if (!std::isfinite(input) || !std::isfinite(output) ||
        !(output >= 1.1754943508222875e-38 && output <= 3.4028234663852886e38)) {
      return std::string_view("gain stage");
    }
    s.input_gain = input;
    s.output_gain = output;

    auto filters = amp_filters::AmpFilterCoeffs::new_coeffs(rate, n.presence_db);
    if (!filters) {
      return std::string_view("filter set");
    }
    s.filters = *filters;

    // Refuses rates of 40 Hz and below: 0.499 * 40 is 19.96, while 41 Hz gives 20.46 and passes.
    if (0.499 * fs <= 20.0) {
      return std::string_view("tone stack");
    }
    const auto peak_or_none = neutral_peak(rate);
    if (!peak_or_none) {
      return std::string_view("tone stack");
    }
    const double peak = *peak_or_none;
    const auto smoothing = static_cast<float>(1.0 - std::exp(-1.0 / (0.005 * fs)));
    // The number of samples in 5 ms, rounded up, so 44.1 kHz gives 221 instead of 220.5. The step
    // is its reciprocal, so that many steps add up to 1.
    const double blocks = std::ceil(fs / 200.0);
    const auto step = static_cast<float>(1.0 / blocks);
    if (!std::isfinite(peak) || !(peak > 0.0) || !std::isfinite(smoothing) || blocks == 0.0 || !std::isfinite(step)) {
      return std::string_view("tone stack");
    }
    const fmv_tone_stack::FmvToneStackDesigner designer{
        peak, rate, smoothing, tarvik_common::saturate::to_int<std::uint32_t>(blocks), step};
    s.tone_stack = tone_stack_design(designer, {n.bass_knob, n.mid_knob, n.treble_knob, n.eq_enabled});

    s.cab.cab_level_db = n.cab_level_db.value_or(0.0);
    s.cab.cab_enabled = n.cab_enabled;
    s.cab.cab_normalize = n.cab_normalize_enabled.value_or(true);
    // 10 ms in samples, 480 at 48 kHz. The minimum of 1 matters at very low rates, where the
    // product rounds to 0.
    const std::uint32_t ramp = std::max<std::uint32_t>(round_to_int<std::uint32_t>(0.01 * fs), 1);
    s.output_ramp = ramp;
    s.fade_len = ramp;
    // These keep the decibel values as given, without the clamping applied to the linear gains
    // above: 30 dB is stored as 30 while input_gain is 10.
    s.input_gain_db = n.input_gain_db;
    s.output_level_db = n.output_level_db;
    s.normalize = n.normalize_enabled;
    return s;
  }

  void neural_amp(const Params& p, const Payload& effect, std::string_view effect_id, bool enabled) {
    const auto slot =
        telemetry_slot(telemetry_ids, track_id, effect_id, effect_telemetry_layout::EffectTelemetryKind::NeuralAmp);
    if (!enabled) {
      // A disabled amp keeps its stage and slot but returns before the model lists, so it appears
      // in neither amp_models nor unbound_amps.
      push(effect_id, StageKind::NeuralAmp, 0, {}, false, slot);
      return;
    }
    const Payload* params = effect.get("params");
    const Payload undefined;
    // The raw member is passed on, even when it is not an object, so that the parser can reject it
    // and the diagnostic can carry its reason. An absent member is parsed as a default Payload.
    auto parsed = nam_config::NamParams::from_payload(params == nullptr ? undefined : *params);
    nam_config::NamParams n;
    if (parsed) {
      n = std::move(*parsed);
    } else {
      line(cat("track ", track_id, " neural amp ", effect_id, " has malformed params (", parsed.error().text(),
               "); every knob falls back to its default and no model is named (#4428)"));
    }
    const auto overlay_number = [&](std::string_view key, double& value) {
      if (const auto live = p.live(key)) {
        value = *live;
      }
    };
    const auto overlay_flag = [&](std::string_view key, bool& value) {
      if (const auto live = p.live(key)) {
        value = *live >= 0.5;
      }
    };
    // Live values go on after parsing, so they also apply over the defaults used for malformed
    // params. The model and cabinet ids, the cabinet level and the cabinet normalising flag have
    // no live key and come from the stored params alone.
    overlay_number("inputGainDb", n.input_gain_db);
    overlay_number("outputLevelDb", n.output_level_db);
    overlay_flag("normalizeEnabled", n.normalize_enabled);
    overlay_number("bassKnob", n.bass_knob);
    overlay_number("midKnob", n.mid_knob);
    overlay_number("trebleKnob", n.treble_knob);
    overlay_flag("eqEnabled", n.eq_enabled);
    overlay_flag("cabEnabled", n.cab_enabled);
    overlay_flag("gateEnabled", n.gate_enabled);
    overlay_number("gateThresholdDb", n.gate_threshold_db);
    overlay_number("presenceDb", n.presence_db);

    // Must follow the overlay: the settings are validated and converted here, and a later change
    // to n would not reach the stage.
    auto settings = amp_settings(n);
    const bool resolved = std::holds_alternative<AmpStageSettings>(settings);
    StageCoeffs coeffs;
    if (resolved) {
      coeffs = std::move(std::get<AmpStageSettings>(settings));
    } else {
      line(cat("track ", track_id, " neural amp ", effect_id, " has an unrealisable ",
               std::get<std::string_view>(settings), "; it is bypassed and the rest of its chain still runs (#4428)"));
    }
    // Appended before the lists are filled, because the entry below takes its id and position from
    // the last stage, which is this amp only when push returned true.
    const bool kept = push(effect_id, StageKind::NeuralAmp, 0, std::move(coeffs), false, slot);
    const Payload* stored = params != nullptr && params->is_object() ? params : nullptr;
    // Binds the model only when the parsed ids agree with the stored text. If parsing failed and n
    // holds defaults, a stored id that differs from them sends the amp to unbound_amps. Ids that
    // are empty on both sides count as equal.
    if (kept && resolved && string_or_empty(member(stored, "modelId")) == n.model_id &&
        string_or_empty(member(stored, "cabIrId")) == n.cab_ir_id) {
      spec.amp_models.push_back({std::string(effect_id), n.model_id, n.cab_ir_id, spec.stages.back().stage_id,
                                 false, spec.stages.size() - 1});
    } else {
      // Also reached by an amp that did not fit in the chain or whose settings could not be
      // realised.
      spec.unbound_amps.emplace_back(effect_id);
    }
  }
};

}  // namespace

std::string_view kind_name(StageKind kind) noexcept {
  switch (kind) {
    case StageKind::EqBand:
      return "eq band";
    case StageKind::Compressor:
      return "compressor";
    case StageKind::Delay:
      return "delay";
    case StageKind::Reverb:
      return "reverb";
    case StageKind::NeuralAmp:
      return "neural amp";
  }
  // Reached only by a value outside the enumerators, such as one cast from a raw byte.
  return "eq band";
}

// Touches just these three fields; the cabinet's level, enabled and normalising settings keep
// their values.
void bypass_cab(AmpStageSettings& settings) noexcept {
  settings.cab.gain = 1.0F;
  settings.cab.layout = 2;
  settings.cab.active = false;
}

std::uint64_t stage_id(std::string_view effect_id, StageKind kind, std::uint64_t index) {
  std::string key;
  // Ten extra bytes: the separator, the kind and eight for the index.
  key.reserve(effect_id.size() + 10);
  key.append(effect_id);
  // The byte 0xFF never occurs in valid UTF-8, so a UTF-8 effect id cannot run into the fields
  // that follow it.
  key.push_back(static_cast<char>(0xFF));
  key.push_back(static_cast<char>(kind));
  // Low byte first by shifting, so the id does not depend on the machine's byte order: index 258
  // is written as 2, 1 and six zeros.
  for (int b = 0; b < 8; ++b) {
    key.push_back(static_cast<char>((index >> (8 * b)) & 0xFF));
  }
  const std::uint64_t id = siphash::siphash13(key);
  return id == 0 ? 1 : id;
}

std::optional<EffectChainSpec> resolve_track_chain(const payload::Payload& track, const mix_graph::LiveValues& overlay,
                                                   std::string_view track_id, std::uint32_t rate, bool quiet,
                                                   std::span<const effect_telemetry_layout::TelemetryEntry> telemetry_ids,
                                                   double bpm) {
  if (!track.is_object()) {
    return std::nullopt;
  }
  const Payload* effects_member = track.get("effects");
  const payload::Array* effects = effects_member == nullptr ? nullptr : effects_member->as_array();
  if (effects == nullptr || effects->empty()) {
    return std::nullopt;
  }
  Resolver r{overlay, track_id, rate, quiet, telemetry_ids, 60.0 / bpm, std::isfinite(bpm) && bpm > 0.0, {}, 0};
  // push never goes past this capacity, so the stage list is not reallocated while the chain is
  // built.
  r.spec.stages.reserve(kMaxStages);
  bool supported_seen = false;
  for (const Payload& effect : *effects) {
    // An element that is not an object gets an empty type, fails the known test and is skipped
    // with a diagnostic. Past that test the element is certainly an object.
    const Payload* object = effect.is_object() ? &effect : nullptr;
    const std::string& type = string_or_empty(member(object, "type"));
    const std::string& effect_id = string_or_empty(member(object, "effectId"));
    const bool known =
        type == "parametric-eq" || type == "compressor" || type == "delay" || type == "reverb" || type == "neural-amp";
    if (!known) {
      r.line(cat("track ", track_id, " effect ", effect_id, " of type '", type,
                 "' is not implemented in this host and is bypassed"));
      continue;
    }
    // Set before any stage exists: a track whose only effect is an equaliser without bands returns
    // a spec with no stages, not none.
    supported_seen = true;
    const Payload* params_member = effect.get("params");
    const Payload* params = params_member != nullptr && params_member->is_object() ? params_member : nullptr;
    const Params p(overlay, track_id, effect_id, params);

    bool enabled = true;
    // A live value overrides both stored flags, so a live 1 enables an effect that is stored as
    // disabled. Without one, a stored false on either the effect or its params is enough to
    // disable it, and members that are not booleans are ignored.
    if (const auto live = p.live("enabled")) {
      enabled = *live >= 0.5;
    } else {
      const Payload* own = effect.get("enabled");
      const Payload* inner = member(params, "enabled");
      if ((own != nullptr && own->as_bool() != nullptr && !*own->as_bool()) ||
          (inner != nullptr && inner->as_bool() != nullptr && !*inner->as_bool())) {
        enabled = false;
      }
    }

    if (type == "parametric-eq") {
      r.eq(p, params, effect_id, enabled);
    } else if (type == "compressor") {
      r.compressor(p, effect_id, enabled);
    } else if (type == "delay") {
      r.delay(p, effect_id, enabled);
    } else if (type == "reverb") {
      r.reverb(p, effect_id, enabled);
    } else {
      // Takes the whole effect because the amp parses the unfiltered params member itself.
      r.neural_amp(p, effect, effect_id, enabled);
    }
  }
  if (r.dropped > 0) {
    r.line(cat("track ", track_id, " declares ", r.dropped, " effect stage(s) past the ", kMaxStages,
               "-stage cap; they are not rendered (#4086)"));
  }
  if (!supported_seen) {
    return std::nullopt;
  }
  // The explicit move is needed because spec is a member of a local, which a plain return would
  // copy.
  return std::move(r.spec);
}

}  // namespace tarvik_engine_host::effect_chain
