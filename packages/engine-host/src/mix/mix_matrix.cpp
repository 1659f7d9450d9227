/*
 * Composes 2x2 gain matrices: multiply chains stages, add joins parallel paths, and the rest
 * rescale a matrix or reshape its rows and columns.
 */
#include "mix_matrix.hpp"

namespace tarvik_engine_host::mix_matrix {

MixMatrix multiply(const MixMatrix& b, const MixMatrix& a) noexcept {
  // The product of two floats is exact in double, so rounding happens only in the sum and the
  // final conversion.
  auto dot = [](float x0, float y0, float x1, float y1) {
    return static_cast<float>(static_cast<double>(x0) * static_cast<double>(y0) +
                              static_cast<double>(x1) * static_cast<double>(y1));
  };
  return {dot(b.m00, a.m00, b.m01, a.m10), dot(b.m00, a.m01, b.m01, a.m11), dot(b.m10, a.m00, b.m11, a.m10),
          dot(b.m10, a.m01, b.m11, a.m11)};
}

// Arguments swap because the stage applied first stands on the right of the product.
MixMatrix then(const MixMatrix& a, const MixMatrix& b) noexcept { return multiply(b, a); }

MixMatrix add(const MixMatrix& a, const MixMatrix& b) noexcept {
  return {a.m00 + b.m00, a.m01 + b.m01, a.m10 + b.m10, a.m11 + b.m11};
}

MixMatrix scale(const MixMatrix& m, float s) noexcept { return {m.m00 * s, m.m01 * s, m.m10 * s, m.m11 * s}; }

// For example, (0.5, 0.25, 0, 1) folds to (0.75, 0, 1, 0).
MixMatrix mono_fold(const MixMatrix& m) noexcept { return {m.m00 + m.m01, 0.0f, m.m10 + m.m11, 0.0f}; }

MixMatrix mono_source_input(const MixMatrix& m) noexcept { return {m.m00, 0.0f, m.m10, 0.0f}; }

MixMatrix spread(const MixMatrix& m) noexcept { return {m.m00, m.m01, m.m00, m.m01}; }

}  // namespace tarvik_engine_host::mix_matrix
