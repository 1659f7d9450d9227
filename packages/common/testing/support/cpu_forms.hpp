// Test support for kernels with a processor-specific form: runs one form for a scope, and
// names the forms for parameterised tests (a test on a form the processor lacks skips).
#pragma once

#include <string>

#include "cpu_form.hpp"

namespace tarvik_test::cpu_forms {

using tarvik_common::cpu_form::Form;

inline constexpr Form kForms[] = {Form::baseline, Form::avx2_fma};

// Test name suffix: "baseline" or "avx2_fma".
inline std::string form_name(Form form) { return form == Form::avx2_fma ? "avx2_fma" : "baseline"; }

// The kernels run `form` while this lives (the caller checks it is supported); the form
// active before comes back at the end.
class Scope {
 public:
  explicit Scope(Form form) : before_(tarvik_common::cpu_form::active()) { tarvik_common::cpu_form::select(form); }
  ~Scope() { tarvik_common::cpu_form::select(before_); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Form before_;
};

}  // namespace tarvik_test::cpu_forms
