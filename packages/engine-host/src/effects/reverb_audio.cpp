// Audio-thread side of the plate reverb: no allocation, no locks. Every line is read at
// its oldest position t mod n and written at the same position afterwards; a tap of k
// samples reads (t - k) mod n. Positions are derived from the running index t once per
// block and then stepped frame by frame.
//
// The pooled buffer is not zeroed when the reverb starts afresh (a locate, a new claim):
// every line is written from cell 0 on, one cell a frame, so the buffer's watermark (the
// frames written since it was cleared) says which cells hold signal, and a cell at or past
// it reads as zero, as a zeroed buffer would. Until every line has been written once the
// frames run a checked form of the reads; then the plain one.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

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

// A line's cell `cursor`: in the checked form, zero unless the cell is below `limit` (the
// cells of each line written since the buffer was cleared).
template <bool kChecked>
inline float cell(const float* buffer, std::uint64_t start, std::uint64_t cursor,
                  std::uint64_t limit) noexcept {
  if constexpr (kChecked) {
    return cursor < limit ? buffer[start + cursor] : 0.0F;
  } else {
    (void)limit;
    return buffer[start + cursor];
  }
}

// Allpass of coefficient c: d = the oldest value; w = x + c d is written; the output is
// d - c w.
template <bool kChecked>
inline double allpass(float* buffer, const LineRange& line, std::uint64_t cursor, double c, double x,
                      std::uint64_t limit) noexcept {
  const double d = cell<kChecked>(buffer, line.start, cursor, limit);
  const double w = x + c * d;
  buffer[line.start + cursor] = storable(w);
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

// One tank half (side 0 left, 1 right) for its input; writes its delay 1, both decay
// diffusers and its delay 2. `before`: the cells of each line written before this frame.
template <bool kChecked>
void run_half(const PlateGeometry& geometry, TankState& tank, float* buffer, const LineCursors& cursors,
              std::size_t side, double input, std::uint64_t before) noexcept {
  const std::size_t base = side == 0 ? tuning::kLeftDiffuser1 : tuning::kRightDiffuser1;
  const auto& lines = geometry.lines;
  const double a = allpass<kChecked>(buffer, lines[base], cursors[base], kDecayDiffusion1, input, before);
  const double y = cell<kChecked>(buffer, lines[base + 1].start, cursors[base + 1], before);
  buffer[lines[base + 1].start + cursors[base + 1]] = storable(a);
  const double cd = tank.damping_coeff;
  const double cx = tank.crossover_coeff;
  const double u = flushed(y * (1.0 - cd) + tank.damping[side] * cd);
  tank.damping[side] = u;
  const double b = flushed(u * (1.0 - cx) + tank.in_tank_low[side] * cx);
  tank.in_tank_low[side] = b;
  const double z = tank.g * u + (tank.g_low - tank.g) * b;
  const double c = allpass<kChecked>(buffer, lines[base + 2], cursors[base + 2], kDecayDiffusion2, z, before);
  buffer[lines[base + 3].start + cursors[base + 3]] = storable(c);
}

// The signed sum of one side's seven taps (side 0 left, 1 right), read after the frame's
// writes (`after`: the cells of each line written by then).
template <bool kChecked>
double accumulate(const PlateGeometry& geometry, const float* buffer, const LineCursors& cursors,
                  std::size_t side, std::uint64_t after) noexcept {
  double sum = 0.0;
  const std::size_t first = side == 0 ? 0 : 7;
  for (std::size_t i = first; i < first + 7; ++i) {
    const tuning::OutputTap& tap = geometry.taps[i];
    const std::uint64_t cursor = cursors[tap.line];
    const std::uint64_t pos = cursor >= tap.delay ? cursor - tap.delay : cursor + tap.line_length - tap.delay;
    const double v = cell<kChecked>(buffer, tap.line_start, pos, after);
    sum = tap.add ? sum + v : sum - v;
  }
  return sum;
}

// One tank for one sample x (after the bandwidth filter); returns the wet (left, right)
// pair and writes the tank's lines at `cursors`.
template <bool kChecked>
std::array<double, 2> process_branch(const PlateGeometry& geometry, TankState& tank, float* buffer,
                                     const LineCursors& cursors, double x, std::uint64_t before,
                                     std::uint64_t after) noexcept {
  const auto& lines = geometry.lines;
  double v = allpass<kChecked>(buffer, lines[tuning::kInput1], cursors[tuning::kInput1], kInputDiffusion1, x,
                               before);
  v = allpass<kChecked>(buffer, lines[tuning::kInput2], cursors[tuning::kInput2], kInputDiffusion1, v,
                        before);
  v = allpass<kChecked>(buffer, lines[tuning::kInput3], cursors[tuning::kInput3], kInputDiffusion2, v,
                        before);
  v = allpass<kChecked>(buffer, lines[tuning::kInput4], cursors[tuning::kInput4], kInputDiffusion2, v,
                        before);

  // Cross-feeds: the oldest values of both delay 2 lines, read before either half writes.
  const double v_left =
      cell<kChecked>(buffer, lines[tuning::kLeftDelay2].start, cursors[tuning::kLeftDelay2], before);
  const double v_right =
      cell<kChecked>(buffer, lines[tuning::kRightDelay2].start, cursors[tuning::kRightDelay2], before);
  const double cx = tank.crossover_coeff;
  const double s_left = flushed(v_left * (1.0 - cx) + tank.cross_low[0] * cx);
  const double s_right = flushed(v_right * (1.0 - cx) + tank.cross_low[1] * cx);
  tank.cross_low[0] = s_left;
  tank.cross_low[1] = s_right;
  const double low = tank.g_low - tank.g;
  run_half<kChecked>(geometry, tank, buffer, cursors, 0, v + tank.g * v_right + low * s_right, before);
  run_half<kChecked>(geometry, tank, buffer, cursors, 1, v + tank.g * v_left + low * s_left, before);

  return {kOutputGain * accumulate<kChecked>(geometry, buffer, cursors, 0, after),
          kOutputGain * accumulate<kChecked>(geometry, buffer, cursors, 1, after)};
}

// The longest line of the buffer's layout (predelay and both tanks), in cells: once every
// line has been written this many frames, every cell holds signal.
std::uint64_t longest_line(const ReverbCoeffs& coeffs) noexcept {
  std::uint64_t longest = coeffs.predelay.length;
  for (const PlateGeometry* geometry : {&coeffs.full, &coeffs.small}) {
    for (const LineRange& line : geometry->lines) longest = std::max(longest, line.length);
  }
  return longest;
}

}  // namespace

void ReverbState::process_block(const ReverbCoeffs& coeffs, std::span<float> buffer, std::span<float> samples,
                                std::size_t count) noexcept {
  std::uint64_t whole = std::numeric_limits<std::uint64_t>::max();
  process_block(coeffs, buffer, whole, samples, count);
}

void ReverbState::process_block(const ReverbCoeffs& coeffs, std::span<float> buffer, std::uint64_t& written,
                                std::span<float> samples, std::size_t count) noexcept {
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

  // The frames, reading every cell through the watermark while a line may still hold
  // cells not written since the buffer was cleared.
  const auto run_frames = [&](auto checked) noexcept {
    constexpr bool kChecked = decltype(checked)::value;
    std::uint64_t w = written;
    for (std::size_t f = 0; f < frames; ++f) {
      // Cells of each line written before this frame, and once it has written its cells.
      const std::uint64_t before = w;
      const std::uint64_t after = std::max(w, t + 1);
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
      const double a = cell<kChecked>(pre_line, 0, p_pos >= i ? p_pos - i : p_pos + p_len - i, after);
      const double b = cell<kChecked>(pre_line, 0, p_pos >= i2 ? p_pos - i2 : p_pos + p_len - i2, after);
      const double delayed = (a + (m - m_floor) * (b - a)) * kBandwidth;
      bandwidth = flushed(delayed + kBandwidthFeedback * bandwidth);
      const double x = bandwidth;

      std::array<double, 2> wet{};
      if (mode == Mode::crossfading) {
        const auto old = process_branch<kChecked>(coeffs.geometry_of(current), tanks[index(current)], buf,
                                                  cur_cursors, x, before, after);
        const auto fresh_wet = process_branch<kChecked>(coeffs.geometry_of(target), tanks[index(target)], buf,
                                                        tgt_cursors, x, before, after);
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
        wet = process_branch<kChecked>(coeffs.geometry_of(current), tanks[index(current)], buf, cur_cursors,
                                       x, before, after);
        step(cur_cursors, coeffs.geometry_of(current));
      }
      ++t;
      w = after;
      p_pos = p_pos + 1 == p_len ? 0 : p_pos + 1;
      last_output = {static_cast<float>(wet[0]), static_cast<float>(wet[1])};

      if (coeffs.mix != 0.0) {
        s[2 * f] = static_cast<float>(in_l + coeffs.mix * (wet[0] - in_l));
        s[2 * f + 1] = static_cast<float>(in_r + coeffs.mix * (wet[1] - in_r));
      }
    }
    if constexpr (kChecked) written = w;
  };
  if (written < longest_line(coeffs)) {
    run_frames(std::true_type{});
  } else {
    run_frames(std::false_type{});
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
