#include "cpu_form.hpp"

#include <atomic>

namespace tarvik_common::cpu_form {
namespace {

bool detect_avx2_fma() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  // libgcc's feature check also asks XGETBV whether the operating system saves the YMM
  // registers, so a processor with AVX2 under a system that does not enable it reads false.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

Form best() noexcept {
  static const bool avx2_fma = detect_avx2_fma();
  return avx2_fma ? Form::avx2_fma : Form::baseline;
}

std::atomic<Form>& current() noexcept {
  static std::atomic<Form> form{best()};
  return form;
}

}  // namespace

bool supported(Form form) noexcept {
  return form == Form::baseline || best() == Form::avx2_fma;
}

Form active() noexcept { return current().load(std::memory_order_relaxed); }

Form select(Form form) noexcept {
  const Form chosen = supported(form) ? form : Form::baseline;
  current().store(chosen, std::memory_order_relaxed);
  return chosen;
}

std::string_view name(Form form) noexcept {
  return form == Form::avx2_fma ? "avx2+fma" : "baseline";
}

}  // namespace tarvik_common::cpu_form
