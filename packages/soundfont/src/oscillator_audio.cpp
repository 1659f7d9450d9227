// Audio thread: the sample reader.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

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
// the lane array at once (a loop the compiler turns into vector code, or the AVX2 kernel).
constexpr std::size_t kLanes = 64;

struct Lanes {
  double at[kLanes];  // each lane's position (the AVX2 form's)
  // The baseline form's points of each lane, in frame order (one 16-byte copy from the
  // plane where no folding is needed), and its fraction; filled while the positions are
  // summed, whose latency leaves the arithmetic units idle.
  float y[kLanes][4];
  double f[kLanes];
  float value[kLanes];

  void interpolate(std::size_t m) noexcept {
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
  // The AVX2 kernel reads frames 0..3 for lanes it leaves to the fold: planes that short
  // take the baseline's way.
  const bool use_avx2 =
      tarvik_common::cpu_form::active() == tarvik_common::cpu_form::Form::avx2_fma && direct_end >= 4;
  const double direct_limit = direct_end >= 3 ? static_cast<double>(direct_end - 3) : 0.0;
  const std::size_t len = loop_end - loop_start;
  const auto point = [&](std::size_t p) noexcept -> float {
    if (looping) {
      while (p >= loop_end) p -= len;
    }
    return p < size ? data[p] : 0.0F;
  };
  Lanes lanes;
  // The passes, with the form fixed at compile time (the position sums stay lean).
  const auto run = [&](auto form) noexcept -> bool {
    constexpr bool avx2 = decltype(form)::value;
    // Lane j at position `at` (the AVX2 kernel reads the points itself).
    const auto place = [&](std::size_t j, double at) noexcept {
      if constexpr (avx2) {
        lanes.at[j] = at;
        return;
      }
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
    const double le = static_cast<double>(loop_end);
    const double ls = static_cast<double>(loop_start);
    const double e = static_cast<double>(end);
    for (std::size_t at = 0; at < n; at += kLanes) {
      const std::size_t m = std::min(kLanes, n - at);
      std::size_t j = 0;
      bool ended = false;
      if (looping) {
        const double loop_len = le - ls;
        for (; j < m; ++j) {
          if (b >= le) {
            if ((b - le) / loop_len < kLoopRounds) {
              while (b >= le) b -= loop_len;
            } else {
              b = ls + std::fmod(b - ls, loop_len);
              if (b >= le) b = ls;
            }
          }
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
      if constexpr (avx2) {
        // Whole groups of four (the lanes past j at position 0, their values unused); the
        // lanes the kernel left unread need folding.
        const std::size_t groups = (j + 3) / 4 * 4;
        std::fill(lanes.at + j, lanes.at + groups, 0.0);
        std::uint64_t fold = voice_kernels::interpolate_avx2(
            data, size, lanes.at, std::min(direct_limit, kCastLimit), lanes.value, groups);
        fold &= j == kLanes ? ~std::uint64_t{0} : (std::uint64_t{1} << j) - 1;
        for (; fold != 0; fold &= fold - 1) {
          const auto k = static_cast<std::size_t>(std::countr_zero(fold));
          lanes.value[k] = read(lanes.at[k]);
        }
      } else {
        lanes.interpolate(j);
      }
      std::copy_n(lanes.value, j, out.begin() + static_cast<std::ptrdiff_t>(at));
      if (ended) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(at + j), out.end(), 0.0F);
        cursor = b;
        return false;
      }
    }
    cursor = b;
    return true;
  };
  return use_avx2 ? run(std::true_type{}) : run(std::false_type{});
}

}  // namespace tarvik_soundfont::oscillator
