// Plate reverb after Dattorro: predelay, input bandwidth filter, four input diffusers and a
// figure-of-eight tank of two cross-coupled halves read out through seven signed taps per
// side. Extended with a separate decay below a crossover frequency (the low band), no
// modulation, and a second tank at 1/16 of the size for short decays, crossfaded when the
// choice of tank changes. All lines live in one pooled buffer of float words:
// [predelay | full tank | small tank].
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvik_engine_host::reverb {

namespace tuning {

// The rate at which Dattorro's lengths and taps are given, Hz.
inline constexpr double kReferenceRate = 29761.0;

enum class Tank : std::uint8_t { full = 0, small = 1 };

// A circular line over words [start, start + length) of the buffer.
struct LineRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

struct OutputTap {
  std::size_t line = 0;  // the Line it reads
  std::uint64_t line_start = 0;
  std::uint64_t line_length = 0;
  std::uint64_t delay = 0;  // samples at the device rate
  bool add = true;          // false: subtracted
};

// Lines of a tank in layout order.
enum Line : std::size_t {
  kInput1 = 0,  // input diffusers 1..4
  kInput2,
  kInput3,
  kInput4,
  kLeftDiffuser1,
  kLeftDelay1,
  kLeftDiffuser2,
  kLeftDelay2,
  kRightDiffuser1,
  kRightDelay1,
  kRightDiffuser2,
  kRightDelay2,
  kLineCount,
};

// One tank at one scale.
struct PlateGeometry {
  std::array<OutputTap, 14> taps{};  // left taps then right taps
  std::array<LineRange, kLineCount> lines{};
  double loop_time = 0.0;  // s: the eight tank lines
  double g = 0.0;          // decay gain
  double g_low = 0.0;      // decay gain below the crossover
  std::uint64_t first_word = 0;
  std::uint64_t end_word = 0;  // past the end
};

// Connection thread: lays a tank at `scale` (1 or 1/16) out from `next_word` (advanced past
// it) for `rate` Hz, with its decay gains for `decay` s and `low_decay` (factor). Lines
// and taps are max(round(rate * scale * length / 29761), 1) samples. None when a tap is not
// shorter than its line (next_word is still advanced).
std::optional<PlateGeometry> geometry(std::uint64_t& next_word, std::uint32_t rate, double scale,
                                      double decay, double low_decay);

struct ReverbCoeffs {
  LineRange predelay{};              // words [0, P), P = max(ceil(0.2 fs), 1) + 1
  double damping_coeff = 0.0;        // exp(-2 pi fd / fs)
  double damping_cutoff = 0.0;       // fd, Hz
  double crossover_coeff = 0.0;      // exp(-2 pi fx / fs)
  double crossover_frequency = 0.0;  // fx, Hz
  double predelay_smoothing = 0.0;   // per frame, 10 ms time constant
  double mix = 0.0;                  // 0..1
  PlateGeometry full{};
  PlateGeometry small{};
  double predelay_target = 0.0;        // frames
  std::uint32_t crossfade_length = 2;  // frames
  std::uint64_t words_needed = 0;
  Tank tank = Tank::full;  // small when decay < 2 * the full tank's loop time

  // Connection thread: decay in s, preDelay in s, damping and mix in percent, lowDecay as a
  // factor of decay, lowCrossover in Hz. None when the rate is 0, an argument is not finite,
  // a geometry is refused, a coefficient or gain is not finite, or the words needed exceed
  // the pooled buffer (2 * max(ceil(2 fs), 2)).
  static std::optional<ReverbCoeffs> with_low_band(std::uint32_t rate, double decay, double pre_delay,
                                                   double damping, double mix, double low_decay,
                                                   double low_crossover);

  // Connection thread: whether the words needed at `rate` fit a pooled buffer; false at 0.
  static bool fits(std::uint32_t rate);
  // Connection thread: the words needed at `rate` (saturating).
  static std::uint64_t words_needed_at(std::uint32_t rate);
  // Any thread: the pooled buffer's words at `rate`: 2 * max(ceil(2 fs), 2).
  static std::uint64_t pooled_words(std::uint32_t rate);

  // Any thread: the geometry of tank `t`.
  const PlateGeometry& geometry_of(Tank t) const noexcept { return t == Tank::full ? full : small; }
};

}  // namespace tuning

namespace processor {

using tuning::PlateGeometry;
using tuning::ReverbCoeffs;
using tuning::Tank;

enum class Mode : std::uint8_t { fresh, running, crossfading };

// What one tank keeps between frames, with the gains and coefficients it last ran with (an
// outgoing tank keeps running with them during a crossfade).
struct TankState {
  std::array<double, 2> damping{};      // left, right
  std::array<double, 2> cross_low{};    // low band of the cross-feeds (from left, from right delay 2)
  std::array<double, 2> in_tank_low{};  // left, right
  double g = 0.0;
  double g_low = 0.0;
  double damping_coeff = 0.0;
  double crossover_coeff = 0.0;
};

// Read positions of one tank's lines for the current running index: t mod length each.
using LineCursors = std::array<std::uint64_t, tuning::kLineCount>;

struct ReverbState {
  Mode mode = Mode::fresh;
  Tank current = Tank::full;   // the tank running, or the outgoing one while crossfading
  Tank target = Tank::full;    // the incoming tank while crossfading
  std::uint32_t position = 0;  // crossfade position, frames
  std::array<float, 2> last_output{};
  std::uint64_t t = 0;  // running sample index
  double predelay = 0.0;
  double bandwidth = 0.0;
  std::array<TankState, 2> tanks{};  // indexed by Tank
  bool predelay_set = false;

  // Audio thread: processes count / 2 interleaved stereo frames of `samples` in place
  // (count limited to samples.size()) over the pooled `buffer`, whose cells all hold
  // signal. Nothing happens when the buffer is smaller than the words the coefficients
  // need.
  void process_block(const ReverbCoeffs& coeffs, std::span<float> buffer, std::span<float> samples,
                     std::size_t count) noexcept;
  // Audio thread: the same over a pooled buffer with a watermark: `written` frames have
  // been written into each of its lines since it was last cleared (raised here as frames
  // are written), and every cell at or past it reads as zero. A state that starts afresh
  // on a cleared buffer (watermark 0) therefore needs no zeroed buffer.
  void process_block(const ReverbCoeffs& coeffs, std::span<float> buffer, std::uint64_t& written,
                     std::span<float> samples, std::size_t count) noexcept;

  // Audio thread, after a segment: when the predelay, the bandwidth state or a tank state
  // is not finite, the state becomes fresh and the result is true (the caller then zeroes
  // the buffer).
  bool settle() noexcept;
};

}  // namespace processor

}  // namespace tarvik_engine_host::reverb
