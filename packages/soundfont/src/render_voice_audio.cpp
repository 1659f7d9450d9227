// Audio thread: one voice rendered for one chunk.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cfloat>
#include <cmath>

#include "cpu_form.hpp"
#include "oscillator.hpp"
#include "render_voice.hpp"
#include "tables.hpp"
#include "voice_kernels.hpp"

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

// Oscillator samples times the ramped gain g0, g0 + d, ... Kept out of line: inlined into
// begin_chunk, the compiler kept the ramp on the stack, adding a store and a load to its
// per-sample chain.
[[gnu::noinline]] void ramp_only(const float* __restrict raw, float* __restrict out, std::size_t n, double g0,
                                 double d) noexcept {
  if (d == 0.0) {
    // A steady gain: every sample's factor is g0 (adding 0 leaves it as it is).
    if (tarvik_common::cpu_form::active() == tarvik_common::cpu_form::Form::avx2_fma) {
      voice_kernels::scale_avx2(raw, out, n, g0);
      return;
    }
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

// The biquads of K voices' pending chunks side by side (their recursions are independent,
// so each runs at the rate of its own arithmetic rather than K times its latency). A voice
// whose chunk the flush would change runs again alone through `filter_chunk`.
template <std::size_t K>
void filter_lanes(const std::array<voice::Voice*, kFilterLanes>& voices) noexcept {
  double b0[K], b1[K], b2[K], a1[K], a2[K], x1[K], x2[K], y1[K], y2[K], ramp[K], d[K];
  const float* raw[K];
  float* out[K];
  bool flush[K];
  std::size_t n = voices[0]->chunk_frames;
  for (std::size_t k = 0; k < K; ++k) {
    const voice::Voice& v = *voices[k];
    const filter::LowpassFilter& f = v.filter;
    b0[k] = f.b0, b1[k] = f.b1, b2[k] = f.b2, a1[k] = f.a1, a2[k] = f.a2;
    x1[k] = f.x1, x2[k] = f.x2, y1[k] = f.y1, y2[k] = f.y2;
    ramp[k] = v.chunk_ramp;
    d[k] = v.chunk_ramp_step;
    raw[k] = v.raw.data();
    out[k] = voices[k]->filtered.data();
    flush[k] = false;
    n = std::min(n, v.chunk_frames);
  }
  bool same = true;
  for (std::size_t k = 1; k < K; ++k) same = same && voices[k]->chunk_frames == n;
  if (!same) {
    // Chunks of different lengths (not from one block): one at a time.
    for (std::size_t k = 0; k < K; ++k) {
      voice::Voice& v = *voices[k];
      filter_chunk(v.filter, v.raw.data(), v.filtered.data(), v.chunk_frames, v.chunk_ramp, v.chunk_ramp_step);
      v.chunk_stage = 1;
    }
    return;
  }
  // Four lanes fill one AVX2 vector of doubles; fewer voices fill the rest with copies of
  // the first (the same samples written twice to its plane, their state left unread).
  bool vectorised = false;
  if (tarvik_common::cpu_form::active() == tarvik_common::cpu_form::Form::avx2_fma) {
    voice_kernels::Biquad4 q;
    for (std::size_t lane = 0; lane < 4; ++lane) {
      const std::size_t k = lane < K ? lane : 0;
      q.b0[lane] = b0[k], q.b1[lane] = b1[k], q.b2[lane] = b2[k], q.a1[lane] = a1[k], q.a2[lane] = a2[k];
      q.x1[lane] = x1[k], q.x2[lane] = x2[k], q.y1[lane] = y1[k], q.y2[lane] = y2[k];
      q.ramp[lane] = ramp[k], q.d[lane] = d[k];
      q.raw[lane] = raw[k];
      q.out[lane] = out[k];
    }
    voice_kernels::biquad4_avx2(q, n);
    for (std::size_t k = 0; k < K; ++k) {
      x1[k] = q.x1[k], x2[k] = q.x2[k], y1[k] = q.y1[k], y2[k] = q.y2[k];
      flush[k] = q.flush[k];
    }
    vectorised = true;
  }
  for (std::size_t i = 0; i < n && !vectorised; ++i) {
    // Unrolled, so each lane's state stays in registers.
#pragma GCC unroll 4
    for (std::size_t k = 0; k < K; ++k) {
      const double x = raw[k][i];
      const double y = b0[k] * x + b1[k] * x1[k] + b2[k] * x2[k] - a1[k] * y1[k] - a2[k] * y2[k];
      x2[k] = x1[k];
      x1[k] = x;
      y2[k] = y1[k];
      y1[k] = y;
      flush[k] = flush[k] | flushable(y);
      out[k][i] = static_cast<float>(y * ramp[k]);
      ramp[k] += d[k];
    }
  }
  for (std::size_t k = 0; k < K; ++k) {
    voice::Voice& v = *voices[k];
    if (flush[k]) {
      filter_chunk(v.filter, v.raw.data(), v.filtered.data(), n, v.chunk_ramp, v.chunk_ramp_step);
    } else {
      filter::LowpassFilter& f = v.filter;
      f.x1 = x1[k];
      f.x2 = x2[k];
      f.y1 = y1[k];
      f.y2 = flushed(y2[k]);
    }
    v.chunk_stage = 1;
  }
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
  begin_chunk(channel, voice, std::min(left.size(), right.size()), time, sample_rate);
  voice::Voice* const one[] = {&voice};
  filter_chunks(one);
  mix_chunk(voice, left, right);
}

void begin_chunk(const synth::Channel& channel, voice::Voice& voice, std::size_t frames, double time,
                 double sample_rate) noexcept {
  voice.chunk_stage = 0;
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
  const std::size_t n = std::min(frames, voice.raw.size());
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
  voice.chunk_left = gain * channel.channel_gain * static_cast<double>(tables::fixture_pan_left::TABLE()[index]);
  voice.chunk_right = gain * channel.channel_gain * static_cast<double>(tables::fixture_pan_right::TABLE()[index]);
  voice.chunk_frames = n;
  voice.chunk_ramp = g0;
  voice.chunk_ramp_step = d;
  // 11. Filter: bypassed here, else its coefficients now and its loop in `filter_chunks`.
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
    voice.chunk_stage = 1;
    return;
  }
  if (std::fabs(f.last_target - target) > 1.0 || f.resonance != static_cast<double>(g[9])) {
    f.resonance = g[9];
    f.calculate_coefficients(target);
    f.last_target = target;
  }
  voice.chunk_stage = 2;
}

void filter_chunks(std::span<voice::Voice* const> voices) noexcept {
  std::array<voice::Voice*, kFilterLanes> lanes{};
  std::size_t k = 0;
  const auto run = [&] {
    switch (k) {
      case 1:
        filter_lanes<1>(lanes);
        break;
      case 2:
        filter_lanes<2>(lanes);
        break;
      case 3:
        filter_lanes<3>(lanes);
        break;
      case 4:
        filter_lanes<4>(lanes);
        break;
      default:
        break;
    }
    k = 0;
  };
  for (voice::Voice* v : voices) {
    if (v->chunk_stage != 2) continue;
    lanes[k++] = v;
    if (k == kFilterLanes) run();
  }
  run();
}

void mix_chunk(voice::Voice& voice, std::span<float> left, std::span<float> right) noexcept {
  if (voice.chunk_stage == 0) return;
  const std::size_t n = std::min({voice.chunk_frames, left.size(), right.size()});
  if (tarvik_common::cpu_form::active() == tarvik_common::cpu_form::Form::avx2_fma) {
    voice_kernels::mix_avx2(voice.filtered.data(), left.data(), right.data(), n, voice.chunk_left,
                            voice.chunk_right);
  } else {
    mix(voice.filtered.data(), left.data(), right.data(), n, voice.chunk_left, voice.chunk_right);
  }
  voice.chunk_stage = 0;
}

}  // namespace tarvik_soundfont::render_voice
