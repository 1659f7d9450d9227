// The seam between the runner's forms. The runner's model code (nam_build.cpp,
// nam_audio.cpp, nam_sizes.cpp) is compiled twice: into the baseline library, and into a
// shared object built for AVX2 (libtarvik_amp_nam_avx2.so, the runner's form for the
// processors cpu_form runs in its AVX2 + FMA form) whose only exported
// symbol is `tarvik_amp_nam_avx2_form`. Nothing here names an Eigen type: a model crosses
// the seam as the abstract `Model`, whose code (vtable, Eigen instantiations) stays in the
// object that built it, so the linker can never merge one form's template code into the
// other's path.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "nam.hpp"

namespace tarvik_amp::nam {

// Connection thread: builds `file` with this object's own form of the runner (the checks,
// sizes and buffers of `build_model`).
std::expected<std::unique_ptr<Model>, RunnerError> build_model_here(const ModelFile& file);
// Tests: this object's own Eigen heap check (each object holds its own flag).
void set_eigen_heap_allowed_here(bool allowed) noexcept;

// The build a form's code comes from: 128 bits of a digest of this seam's headers, the
// compiler and the build's flags (generated beside the build as nam_build_identity.hpp,
// `kRunnerBuildIdentity`, compiled into both sides).
struct RunnerBuildIdentity {
  std::uint64_t words[2];
  friend constexpr bool operator==(const RunnerBuildIdentity&, const RunnerBuildIdentity&) = default;
};

// What a form's shared object hands the baseline library. `identity` comes first, and
// stays first whatever else changes, so that an object left over from another build (of
// the seam, or with another compiler or flags) is recognised and refused before anything
// else in its table is used.
struct RunnerForm {
  RunnerBuildIdentity identity;
  std::expected<std::unique_ptr<Model>, RunnerError> (*build_model)(const ModelFile& file);
  void (*set_eigen_heap_allowed)(bool allowed) noexcept;
};

}  // namespace tarvik_amp::nam

// The AVX2 object's one exported symbol.
extern "C" const tarvik_amp::nam::RunnerForm* tarvik_amp_nam_avx2_form() noexcept;
