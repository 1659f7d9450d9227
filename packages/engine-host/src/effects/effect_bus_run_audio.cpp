// Rendering thread: the bus runner. Each active bus gathers its sources into its scratch
// as interleaved stereo, runs its stages in order and distributes the result to meter
// taps, the device buffer and later buses. Mixing sums are computed in double precision
// and stored as single precision; a non-finite contribution adds 0 wherever it goes.
#include <algorithm>
#include <array>
#include <cmath>

#include "effect_bus.hpp"
#include "mix_lanes.hpp"

namespace tarvik_engine_host::effect_bus {

namespace {

using effect_bus_spec::EffectBus;
using effect_bus_spec::MeterTap;
using effect_chain::EffectStage;
using effect_chain::StageKind;
using mix_matrix::MixMatrix;

// Holds one stereo frame in double precision, so the mixing sums are rounded only when `add`
// stores them.
struct Pair {
  double left = 0.0;
  double right = 0.0;
};

// Each side is checked on its own, but a zero coefficient does not shield it: 0 x NaN is NaN, so
// one non-finite input sample makes both sums 0 for that frame.
Pair through(const MixMatrix& m, double level, float l, float r) noexcept {
  const double left = (static_cast<double>(m.m00) * l + static_cast<double>(m.m01) * r) * level;
  const double right = (static_cast<double>(m.m10) * l + static_cast<double>(m.m11) * r) * level;
  return {std::isfinite(left) ? left : 0.0, std::isfinite(right) ? right : 0.0};
}

void add(float& to, double value) noexcept { to = static_cast<float>(static_cast<double>(to) + value); }

// `frames` interleaved stereo frames of `from` through `m` and `level` added to `to`
// (stereo, apart from `from`): `through` and `add` on each frame, in the active form.
void add_through(const MixMatrix& m, float level, const float* from, float* to, std::size_t frames) noexcept {
  mix_lanes::add_interleaved({m.m00, m.m01, m.m10, m.m11}, level, mix_lanes::NonFinite::zero, from, to, frames);
}

// The largest finite |left sample| of `frames` stereo frames (0 when none).
float left_peak(std::span<const float> scratch, std::size_t frames) noexcept {
  float peak = 0.0F;
  for (std::size_t f = 0; f < frames; ++f) {
    const float v = std::fabs(scratch[2 * f]);
    // NaN already fails the comparison; the finite test is there to keep an infinite sample from
    // becoming the peak.
    if (std::isfinite(v) && v > peak) {
      peak = v;
    }
  }
  return peak;
}

// Taps are independent: each adds its own matrix and level of the same scratch to its slot, and
// scratch itself is left unchanged for the next tap and for the outputs.
void tap_into(std::span<const MeterTap> taps, auto& meters, std::span<const float> scratch,
              std::size_t frames) noexcept {
  for (const MeterTap& tap : taps) {
    const std::span<float> to = meters.contribute(tap.slot, frames);
    if (to.size() < 2 * frames) {
      continue;  // past the meter buffer
    }
    add_through(tap.matrix, tap.level, scratch.data(), to.data(), frames);
  }
}

// Returns the first binding with this stage id, or null. The pointer leads into `bus`, so it is
// good only as long as the program that holds the bus.
const effect_bus_spec::AmpStageBinding* binding_for(const EffectBus& bus, std::uint64_t stage_id) noexcept {
  for (const auto& binding : bus.amp_bindings) {
    if (binding.stage_id == stage_id) {
      return &binding;
    }
  }
  return nullptr;
}

}  // namespace

// Works in place on the slot's scratch, each stage reading what the one before left. Stage s of
// the bus uses state s of the slot, so the two lists must stay in step. `mono` follows the
// signal's width along the chain and decides when a stage needs its input folded or spread first.
void EffectBusPool::run_stages(EffectBusSlot& slot, const EffectBus& bus, std::size_t n) noexcept {
  const std::span<float> scratch(slot.scratch.data(), 2 * n);
  const std::size_t count = std::min(bus.stages.size(), kStageSlots);
  const bool watched = telemetry_.watched();
  bool mono = bus.mono;
  for (std::size_t s = 0; s < count; ++s) {
    const EffectStage& stage = bus.stages[s];
    StageSlot& state = slot.stages[s];
    // An amp takes one channel, so a stereo signal is averaged and written to both sides: 0.9 and
    // 0.3 give 0.6. The test looks at the kind alone, so a bypassed amp folds too, as
    // `chain_fold_mono` counts it when widths are planned.
    if (stage.kind == StageKind::NeuralAmp && !mono) {
      for (std::size_t f = 0; f < n; ++f) {
        const auto v = static_cast<float>((static_cast<double>(scratch[2 * f]) + scratch[2 * f + 1]) * 0.5);
        scratch[2 * f] = v;
        scratch[2 * f + 1] = v;
      }
      mono = true;
    } else if ((stage.kind == StageKind::Reverb || (stage.kind == StageKind::Delay && stage.ping_pong)) && mono) {
      // On a mono bus only the left channel is meaningful, so it is copied over the right before a
      // stage that works in stereo reads it.
      for (std::size_t f = 0; f < n; ++f) {
        scratch[2 * f + 1] = scratch[2 * f];
      }
      mono = false;
    }
    const bool measure = watched && stage.telemetry_slot.has_value();
    // Each telemetry slot owns two neighbouring values: slot 3 uses 6 and 7.
    const std::size_t value = measure ? 2 * static_cast<std::size_t>(*stage.telemetry_slot) : 0;
    // Read after the fold, when left stands for both sides, and before the stage runs, because
    // processing overwrites scratch.
    const float input_peak = measure && stage.kind == StageKind::NeuralAmp ? left_peak(scratch, n) : 0.0F;

    switch (stage.kind) {
      case StageKind::EqBand: {
        // This band and the equaliser bands right after it run together (bypassed ones
        // have no coefficients and are left out), then each is repaired.
        std::array<eq_biquad::BandRef, kStageSlots> bands;
        std::size_t used = 0;
        for (std::size_t e = s; e < count && bus.stages[e].kind == StageKind::EqBand; ++e) {
          const auto* coeffs = std::get_if<eq_biquad::BiquadCoeffs>(&bus.stages[e].coeffs);
          auto* eq = std::get_if<eq_biquad::EqState>(&slot.stages[e].kind);
          if (coeffs != nullptr && eq != nullptr) {
            bands[used++] = {eq, coeffs};
          }
          // Moves the outer loop along with the run, also over bands that were left out. With
          // bands at stages 0 and 1 and a compressor at 2, s ends at 1 and the loop's own step
          // goes on to 2; without this, band 1 would be processed twice.
          s = e;
        }
        eq_biquad::process_bands(std::span(bands.data(), used), scratch, 2 * n);
        for (std::size_t b = 0; b < used; ++b) {
          eq_biquad::repair(*bands[b].state);
        }
        break;
      }
      case StageKind::Compressor: {
        const auto* coeffs = std::get_if<compressor::CompressorCoeffs>(&stage.coeffs);
        auto* comp = std::get_if<compressor::CompressorState>(&state.kind);
        if (coeffs != nullptr && comp != nullptr) {
          const float reduction = comp->process_block(*coeffs, scratch, 2 * n, measure);
          if (measure) {
            if (std::isfinite(reduction)) {
              telemetry_.raise(value, reduction);
            }
            // A compressor has one reading, its reduction; the second value of the pair is raised
            // with 0.
            telemetry_.raise(value + 1, 0.0F);
          }
          comp->repair();
        }
        break;
      }
      case StageKind::Delay: {
        const auto* coeffs = std::get_if<delay::DelayCoeffs>(&stage.coeffs);
        auto* line = std::get_if<delay::DelayState>(&state.kind);
        // The samples live outside the slot, in the buffer pool, and are found by bus key and
        // stage id rather than by position. Without an owned entry the stage leaves the signal as
        // it is.
        BufferEntry* entry = buffers_->owned_entry(bus.bus_key, stage.stage_id);
        if (coeffs != nullptr && line != nullptr && entry != nullptr) {
          line->process_block(*coeffs, entry->samples, entry->written, scratch, 2 * n);
          line->repair(entry->samples);
        }
        break;
      }
      case StageKind::Reverb: {
        const auto* coeffs = std::get_if<reverb::tuning::ReverbCoeffs>(&stage.coeffs);
        auto* plate = std::get_if<reverb::processor::ReverbState>(&state.kind);
        BufferEntry* entry = buffers_->owned_entry(bus.bus_key, stage.stage_id);
        if (coeffs != nullptr && plate != nullptr && entry != nullptr) {
          plate->process_block(*coeffs, entry->samples, entry->written, scratch, 2 * n);
          // `settle` is not handed the samples, so when it returns true the entry's whole buffer
          // is cleared here.
          if (plate->settle()) {
            std::ranges::fill(entry->samples, 0.0F);
          }
        }
        break;
      }
      case StageKind::NeuralAmp: {
        // An amp keeps its state in `state.amp`, beside the variant. If the variant holds the
        // state of another kind, the stage is passed over.
        if (!std::holds_alternative<std::monostate>(state.kind)) {
          break;
        }
        const effect_chain::AmpStageSettings* settings = stage.amp();
        // Without settings the signal passes on, though already folded to mono. The meter still
        // gets the input peak, with 0 for the output.
        if (settings == nullptr) {
          if (measure) {
            telemetry_.raise(value, input_peak);
            telemetry_.raise(value + 1, 0.0F);
          }
          break;
        }
        const effect_bus_spec::AmpStageBinding* binding = binding_for(bus, stage.stage_id);
        amp_residence::AmpModelSlot* model = binding != nullptr ? binding->model_slot.get() : nullptr;
        cab_stage::residence::CabIrSlot* cab = binding != nullptr ? binding->cab_slot.get() : nullptr;
        convolution::processor::PartitionedConvolver* convolver =
            convolvers_ ? convolvers_->claimed({bus.bus_key, stage.stage_id}) : nullptr;
        // A claimed voice selects the neural path. Otherwise the fallback runs, which takes no
        // model but still gets the settings, the cab and the convolver. Model, cab and convolver
        // may each be null here.
        if (amp_pool::AmpVoice* voice = amp_pool_->claimed({bus.bus_key, stage.stage_id})) {
          amp_stage::AmpStageState::process_interleaved(*settings, *voice, state.amp, model, cab, convolver, scratch,
                                                        2 * n);
        } else {
          amp_stage::AmpStageState::process_fallback(*settings, state.amp, cab, convolver, slot.aux, scratch, 2 * n);
        }
        if (measure) {
          telemetry_.raise(value, input_peak);
          telemetry_.raise(value + 1, left_peak(scratch, n));
        }
        break;
      }
    }
  }
}

// Expects the bus's sources to be gathered in scratch already. Runs the stages, then copies the
// result out by addition, so other buses' contributions to the same meter, device sample or later
// bus are kept.
void EffectBusPool::run_bus(std::size_t i, const EffectBus& bus, std::size_t n, std::size_t frames,
                            const SegmentTarget& target, std::span<bool, kBusSlots> active,
                            std::size_t bus_count) noexcept {
  EffectBusSlot& slot = *slots_[i];
  const std::span<float> scratch(slot.scratch.data(), 2 * n);

  run_stages(slot, bus, n);

  // Distribution.
  const std::size_t channels = std::max<std::size_t>(target.channels, 1);
  // Rounds a cut frame up but never goes past n: 5 samples over 2 channels give 3, and with the n
  // of 2 that `run_segment` derives from them the result is 2.
  const std::size_t out_frames = std::min(n, (target.samples + channels - 1) / channels);
  if (target.track_meters != nullptr) {
    tap_into(bus.track_taps, *target.track_meters, scratch, out_frames);
  }
  if (target.send_meters != nullptr) {
    tap_into(bus.send_taps, *target.send_meters, scratch, out_frames);
  }
  const std::size_t limit = std::min(target.samples, target.output.size());
  // Whole stereo frames in one pass; a frame cut by the limit, and other channel counts,
  // frame by frame.
  std::size_t f = 0;
  if (channels == 2) {
    f = std::min(out_frames, limit / 2);
    add_through(bus.direct.matrix, bus.direct.level, scratch.data(), target.output.data(), f);
  }
  // Starts where the stereo pass stopped. With more than two channels only the first two of each
  // frame receive sound; a single channel gets the mean of both sides, so 0.6 and 0.2 add 0.4.
  for (; f < out_frames; ++f) {
    const Pair p = through(bus.direct.matrix, bus.direct.level, scratch[2 * f], scratch[2 * f + 1]);
    const std::size_t at = f * channels;
    if (channels >= 2) {
      if (at < limit) {
        add(target.output[at], p.left);
      }
      if (at + 1 < limit) {
        add(target.output[at + 1], p.right);
      }
    } else if (at < limit) {
      add(target.output[at], (p.left + p.right) * 0.5);
    }
  }

  // Outputs to later buses.
  for (const effect_bus_spec::BusOutput& output : bus.outputs) {
    // Buses run in rising index order, so a feed to this bus or an earlier one would arrive after
    // its target had run. Targets past the slots in use are dropped too.
    if (output.target <= i || output.target >= bus_count) {
      continue;
    }
    const auto t = static_cast<std::size_t>(output.target);
    // Wakes a target that preview mode had left idle; this works because the caller's loop has not
    // reached it yet.
    active[t] = true;
    add_through(output.matrix, output.level, scratch.data(), slots_[t]->scratch.data(), n);
  }
  (void)frames;
}

// Clears all scratch buffers, decides which buses are active, then takes them in index order:
// state check, gathering, `run_bus`. Rolling renders clips and instruments, Previewing only
// instruments that are sounding, Monitoring neither. A monitored input is folded in whatever the
// mode, if `monitor` is given.
void EffectBusPool::run_segment(const mixer::RenderProgram& program, BusInstruments* instruments, std::uint64_t start,
                                const SegmentTarget& target, const BusMonitor* monitor, std::size_t offset,
                                SegmentMode mode) noexcept {
  if (!program.effect_buses) {
    return;
  }
  const auto& buses = program.effect_buses->buses;
  const std::size_t bus_count = std::min(buses.size(), kBusSlots);
  if (bus_count == 0) {
    return;
  }
  // A claim that failed because the returns could not take a model or kernels.
  amp_pool_->retry_claims(std::span(amp_keys_).first(amp_count_));
  if (convolvers_) {
    convolvers_->retry_claims(std::span(cab_keys_).first(cab_count_));
  }
  const std::size_t channels = std::max<std::size_t>(target.channels, 1);
  const std::size_t frames = std::min(target.samples, target.output.size()) / channels;
  // Scratch is handled in pieces of at most `kSegmentFrames`; frames beyond that are not rendered
  // by this call.
  const std::size_t n = std::min(frames, kSegmentFrames);
  if (frames > 0) {
    // All buffers are cleared before the first bus runs, not each at its turn, because earlier
    // buses add into the scratch of later ones.
    for (std::size_t i = 0; i < bus_count; ++i) {
      std::fill_n(slots_[i]->scratch.begin(), 2 * n, 0.0F);
    }
  }
  // Zero without instruments, so the index tests below fail before the null pointer could be used.
  const std::size_t instances = instruments != nullptr ? instruments->count() : 0;

  std::array<bool, kBusSlots> active{};
  for (std::size_t i = 0; i < bus_count; ++i) {
    if (mode != SegmentMode::Previewing) {
      active[i] = true;
      continue;
    }
    const EffectBus& bus = buses[i];
    // In preview a bus starts active for a monitored input or a sounding instrument; any other bus
    // runs only if an active earlier one feeds it.
    active[i] = (monitor != nullptr && bus.monitor.has_value()) ||
                std::ranges::any_of(bus.instrument_slots, [&](std::uint64_t index) {
                  return index < instances && instruments->sounding(static_cast<std::size_t>(index));
                });
  }

  for (std::size_t i = 0; i < bus_count; ++i) {
    if (!active[i]) {
      continue;
    }
    const EffectBus& bus = buses[i];
    EffectBusSlot& slot = *slots_[i];
    // The slot last served a different bus, so its filter, delay and amp state must not leak into
    // this one. Each variant keeps its kind and gets a fresh value; the amp state lies outside the
    // variant and is vacated separately. An idle bus leaves its slot untouched.
    if (slot.bus_key != bus.bus_key) {
      for (StageSlot& stage : slot.stages) {
        std::visit([](auto& state) { state = std::decay_t<decltype(state)>{}; }, stage.kind);
        stage.amp.vacate();
      }
      slot.bus_key = bus.bus_key;
    }
    const std::span<float> scratch(slot.scratch.data(), 2 * n);
    // At this point scratch may already hold the output of earlier buses.
    if (mode == SegmentMode::Rolling) {
      bus.clips.render_into(start, 2, scratch, 2 * n);
    }
    if (mode != SegmentMode::Monitoring) {
      for (const std::uint64_t index : bus.instrument_slots) {
        if (index >= instances) {
          continue;
        }
        const auto k = static_cast<std::size_t>(index);
        if (mode == SegmentMode::Rolling) {
          instruments->render_into(k, program, start, scratch, 2 * n);
        } else if (instruments->sounding(k)) {
          instruments->render_preview_into(k, scratch, 2 * n);
        }
      }
    }
    if (monitor != nullptr && bus.monitor) {
      monitor->fold_segment_into(*bus.monitor, offset, n, scratch, 2 * n);
    }
    run_bus(i, bus, n, frames, target, active, bus_count);
  }
}

}  // namespace tarvik_engine_host::effect_bus
