// Audio-thread side of the plate reverb: no allocation, no locks. Every line is read at
// its oldest position t mod n and written at the same position afterwards; a tap of k
// samples reads (t - k) mod n. Positions are derived from the running index t once per
// block and then stepped frame by frame.
#include <algorithm>
#include <cmath>
#include <limits>

#include "reverb.hpp"

namespace tarvik_engine_host::reverb::processor {
namespace {

using tuning::LineRange;

constexpr double kStateFloor = 1.1754943508222875e-38;
constexpr double kBandwidth = 0.9995;
// The bandwidth filter's feedback: the double-precision result of 1 - 0.9995.
const double kBandwidthFeedback = 1.0 - kBandwidth;
constexpr double kInputDiffusion1 = 0.75;
constexpr double kInputDiffusion2 = 0.625;
constexpr double kDecayDiffusion1 = 0.7;
constexpr double kDecayDiffusion2 = 0.5;
constexpr double kOutputGain = 0.6;

inline double flushed(double z) noexcept { return std::fabs(z) < kStateFloor ? 0.0 : z; }

// A value written to the buffer that is not finite or would be a subnormal float is 0.
inline float storable(double v) noexcept {
  if (!(std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max()))) {
    return 0.0F;
  }
  const float f = static_cast<float>(v);
  return std::fabs(f) < std::numeric_limits<float>::min() ? 0.0F : f;
}

// Allpass of coefficient c: d = the oldest value; w = x + c d is written; the output is
// d - c w.
inline double allpass(float* buffer, const LineRange& line, std::uint64_t cursor, double c,
                      double x) noexcept {
  float* cell = buffer + line.start + cursor;
  const double d = *cell;
  const double w = x + c * d;
  *cell = storable(w);
  return d - c * w;
}

inline LineCursors cursors_at(const PlateGeometry& geo, std::uint64_t t) noexcept {
  LineCursors c{};
  for (std::size_t i = 0; i < tuning::kLineCount; ++i) {
    c[i] = t % geo.lines[i].length;
  }
  return c;
}

inline void step(LineCursors& c, const PlateGeometry& geo) noexcept {
  for (std::size_t i = 0; i < tuning::kLineCount; ++i) {
    const std::uint64_t next = c[i] + 1;
    c[i] = next == geo.lines[i].length ? 0 : next;
  }
}

inline void take_current(TankState& tank, const PlateGeometry& geo, const ReverbCoeffs& coeffs) noexcept {
  tank.g = geo.g;
  tank.g_low = geo.g_low;
  tank.damping_coeff = coeffs.damping_coeff;
  tank.crossover_coeff = coeffs.crossover_coeff;
}

inline std::size_t index(Tank t) noexcept { return t == Tank::full ? 0 : 1; }

inline bool all_finite(const TankState& s) noexcept {
  for (const auto* pair : {&s.damping, &s.cross_low, &s.in_tank_low}) {
    for (const double v : *pair) {
      if (!std::isfinite(v)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

void ReverbState::run_half(const PlateGeometry& geometry, TankState& tank, float* buffer,
                           const LineCursors& cursors, std::size_t side, double input) noexcept {
  const std::size_t base = side == 0 ? tuning::kLeftDiffuser1 : tuning::kRightDiffuser1;
  const auto& lines = geometry.lines;
  const double a = allpass(buffer, lines[base], cursors[base], kDecayDiffusion1, input);
  float* delay1 = buffer + lines[base + 1].start + cursors[base + 1];
  const double y = *delay1;
  *delay1 = storable(a);
  const double cd = tank.damping_coeff;
  const double cx = tank.crossover_coeff;
  const double u = flushed(y * (1.0 - cd) + tank.damping[side] * cd);
  tank.damping[side] = u;
  const double b = flushed(u * (1.0 - cx) + tank.in_tank_low[side] * cx);
  tank.in_tank_low[side] = b;
  const double z = tank.g * u + (tank.g_low - tank.g) * b;
  const double c = allpass(buffer, lines[base + 2], cursors[base + 2], kDecayDiffusion2, z);
  buffer[lines[base + 3].start + cursors[base + 3]] = storable(c);
}

double ReverbState::accumulate(const PlateGeometry& geometry, const float* buffer, const LineCursors& cursors,
                               std::size_t side) noexcept {
  double sum = 0.0;
  const std::size_t first = side == 0 ? 0 : 7;
  for (std::size_t i = first; i < first + 7; ++i) {
    const tuning::OutputTap& tap = geometry.taps[i];
    const std::uint64_t cursor = cursors[tap.line];
    const std::uint64_t pos = cursor >= tap.delay ? cursor - tap.delay : cursor + tap.line_length - tap.delay;
    const double v = buffer[tap.line_start + pos];
    sum = tap.add ? sum + v : sum - v;
  }
  return sum;
}

std::array<double, 2> ReverbState::process_branch(const PlateGeometry& geometry, TankState& tank,
                                                  float* buffer, const LineCursors& cursors,
                                                  double x) noexcept {
  const auto& lines = geometry.lines;
  double v = allpass(buffer, lines[tuning::kInput1], cursors[tuning::kInput1], kInputDiffusion1, x);
  v = allpass(buffer, lines[tuning::kInput2], cursors[tuning::kInput2], kInputDiffusion1, v);
  v = allpass(buffer, lines[tuning::kInput3], cursors[tuning::kInput3], kInputDiffusion2, v);
  v = allpass(buffer, lines[tuning::kInput4], cursors[tuning::kInput4], kInputDiffusion2, v);

  // Cross-feeds: the oldest values of both delay 2 lines, read before either half writes.
  const double v_left = buffer[lines[tuning::kLeftDelay2].start + cursors[tuning::kLeftDelay2]];
  const double v_right = buffer[lines[tuning::kRightDelay2].start + cursors[tuning::kRightDelay2]];
  const double cx = tank.crossover_coeff;
  const double s_left = flushed(v_left * (1.0 - cx) + tank.cross_low[0] * cx);
  const double s_right = flushed(v_right * (1.0 - cx) + tank.cross_low[1] * cx);
  tank.cross_low[0] = s_left;
  tank.cross_low[1] = s_right;
  const double low = tank.g_low - tank.g;
  run_half(geometry, tank, buffer, cursors, 0, v + tank.g * v_right + low * s_right);
  run_half(geometry, tank, buffer, cursors, 1, v + tank.g * v_left + low * s_left);

  return {kOutputGain * accumulate(geometry, buffer, cursors, 0),
          kOutputGain * accumulate(geometry, buffer, cursors, 1)};
}

void ReverbState::process_block(const ReverbCoeffs& coeffs, std::span<float> buffer, std::span<float> samples,
                                std::size_t count) noexcept {
  const std::size_t frames = std::min(count, samples.size()) / 2;
  if (buffer.size() < coeffs.words_needed || frames == 0) {
    return;
  }
  float* buf = buffer.data();
  const std::uint32_t big_c = std::max<std::uint32_t>(coeffs.crossfade_length, 2);

  // Tank choice.
  switch (mode) {
    case Mode::fresh:
      mode = Mode::running;
      current = coeffs.tank;
      break;
    case Mode::running:
      if (current != coeffs.tank) {
        const PlateGeometry& incoming = coeffs.geometry_of(coeffs.tank);
        std::fill(buf + incoming.first_word, buf + incoming.end_word, 0.0F);
        tanks[index(coeffs.tank)] = TankState{};
        target = coeffs.tank;
        position = 0;
        mode = Mode::crossfading;
      }
      break;
    case Mode::crossfading:
      if (current == coeffs.tank) {
        if (position == 0) {
          mode = Mode::running;
        } else {
          std::swap(current, target);
          position = big_c - std::min(position, big_c - 1);
        }
      }
      break;
  }
  position = std::min(position, big_c - 1);
  // The running or incoming tank runs with the current gains and coefficients; an outgoing
  // tank keeps those it last used.
  const Tank live = mode == Mode::crossfading ? target : current;
  take_current(tanks[index(live)], coeffs.geometry_of(live), coeffs);

  const std::uint64_t p_len = coeffs.predelay.length;
  const double p_max = static_cast<double>(p_len - 1);
  float* pre_line = buf + coeffs.predelay.start;
  std::uint64_t p_pos = t % p_len;
  LineCursors cur_cursors = cursors_at(coeffs.geometry_of(current), t);
  LineCursors tgt_cursors =
      mode == Mode::crossfading ? cursors_at(coeffs.geometry_of(target), t) : LineCursors{};
  float* s = samples.data();

  for (std::size_t f = 0; f < frames; ++f) {
    const double in_l = s[2 * f];
    const double in_r = s[2 * f + 1];

    if (!predelay_set) {
      predelay = coeffs.predelay_target;
      predelay_set = true;
    } else {
      predelay = predelay + coeffs.predelay_smoothing * (coeffs.predelay_target - predelay);
    }
    pre_line[p_pos] = storable((in_l + in_r) * 0.5);
    double m = std::min(p_max, std::max(predelay, 0.0));
    if (!(m >= 0.0)) {
      m = 0.0;  // a NaN predelay (repaired by settle) reads the newest sample
    }
    const double m_floor = std::floor(m);
    const auto i = static_cast<std::uint64_t>(m_floor);
    const std::uint64_t i2 = std::min(p_len - 1, i + 1);
    const double a = pre_line[p_pos >= i ? p_pos - i : p_pos + p_len - i];
    const double b = pre_line[p_pos >= i2 ? p_pos - i2 : p_pos + p_len - i2];
    const double delayed = (a + (m - m_floor) * (b - a)) * kBandwidth;
    bandwidth = flushed(delayed + kBandwidthFeedback * bandwidth);
    const double x = bandwidth;

    std::array<double, 2> wet{};
    if (mode == Mode::crossfading) {
      const auto old =
          process_branch(coeffs.geometry_of(current), tanks[index(current)], buf, cur_cursors, x);
      const auto fresh_wet =
          process_branch(coeffs.geometry_of(target), tanks[index(target)], buf, tgt_cursors, x);
      const double k = static_cast<double>(position) / static_cast<double>(big_c - 1);
      wet = {old[0] + k * (fresh_wet[0] - old[0]), old[1] + k * (fresh_wet[1] - old[1])};
      step(cur_cursors, coeffs.geometry_of(current));
      step(tgt_cursors, coeffs.geometry_of(target));
      if (position + 1 >= big_c) {
        mode = Mode::running;
        current = target;
        position = 0;
        cur_cursors = tgt_cursors;
      } else {
        ++position;
      }
    } else {
      wet = process_branch(coeffs.geometry_of(current), tanks[index(current)], buf, cur_cursors, x);
      step(cur_cursors, coeffs.geometry_of(current));
    }
    ++t;
    p_pos = p_pos + 1 == p_len ? 0 : p_pos + 1;
    last_output = {static_cast<float>(wet[0]), static_cast<float>(wet[1])};

    if (coeffs.mix != 0.0) {
      s[2 * f] = static_cast<float>(in_l + coeffs.mix * (wet[0] - in_l));
      s[2 * f + 1] = static_cast<float>(in_r + coeffs.mix * (wet[1] - in_r));
    }
  }
}

bool ReverbState::settle() noexcept {
  const bool finite =
      std::isfinite(predelay) && std::isfinite(bandwidth) && all_finite(tanks[0]) && all_finite(tanks[1]);
  if (finite) {
    return false;
  }
  *this = ReverbState{};
  return true;
}

}  // namespace tarvik_engine_host::reverb::processor
