// Audio-thread side of the delay: no allocation, no locks.
#include <algorithm>
#include <cmath>
#include <limits>

#include "delay.hpp"

namespace tarvik_engine_host::delay {
namespace {

// The smallest normal float, used as the floor for filter states although they are doubles: a
// decaying tail ends at exact zero instead of lingering in tiny values.
constexpr double kStateFloor = 1.1754943508222875e-38;

// A NaN fails the comparison and passes through unchanged, which leaves it for repair to find.
inline double flushed(double z) noexcept { return std::fabs(z) < kStateFloor ? 0.0 : z; }

// Transposed direct form II, output rounded to float before it feeds the state.
inline double tdf2(FilterState& s, const FilterCoeffs& c, double x) noexcept {
  const double y = static_cast<float>(static_cast<double>(c[0]) * x + s.z1);
  // z1 takes the previous frame's z2, so it has to be updated before z2 is overwritten.
  s.z1 = flushed(s.z2 + static_cast<double>(c[1]) * x - static_cast<double>(c[3]) * y);
  s.z2 = flushed(static_cast<double>(c[2]) * x - static_cast<double>(c[4]) * y);
  return y;
}

// A value written to the line that is not finite or would be a subnormal float is 0.
inline float storable(double v) noexcept {
  // Written as a negated comparison so that NaN is caught together with infinities and values too
  // large for a float.
  if (!(std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max()))) {
    return 0.0F;
  }
  const float f = static_cast<float>(v);
  return std::fabs(f) < std::numeric_limits<float>::min() ? 0.0F : f;
}

}  // namespace

float DelayState::filter(const DelayCoeffs& coeffs, std::size_t channel, double x) noexcept {
  const std::size_t ch = channel == 0 ? 0 : 1;
  const double rounded = static_cast<float>(x);
  const double hp = tdf2(high_pass[ch], coeffs.high_pass, rounded);
  return static_cast<float>(tdf2(low_pass[ch], coeffs.low_pass, hp));
}

void DelayState::process_block(const DelayCoeffs& coeffs, std::span<float> buffer, std::span<float> samples,
                               std::size_t count) noexcept {
  // With the watermark at its maximum each frame of the line counts as written, so the caller's
  // buffer must hold valid samples throughout. The raised value is local and dropped.
  std::uint64_t whole = std::numeric_limits<std::uint64_t>::max();
  process_block(coeffs, buffer, whole, samples, count);
}

void DelayState::process_block(const DelayCoeffs& coeffs, std::span<float> buffer, std::uint64_t& written,
                               std::span<float> samples, std::size_t count) noexcept {
  // An odd trailing value is left untouched: a count of 7 gives 3 frames.
  const std::size_t frames = std::min(count, samples.size()) / 2;
  if (buffer.size() < 4 || frames == 0) {
    return;
  }
  const std::uint64_t big_f = buffer.size() / 2;
  const double f_d = static_cast<double>(big_f);
  float* line = buffer.data();
  float* s = samples.data();
  // The modulo keeps the index inside the line even when this buffer is shorter than the one used
  // before.
  std::uint64_t wp = write_position % big_f;
  std::uint64_t valid = written;
  for (std::size_t f = 0; f < frames; ++f) {
    // The first frame after a clear takes the target length at once; gliding up from 0 would sweep
    // the pitch of the first echoes.
    if (!length_set) {
      length = coeffs.length;
      length_set = true;
    } else {
      length = length + coeffs.smoothing * (coeffs.length - length);
    }
    // The read delay is at least one frame and at most F - 1; a NaN length (repaired after
    // the segment) reads one frame back.
    double d = std::min(f_d - 1.0, std::max(length, 1.0));
    if (!(d >= 1.0)) {
      d = 1.0;
    }
    // With a line of 96000 frames, wp = 10 and d = 24.25, u is -14.25 and wraps to 95985.75: i =
    // 95985, j = 95986, phi = 0.75.
    double u = static_cast<double>(wp) - d;
    if (u < 0.0) {
      u += f_d;
    }
    // A tiny negative u plus F can round to exactly F, which would index one frame past the end.
    if (u >= f_d) {
      u -= f_d;
    }
    const double fl = std::floor(u);
    const auto i = static_cast<std::uint64_t>(fl);
    const std::uint64_t j = i + 1 == big_f ? 0 : i + 1;
    const double phi = u - fl;
    // Frames at or past the watermark read as zero (the line was cleared there).
    const bool i_written = i < valid;
    const bool j_written = j < valid;
    const double li = i_written ? line[2 * i] : 0.0F;
    const double ri = i_written ? line[2 * i + 1] : 0.0F;
    const double lj = j_written ? line[2 * j] : 0.0F;
    const double rj = j_written ? line[2 * j + 1] : 0.0F;
    // The echo is read before this frame is written. At d = 1 the second cell is the one about to
    // be overwritten, but phi is 0 there, so its old content has no weight.
    const double e_l = filter(coeffs, 0, li + phi * (lj - li));
    const double e_r = filter(coeffs, 1, ri + phi * (rj - ri));

    const double in_l = s[2 * f];
    const double in_r = s[2 * f + 1];
    if (coeffs.ping_pong) {
      // The mono sum enters on the left only; the left echo feeds the right side and the right
      // echo feeds the left, so repeats alternate.
      line[2 * wp] = storable((in_l + in_r) * 0.5 + coeffs.feedback * e_r);
      line[2 * wp + 1] = storable(coeffs.feedback * e_l);
    } else {
      line[2 * wp] = storable(in_l + coeffs.feedback * e_l);
      line[2 * wp + 1] = storable(in_r + coeffs.feedback * e_r);
    }
    // The watermark only rises: once the line has wrapped, wp + 1 is small again and the maximum
    // keeps it at F.
    valid = std::max(valid, wp + 1);
    wp = wp + 1 == big_f ? 0 : wp + 1;

    // At mix 0 the samples stay bit for bit as they came, while the line and filters keep running
    // so that a later mix change finds current echoes.
    if (coeffs.mix != 0.0) {
      s[2 * f] = static_cast<float>(in_l + coeffs.mix * (e_l - in_l));
      s[2 * f + 1] = static_cast<float>(in_r + coeffs.mix * (e_r - in_r));
    }
  }
  write_position = wp;
  written = valid;
}

bool DelayState::repair(std::span<float> buffer) noexcept {
  bool finite = std::isfinite(length);
  for (const auto* states : {&high_pass, &low_pass}) {
    for (const FilterState& st : *states) {
      finite = finite && std::isfinite(st.z1) && std::isfinite(st.z2);
    }
  }
  if (finite) {
    return false;
  }
  *this = DelayState{};
  // The line is zeroed in full because the watermark is not passed in and stays where it was;
  // frames below it must then read as silence.
  std::fill(buffer.begin(), buffer.end(), 0.0F);
  return true;
}

}  // namespace tarvik_engine_host::delay
