// The AVX2 form's entry point: the one symbol its shared object exports.
#include "nam_build_identity.hpp"
#include "nam_form.hpp"

extern "C" __attribute__((visibility("default"))) const tarvik_amp::nam::RunnerForm*
tarvik_amp_nam_avx2_form() noexcept {
  static constexpr tarvik_amp::nam::RunnerForm form{
      tarvik_amp::nam::kRunnerBuildIdentity, &tarvik_amp::nam::build_model_here,
      &tarvik_amp::nam::set_eigen_heap_allowed_here};
  return &form;
}
