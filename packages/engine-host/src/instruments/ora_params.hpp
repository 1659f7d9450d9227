// The "ora" synthesiser's parameter manifest: the 33 parameters' ids, defaults and
// ranges, carried as embedded JSON text and parsed once per process, and the snapshot
// that resolves one track's stored values into the 33 numbers an instance plays with.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "payload.hpp"

namespace tarvik_engine_host::ora_params {

inline constexpr std::size_t kParameterCount = 33;

// The slot order used everywhere, compiled in independently of the manifest text: the
// manifest must name exactly these ids, and a parameter's slot is its position here.
inline constexpr std::array<std::string_view, kParameterCount> kSlotIds{
    "oscA-waveform",     "oscA-octave",      "oscA-fineTune",     "oscA-level",
    "oscB-waveform",     "oscB-octave",      "oscB-fineTune",     "oscB-level",
    "filter-type",       "filter-cutoff",    "filter-resonance",  "filter-slope",
    "filter-keyTrack",   "filterEnv-attack", "filterEnv-decay",   "filterEnv-sustain",
    "filterEnv-release", "filterEnv-amount", "amp-attack",        "amp-decay",
    "amp-sustain",       "amp-release",      "lfo-rate",          "lfo-waveform",
    "lfo-tuneAmount",    "lfo-cutoffAmount", "lfo-volumeAmount",  "unison-count",
    "unison-detune",     "unison-spread",    "glide-time",        "voicing-mode",
    "master-volume"};

// The 33 resolved values of one track, indexed by slot. Made on the connection thread,
// read by the audio thread inside an immutable render program.
struct OraSnapshot {
  std::array<float, kParameterCount> values{};
  bool operator==(const OraSnapshot&) const = default;
};

struct OraParameter {
  std::string id;
  float default_value = 0.0F;  // the manifest's "default"
  float min = 0.0F;
  float max = 0.0F;
  bool operator==(const OraParameter&) const = default;
};

struct OraManifest {
  std::vector<OraParameter> parameters;  // manifest order
  std::vector<std::size_t> slots;        // slot of each parameter, same order
  std::array<float, kParameterCount> defaults{};  // by slot

  // Connection thread: the defaults, each replaced by the first member of `values` whose
  // key is the parameter's id (exact) when it is a number finite as a 32-bit float and
  // within [min, max]. Out-of-range values keep the default: nothing is clamped.
  OraSnapshot snapshot(const payload::Payload& values) const;
};

// Any thread: the manifest of `text`, or the first failure's message.
std::expected<OraManifest, std::string> parse_manifest(std::string_view text);

// Any thread: member `member` of the manifest object `object` as a finite 32-bit float
// (an integer or a float, through a 64-bit float), else "ora parameter {id}: {member} is
// not a finite number".
std::expected<float, std::string> finite(const payload::Json& object, std::string_view member,
                                         std::string_view id);

namespace manifest {

// Any thread: the process-wide parse of the embedded manifest (the Part's PARSED cell):
// made on first access, a thread arriving meanwhile waits; a failure is kept and never
// retried.
const std::expected<OraManifest, std::string>& parsed();

}  // namespace manifest

// Start-up thread: forces the parse; nothing, or a copy of the failure message.
std::expected<void, std::string> validate();

}  // namespace tarvik_engine_host::ora_params
