/*
 * Reads a loosely typed parameter object into a record that starts out holding its defaults. A
 * small reader goes through the keys one after another and stores a value only when it is present
 * and valid, clamping numbers to their range. The first failure is remembered and stops further
 * lookups, and the caller then gets that error in place of the record.
 */
#include "nam_config.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace tarvik_engine_host::nam_config {
namespace {

using payload::Payload;
using Error = NamParamsError;

// The outcome of reading one key: nothing to store (missing), a value, or an error.
struct Reader {
  // Held by reference, so the payload must outlive the reader.
  const Payload& params;
  std::optional<Error> error;

  // A present member of `key`, or nullptr when it is missing (or undefined where
  // `undefined_is_missing`). Nothing is read once an error has been found.
  const Payload* member(std::string_view key, bool undefined_is_missing = false) {
    // Keeps the first error from being overwritten by a later key.
    if (error) {
      return nullptr;
    }
    const Payload* v = params.get(key);
    if (v == nullptr || (undefined_is_missing && v->is_undefined())) {
      return nullptr;
    }
    return v;
  }

  void number(std::string_view key, double lo, double hi, double& out) {
    // An empty result leaves `out` at its default, whether the key is missing or failed. An input
    // gain of 35 is stored as 20, not refused.
    if (const auto v = checked_number(key, false)) {
      out = std::clamp(*v, lo, hi);
    }
  }

  // Empty means either missing or failed; only `error` tells the two apart.
  std::optional<double> checked_number(std::string_view key, bool undefined_is_missing) {
    const Payload* v = member(key, undefined_is_missing);
    if (v == nullptr) {
      return std::nullopt;
    }
    const double* d = v->as_number();
    if (d == nullptr) {
      // The error keeps a view of the key, not a copy, so callers must pass string literals or
      // other text that outlives the error.
      error = Error{Error::Kind::WrongType, key};
      return std::nullopt;
    }
    // Must come before the caller's clamp, which would turn an infinity into a valid-looking
    // limit.
    if (!std::isfinite(*d)) {
      error = Error{Error::Kind::NotFinite, key};
      return std::nullopt;
    }
    return *d;
  }

  std::optional<bool> checked_bool(std::string_view key, bool undefined_is_missing) {
    const Payload* v = member(key, undefined_is_missing);
    if (v == nullptr) {
      return std::nullopt;
    }
    const bool* b = v->as_bool();
    if (b == nullptr) {
      error = Error{Error::Kind::WrongType, key};
      return std::nullopt;
    }
    return *b;
  }

  void flag(std::string_view key, bool& out) {
    if (const auto b = checked_bool(key, false)) {
      out = *b;
    }
  }

  void text(std::string_view key, std::string& out) {
    const Payload* v = member(key);
    if (v == nullptr) {
      return;
    }
    const std::string* s = v->as_string();
    if (s == nullptr) {
      error = Error{Error::Kind::WrongType, key};
      return;
    }
    out = *s;
  }
};

}  // namespace

std::string NamParamsError::text() const {
  switch (kind) {
    case Kind::NotObject:
      return "params is not an object";
    case Kind::WrongType:
      return "'" + std::string(key) + "' has the wrong type";
    case Kind::NotFinite:
      return "'" + std::string(key) + "' is not finite";
  }
  // Reached only when `kind` holds none of the enumerators.
  return {};
}

std::expected<NamParams, NamParamsError> NamParams::from_payload(const payload::Payload& params) {
  if (!params.is_object()) {
    return std::unexpected(Error{Error::Kind::NotObject, {}});
  }
  NamParams p;
  // The order of the reads decides which error is reported: if both gateThresholdDb and bassKnob
  // are bad, the caller hears about gateThresholdDb.
  Reader r{params, std::nullopt};
  r.text("modelId", p.model_id);
  r.flag("gateEnabled", p.gate_enabled);
  r.number("gateThresholdDb", -80.0, 0.0, p.gate_threshold_db);
  r.number("presenceDb", -12.0, 12.0, p.presence_db);
  r.flag("normalizeEnabled", p.normalize_enabled);
  r.number("inputGainDb", -20.0, 20.0, p.input_gain_db);
  r.number("outputLevelDb", -40.0, 40.0, p.output_level_db);
  r.text("cabIrId", p.cab_ir_id);
  r.flag("cabEnabled", p.cab_enabled);
  r.number("bassKnob", 0.0, 1.0, p.bass_knob);
  r.number("midKnob", 0.0, 1.0, p.mid_knob);
  r.number("trebleKnob", 0.0, 1.0, p.treble_knob);
  r.flag("eqEnabled", p.eq_enabled);
  // Stays empty when absent or undefined, so a missing level remains distinct from an explicit 0
  // dB.
  if (const auto level = r.checked_number("cabLevelDb", true)) {
    p.cab_level_db = std::clamp(*level, -12.0, 12.0);
  }
  if (const auto normalize = r.checked_bool("cabNormalizeEnabled", true)) {
    p.cab_normalize_enabled = *normalize;
  }
  if (r.error) {
    return std::unexpected(*r.error);
  }
  return p;
}

}  // namespace tarvik_engine_host::nam_config
