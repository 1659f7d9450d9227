// The runner's processor forms (baseline library only): which object builds a model.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "nam_build_identity.hpp"
#include "nam_form.hpp"

namespace tarvik_amp::nam {

namespace {

using tarvik_common::cpu_form::Form;

constexpr const char* kAvx2Object = "libtarvik_amp_nam_avx2.so";

// Connection thread: the AVX2 form's table, loaded once from the program's own
// folder; null when the processor lacks those instruction sets, or (after one line on
// stderr) when the object is missing or refuses. The object is never unloaded: the models
// it built run its code until they are destroyed, and the program may hold them to exit.
const RunnerForm* avx2_form() noexcept {
  static const RunnerForm* const form = []() noexcept -> const RunnerForm* {
    if (!tarvik_common::cpu_form::supported(Form::avx2_fma)) return nullptr;
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path path = program.parent_path() / kAvx2Object;
    void* handle = error ? nullptr : dlopen(path.c_str(), RTLD_LOCAL | RTLD_NOW);
    if (handle == nullptr) {
      std::fprintf(stderr, "neural amp runner: baseline form (%s)\n",
                   error ? error.message().c_str() : dlerror());
      return nullptr;
    }
    const auto entry =
        reinterpret_cast<const RunnerForm* (*)() noexcept>(dlsym(handle, "tarvik_amp_nam_avx2_form"));
    const RunnerForm* table = entry != nullptr ? entry() : nullptr;
    if (table == nullptr || !(table->identity == kRunnerBuildIdentity)) {
      std::fprintf(stderr, "neural amp runner: baseline form (%s does not match this program)\n",
                   path.c_str());
      dlclose(handle);
      return nullptr;
    }
    return table;
  }();
  return form;
}

}  // namespace

Form model_form() noexcept {
  if (tarvik_common::cpu_form::active() == Form::avx2_fma && avx2_form() != nullptr) {
    return Form::avx2_fma;
  }
  return Form::baseline;
}

std::expected<std::unique_ptr<Model>, RunnerError> build_model(const ModelFile& file) {
  if (model_form() == Form::avx2_fma) return avx2_form()->build_model(file);
  return build_model_here(file);
}

void set_eigen_heap_allowed(bool allowed) noexcept {
  set_eigen_heap_allowed_here(allowed);
  if (const RunnerForm* form = avx2_form()) form->set_eigen_heap_allowed(allowed);
}

}  // namespace tarvik_amp::nam
