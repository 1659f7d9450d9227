// The compressor's block kernels: the level and target reduction of every frame, and the
// gain of every frame, computed a chunk at a time ahead of and after the one serial pass
// (detector, smoothing, release adaptation) so that they run without a library call per
// sample and, in the AVX2 + FMA form (compressor_audio_avx2.cpp), four frames at a time.
//
// Logarithm and power are series evaluated to about 1e-16 relative error, so a level in dB
// is off the library's 20 log10 by about 1e-14 dB and a gain by a few units in the last
// place of a double: far inside what a float sample resolves. Constants only here (no
// inline function): both forms' files include it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compressor.hpp"

namespace tarvik_engine_host::compressor::kernels {

// Frames per chunk: the kernels' scratch arrays live on the audio thread's stack.
constexpr std::size_t kChunk = 64;

// ln x = k ln 2 + ln z, with z in [sqrt(1/2), sqrt(2)): adding kLogShift to x's bits carries
// into the exponent exactly when x's mantissa is at least sqrt(2)'s.
constexpr std::uint64_t kLogShift = 0x3FF0000000000000ULL - 0x3FE6A09E667F3BCDULL;
// ln z = 2 s (1 + s^2 / 3 + s^4 / 5 + ...), s = (z - 1) / (z + 1), |s| <= 0.1716: ten
// terms leave an error below 3e-17. Highest power first (Horner).
constexpr double kLogSeries[10] = {1.0 / 19, 1.0 / 17, 1.0 / 15, 1.0 / 13, 1.0 / 11,
                                   1.0 / 9,  1.0 / 7,  1.0 / 5,  1.0 / 3,  1.0};
constexpr double kLn2 = 0.6931471805599453;
// A small integer placed in the low mantissa bits of 2^52 reads as 2^52 plus that integer.
constexpr double kTwoTo52 = 4503599627370496.0;
constexpr std::uint64_t kTwoTo52Bits = 0x4330000000000000ULL;
// 20 / ln 10: natural logarithm to decibels.
constexpr double kDbPerNeper = 8.685889638065035;

// 10^y = 2^n e^(h), n = round(y log2 10), |h| <= ln 2 / 2: the Taylor series of e^h to
// h^12 / 12! leaves an error below 2e-16. Highest power first (Horner).
constexpr double kLog2Of10 = 3.321928094887362;
constexpr double kExpSeries[13] = {1.0 / 479001600, 1.0 / 39916800, 1.0 / 3628800, 1.0 / 362880, 1.0 / 40320,
                                   1.0 / 5040,      1.0 / 720,      1.0 / 120,     1.0 / 24,     1.0 / 6,
                                   1.0 / 2,         1.0,            1.0};
// Adding and subtracting 1.5 x 2^52 rounds a double below 2^51 in magnitude to an integer;
// the sum's low mantissa bits hold that integer (two's complement).
constexpr double kRoundShift = 6755399441055744.0;
// The exponent of 2 is kept to +-1020 (a normal double): gains reach 2^-1020 only beyond
// 6,000 dB of reduction.
constexpr double kExponentLimit = 1020.0;

// Audio thread, AVX2 + FMA: for `frames` (at most kChunk) interleaved stereo frames of
// `samples`, the linked level (the larger magnitude) into `level` and the target reduction
// into `target`. False, with the arrays unspecified, when any sample is not finite.
bool targets_avx2(const CompressorCoeffs& coeffs, const float* samples, std::size_t frames, double* level,
                  double* target) noexcept;

// Audio thread, AVX2 + FMA: multiplies each of `frames` interleaved stereo frames by the
// gain of its reduction (dB) in `reduction`.
void apply_gains_avx2(const CompressorCoeffs& coeffs, const double* reduction, float* samples,
                      std::size_t frames) noexcept;

}  // namespace tarvik_engine_host::compressor::kernels
