// Audio thread: the sample reader.
#include <algorithm>
#include <cmath>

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

bool Oscillator::process(std::span<float> out, double step) noexcept {
  double b = cursor;
  double s = step * root_step;
  if (!std::isfinite(s)) s = 0.0;
  const std::size_t n = out.size();
  const float* data = frames.data();
  // Positions whose four points lie inside the plane (and before the loop end when
  // looping) are read directly; the rest go through `read`, which gives the same value.
  const std::size_t direct_end = looping ? std::min(loop_end, frames.size()) : frames.size();
  const double direct_limit = direct_end >= 3 ? static_cast<double>(direct_end - 3) : 0.0;
  const auto value = [&](double at) noexcept -> float {
    if (at >= 0.0 && at < direct_limit && at < kCastLimit) {
      const auto i = static_cast<std::int32_t>(at);
      const auto base = static_cast<std::size_t>(i);
      return hermite(data[base], data[base + 1], data[base + 2], data[base + 3], at - static_cast<double>(i));
    }
    return read(at);
  };
  if (looping) {
    const double le = static_cast<double>(loop_end);
    const double ls = static_cast<double>(loop_start);
    const double len = le - ls;
    for (std::size_t i = 0; i < n; ++i) {
      if (b >= le) {
        if ((b - le) / len < kLoopRounds) {
          while (b >= le) b -= len;
        } else {
          b = ls + std::fmod(b - ls, len);
          if (b >= le) b = ls;
        }
      }
      out[i] = value(b);
      b += s;
    }
    cursor = b;
    return true;
  }
  const double e = static_cast<double>(end);
  for (std::size_t i = 0; i < n; ++i) {
    const double whole = b >= 0.0 && b < kCastLimit ? static_cast<double>(static_cast<std::int32_t>(b)) : std::trunc(b);
    if (!(whole + 3.0 < e)) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.end(), 0.0F);
      cursor = b;
      return false;
    }
    out[i] = value(b);
    b += s;
  }
  cursor = b;
  return true;
}

}  // namespace tarvik_soundfont::oscillator
