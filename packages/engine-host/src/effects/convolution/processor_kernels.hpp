// The convolver's two hot loops: the complex multiply-accumulate of the tail partitions'
// spectra with the frequency-domain delay line (once per 128 samples and channel), and the
// head's 128-tap dot product (once per sample and channel). Their AVX2 forms
// (processor_audio_avx2.cpp) run eight bins or taps per vector with the baseline's
// operations in its order, and so give the same bits (no FMA: fused products would round
// differently, and measured they gain little, the multiply-accumulate being bound by
// reading the spectra and the dot product by its loads).
//
// Declarations only (no inline function): both forms' files include it.
#pragma once

#include <cstddef>

#include "convolution/prepare.hpp"

namespace tarvik_engine_host::convolution::processor::kernels {

// Audio thread, AVX2: acc += x[n] h[n], bin by bin (complex products of split spectra),
// for n = 0 .. count - 1 in that order.
void multiply_accumulate_avx2(const Spectrum* x, const Spectrum* h, std::size_t count,
                              Spectrum& acc) noexcept;

// Audio thread, AVX2: the dot product of the 128 floats at `history` with the 128 taps at
// `left`; when `right` is not null, also the one with the taps at `right`, into *right_sum
// (the history read once for both). Each result comes back in a float of its own: a pair
// stored as two floats and read back as one 8-byte value would wait for both stores.
float dot128_avx2(const float* history, const float* left, const float* right, float* right_sum) noexcept;

}  // namespace tarvik_engine_host::convolution::processor::kernels
