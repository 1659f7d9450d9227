// Audio thread: the "ora" synthesiser's voicing strategies, LFO, glide and master gain.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "ora_synth.hpp"

namespace tarvik_engine_host::ora_synth {
namespace {

using ora_dsp::flush;

// Equal temperament around key 69 at 440 Hz; key 60 gives about 261.63 Hz.
double key_frequency(std::uint8_t key) noexcept {
  return 440.0 * std::pow(2.0, (static_cast<double>(key) - 69.0) / 12.0);
}

// Expects a phase from 0 up to but not including 1 and returns -1 to 1. The triangle starts at -1,
// crosses 0 at a phase of 0.25 and peaks at 0.5; the default case is a rising saw.
float lfo_wave(std::uint8_t waveform, double p) noexcept {
  double v = 0.0;
  switch (waveform) {
    case 0:
      v = std::sin(2.0 * std::numbers::pi * p);
      break;
    case 1:
      v = p < 0.5 ? 4.0 * p - 1.0 : 3.0 - 4.0 * p;
      break;
    case 2:
      v = p < 0.5 ? 1.0 : -1.0;
      break;
    default:
      v = 2.0 * p - 1.0;
      break;
  }
  return flush(v);
}

}  // namespace

OraVoiceParams voice_params(const OraSnapshot& snapshot, float lfo) noexcept {
  const auto& s = snapshot.values;
  // Both oscillators get the same offset in cents, so their interval is kept: an LFO value of 0.5
  // with an amount of 0.2 adds 10 cents to each.
  const double tune = static_cast<double>(lfo) * s[slot::kLfoTuneAmount] * 100.0;
  double cutoff = static_cast<double>(s[9]) + static_cast<double>(lfo) * s[slot::kLfoCutoffAmount];
  // Clamp would let NaN through, so a non-finite sum is turned into 0 first.
  cutoff = std::isfinite(cutoff) ? std::clamp(cutoff, 0.0, 1.0) : 0.0;
  OraVoiceParams p;
  p.osc_a_waveform = s[0];
  p.osc_a_octave = s[1];
  p.osc_a_fine_tune = static_cast<float>(s[2] + tune);
  p.osc_a_level = s[3];
  p.osc_b_waveform = s[4];
  p.osc_b_octave = s[5];
  p.osc_b_fine_tune = static_cast<float>(s[6] + tune);
  p.osc_b_level = s[7];
  p.filter_type = s[8];
  p.filter_cutoff = static_cast<float>(cutoff);
  p.filter_resonance = s[10];
  p.filter_slope = s[11];
  p.filter_key_track = s[12];
  p.filter_env_attack = s[13];
  p.filter_env_decay = s[14];
  p.filter_env_sustain = s[15];
  p.filter_env_release = s[16];
  p.filter_env_amount = s[17];
  p.amp_attack = s[18];
  p.amp_decay = s[19];
  p.amp_sustain = s[20];
  p.amp_release = s[21];
  p.unison_count = s[27];
  p.unison_detune = s[28];
  p.unison_spread = s[29];
  return p;
}

// Closes the gap by shifting the later entries down, which keeps the order oldest first. The
// position must be below order_count_.
void OraPolyphonicStrategy::remove_from_order(std::size_t position) noexcept {
  for (std::size_t i = position + 1; i < order_count_; ++i) {
    order_[i - 1] = order_[i];
  }
  --order_count_;
}

void OraPolyphonicStrategy::note_on(std::uint8_t key, const OraVoiceParams& params,
                                    double velocity) noexcept {
  // The position stays 0, the oldest chain, unless a released one is found. Clearing the victim's
  // active flag is what lets the search below pick it.
  if (order_count_ == kPolyChains) {
    std::size_t position = 0;
    for (std::size_t i = 0; i < order_count_; ++i) {
      if (chains_[order_[i]].released()) {
        position = i;
        break;
      }
    }
    const std::size_t victim = order_[position];
    remove_from_order(position);
    chains_[victim].silence();
    active_[victim] = false;
  }
  std::size_t chosen = kPolyChains;
  for (std::size_t i = 0; i < kPolyChains; ++i) {
    if (!active_[i]) {
      chosen = i;
      break;
    }
  }
  // Each entry in the order has its active flag set, so a free chain is expected here; the check
  // keeps a write past the end of the arrays from happening.
  if (chosen == kPolyChains) {
    return;
  }
  chains_[chosen].lay_out(params, false, key, velocity);
  active_[chosen] = true;
  keys_[chosen] = key;
  order_[order_count_++] = chosen;
}

// When a key was struck twice, each note-off ends one strike, the earlier first. A released chain
// stays in the order until process() finds it idle.
void OraPolyphonicStrategy::note_off(std::uint8_t key) noexcept {
  for (std::size_t i = 0; i < order_count_; ++i) {
    const std::size_t c = order_[i];
    if (active_[c] && keys_[c] == key && !chains_[c].released()) {
      chains_[c].release();
      return;
    }
  }
}

void OraPolyphonicStrategy::process(std::span<float> left, std::span<float> right, std::size_t frames,
                                    const OraVoiceParams& params, OraVoiceScratch& scratch) noexcept {
  // Compacts the order in place: kept never passes i, so no unread entry is overwritten. If chain
  // 3 goes idle in the order 1, 3, 4, then 1, 4 remains.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < order_count_; ++i) {
    const std::size_t c = order_[i];
    chains_[c].process(left, right, frames, params, scratch);
    if (chains_[c].active()) {
      order_[kept++] = c;
    } else {
      active_[c] = false;
    }
  }
  order_count_ = kept;
}

void OraPolyphonicStrategy::silence() noexcept {
  for (std::size_t i = 0; i < kPolyChains; ++i) {
    if (active_[i]) {
      chains_[i].silence();
    }
    active_[i] = false;
  }
  order_count_ = 0;
}

void OraMonophonicStrategy::note_on(std::uint8_t key, const OraVoiceParams& params,
                                    double velocity) noexcept {
  // Taken before a repeated key is removed, so striking the only held key again counts as a
  // further note, not as a first one.
  const std::size_t held = stack_count_;
  for (std::size_t i = 0; i < stack_count_; ++i) {
    if (stack_[i] == key) {
      // Removing the old entry and pushing the key again moves it to the top without duplicates.
      // Copying towards the front is valid although the ranges overlap.
      std::copy(stack_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                stack_.begin() + static_cast<std::ptrdiff_t>(stack_count_),
                stack_.begin() + static_cast<std::ptrdiff_t>(i));
      --stack_count_;
      break;
    }
  }
  // Distinct keys from 0 to 127 leave at most 127 entries at this point; if higher keys ever fill
  // the stack, the oldest entry makes room.
  if (stack_count_ == kNoteStack) {
    std::copy(stack_.begin() + 1, stack_.end(), stack_.begin());
    --stack_count_;
  }
  stack_[stack_count_++] = key;
  target_ = key_frequency(key);
  // The first note starts at its own pitch. Later ones leave current_ alone, so process() can
  // glide from it to the new target.
  if (held == 0) {
    current_ = target_;
    chain_.lay_out(params, false, key, velocity);
  } else if (chain_.active()) {
    // In legato a sounding chain is not laid out again; only the target pitch changes.
    if (!legato) {
      chain_.lay_out(params, true, key, velocity);
    }
  } else {
    // The chain went idle while keys were still held, so even legato needs a fresh layout for the
    // note to be heard.
    chain_.lay_out(params, false, key, velocity);
  }
}

void OraMonophonicStrategy::note_off(std::uint8_t key) noexcept {
  if (stack_count_ == 0) {
    chain_.release();
    return;
  }
  for (std::size_t i = 0; i < stack_count_; ++i) {
    if (stack_[i] == key) {
      std::copy(stack_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                stack_.begin() + static_cast<std::ptrdiff_t>(stack_count_),
                stack_.begin() + static_cast<std::ptrdiff_t>(i));
      --stack_count_;
      break;
    }
  }
  if (stack_count_ == 0) {
    chain_.release();
  } else {
    // Falls back to the most recent key still held, without a new layout: with 60 then 64 down,
    // lifting 64 returns to 60. Lifting a key that is not on top leaves the target as it was.
    target_ = key_frequency(stack_[stack_count_ - 1]);
  }
}

void OraMonophonicStrategy::process(std::span<float> left, std::span<float> right, std::size_t frames,
                                    const OraVoiceParams& params, OraVoiceScratch& scratch) noexcept {
  if (!chain_.active()) {
    return;
  }
  const std::size_t n = std::min({left.size(), right.size(), frames, scratch.length()});
  double f = current_;
  if (gliding) {
    const double g = glide_coefficient;
    // Runs the one-pole filter once per frame, but only the final value sets the block's pitch.
    // The glide is exponential in Hz: with 0.1 s at 48000 Hz, a 128-frame block closes about 2.6 %
    // of the remaining gap.
    for (std::size_t i = 0; i < n; ++i) {
      f = (1.0 - g) * target_ + g * f;
    }
  } else {
    f = target_;
  }
  current_ = f;
  // Converts back to a fractional key number, where 440 Hz is 69.
  chain_.set_note(12.0 * std::log2(f / 440.0) + 69.0);
  chain_.process(left, right, frames, params, scratch);
}

void OraMonophonicStrategy::silence() noexcept {
  // With the stack empty, the next note-on sets current_ itself, so the old pitch need not be
  // reset here.
  stack_count_ = 0;
  chain_.silence();
}

void OraSynth::note_on(std::uint8_t key, const OraSnapshot& snapshot, double velocity) noexcept {
  // The note is laid out without LFO modulation, which arrives with the next processed block.
  const OraVoiceParams params = voice_params(snapshot, 0.0F);
  const float mode = snapshot.values[slot::kVoicingMode];
  if (mode == 0.0F) {
    poly_.note_on(key, params, velocity);
  } else {
    // Refreshed here as well as in process(), because the mode may have changed since the last
    // block.
    mono_.legato = mode == 2.0F;
    mono_.note_on(key, params, velocity);
  }
}

void OraSynth::note_off(std::uint8_t key, const OraSnapshot& snapshot) noexcept {
  if (snapshot.values[slot::kVoicingMode] == 0.0F) {
    poly_.note_off(key);
  } else {
    mono_.note_off(key);
  }
}

void OraSynth::silence() noexcept {
  poly_.silence();
  mono_.silence();
}

void OraSynth::process(std::span<float> left, std::span<float> right, std::size_t frames,
                       const OraSnapshot& snapshot) noexcept {
  const auto& s = snapshot.values;
  const std::size_t n = std::min({left.size(), right.size(), frames, scratch_.length()});
  // Cleared up front because a strategy with nothing sounding returns without writing.
  std::fill_n(left.begin(), n, 0.0F);
  std::fill_n(right.begin(), n, 0.0F);
  const std::span<float> l = left.first(n);
  const std::span<float> r = right.first(n);

  const bool poly_now = s[slot::kVoicingMode] == 0.0F;
  // Only the selected strategy is processed below, so the one being left is silenced; otherwise
  // its voices would freeze and still count as sounding. Notes already started in the new mode are
  // untouched.
  if (poly_now != polyphonic_) {
    if (polyphonic_) {
      poly_.silence();
    } else {
      mono_.silence();
    }
    polyphonic_ = poly_now;
  }

  const bool rate_valid = std::isfinite(rate_) && rate_ > 0.0;
  const double lfo_rate = s[slot::kLfoRate];
  lfo_increment_ = 0.0;
  // A negative rate runs at its absolute speed. An unusable rate gives an increment of 0, which
  // holds the LFO at its current phase.
  if (std::isfinite(lfo_rate) && rate_valid) {
    const double q = std::fabs(lfo_rate) / rate_;
    lfo_increment_ = std::isfinite(q) ? q : 0.0;
  }
  const float wave = s[slot::kLfoWaveform];
  // Values that are not finite or round outside 0 to 3 select the sine.
  lfo_waveform_ = 0;
  if (std::isfinite(wave)) {
    const double w = std::round(static_cast<double>(wave));
    if (w >= 0.0 && w <= 3.0) {
      lfo_waveform_ = static_cast<std::uint8_t>(w);
    }
  }
  float m = 0.0F;
  if (n > 0) {
    // The LFO has one value per block, taken at the middle: for 128 frames, the phase after 64
    // steps. A single frame uses the starting phase, as half is then 0.
    const std::size_t half = n / 2;
    double p = lfo_phase_;
    double sampled = p;
    for (std::size_t step = 1; step <= n; ++step) {
      p += lfo_increment_;
      if (p >= 1.0) {
        // Subtracting the floor instead of 1 also handles increments of more than a whole cycle.
        p -= std::floor(p);
      }
      if (step == half) {
        sampled = p;
      }
    }
    lfo_phase_ = p;
    m = lfo_wave(lfo_waveform_, sampled);
  }
  lfo_value_ = m;

  const OraVoiceParams params = voice_params(snapshot, m);
  mono_.legato = s[slot::kVoicingMode] == 2.0F;
  const double glide_time = s[slot::kGlideTime];
  // Glide times up to 0.1 ms count as no glide, so the pitch then moves to its target within one
  // block.
  if (std::isfinite(rate_) && std::isfinite(glide_time) && glide_time > 0.0001) {
    mono_.gliding = rate_ > 0.0;
    mono_.glide_coefficient = rate_ > 0.0 ? std::exp(-1.0 / (rate_ * glide_time)) : 0.0;
  } else {
    mono_.gliding = false;
    mono_.glide_coefficient = 0.0;
  }

  if (!poly_now) {
    mono_.process(l, r, n, params, scratch_);
  } else {
    poly_.process(l, r, n, params, scratch_);
  }

  if (n > 0) {
    // The floor at 0 stops the LFO from inverting the signal: volume 0.3 with an LFO of -0.5 and
    // an amount of 1 would give -0.2.
    const double target = std::max(
        static_cast<double>(s[slot::kMasterVolume]) + static_cast<double>(m) * s[slot::kLfoVolumeAmount],
        0.0);
    const double c = smoothing_;
    double g = master_gain_;
    for (std::size_t i = 0; i < n; ++i) {
      // The target changes once per block but the gain moves every frame and carries over to the
      // next block, which avoids steps at block edges.
      g = c * g + (1.0 - c) * target;
      l[i] = flush(l[i] * g);
      r[i] = flush(r[i] * g);
    }
    master_gain_ = g;
  }
}

}  // namespace tarvik_engine_host::ora_synth
