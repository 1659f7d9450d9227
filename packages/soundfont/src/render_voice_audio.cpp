// Audio thread: one voice rendered for one chunk.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cfloat>
#include <cmath>

#include "oscillator.hpp"
#include "render_voice.hpp"
#include "tables.hpp"

namespace tarvik_soundfont::render_voice {
namespace {

// Triangle LFO value from its phase (before the phase advances): 0 at phase 0.25, rising.
double lfo_value(double phase) noexcept { return 1.0 - 4.0 * std::fabs(phase - 0.5); }

void advance(double& phase, double hz, std::size_t n, double rate) noexcept {
  phase += hz * static_cast<double>(n) / rate;
  if (phase >= 1.0) phase -= std::floor(phase);
}

double lfo_hz(std::int16_t cents, std::int16_t offset_hundredths) noexcept {
  const double f = tables::hz(cents) + static_cast<double>(offset_hundredths) / 100.0;
  return f > 0.0 ? f : 0.0;
}

// History below the smallest normal float is flushed: silent tails would otherwise decay
// through slow subnormal doubles.
double flushed(double y) noexcept { return std::fabs(y) < static_cast<double>(FLT_MIN) ? 0.0 : y; }

// A value the flush would change: non-zero (or -0) and below the smallest normal float.
bool flushable(double y) noexcept {
  return std::fabs(y) < static_cast<double>(FLT_MIN) && std::bit_cast<std::uint64_t>(y) != 0;
}

// Oscillator samples times the ramped gain g0, g0 + d, ...
void ramp_only(const float* __restrict raw, float* __restrict out, std::size_t n, double g0, double d) noexcept {
  if (d == 0.0) {
    // A steady gain: every sample's factor is g0 (adding 0 leaves it as it is).
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(static_cast<double>(raw[i]) * g0);
    return;
  }
  double ramp = g0;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(static_cast<double>(raw[i]) * ramp);
    ramp += d;
  }
}

// The biquad over one chunk, output times the ramped gain. The common chunk runs without
// the per-sample flush on its recursion and only notes whether a flush would have changed
// anything; such a chunk is run again from the same history with the flush.
void filter_chunk(filter::LowpassFilter& f, const float* __restrict raw, float* __restrict out, std::size_t n,
                  double g0, double d) noexcept {
  const double b0 = f.b0, b1 = f.b1, b2 = f.b2, a1 = f.a1, a2 = f.a2;
  double x1 = f.x1, x2 = f.x2, y1 = f.y1, y2 = f.y2;
  double ramp = g0;
  bool flush = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = raw[i];
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    flush |= flushable(y);
    out[i] = static_cast<float>(y * ramp);
    ramp += d;
  }
  if (flush) {
    x1 = f.x1, x2 = f.x2, y1 = f.y1, y2 = f.y2;
    ramp = g0;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = raw[i];
      const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = flushed(y);
      out[i] = static_cast<float>(y * ramp);
      ramp += d;
    }
  }
  f.x1 = x1;
  f.x2 = x2;
  f.y1 = y1;
  f.y2 = flushed(y2);
}

// left[i] += out[i] x l and right[i] += out[i] x r, in double, stored as float.
void mix(const float* __restrict out, float* __restrict left, float* __restrict right, std::size_t n, double l,
         double r) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    left[i] = static_cast<float>(static_cast<double>(left[i]) + static_cast<double>(out[i]) * l);
    right[i] = static_cast<float>(static_cast<double>(right[i]) + static_cast<double>(out[i]) * r);
  }
}

}  // namespace

void render_voice(const synth::Channel& channel, voice::Voice& voice, std::span<float> left,
                  std::span<float> right, double time, double sample_rate) noexcept {
  if (!voice.active) return;
  const auto& g = voice.modulated;
  // 1. Release start.
  if (!voice.in_release && time >= voice.release_time) {
    voice.in_release = true;
    const bool sounding =
        voice.volume_envelope.release_with_override(g, voice.target_key, voice.release_override);
    auto& me = voice.modulation_envelope;
    me.release_start = voice.release_time;
    me.release_duration = me.value * static_cast<double>(tables::tc(std::max<double>(g[30], -7200.0)));
    me.released = true;
    if (voice.loop_mode == 3) voice.loop_mode = 0;
    voice.started = true;
    if (!sounding) {
      voice.active = false;
      return;
    }
  }
  voice.started = true;
  const std::size_t n = std::min({left.size(), right.size(), voice.raw.size()});
  // 2. Pitch in cents c and semitones s.
  const double k = static_cast<double>(voice.target_key);
  double c = channel.tuning_cents + voice.key_pitch_cents + static_cast<double>(g[52]) +
             static_cast<double>(g[56]) * (k - static_cast<double>(voice.root_key));
  double s = static_cast<double>(g[51]);
  if (voice.portamento_from_key >= 0) {
    s -= (k - static_cast<double>(voice.portamento_from_key)) *
         (1.0 - std::min((time - voice.start_time) / voice.portamento_duration, 1.0));
  }
  // 3. Linear gain.
  double gain = (1.0 + static_cast<double>(g[61]) / 1000.0) * voice.key_level;
  double cutoff_offset = 0.0;
  // 4. Vibrato LFO.
  if (time >= voice.vibrato_start && (g[6] != 0 || g[63] != 0 || g[64] != 0)) {
    const double f = lfo_hz(g[24], g[62]);
    const double lfo = lfo_value(voice.vibrato_phase);
    advance(voice.vibrato_phase, f, n, sample_rate);
    c += lfo * g[6];
    cutoff_offset = lfo * g[64];
    gain *= 1.0 - static_cast<double>(g[63]) / 1000.0 * (lfo + 1.0) / 2.0;
  }
  // 5. Modulation LFO and the attenuation offset.
  double a = -voice.resonance_offset;
  if (time >= voice.modulation_lfo_start && (g[5] != 0 || g[10] != 0 || g[13] != 0 || g[66] != 0)) {
    const double f = lfo_hz(g[22], g[65]);
    const double lfo = lfo_value(voice.modulation_phase);
    advance(voice.modulation_phase, f, n, sample_rate);
    c += lfo * g[5];
    a = -lfo * g[13] - voice.resonance_offset;
    cutoff_offset += lfo * g[10];
    gain *= 1.0 - static_cast<double>(g[66]) / 1000.0 * (lfo + 1.0) / 2.0;
  }
  // 6. Modulation envelope.
  if (g[7] != 0 || g[11] != 0) {
    const double e = voice.modulation_envelope.process(time);
    c += e * g[7];
    cutoff_offset += e * g[11];
  }
  // 7. Pitch step, recomputed only when the whole-cent pitch moves.
  const double p = 100.0 * s + c;
  const std::int32_t whole = tables::to_int32(p);
  if (whole != voice.kept_pitch) {
    voice.kept_pitch = whole;
    voice.pitch_step = std::pow(2.0, p / 1200.0);
  }
  // 8. Envelope multiplier.
  const double m = static_cast<double>(tables::cb(g[48])) * static_cast<double>(tables::cb(a));
  // 9. Loop mode 2 is silent until the release.
  if (voice.loop_mode == 2 && !voice.in_release) {
    voice.active = voice.volume_envelope.process(n, m);
    return;
  }
  // 10. Oscillator and the envelope ramp. Both scratch planes are written in full below.
  const std::span<float> raw(voice.raw.data(), n);
  float* const out = voice.filtered.data();
  oscillator::Oscillator osc{voice.sample,    voice.root_step, voice.cursor, voice.loop_start,
                             voice.loop_end,  voice.end,       voice.loop_mode == 1 || voice.loop_mode == 3};
  const bool playing = osc.process(raw, voice.pitch_step);
  voice.cursor = osc.cursor;
  const double g0 = voice.volume_envelope.gain;
  const bool sounding = voice.volume_envelope.process(n, m);
  const double g1 = voice.volume_envelope.gain;
  const double d = n > 0 ? (g1 - g0) / static_cast<double>(n) : 0.0;
  // 12. Still sounding?
  voice.active = playing && sounding;
  // 13. Pan (read only by the mix, so settled before the filter's loop).
  double pan = 0.0;
  if (voice.pan_override == 0.0) {
    voice.pan += (static_cast<double>(g[17]) - voice.pan) * (44100.0 / sample_rate * 0.05);
    pan = voice.pan;
  } else {
    pan = voice.pan_override;
  }
  pan = std::clamp(pan, -500.0, 500.0);
  const auto index = static_cast<std::size_t>(std::clamp(tables::to_int32(pan + 500.0), 0, 1000));
  const double l = gain * channel.channel_gain * static_cast<double>(tables::fixture_pan_left::TABLE()[index]);
  const double r = gain * channel.channel_gain * static_cast<double>(tables::fixture_pan_right::TABLE()[index]);
  // 11. Filter into the second scratch plane.
  auto& f = voice.filter;
  const double fc = static_cast<double>(g[8]);
  if (f.initialised) {
    f.cutoff += (fc - f.cutoff) * (44100.0 / sample_rate * 0.03);
  } else {
    f.cutoff = fc;
    f.initialised = true;
  }
  const double target = f.cutoff + cutoff_offset;
  if (g[9] == 0 && f.cutoff > 13499.0 && target > 13499.0) {
    f.cutoff = 13500.0;
    ramp_only(raw.data(), out, n, g0, d);
  } else {
    if (std::fabs(f.last_target - target) > 1.0 || f.resonance != static_cast<double>(g[9])) {
      f.resonance = g[9];
      f.calculate_coefficients(target);
      f.last_target = target;
    }
    filter_chunk(f, raw.data(), out, n, g0, d);
  }
  // 14. Mix.
  mix(out, left.data(), right.data(), n, l, r);
}

}  // namespace tarvik_soundfont::render_voice
