// Audio thread: the sample reader.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "oscillator.hpp"
#include "tables.hpp"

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

// Samples per pass: positions and their four points are gathered first, then the Hermite
// sums run over the whole lane array at once (a loop of fixed length the compiler turns
// into vector code).
constexpr std::size_t kLanes = 64;

struct Lanes {
  // The four points of each lane, in frame order (one 16-byte copy from the plane).
  float y[kLanes][4];
  double f[kLanes];
  float value[kLanes];

  void interpolate() noexcept {
    for (std::size_t i = 0; i < kLanes; ++i) {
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
  const std::size_t len = loop_end - loop_start;
  const auto point = [&](std::size_t p) noexcept -> float {
    if (looping) {
      while (p >= loop_end) p -= len;
    }
    return p < size ? data[p] : 0.0F;
  };
  Lanes lanes;
  // Gathers the points of position `at` into lane j.
  const auto gather = [&](std::size_t j, double at) noexcept {
    if (at >= 0.0 && at < direct_limit && at < kCastLimit) {
      const auto i = static_cast<std::int32_t>(at);
      const auto base = static_cast<std::size_t>(i);
      std::memcpy(lanes.y[j], data + base, sizeof lanes.y[j]);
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
  const auto clear_from = [&](std::size_t j) noexcept {
    for (; j < kLanes; ++j) {
      lanes.y[j][0] = lanes.y[j][1] = lanes.y[j][2] = lanes.y[j][3] = 0.0F;
      lanes.f[j] = 0.0;
    }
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
        gather(j, b);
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
        gather(j, b);
        b += s;
      }
    }
    clear_from(j);
    lanes.interpolate();
    std::copy_n(lanes.value, j, out.begin() + static_cast<std::ptrdiff_t>(at));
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
