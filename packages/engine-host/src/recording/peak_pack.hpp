// Recording peaks: one (minimum, maximum) pair per 128 frames of a take, packed into two
// half-precision floats with the engine's own rounding (ties away from zero, the top of
// the finite range clamped to the largest half), never the hardware conversion.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarvik_engine_host::peak_pack {

// Frames summarised by one peak pair.
inline constexpr std::uint64_t kBucketFrames = 128;

// Any thread: the half-precision pattern of `value` (see pack_min_max).
std::uint16_t half_bits(float value) noexcept;

// Any thread: bits 0..15 the minimum, bits 16..31 the maximum, each as half_bits.
std::uint32_t pack_min_max(float minimum, float maximum) noexcept;

// Any thread: each pair as 4 bytes little-endian, in order.
std::vector<std::uint8_t> packed_bytes(std::span<const std::uint32_t> pairs);

// A running peak bucket: the minimum and maximum of the samples fed since the last pair.
struct PeakBucket {
  std::uint64_t frames = 0;
  float minimum = 0.0F;
  float maximum = 0.0F;

  PeakBucket() noexcept { reset(); }
  void reset() noexcept;
  // Capture thread: folds one sample in (a NaN leaves the bucket unchanged).
  void feed(float sample) noexcept;
  // Capture thread: counts one whole frame; at 128 frames the pair is appended to
  // `pairs` and the bucket resets.
  void end_frame(std::vector<std::uint32_t>& pairs);
  // Capture thread: the open bucket, when it holds frames, as one more pair.
  void flush(std::vector<std::uint32_t>& pairs);
};

}  // namespace tarvik_engine_host::peak_pack
