/*
 * Turns a sample rate and the user's settings into the fixed numbers the audio thread runs on.
 * with_low_band clamps the settings, derives the filter coefficients, then calls geometry twice to
 * lay out a full and a small tank behind the predelay line in one buffer. A running word offset
 * passes through both calls, so its final value is the buffer size needed. Sums saturate, so an
 * oversized layout fails the pool check instead of wrapping to a small number.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "reverb.hpp"

namespace tarvik_engine_host::reverb::tuning {
namespace {

// Dattorro's line lengths at 29,761 Hz, in layout order (see Line).
constexpr std::array<double, kLineCount> kLengths{142,  107,  379, 277,  672,  4453,
                                                  1800, 3720, 908, 4217, 2656, 3163};

// `delay` is in samples at the reference rate and is scaled like the line lengths; a false `add`
// subtracts the tap from the output sum.
struct TapDef {
  double delay;
  Line line;
  bool add;
};

// Dattorro's output taps at 29,761 Hz: seven for the left output, then seven for the right.
constexpr std::array<TapDef, 14> kTaps{{
    {266, kRightDelay1, true},
    {2974, kRightDelay1, true},
    {1913, kRightDiffuser2, false},
    {1996, kRightDelay2, true},
    {1990, kLeftDelay1, false},
    {187, kLeftDiffuser2, false},
    {1066, kLeftDelay2, false},
    {353, kLeftDelay1, true},
    {3627, kLeftDelay1, true},
    {1228, kLeftDiffuser2, false},
    {2673, kLeftDelay2, true},
    {2111, kRightDelay1, false},
    {335, kRightDiffuser2, false},
    {121, kRightDelay2, false},
}};

constexpr double kSmallScale = 1.0 / 16.0;

// max(round(fs * scale * length / 29761), 1), saturating at the largest u64.
std::uint64_t scaled(std::uint32_t rate, double scale, double length) {
  // At 48,000 Hz and scale 1, length 142 gives 229.02 and so 229 samples; at scale 1/16 it gives
  // 14.
  const double v = std::round(static_cast<double>(rate) * scale * length / kReferenceRate);
  // Written negated so that NaN also gives 1; a zero length would break the modulo that places the
  // cursors.
  if (!(v >= 1.0)) {
    return 1;
  }
  // The bound is 2^64, since the largest u64 has no exact double and converting a value this big
  // is undefined.
  if (v >= 18446744073709551616.0) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(v);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Rounds each line separately, as geometry does, so the total matches the layout exactly.
std::uint64_t tank_words(std::uint32_t rate, double scale) {
  std::uint64_t sum = 0;
  for (const double len : kLengths) {
    sum = saturating_add(sum, scaled(rate, scale, len));
  }
  return sum;
}

// The extra cell lets the longest delay be read beside the newest sample: 9,600 samples at 48,000
// Hz need 9,601 cells.
std::uint64_t predelay_words(std::uint32_t rate) {
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(0.2 * static_cast<double>(rate))), 1) +
         1;
}

}  // namespace

// Advances `next_word` even when it returns nullopt, so a caller must then drop the whole layout.
std::optional<PlateGeometry> geometry(std::uint64_t& next_word, std::uint32_t rate, double scale,
                                      double decay, double low_decay) {
  PlateGeometry geo;
  geo.first_word = next_word;
  std::uint64_t tank_samples = 0;
  for (std::size_t i = 0; i < kLineCount; ++i) {
    const std::uint64_t n = scaled(rate, scale, kLengths[i]);
    geo.lines[i] = {next_word, n};
    next_word = saturating_add(next_word, n);
    // Only the eight tank lines count towards the loop time; the input diffusers lie outside the
    // feedback loop.
    if (i >= kLeftDiffuser1) {
      tank_samples = saturating_add(tank_samples, n);
    }
  }
  geo.end_word = next_word;
  bool refused = false;
  for (std::size_t i = 0; i < kTaps.size(); ++i) {
    const LineRange& line = geo.lines[kTaps[i].line];
    const std::uint64_t k = scaled(rate, scale, kTaps[i].delay);
    geo.taps[i] = {kTaps[i].line, line.start, line.length, k, kTaps[i].add};
    // A tap as long as its line would wrap onto the cell just written, giving no delay at all.
    refused = refused || k >= line.length;
  }
  if (refused || rate == 0) {
    return std::nullopt;
  }
  geo.loop_time = static_cast<double>(tank_samples) / static_cast<double>(rate);
  // A trip round both halves meets this gain four times, hence the 4: a 0.725 s loop with a 2 s
  // decay gives about 0.535, and four of them lose 60 dB over 2 s.
  geo.g = std::pow(10.0, -3.0 * geo.loop_time / (4.0 * decay));
  geo.g_low = std::pow(10.0, -3.0 * geo.loop_time / (4.0 * decay * low_decay));
  return geo;
}

std::uint64_t ReverbCoeffs::words_needed_at(std::uint32_t rate) {
  return saturating_add(saturating_add(predelay_words(rate), tank_words(rate, 1.0)),
                        tank_words(rate, kSmallScale));
}

std::uint64_t ReverbCoeffs::pooled_words(std::uint32_t rate) {
  const auto frames =
      std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(2.0 * static_cast<double>(rate))), 2);
  return 2 * frames;
}

bool ReverbCoeffs::fits(std::uint32_t rate) {
  return rate != 0 && words_needed_at(rate) <= pooled_words(rate);
}

std::optional<ReverbCoeffs> ReverbCoeffs::with_low_band(std::uint32_t rate, double decay, double pre_delay,
                                                        double damping, double mix, double low_decay,
                                                        double low_crossover) {
  if (rate == 0) {
    return std::nullopt;
  }
  // Checked before the clamps because std::clamp passes NaN through.
  for (const double v : {decay, pre_delay, damping, mix, low_decay, low_crossover}) {
    if (!std::isfinite(v)) {
      return std::nullopt;
    }
  }
  const double fs = static_cast<double>(rate);
  const double decay_s = std::clamp(decay, 0.1, 10.0);
  const double low = std::clamp(low_decay, 0.25, 4.0);
  const double damping_pct = std::clamp(damping, 0.0, 100.0);
  const double crossover = std::clamp(low_crossover, 50.0, 1000.0);
  const double pre = std::clamp(pre_delay, 0.0, 0.2);

  ReverbCoeffs c;
  const std::uint64_t p = predelay_words(rate);
  c.predelay = {0, p};
  // Falls exponentially from 20,000 Hz at 0% through about 3,162 Hz at 50% to 500 Hz at 100%.
  c.damping_cutoff = 20000.0 * std::pow(0.025, damping_pct / 100.0);
  c.damping_coeff = std::exp(-2.0 * std::numbers::pi * c.damping_cutoff / fs);
  c.crossover_frequency = crossover;
  c.crossover_coeff = std::exp(-2.0 * std::numbers::pi * crossover / fs);
  c.predelay_smoothing = 1.0 - std::exp(-1.0 / (0.01 * fs));
  c.mix = std::clamp(mix, 0.0, 100.0) / 100.0;

  std::uint64_t next = p;
  // The tanks get separate cells, so both can run during a crossfade and one can be cleared alone.
  const auto full = geometry(next, rate, 1.0, decay_s, low);
  const auto small = geometry(next, rate, kSmallScale, decay_s, low);
  if (!full || !small) {
    return std::nullopt;
  }
  c.full = *full;
  c.small = *small;
  c.predelay_target = std::min(std::ceil(0.2 * fs), std::round(pre * fs));
  c.crossfade_length = static_cast<std::uint32_t>(std::max(std::ceil(0.01 * fs), 2.0));
  c.words_needed = next;
  // The full loop lasts about 0.725 s, so a 1 s decay picks the small tank and a 2 s decay the
  // full one.
  c.tank = decay_s < 2.0 * c.full.loop_time ? Tank::small : Tank::full;

  for (const double v :
       {c.damping_coeff, c.crossover_coeff, c.full.g, c.full.g_low, c.small.g, c.small.g_low}) {
    if (!std::isfinite(v)) {
      return std::nullopt;
    }
  }
  if (c.words_needed > pooled_words(rate)) {
    return std::nullopt;
  }
  return c;
}

}  // namespace tarvik_engine_host::reverb::tuning
