// The system's sample-rate converter: a Kaiser-windowed sinc, polyphase design for
// rational ratios. Offline conversion of whole channels lives here; block-by-block
// conversion with state is `resample::streaming::StreamingResampler`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tarvik_amp::resample {

// Target rate : source rate, reduced by their greatest common divisor; 1:1 means no
// conversion.
struct RateRatio {
  std::uint32_t num = 1;
  std::uint32_t den = 1;

  // Each reduced term is at most this.
  static constexpr std::uint32_t kMaxTerm = 4096;

  // Any thread: the ratio stream_rate : source_rate, or none when the source rate is not a
  // finite positive whole number up to 4294967295, the stream rate is 0, or a reduced term
  // exceeds 4096.
  static std::optional<RateRatio> new_ratio(std::uint32_t stream_rate, double source_rate) noexcept;

  // Any thread: the number of frames `n` source frames become: n when 1:1, else
  // ceil(n * num / den).
  static std::uint64_t output_frames(RateRatio ratio, std::uint64_t n) noexcept;

  bool is_identity() const noexcept { return num == den; }
  bool operator==(const RateRatio&) const = default;
};

// Design parameters: taps per phase, stop-band attenuation (dB), cutoff fraction of the
// narrower band's Nyquist frequency.
struct DesignParams {
  std::uint32_t taps_per_phase;
  double attenuation_db;
  double cutoff;
};

inline constexpr DesignParams kOfflineDesign{64, 100.0, 0.92};
inline constexpr DesignParams kStreamingDesign{32, 84.0, 0.87};

struct FilterDesign {
  std::vector<double> taps;    // 2 * half_len + 1, centred at half_len
  std::uint32_t up = 1;        // L
  std::uint32_t down = 1;      // M
  std::uint32_t half_len = 0;  // H

  // Any thread: the Kaiser-windowed sinc for `ratio`, each polyphase branch normalised to
  // unit gain at DC.
  static FilterDesign for_ratio(RateRatio ratio, DesignParams design);
};

// The zeroth-order modified Bessel function by its power series, summed until a term is
// below 1e-18 of the running sum or 63 terms have been added.
double bessel_i0(double x) noexcept;

// A channel of single-precision samples, shared and immutable.
using Channel = std::shared_ptr<const std::vector<float>>;

// Connection thread (or any control thread): one channel converted with `design`,
// ceil(N * L / M) samples, sums in double precision.
std::vector<float> resample_channel(std::span<const float> input, const FilterDesign& design,
                                    RateRatio ratio);

// Connection thread: every channel converted with the offline design; at 1:1 the same
// shared arrays come back.
std::vector<Channel> resample(std::span<const Channel> channels, RateRatio ratio);

}  // namespace tarvik_amp::resample
