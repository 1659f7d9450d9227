// The resolved "ora" parameter set of one instrument lane. Stand-in until the "ora"
// synthesiser lands: the snapshot is an opaque value that derivation builds and the
// audio thread hands on unchanged.
#pragma once

#include <array>

namespace tarvik_engine_host::ora_params {

// Number of parameters in the embedded "ora" manifest.
inline constexpr std::size_t kParameterCount = 33;

struct OraSnapshot {
  std::array<float, kParameterCount> values{};
  bool operator==(const OraSnapshot&) const = default;
};

}  // namespace tarvik_engine_host::ora_params
