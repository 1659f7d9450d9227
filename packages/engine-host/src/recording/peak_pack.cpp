/*
 * Reduces runs of samples to their minimum and maximum, packed as two 16-bit half floats in one
 * 32-bit word. A frame's samples are fed first and the frame is closed afterwards, so several
 * channels can share one bucket. A full bucket appends its pair to the caller's vector and starts
 * over; a flush does the same for a partial one.
 */
#include "peak_pack.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace tarvik_engine_host::peak_pack {

std::uint16_t half_bits(float value) noexcept {
  std::uint32_t b = std::bit_cast<std::uint32_t>(value);
  const bool nan = (b & 0x7F800000U) == 0x7F800000U && (b & 0x007FFFFFU) != 0;
  if (nan) b = 0x7FC00000U;
  const std::uint32_t a = b & 0x7FFFFFFFU;
  const auto s = static_cast<std::uint16_t>((b >> 16) & 0x8000U);
  if (a > 0x477FFFFFU) {
    // Magnitudes of 65536 and up are infinity of their sign; only infinity and NaN carry
    // mantissa bits (so a NaN stays a NaN and no large finite value turns into one).
    if (a < 0x7F800000U) return static_cast<std::uint16_t>(s | 0x7C00U);
    return static_cast<std::uint16_t>(s | 0x7C00U | ((b >> 13) & 0x3FFU));
  }
  // From 65520 up, rounding would carry into the infinity pattern, so the largest finite half,
  // 65504, is used.
  if (a > 0x477FEFFFU) return static_cast<std::uint16_t>(s | 0x7BFFU);
  // Rebiases the exponent and rounds in one subtraction: 1.0 is 0x3F800000, which leaves
  // 0x07801000 and shifts to 0x3C00.
  if (a > 0x387FEFFFU) return static_cast<std::uint16_t>(s | ((a - 0x37FFF000U) >> 13));
  if (a < 0x33000000U) return s;
  const std::uint32_t e = a >> 23;  // 102 ..= 112
  const std::uint32_t m = b & 0x7FFFFFU;
  // Subnormal halves: the implicit leading bit is restored and ties round up, so 2^-25 (e = 102)
  // gives 0x1000000 >> 24 = 1.
  return static_cast<std::uint16_t>(s | ((0x800000U + m + (1U << (125 - e))) >> (126 - e)));
}

std::uint32_t pack_min_max(float minimum, float maximum) noexcept {
  // For -1 and 1 the word is 0x3C00BC00.
  return static_cast<std::uint32_t>(half_bits(minimum)) | (static_cast<std::uint32_t>(half_bits(maximum)) << 16);
}

std::vector<std::uint8_t> packed_bytes(std::span<const std::uint32_t> pairs) {
  std::vector<std::uint8_t> out;
  out.reserve(pairs.size() * 4);
  for (const std::uint32_t p : pairs) {
    // Low byte first, whatever the host's byte order.
    out.push_back(static_cast<std::uint8_t>(p));
    out.push_back(static_cast<std::uint8_t>(p >> 8));
    out.push_back(static_cast<std::uint8_t>(p >> 16));
    out.push_back(static_cast<std::uint8_t>(p >> 24));
  }
  return out;
}

void PeakBucket::reset() noexcept {
  frames = 0;
  // Opposite infinities let the first sample that is not NaN set both ends.
  minimum = std::numeric_limits<float>::infinity();
  maximum = -std::numeric_limits<float>::infinity();
}

void PeakBucket::feed(float sample) noexcept {
  if (std::isnan(sample)) return;
  if (sample < minimum) minimum = sample;
  if (sample > maximum) maximum = sample;
}

void PeakBucket::end_frame(std::vector<std::uint32_t>& pairs) {
  ++frames;
  if (frames >= kBucketFrames) {
    pairs.push_back(pack_min_max(minimum, maximum));
    reset();
  }
}

void PeakBucket::flush(std::vector<std::uint32_t>& pairs) {
  if (frames == 0) return;
  pairs.push_back(pack_min_max(minimum, maximum));
  reset();
}

}  // namespace tarvik_engine_host::peak_pack
