// Audio thread: the volume and modulation envelopes.
#include <algorithm>
#include <cmath>

#include "envelopes.hpp"
#include "tables.hpp"

namespace tarvik_soundfont::envelopes {
namespace {

// Samples of a timecents value; -32767 and below give 0.
double samples_of(double rate, double timecents) noexcept {
  // The cut-off is tested before the table is read. Above it, -1200 timecents is half a second, so
  // 24000 samples at 48000 Hz.
  if (timecents <= -32767.0) return 0.0;
  const double v = std::floor(rate * static_cast<double>(tables::tc(timecents)));
  return v > 0.0 ? v : 0.0;
}

// Seconds of a timecents value; -10114 and below give 0.
double seconds_of(double timecents) noexcept {
  return timecents <= -10114.0 ? 0.0 : static_cast<double>(tables::tc(timecents));
}

// Each key above 60 subtracts g[40] timecents: with g[40] = 100, key 72 takes 1200 off and halves
// the time. g[36] describes a fall over the full 960 centibels, so a sustain of 480 uses half of
// it and the slope stays the same.
double decay_samples(const Generators& g, std::uint8_t key, double rate, double sustain) noexcept {
  const double k = 60.0 - static_cast<double>(key);
  return samples_of(rate, g[36] + k * g[40]) * (sustain / 960.0);
}

}  // namespace

// Stage ends are laid out as running sums on the sample counter, so process only compares the
// counter with them.
VolumeEnvelope VolumeEnvelope::init(const Generators& g, std::uint8_t key, double sample_rate,
                                    double threshold) noexcept {
  VolumeEnvelope e;
  const double k = 60.0 - static_cast<double>(key);
  e.sample_rate = sample_rate;
  const double delay = samples_of(sample_rate, g[33]);
  e.attack = samples_of(sample_rate, g[34]);
  const double hold = samples_of(sample_rate, g[35] + k * g[39]);
  e.sustain = std::clamp(static_cast<double>(g[37]), 0.0, 960.0);
  e.decay = decay_samples(g, key, sample_rate, e.sustain);
  e.delay_end = delay;
  e.attack_end = e.delay_end + e.attack;
  e.hold_end = e.attack_end + hold;
  e.decay_end = e.hold_end + e.decay;
  // An attack that ends within the threshold is skipped, delay included. With attack_end = 100 and
  // a threshold of 128 the voice starts in hold, at full gain from its first process call.
  e.state = e.attack_end <= threshold ? 2 : 0;
  e.attenuation = 960.0;
  e.gain = 0.0;
  e.counter = 0.0;
  e.release_start_attenuation = 960.0;
  // Attenuations from 900 centibels up count as silence here, as in process and the release.
  e.silent_sustain = e.sustain >= 900.0;
  return e;
}

// The counter moves first, so attenuation and gain describe the end of the n samples.
bool VolumeEnvelope::process(std::size_t n, double m) noexcept {
  const double c = counter + static_cast<double>(n);
  counter = c;
  if (released) {
    // The release is linear in centibels: starting from 480, the halfway point is 720.
    attenuation = release_start_attenuation + (c - release_start) / release * (960.0 - release_start_attenuation);
    gain = m * static_cast<double>(tables::cb(attenuation));
    return attenuation < 900.0;
  }
  // One call may cross several stages, so stages of zero length are passed at once. This also
  // protects the divisions below: attack is evaluated only while delay_end <= c < attack_end,
  // which means attack is above zero, and the same holds for decay.
  for (;;) {
    if (state == 0 && c >= delay_end) {
      state = 1;
    } else if (state == 1 && c >= attack_end) {
      state = 2;
    } else if (state == 2 && c >= hold_end) {
      state = 3;
    } else if (state == 3 && c >= decay_end) {
      state = 4;
    } else {
      break;
    }
  }
  switch (state) {
    case 0:
      attenuation = 960.0;
      gain = 0.0;
      return true;
    case 1:
      attenuation = 0.0;
      // The attack ramps the gain linearly, unlike decay: 250 samples into an attack of 1000 gives
      // a quarter of m.
      gain = m * (1.0 - (attack_end - c) / attack);
      return true;
    case 2:
      attenuation = 0.0;
      gain = m;
      return true;
    case 3:
      attenuation = sustain * (1.0 - (decay_end - c) / decay);
      gain = m * static_cast<double>(tables::cb(attenuation));
      return true;
    default:
      if (silent_sustain) {
        attenuation = 960.0;
        gain = 0.0;
        return false;
      }
      attenuation = sustain;
      gain = m * static_cast<double>(tables::cb(sustain));
      return true;
  }
}

bool VolumeEnvelope::release_with_override(const Generators& g, std::uint8_t key,
                                           std::optional<std::int16_t> override_tc) noexcept {
  release_start = counter;
  double t = (override_tc && *override_tc != 0) ? static_cast<double>(*override_tc) : static_cast<double>(g[38]);
  // -7200 timecents is 1/64 s, 750 samples at 48000 Hz, so an override of -12000 gives no shorter
  // release than that.
  t = std::max(t, -7200.0);
  release = std::max(std::floor(sample_rate * static_cast<double>(tables::tc(t))), 0.0);
  // A second release goes on from the attenuation already reached, so the level does not jump.
  if (released) {
    release_start_attenuation = attenuation;
  } else {
    double a = 960.0;
    switch (state) {
      case 0:
        a = 960.0;
        break;
      case 1:
        // Turns the linear attack gain into centibels so the release starts at the same level: a
        // gain of 0.5 gives about 60. A gain of 0 gives infinity, which the clamp below brings to
        // 960.
        a = -200.0 * std::log10(1.0 - (attack_end - counter) / attack);
        break;
      case 2:
        a = 0.0;
        break;
      case 3:
        a = sustain * (1.0 - (decay_end - counter) / decay_samples(g, key, sample_rate, sustain));
        break;
      default:
        a = sustain;
        break;
    }
    // A NaN (0/0) reads as silent.
    a = std::isnan(a) ? 960.0 : std::clamp(a, 0.0, 960.0);
    attenuation = a;
    release_start_attenuation = a;
  }
  // The time so far is for a full 960 centibel fall. Starting at 480 only half remains, so 48000
  // samples become 24000 and the slope is kept.
  release *= (960.0 - release_start_attenuation) / 960.0;
  released = true;
  return release_start_attenuation < 900.0;
}

ModulationEnvelope ModulationEnvelope::init(const Generators& g, std::uint8_t key, double time) noexcept {
  ModulationEnvelope e;
  const double k = 60.0 - static_cast<double>(key);
  const double delay = seconds_of(g[25]);
  e.attack_duration = seconds_of(g[26]);
  e.hold_duration = seconds_of(g[27] + k * g[31]);
  e.decay_duration = seconds_of(g[28] + k * g[32]);
  e.sustain_level = 1.0 - static_cast<double>(g[29]) / 1000.0;
  // Only the part of the decay down to sustain is played: g[29] = 250 gives a sustain of 0.75 and
  // a quarter of the decay time.
  e.decay_duration *= static_cast<double>(g[29]) / 1000.0;
  e.delay_end = time + delay;
  e.attack_end = e.delay_end + e.attack_duration;
  e.hold_end = e.attack_end + e.hold_duration;
  e.decay_end = e.hold_end + e.decay_duration;
  e.value = 0.0;
  e.released = false;
  return e;
}

double ModulationEnvelope::process(double t) noexcept {
  // After release, value is left untouched because it holds the level the ramp starts from;
  // storing the result here would compound the fall at each call.
  if (released) {
    if (value == 0.0) return 0.0;
    const double r = value * (1.0 - (t - release_start) / release_duration);
    // The comparison also turns the NaN of a zero-length release at its very start (0/0) into 0.
    return r > 0.0 ? r : 0.0;
  }
  double v = 0.0;
  if (t < delay_end) {
    v = 0.0;
  } else if (t < attack_end) {
    // Progress through the attack picks one of entries 0..999, so halfway reads entry 500.
    const std::int32_t i = tables::to_int32((1.0 - (attack_end - t) / attack_duration) * 1000.0);
    v = static_cast<double>(tables::modulation_attack_table::TABLE()[static_cast<std::size_t>(std::clamp(i, 0, 999))]);
  } else if (t < hold_end) {
    v = 1.0;
  } else if (t < decay_end) {
    v = 1.0 + (1.0 - (decay_end - t) / decay_duration) * (sustain_level - 1.0);
  } else {
    v = sustain_level;
  }
  value = v;
  return v;
}

}  // namespace tarvik_soundfont::envelopes
