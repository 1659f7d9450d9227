// Which form of the hot kernels this process runs.
//
// The shipped build runs on any x86-64 (the baseline form). Hot kernels may also have a
// form built for AVX2 + FMA, in a file beside the portable one with the same name and the
// suffix `_avx2` (compiled alone with those instruction sets, never in a unity batch). The
// form is chosen once at start from the processor's features; tests and benchmarks may
// select the baseline form to run both on the same input.
//
// A processor-specific file must not define anything the linker could merge with the
// baseline's code: no inline function, template instantiation or vtable of its own that
// another file also emits (each such definition is a weak symbol, and the linker keeps one
// copy of it for the whole program). Kernels there use intrinsics and functions with
// internal linkage only; a build test (cpu_forms_<target>) lists every weak symbol of the
// processor-specific objects and fails on any.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvik_common::cpu_form {

enum class Form : std::uint8_t { baseline, avx2_fma };

// Any thread: whether this processor (and its operating system) runs `form`.
bool supported(Form form) noexcept;

// Any thread: the form the kernels run now. Before any `select`, the best form the
// processor supports. One relaxed atomic load: cheap enough for a per-block branch.
Form active() noexcept;

// Control side (start-up, tests, benchmarks): run `form` from now on; a form the processor
// does not support falls back to the baseline. Returns the form now active. Kernels read
// the form once per call, so a change takes effect at their next call.
Form select(Form form) noexcept;

// Any thread: "baseline" or "avx2+fma".
std::string_view name(Form form) noexcept;

}  // namespace tarvik_common::cpu_form
