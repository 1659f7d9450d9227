// Audio thread: the "ora" envelopes, voices and unison chains.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "ora_voice.hpp"

namespace tarvik_engine_host::ora_voice {
namespace {

using ora_dsp::flush;

// Serves as the shortest envelope time in seconds, the distance at which a decay snaps to sustain,
// the level at which a release ends and the lowest peak that starts an attack.
constexpr double kThreshold = 0.0001;

bool valid_rate(double rate) noexcept { return std::isfinite(rate) && rate > 0.0; }

// NaN fails the comparison and also gets the floor, so the divisions in refresh never see a zero,
// negative or NaN time.
double at_least_threshold(double seconds) noexcept { return seconds > kThreshold ? seconds : kThreshold; }

// Out-of-range values fall back to 0 instead of clamping: 3.4 rounds to 3, but 3.6 rounds to 4 and
// gives 0.
std::uint8_t waveform_of(float parameter) noexcept {
  if (!std::isfinite(parameter)) {
    return 0;
  }
  const double r = std::round(static_cast<double>(parameter));
  return r >= 0.0 && r <= 3.0 ? static_cast<std::uint8_t>(r) : 0;
}

// Returns cycles per sample. Octaves count as 12 semitones and cents as hundredths of one,
// relative to note 69 at 440 Hz: note 69 with octave 1 is 880 Hz, about 0.0183 at 48000 Hz. The
// 0.49 cap stays below half a cycle per sample, and an unusable rate or pitch stops the phase.
double increment_of(double note, double octave, double detune, double fine, double rate) noexcept {
  if (!valid_rate(rate)) {
    return 0.0;
  }
  const double f = 440.0 * std::pow(2.0, (note + 12.0 * octave + (detune + fine) / 100.0 - 69.0) / 12.0);
  if (!std::isfinite(f)) {
    return 0.0;
  }
  return std::min(std::fabs(f) / rate, 0.49);
}

std::uint32_t stages_of(float slope) noexcept {
  // Tested before the cast, since converting NaN to an integer is undefined.
  if (!std::isfinite(slope)) {
    return 1;
  }
  return static_cast<std::uint32_t>(std::clamp(std::round(static_cast<double>(slope)), 1.0, 4.0));
}

// Unlike waveform_of, this clamps to the nearest end: 7 gives 4 and -2 gives 0.
std::uint8_t mode_of(float type) noexcept {
  if (!std::isfinite(type)) {
    return 0;
  }
  const double r = std::round(static_cast<double>(type));
  if (r >= 4.0) {
    return 4;
  }
  if (r <= 0.0) {
    return 0;
  }
  return static_cast<std::uint8_t>(r);
}

// The caller checks the sample rate first, because refresh divides by it.
void refresh_envelopes(OraVoice& v, const OraVoiceParams& p) noexcept {
  v.amp_env.refresh(p.amp_attack, p.amp_decay, p.amp_sustain, p.amp_release, v.sample_rate);
  v.filter_env.refresh(p.filter_env_attack, p.filter_env_decay, p.filter_env_sustain, p.filter_env_release,
                       v.sample_rate);
}

// One envelope sample, as `OraEnvelope::process` computes it.
inline float step(OraEnvelope& e, double s) noexcept {
  switch (e.stage) {
    case Stage::Idle:
      return 0.0F;
    case Stage::Attack:
      // Scaling by the peak makes a rise from 0 last equally long at each velocity: 0.01 s at
      // 48000 Hz takes about 480 samples for a peak of 1 or 0.5. A restart from a higher level
      // gets there sooner.
      e.value += e.peak * e.attack_increment;
      if (e.value >= e.peak) {
        e.value = e.peak;
        e.stage = Stage::Decay;
      }
      break;
    case Stage::Decay:
      e.value = s * (1.0 - e.decay_coefficient) + e.decay_coefficient * e.value;
      // The one-pole curve only approaches its target, so it is snapped once close. A value
      // already below the target, as after the sustain was raised, jumps up to it here.
      if (e.value <= s + kThreshold) {
        e.value = s;
        e.stage = Stage::Sustain;
      }
      break;
    case Stage::Sustain:
      e.value = s;
      break;
    case Stage::Release:
      e.value = e.release_offset + e.release_coefficient * e.value;
      // Reaching Idle is what makes OraVoice::active false and lets later blocks skip the voice.
      if (e.value <= kThreshold) {
        e.value = 0.0;
        e.stage = Stage::Idle;
      }
      break;
  }
  return flush(e.value);
}

// Both envelopes of a voice in one loop, so their recurrences overlap in the pipeline.
void process_both(OraEnvelope& a, std::span<float> out_a, OraEnvelope& b, std::span<float> out_b,
                  std::size_t n) noexcept {
  // Sustain is a fraction of the peak, so velocity scales it too. Neither span is checked against
  // n here; the caller cuts both to that length.
  const double sa = a.sustain * a.peak;
  const double sb = b.sustain * b.peak;
  for (std::size_t i = 0; i < n; ++i) {
    out_a[i] = step(a, sa);
    out_b[i] = step(b, sb);
  }
}

}  // namespace

void OraEnvelope::refresh(double attack, double decay, double sustain_level, double release,
                          double rate) noexcept {
  const Times times{at_least_threshold(attack), at_least_threshold(decay), at_least_threshold(release), rate};
  // Times are compared after the floor is applied, so 0 and 0.00005 count as equal and the
  // exponentials are not recomputed each block.
  if (!cached || *cached != times) {
    attack_increment = 1.0 / (times.attack * rate);
    // The decay time is a time constant, not the full length: with 0.1 s at 48000 Hz, about 37% of
    // the distance to sustain is left after 4800 samples.
    decay_coefficient = std::exp(-1.0 / (times.decay * rate));
    release_coefficient = std::exp(-1.0 / (times.release * rate));
    // Makes the release aim at -kThreshold instead of 0, so it crosses the end level in finite
    // time. From a level of 1 that takes about 8.5 release times.
    release_offset = (1.0 - release_coefficient) * (-kThreshold);
    cached = times;
  }
  sustain = std::isfinite(sustain_level) ? std::clamp(sustain_level, 0.0, 1.0) : 0.0;
}

void OraEnvelope::process(std::span<float> out, std::size_t frames) noexcept {
  const std::size_t n = std::min(frames, out.size());
  const double s = sustain * peak;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = step(*this, s);
  }
}

void OraVoice::silence() noexcept {
  amp_env.stage = Stage::Idle;
  amp_env.value = 0.0;
  filter_env.stage = Stage::Idle;
  filter_env.value = 0.0;
}

void OraVoice::process(std::span<float> left, std::span<float> right, std::size_t frames,
                       const OraVoiceParams& p, OraVoiceScratch& scratch) noexcept {
  // The amplitude envelope alone decides this; a skipped voice moves neither its oscillators nor
  // its filter.
  if (!active()) {
    return;
  }
  const std::size_t n = std::min({left.size(), right.size(), frames, scratch.length()});
  if (valid_rate(sample_rate)) {
    refresh_envelopes(*this, p);
  }
  // Pitch is worked out once per block, so a glide through set_note or a changed fine tune is
  // heard from the next block on.
  osc_a.increment = increment_of(note, p.osc_a_octave, detune, p.osc_a_fine_tune, sample_rate);
  osc_a.waveform = waveform_of(p.osc_a_waveform);
  osc_b.increment = increment_of(note, p.osc_b_octave, detune, p.osc_b_fine_tune, sample_rate);
  osc_b.waveform = waveform_of(p.osc_b_waveform);

  const std::span<float> a = scratch.buffer(0).first(n);
  const std::span<float> b = scratch.buffer(1).first(n);
  const std::span<float> mix = scratch.buffer(2).first(n);
  const std::span<float> filtered = scratch.buffer(3).first(n);
  const std::span<float> amp = scratch.buffer(4).first(n);
  const std::span<float> fenv = scratch.buffer(5).first(n);
  const std::span<float> cutoff = scratch.buffer(6).first(n);

  // An oscillator at level 0 adds a signed zero to the mix, which the flush makes +0 either
  // way: only its phase needs to move (the triangle's integrator needs every sample).
  const double level_a = p.osc_a_level;
  const double level_b = p.osc_b_level;
  const bool heard_a = !(level_a == 0.0 && osc_a.waveform < 3);
  const bool heard_b = !(level_b == 0.0 && osc_b.waveform < 3);
  if (heard_a) {
    osc_a.process(a, n);
  } else {
    osc_a.advance(n);
  }
  if (heard_b) {
    osc_b.process(b, n);
  } else {
    osc_b.advance(n);
  }
  // The scratch buffers are shared between voices, so an unheard oscillator's buffer holds old
  // samples. Each branch reads only the buffers filled above.
  if (heard_a && heard_b) {
    for (std::size_t i = 0; i < n; ++i) {
      mix[i] = flush(level_a * a[i] + level_b * b[i]);
    }
  } else if (heard_a) {
    for (std::size_t i = 0; i < n; ++i) {
      mix[i] = flush(level_a * a[i] + 0.0);
    }
  } else if (heard_b) {
    for (std::size_t i = 0; i < n; ++i) {
      mix[i] = flush(0.0 + level_b * b[i]);
    }
  } else {
    std::fill(mix.begin(), mix.end(), 0.0F);
  }
  // The amplitude envelope may turn idle inside this block; the rest of its samples are then 0 and
  // the voice is skipped from the next block.
  process_both(amp_env, amp, filter_env, fenv, n);
  // Note 60 is neutral. With full key tracking, note 72 adds 12 / 60 = 0.2 to the normalised
  // cutoff.
  const double tracked = (note - 60.0) / 60.0 * p.filter_key_track;
  const double amount = p.filter_env_amount;
  const double base = p.filter_cutoff;
  for (std::size_t i = 0; i < n; ++i) {
    double c = tracked + amount * fenv[i] + base;
    if (c < 0.0) {
      c = 0.0;
    } else if (c > 1.0) {
      c = 1.0;
    }
    cutoff[i] = flush(c);
  }
  const ora_filter::OraFilterSettings settings{p.filter_resonance, stages_of(p.filter_slope),
                                               mode_of(p.filter_type)};
  filter.process(mix, filtered, cutoff, settings);
  for (std::size_t i = 0; i < n; ++i) {
    double k = static_cast<double>(filtered[i]) * amp[i];
    // A non-finite sample is dropped here, because once added it would spoil the sum of all voices
    // in the output.
    if (!std::isfinite(k)) {
      k = 0.0;
    }
    left[i] = flush(left[i] + left_gain * k);
    right[i] = flush(right[i] + right_gain * k);
  }
}

void OraUnisonChain::lay_out(const OraVoiceParams& p, bool keep, double key, double velocity) noexcept {
  note_ = key;
  released_ = false;
  std::size_t count = 1;
  if (std::isfinite(p.unison_count)) {
    count = static_cast<std::size_t>(std::clamp(std::round(static_cast<double>(p.unison_count)), 1.0, 7.0));
  }
  const double peak = std::isfinite(velocity) ? velocity : 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    OraVoice& v = voices_[i];
    // Spreads the voices evenly over -1..1: three give -1, 0 and 1. A single voice sits at 0,
    // which also avoids dividing by count - 1 = 0.
    const double x = count == 1 ? 0.0 : 2.0 * static_cast<double>(i) / static_cast<double>(count - 1) - 1.0;
    // With keep the running phases and filter state go on, since zeroing them under a sounding
    // envelope would make the waveform jump.
    if (!keep) {
      v.osc_a.phase = 0.0;
      v.osc_a.integrator = 0.0;
      v.osc_b.phase = 0.0;
      v.osc_b.integrator = 0.0;
      v.filter.reset();
    }
    v.note = key;
    v.detune = x * p.unison_detune;
    if (valid_rate(v.sample_rate)) {
      refresh_envelopes(v, p);
    }
    v.amp_env.peak = peak;
    // A silent note lets the old level fade out; a voice already at 0 turns idle on its first
    // sample.
    if (peak <= kThreshold) {
      v.amp_env.stage = Stage::Release;
    } else if (v.amp_env.value > peak) {
      v.amp_env.stage = Stage::Decay;
    } else {
      v.amp_env.stage = Stage::Attack;
    }
    // Velocity does not reach the filter envelope, whose peak stays at 1.
    v.filter_env.peak = 1.0;
    v.filter_env.stage = v.filter_env.value > 1.0 ? Stage::Decay : Stage::Attack;
    double pan = x * p.unison_spread;
    pan = std::isfinite(pan) ? std::clamp(pan, -1.0, 1.0) : 0.0;
    // Equal-power panning: pan 0 gives both sides about 0.707, pan -1 gives left 1 and right 0,
    // and the squares of the gains add up to 1.
    const double theta = (pan + 1.0) * std::numbers::pi / 4.0;
    v.left_gain = std::cos(theta);
    v.right_gain = std::sin(theta);
  }
  // Voices left from a wider chain stop at once, without a release; otherwise they would keep
  // sounding the previous note.
  for (std::size_t i = count; i < kVoices; ++i) {
    voices_[i].silence();
  }
  voice_count_ = count;
}

void OraUnisonChain::process(std::span<float> left, std::span<float> right, std::size_t frames,
                             const OraVoiceParams& params, OraVoiceScratch& scratch) noexcept {
  // The voices must run one after another, as each overwrites the same scratch.
  for (OraVoice& v : voices_) {
    v.process(left, right, frames, params, scratch);
  }
}

void OraUnisonChain::release() noexcept {
  released_ = true;
  for (OraVoice& v : voices_) {
    // An idle envelope is left alone, because moving it to Release would make the voice count as
    // active again.
    if (v.amp_env.stage != Stage::Idle) {
      v.amp_env.stage = Stage::Release;
    }
    if (v.filter_env.stage != Stage::Idle) {
      v.filter_env.stage = Stage::Release;
    }
  }
}

// Leaves released_, the note and the voice count as they were.
void OraUnisonChain::silence() noexcept {
  for (OraVoice& v : voices_) {
    v.silence();
  }
}

bool OraUnisonChain::active() const noexcept {
  return std::any_of(voices_.begin(), voices_.end(), [](const OraVoice& v) { return v.active(); });
}

void OraUnisonChain::set_note(double note) noexcept {
  note_ = note;
  // Voices beyond the count are idle and get their note from the next lay_out that uses them.
  for (std::size_t i = 0; i < voice_count_; ++i) {
    voices_[i].note = note;
  }
}

}  // namespace tarvik_engine_host::ora_voice
