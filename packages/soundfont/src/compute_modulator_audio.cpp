// Audio thread: modulator evaluation.
#include <algorithm>
#include <cmath>

#include "compute_modulator.hpp"
#include "tables.hpp"

namespace tarvik_soundfont::compute_modulator {
namespace {

// Gives a source's current value on a 14-bit scale, 0 to 16383. Controllers are already stored
// that way; 7-bit values are multiplied by 128, so velocity 127 gives 16256, not 16383.
std::uint16_t raw_value(const synth::Channel& ch, const voice::Voice& v, std::int32_t pitch_wheel,
                        const modulator::Source& s) noexcept {
  std::int64_t raw = 16383;
  if (s.is_cc) {
    raw = ch.controllers[s.index & 0x7F];
  } else {
    switch (s.index) {
      case 2:
        raw = std::int64_t{v.velocity} * 128;
        break;
      case 3:
        raw = std::int64_t{v.target_key} * 128;
        break;
      case 10:
        raw = std::int64_t{v.poly_pressure} * 128;
        break;
      case 13:
        raw = std::int64_t{ch.channel_pressure} * 128;
        break;
      case 14:
        // A negative wheel counts as 0; the final clamp handles the upper end.
        raw = std::max<std::int64_t>(pitch_wheel, 0);
        break;
      case 16: {
        // Bend range in 1/128 semitones: 2 semitones give 256. The test for b > 0 turns NaN and
        // negatives into 0, and the minimum is taken before the cast so that a huge value can't
        // overflow it.
        const double b = std::floor(ch.pitch_bend_range * 128.0);
        raw = b > 0.0 ? static_cast<std::int64_t>(std::min(b, 16383.0)) : 0;
        break;
      }
      default:
        raw = 16383;
        break;
    }
  }
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(raw, 0, 16383));
}

// Keeps the low 16 bits instead of saturating: 40000 becomes -25536. Callers that need saturation
// clamp first.
std::int16_t wrap16(double x) noexcept { return static_cast<std::int16_t>(tables::to_int32(x)); }

// The generator's limits applied (truncated, stored as 16 bits); unlimited values unchanged.
std::int16_t limited(std::size_t g, double value) noexcept {
  if (const auto lim = modulator::generator_limits(g)) {
    return wrap16(std::trunc(std::clamp(value, lim->first, lim->second)));
  }
  return wrap16(value);
}

// Works on a copy, so channel offsets never enter the voice's own generators. The addition wraps
// at 16 bits: 32767 plus 1 gives -32768.
voice::Generators base_generators(const synth::Channel& ch, const voice::Voice& v) noexcept {
  voice::Generators g = v.generators;
  if (ch.offsets_present) {
    for (std::size_t i = 0; i < g.size(); ++i) {
      g[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(g[i]) +
                                       static_cast<std::uint16_t>(ch.generator_offsets[i]));
    }
  }
  return g;
}

// Both parts must match, since controller 13 and channel pressure share the index 13.
bool reads(const modulator::Source& s, bool is_cc, std::uint16_t index) noexcept {
  return s.is_cc == is_cc && s.index == index;
}

}  // namespace

double compute_modulator(const synth::Channel& channel, voice::Voice& voice, std::int32_t pitch_wheel,
                         std::size_t index) noexcept {
  const voice::VoiceModulator& m = voice.modulators[index];
  if (m.amount == 0) {
    // Stored even for a zero amount, so that compute_modulators_partial doesn't sum a stale value.
    voice.modulator_values[index] = 0;
    return 0.0;
  }
  const double v = static_cast<double>(m.source.value(raw_value(channel, voice, pitch_wheel, m.source))) *
                   static_cast<double>(m.amount_source.value(raw_value(channel, voice, pitch_wheel, m.amount_source)));
  double amount = static_cast<double>(m.amount);
  // Amounts up to 1000 are multiplied by five and capped at 1000: 100 becomes 500, 300 becomes
  // 1000. Larger amounts pass unchanged.
  if (m.effects_send && m.amount <= 1000) amount = std::min(amount * 5.0, 1000.0);
  double result = amount * v;
  if (m.transform == 2) result = std::fabs(result);
  // Half the result, never below zero. It is taken before the modulation depth scales the result.
  if (m.resonance) voice.resonance_offset = std::max(result / 2.0, 0.0);
  // A depth of 50 cents leaves the result as it is; 100 doubles it.
  if (m.modulation_wheel) result *= channel.modulation_depth / 50.0;
  voice.modulator_values[index] = std::isfinite(result) ? wrap16(std::trunc(result)) : std::int16_t{0};
  return result;
}

void compute_modulators_full(const synth::Channel& channel, voice::Voice& voice) noexcept {
  voice.modulated = base_generators(channel, voice);
  const std::int32_t pw = channel.pitch_wheel;
  for (std::size_t i = 0; i < voice.modulators.size(); ++i) {
    const double value = compute_modulator(channel, voice, pw, i);
    const std::uint16_t d = voice.modulators[i].destination;
    // A modulator with a destination outside the generators has still been evaluated, so its
    // stored value and any resonance offset are current.
    if (d < modulator::kGeneratorCount) {
      // Clamping at each step makes the order of modulators matter: 32000 plus 2000 stops at
      // 32767, and a following -1000 gives 31767, not 32000 + 1000.
      voice.modulated[d] = static_cast<std::int16_t>(
          std::trunc(std::clamp(value + static_cast<double>(voice.modulated[d]), -32768.0, 32767.0)));
    }
  }
  // Limits wait until all modulators are in, so a sum may leave the range midway and come back.
  for (std::size_t g = 0; g < voice.modulated.size(); ++g) {
    if (modulator::generator_limits(g)) voice.modulated[g] = limited(g, voice.modulated[g]);
  }
}

void compute_modulators_partial(const synth::Channel& channel, voice::Voice& voice, bool is_cc,
                                std::uint16_t source_index) noexcept {
  // Starts again from the base, because the modulated values already contain earlier
  // contributions.
  const voice::Generators base = base_generators(channel, voice);
  const std::int32_t pw = channel.pitch_wheel;
  const std::size_t count = voice.modulators.size();
  for (std::size_t i = 0; i < count; ++i) {
    const voice::VoiceModulator& m = voice.modulators[i];
    if (m.destination >= modulator::kGeneratorCount) continue;
    if (!reads(m.source, is_cc, source_index) && !reads(m.amount_source, is_cc, source_index)) continue;
    // Refreshes the stored value before the sum below reads it. When several modulators share
    // source and destination, the last one's pass sees all the new values.
    compute_modulator(channel, voice, pw, i);
    const std::uint16_t d = m.destination;
    double sum = static_cast<double>(base[d]);
    // Adds the stored values of all modulators with this destination, including those not reading
    // the changed source, so compute_modulators_full must have filled them beforehand.
    for (std::size_t j = 0; j < count; ++j) {
      if (voice.modulators[j].destination == d) sum += static_cast<double>(voice.modulator_values[j]);
    }
    if (modulator::generator_limits(d)) voice.modulated[d] = limited(d, sum);
  }
}

}  // namespace tarvik_soundfont::compute_modulator
