/*
 * Converts whole channels between sample rates related by a ratio of small whole numbers. A
 * RateRatio is reduced first, a FilterDesign is built from it, and resample_channel then evaluates
 * that filter directly at each output position. The design and the ratio passed to
 * resample_channel must belong together, because tap indices are computed from both.
 */
#include "resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace tarvik_amp::resample {

std::optional<RateRatio> RateRatio::new_ratio(std::uint32_t stream_rate, double source_rate) noexcept {
  // Written so that NaN takes the refusing branch.
  if (!(source_rate > 0.0 && source_rate <= 4294967295.0) || std::floor(source_rate) != source_rate ||
      stream_rate == 0) {
    return std::nullopt;
  }
  const auto source = static_cast<std::uint32_t>(source_rate);
  const std::uint32_t g = std::gcd(stream_rate, source);
  // 48000 from 44100 has divisor 300 and becomes 160:147. Coprime rates such as 48000 and 44101
  // stay unreduced and are refused, which bounds the filter length.
  const std::uint32_t num = stream_rate / g;
  const std::uint32_t den = source / g;
  if (num > kMaxTerm || den > kMaxTerm) {
    return std::nullopt;
  }
  return RateRatio{num, den};
}

std::uint64_t RateRatio::output_frames(RateRatio ratio, std::uint64_t n) noexcept {
  if (ratio.num == ratio.den) {
    return n;
  }
  // The 128-bit product cannot overflow, and a result beyond 64 bits saturates. 1000 frames at
  // 160:147 give 1088.4, rounded up to 1089.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(n) * ratio.num;
  const unsigned __int128 frames = (scaled + ratio.den - 1) / ratio.den;
  return frames > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(frames);
}

double bessel_i0(double x) noexcept {
  const double half = x / 2.0;
  double sum = 1.0;
  double power = 1.0;  // (x/2)^k / k!
  for (int k = 1; k <= 63; ++k) {
    // Updating the power step by step avoids a separate factorial, which would soon grow huge.
    power *= half / static_cast<double>(k);
    const double term = power * power;
    sum += term;
    if (term < 1e-18 * sum) {
      break;
    }
  }
  return sum;
}

FilterDesign FilterDesign::for_ratio(RateRatio ratio, DesignParams design) {
  const std::uint32_t l = ratio.num;
  const std::uint32_t m = ratio.den;
  const std::uint32_t widest = std::max(l, m);
  const std::uint32_t h = design.taps_per_phase * widest;
  // The cutoff is relative to the source rate times L, and dividing by the larger term selects the
  // lower of the two Nyquist frequencies. For 160:147 offline, h = 64 * 160 = 10240 and fc = 0.46
  // / 160 = 0.002875.
  const double fc = design.cutoff * 0.5 / static_cast<double>(widest);
  // Kaiser's formula for attenuations above 50 dB; 100 dB gives about 10.06.
  const double beta = 0.1102 * (design.attenuation_db - 8.7);
  const double i0_beta = bessel_i0(beta);

  FilterDesign out;
  out.up = l;
  out.down = m;
  out.half_len = h;
  out.taps.resize(2 * static_cast<std::size_t>(h) + 1);
  for (std::size_t j = 0; j < out.taps.size(); ++j) {
    const double offset = static_cast<double>(static_cast<std::int64_t>(j) - h);
    const double x = 2.0 * fc * offset;
    const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double r = offset / static_cast<double>(h);
    // The clamp keeps rounding at the window's ends from putting a negative number under the root.
    const double window = bessel_i0(beta * std::sqrt(std::max(1.0 - r * r, 0.0))) / i0_beta;
    out.taps[j] = sinc * window;
  }
  // Per-phase DC normalisation: taps grouped by (j - H) mod L, non-negative remainder.
  std::vector<double> sums(l, 0.0);
  auto phase_of = [&](std::size_t j) {
    const std::int64_t d = static_cast<std::int64_t>(j) - h;
    // The remainder in C++ keeps the sign of d, hence the second step: d = -1 with l = 160 gives
    // phase 159.
    return static_cast<std::size_t>(((d % l) + l) % l);
  };
  for (std::size_t j = 0; j < out.taps.size(); ++j) {
    sums[phase_of(j)] += out.taps[j];
  }
  for (std::size_t j = 0; j < out.taps.size(); ++j) {
    const double s = sums[phase_of(j)];
    if (s != 0.0) {
      out.taps[j] /= s;
    }
  }
  return out;
}

std::vector<float> resample_channel(std::span<const float> input, const FilterDesign& design,
                                    RateRatio ratio) {
  const auto n = static_cast<std::int64_t>(input.size());
  const std::uint64_t frames = RateRatio::output_frames(ratio, input.size());
  std::vector<float> out(frames);
  const std::int64_t l = ratio.num;
  const std::int64_t m = ratio.den;
  const std::int64_t h = design.half_len;
  const double* taps = design.taps.data();
  // Floor division for a possibly negative numerator and a positive divisor.
  auto floor_div = [](std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  for (std::uint64_t fu = 0; fu < frames; ++fu) {
    const auto f = static_cast<std::int64_t>(fu);
    const std::int64_t centre = m * f;
    // Negating around floor_div gives a ceiling. For 160:147 and f = 100, centre is 14700 and k
    // runs from 28 to 155, so the tap index goes from 20460 down to 140, inside the filter.
    // Clamping to the input makes samples beyond either end count as zero.
    const std::int64_t first = std::max<std::int64_t>(-floor_div(-(centre - h), l), 0);
    const std::int64_t last = std::min<std::int64_t>(floor_div(centre + h, l), n - 1);
    double acc = 0.0;
    for (std::int64_t k = first; k <= last; ++k) {
      acc += taps[h + centre - l * k] * static_cast<double>(input[static_cast<std::size_t>(k)]);
    }
    out[fu] = static_cast<float>(acc);
  }
  return out;
}

std::vector<Channel> resample(std::span<const Channel> channels, RateRatio ratio) {
  if (ratio.is_identity()) {
    return {channels.begin(), channels.end()};
  }
  const FilterDesign design = FilterDesign::for_ratio(ratio, kOfflineDesign);
  std::vector<Channel> out;
  out.reserve(channels.size());
  for (const Channel& c : channels) {
    std::span<const float> samples;
    // A null channel is converted as an empty one and yields an empty, non-null result; the 1:1
    // path above hands it back as null.
    if (c) {
      samples = *c;
    }
    out.push_back(std::make_shared<const std::vector<float>>(resample_channel(samples, design, ratio)));
  }
  return out;
}

}  // namespace tarvik_amp::resample
