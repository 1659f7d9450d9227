// The resolved "ora" parameter set of one instrument lane. Stand-in until the "ora"
// synthesiser lands: the snapshot is an opaque value that derivation builds and the
// audio thread hands on unchanged.
#pragma once

#include <expected>
#include <string>

#include <array>

namespace tarvik_engine_host::ora_params {

// Number of parameters in the embedded "ora" manifest.
inline constexpr std::size_t kParameterCount = 33;

struct OraSnapshot {
  std::array<float, kParameterCount> values{};
  bool operator==(const OraSnapshot&) const = default;
};

// Start-up thread: parses the embedded "ora" manifest once for the life of the process;
// nothing, or the failure text. Stand-in: nothing to parse yet.
std::expected<void, std::string> validate();

}  // namespace tarvik_engine_host::ora_params
