// The "params" object of a "neural-amp" effect read into a typed record: every key's type
// checked, non-finite numbers refused, ranges clamped, defaults filled.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "payload.hpp"

namespace tarvik_engine_host::nam_config {

struct NamParamsError {
  enum class Kind { NotObject, WrongType, NotFinite };
  Kind kind = Kind::NotObject;
  std::string_view key;  // the failing key (a static name); empty for NotObject

  // "params is not an object", "'{key}' has the wrong type" or "'{key}' is not finite".
  std::string text() const;
  bool operator==(const NamParamsError&) const = default;
};

struct NamParams {
  std::optional<double> cab_level_db;  // -12..12
  std::string model_id;
  std::string cab_ir_id;
  double gate_threshold_db = -40.0;  // -80..0
  double presence_db = 0.0;          // -12..12
  double input_gain_db = 0.0;        // -20..20
  double output_level_db = 0.0;      // -40..40
  double bass_knob = 0.5;            // 0..1
  double mid_knob = 0.5;
  double treble_knob = 0.5;
  bool gate_enabled = false;
  bool normalize_enabled = true;
  bool cab_enabled = false;
  bool eq_enabled = true;
  std::optional<bool> cab_normalize_enabled;  // absent means on downstream

  // Connection thread: reads the effect's "params" member (an undefined value when the
  // effect has none). Keys are looked up by their first member in a fixed order, and the
  // first key that fails decides the error.
  static std::expected<NamParams, NamParamsError> from_payload(const payload::Payload& params);

  bool operator==(const NamParams&) const = default;
};

}  // namespace tarvik_engine_host::nam_config
