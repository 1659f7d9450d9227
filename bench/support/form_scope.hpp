// Runs the kernels in the baseline processor form, or in the form the processor chose at
// start (the dispatched form), while the scope lives: a benchmark takes its form from its
// argument and reports both side by side. Models are built in the form active when they
// are built, so a benchmark makes its fixtures inside the scope.
#pragma once

#include "cpu_form.hpp"

namespace tarvik_bench {

class FormScope {
 public:
  explicit FormScope(bool dispatched) : chosen_(tarvik_common::cpu_form::active()) {
    tarvik_common::cpu_form::select(dispatched ? chosen_ : tarvik_common::cpu_form::Form::baseline);
  }
  ~FormScope() { tarvik_common::cpu_form::select(chosen_); }
  FormScope(const FormScope&) = delete;
  FormScope& operator=(const FormScope&) = delete;

 private:
  tarvik_common::cpu_form::Form chosen_;
};

}  // namespace tarvik_bench
