// Audio thread: the sample reader.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "cpu_form.hpp"
#include "oscillator.hpp"
#include "tables.hpp"
#include "voice_kernels.hpp"

namespace tarvik_soundfont::oscillator {
namespace {

// More whole loops than this in one step are folded in closed form (a huge step would
// otherwise spin here for as many rounds as it spans loops).
constexpr double kLoopRounds = 8.0;

// Positions below this convert to their whole part with a plain cast (ToInt32 agrees there).
constexpr double kCastLimit = 2147483648.0;

float hermite(double y0, double y1, double y2, double y3, double f) noexcept {
  const double c1 = (y2 - y0) / 2.0;
  const double c2 = y0 - 2.5 * y1 + 2.0 * y2 - 0.5 * y3;
  const double c3 = 1.5 * (y1 - y2) + 0.5 * (y3 - y0);
  return static_cast<float>(((c3 * f + c2) * f + c1) * f + y1);
}

}  // namespace

double loop_back(double b, double loop_start, double loop_end) noexcept {
  const double loop_len = loop_end - loop_start;
  if ((b - loop_end) / loop_len < kLoopRounds) {
    while (b >= loop_end) b -= loop_len;
    return b;
  }
  b = loop_start + std::fmod(b - loop_start, loop_len);
  return b >= loop_end ? loop_start : b;
}

float Oscillator::read(double b) const noexcept {
  const std::int32_t i = tables::to_int32(b);
  const double f = b - static_cast<double>(i);
  const std::size_t base = i > 0 ? static_cast<std::size_t>(i) : 0;
  const std::size_t len = loop_end - loop_start;
  const auto point = [&](std::size_t p) noexcept -> double {
    if (looping) {
      // Loops under three frames may need more than one move back.
      while (p >= loop_end) p -= len;
    }
    return p < frames.size() ? static_cast<double>(frames[p]) : 0.0;
  };
  return hermite(point(base), point(base + 1), point(base + 2), point(base + 3), f);
}

namespace {

// Samples per pass: the positions come first (one serial sum), then the Hermite sums over
// the lane array at once (a loop the compiler turns into vector code); the AVX2 kernel
// reads each group of four lanes while the next group's positions are summed.
constexpr std::size_t kLanes = 64;

struct Lanes {
  double at[kLanes];  // each lane's position (the AVX2 form's)
  // The baseline form's points of each lane, in frame order (one 16-byte copy from the
  // plane where no folding is needed), and its fraction; filled while the positions are
  // summed, whose latency leaves the arithmetic units idle.
  float y[kLanes][4];
  double f[kLanes];

  void interpolate(float* value, std::size_t m) const noexcept {
    for (std::size_t i = 0; i < m; ++i) {
      value[i] = hermite(y[i][0], y[i][1], y[i][2], y[i][3], f[i]);
    }
  }
};

}  // namespace

bool Oscillator::process(std::span<float> out, double step) noexcept {
  double b = cursor;
  double s = step * root_step;
  if (!std::isfinite(s)) s = 0.0;
  const std::size_t n = out.size();
  const float* data = frames.data();
  const std::size_t size = frames.size();
  // Positions whose four points lie inside the plane (and before the loop end when
  // looping) are read directly; the rest fold their points as `read` does.
  const std::size_t direct_end = looping ? std::min(loop_end, size) : size;
  const double direct_limit = direct_end >= 3 ? static_cast<double>(direct_end - 3) : 0.0;
  const double le = static_cast<double>(loop_end);
  const double ls = static_cast<double>(loop_start);
  const double e = static_cast<double>(end);
  Lanes lanes;
  // The AVX2 kernel reads frames 0..3 for lanes it leaves to the fold, and ends a plane at
  // the first position not below end - 3, which is where the whole part plus 3 reaches the
  // end once that is at least 1 (an integer above every negative position's whole part):
  // planes that short take the baseline's way.
  if (tarvik_common::cpu_form::active() == tarvik_common::cpu_form::Form::avx2_fma && direct_end >= 4 &&
      (looping || end >= 4)) {
    voice_kernels::Walk walk{data, std::min(direct_limit, kCastLimit), s, b, looping, ls, le, e - 3.0};
    for (std::size_t at = 0; at < n; at += kLanes) {
      std::size_t j = 0;
      bool ended = false;
      float* const value = out.data() + at;
      for (std::uint64_t fold = voice_kernels::read_avx2(walk, lanes.at, value, std::min(kLanes, n - at), j, ended);
           fold != 0; fold &= fold - 1) {
        const auto k = static_cast<std::size_t>(std::countr_zero(fold));
        value[k] = read(lanes.at[k]);
      }
      if (ended) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(at + j), out.end(), 0.0F);
        cursor = walk.cursor;
        return false;
      }
    }
    cursor = walk.cursor;
    return true;
  }
  const std::size_t len = loop_end - loop_start;
  const auto point = [&](std::size_t p) noexcept -> float {
    if (looping) {
      while (p >= loop_end) p -= len;
    }
    return p < size ? data[p] : 0.0F;
  };
  // Lane j at position `at`.
  const auto place = [&](std::size_t j, double at) noexcept {
    if (at >= 0.0 && at < direct_limit && at < kCastLimit) {
      const auto i = static_cast<std::int32_t>(at);
      std::memcpy(lanes.y[j], data + static_cast<std::size_t>(i), sizeof lanes.y[j]);
      lanes.f[j] = at - static_cast<double>(i);
      return;
    }
    const std::int32_t i = tables::to_int32(at);
    const std::size_t base = i > 0 ? static_cast<std::size_t>(i) : 0;
    lanes.y[j][0] = point(base);
    lanes.y[j][1] = point(base + 1);
    lanes.y[j][2] = point(base + 2);
    lanes.y[j][3] = point(base + 3);
    lanes.f[j] = at - static_cast<double>(i);
  };
  for (std::size_t at = 0; at < n; at += kLanes) {
    const std::size_t m = std::min(kLanes, n - at);
    std::size_t j = 0;
    bool ended = false;
    if (looping) {
      for (; j < m; ++j) {
        if (b >= le) b = loop_back(b, ls, le);
        place(j, b);
        b += s;
      }
    } else {
      for (; j < m; ++j) {
        const double whole =
            b >= 0.0 && b < kCastLimit ? static_cast<double>(static_cast<std::int32_t>(b)) : std::trunc(b);
        if (!(whole + 3.0 < e)) {
          ended = true;
          break;
        }
        place(j, b);
        b += s;
      }
    }
    lanes.interpolate(out.data() + at, j);
    if (ended) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(at + j), out.end(), 0.0F);
      cursor = b;
      return false;
    }
  }
  cursor = b;
  return true;
}

}  // namespace tarvik_soundfont::oscillator
