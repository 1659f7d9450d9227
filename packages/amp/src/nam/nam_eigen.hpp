// The one place Eigen is included. Test builds (TARVIK_AMP_EIGEN_CHECKS) keep Eigen's
// assertions and its runtime heap check on in every build type, so a test can forbid heap
// allocation around the audio path and fail loudly if Eigen allocates.
#pragma once

#if defined(TARVIK_AMP_EIGEN_CHECKS)
#ifndef EIGEN_RUNTIME_NO_MALLOC
#define EIGEN_RUNTIME_NO_MALLOC
#endif
namespace tarvik_amp::nam::detail {
[[noreturn]] void eigen_check_failed(const char* what, const char* file, int line) noexcept;
}
#define eigen_assert(x) \
  ((x) ? static_cast<void>(0) : ::tarvik_amp::nam::detail::eigen_check_failed(#x, __FILE__, __LINE__))
#endif

#include <Eigen/Core>

namespace tarvik_amp::nam {

using Mat = Eigen::MatrixXf;
using Vec = Eigen::VectorXf;
using MatD = Eigen::MatrixXd;
using VecD = Eigen::VectorXd;
// A column-major block of a Mat: rows and columns in place, no copy.
using MatRef = Eigen::Ref<Mat, 0, Eigen::OuterStride<>>;

}  // namespace tarvik_amp::nam
