/*
 * Interpolates thirteen points in log10 of seconds and raises ten to the result, so the curve is
 * smooth across its wide range. It is computed once into a 128-entry table held in a
 * function-local static, which both public functions reach. Calling warm first keeps that work out
 * of the first lookup.
 */
#include "portamento.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tarvik_soundfont::portamento {
namespace {

constexpr std::array<double, 13> kP{1, 2, 4, 8, 16, 32, 64, 80, 96, 112, 120, 124, 127};
constexpr std::array<double, 13> kSeconds{0.006, 0.023, 0.05, 0.11, 0.25, 0.5, 2.06, 4.2, 8.4, 19.5, 26.7, 80, 480};

double sign(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }

// Three-point slope for an end knot; zeroing a wrong sign and capping at three times the adjacent
// secant prevent overshoot.
double end_slope(double h0, double h1, double d0, double d1) {
  double m = ((2.0 * h0 + h1) * d0 - h0 * d1) / (h0 + h1);
  if (sign(m) != sign(d0)) {
    m = 0.0;
  } else if (sign(d0) != sign(d1) && std::fabs(m) > 3.0 * std::fabs(d0)) {
    m = 3.0 * d0;
  }
  return m;
}

std::array<double, 128> build() {
  constexpr std::size_t n = kP.size();
  std::array<double, n> y{};
  for (std::size_t i = 0; i < n; ++i) y[i] = std::log10(kSeconds[i]);
  std::array<double, n - 1> h{};
  std::array<double, n - 1> d{};
  for (std::size_t i = 0; i + 1 < n; ++i) {
    h[i] = kP[i + 1] - kP[i];
    d[i] = (y[i + 1] - y[i]) / h[i];
  }
  std::array<double, n> m{};
  for (std::size_t k = 1; k + 1 < n; ++k) {
    if (sign(d[k - 1]) * sign(d[k]) <= 0.0) {
      m[k] = 0.0;
    } else {
      // Weighted harmonic mean of the two secants; both are non-zero with equal signs here, so the
      // divisions are defined.
      const double w1 = 2.0 * h[k] + h[k - 1];
      const double w2 = h[k] + 2.0 * h[k - 1];
      m[k] = (w1 + w2) / (w1 / d[k - 1] + w2 / d[k]);
    }
  }
  m[0] = end_slope(h[0], h[1], d[0], d[1]);
  m[n - 1] = end_slope(h[n - 2], h[n - 3], d[n - 2], d[n - 3]);
  std::array<double, 128> out{};
  for (int p = 1; p <= 127; ++p) {
    const double x = p;
    // k stops at n - 2 so that k + 1 stays a valid knot; p = 3 gives k = 1 and t = (3 - 2) / 2 =
    // 0.5.
    std::size_t k = 0;
    while (k + 2 < n && x > kP[k + 1]) ++k;
    const double t = (x - kP[k]) / h[k];
    const double t2 = t * t;
    const double t3 = t2 * t;
    const double v = (2 * t3 - 3 * t2 + 1) * y[k] + (t3 - 2 * t2 + t) * h[k] * m[k] + (-2 * t3 + 3 * t2) * y[k + 1] +
                     (t3 - t2) * h[k] * m[k + 1];
    out[static_cast<std::size_t>(p)] = std::pow(10.0, v);
  }
  out[0] = out[1];
  return out;
}

const std::array<double, 128>& table() {
  static const std::array<double, 128> t = build();
  return t;
}

}  // namespace

void warm() { (void)table(); }

double seconds(int p) noexcept { return table()[static_cast<std::size_t>(std::clamp(p, 1, 127))]; }

}  // namespace tarvik_soundfont::portamento
