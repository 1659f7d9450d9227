/*
 * Turns the manifest's JSON text into a table of parameters and resolves a track's stored values
 * against it. parse_manifest checks each element, maps its id to a slot and stops at the first
 * failure, so a manifest is either complete or absent. The result lives in one static object that
 * parsed() hands out by reference. Stored values are treated more leniently than the manifest: an
 * unusable one leaves its default in place and reports nothing.
 */
#include "ora_params.hpp"

#include <cfloat>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "embedded_texts.hpp"
#include "json_tape.hpp"

namespace tarvik_engine_host::ora_params {

namespace {

// Half a unit in the last place above FLT_MAX: doubles from here on round to infinity.
constexpr double kF32Overflow = 0x1.ffffffp127;

// `value` as a finite 32-bit float (rounded to nearest), or none when it is not finite
// or rounds to infinity. Spelled out because converting a double beyond the float range
// is undefined in C++.
std::optional<float> finite_f32(double value) {
  // The limit itself is excluded because it lies exactly halfway between FLT_MAX and 2^128, and a
  // tie rounds to the even neighbour, which is infinity.
  if (!std::isfinite(value) || std::fabs(value) >= kF32Overflow) {
    return std::nullopt;
  }
  // Values in this narrow band round to FLT_MAX, but casting them directly would be the undefined
  // conversion, so the result is chosen by sign.
  if (std::fabs(value) > FLT_MAX) {
    return std::signbit(value) ? -FLT_MAX : FLT_MAX;
  }
  return static_cast<float>(value);
}

std::optional<std::size_t> slot_of(std::string_view id) {
  for (std::size_t slot = 0; slot < kSlotIds.size(); ++slot) {
    if (kSlotIds[slot] == id) {
      return slot;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<float, std::string> finite(const payload::Json& object, std::string_view member,
                                         std::string_view id) {
  const auto fail = [&] {
    return std::unexpected("ora parameter " + std::string(id) + ": " + std::string(member) +
                           " is not a finite number");
  };
  if (!object.is_object()) {
    return fail();
  }
  const auto found = object.find(std::string(member));
  if (found == object.end() || !found->is_number()) {
    return fail();
  }
  double value = 0.0;
  // The unsigned test must come first, since is_number_integer() is also true for unsigned values
  // and reading one above the int64 maximum as signed would change it.
  if (found->is_number_unsigned()) {
    value = static_cast<double>(found->get<std::uint64_t>());
  } else if (found->is_number_integer()) {
    value = static_cast<double>(found->get<std::int64_t>());
  } else {
    value = found->get<double>();
  }
  const auto f32 = finite_f32(value);
  if (!f32) {
    return fail();
  }
  return *f32;
}

std::expected<OraManifest, std::string> parse_manifest(std::string_view text) {
  auto document = tarvik_common::json::parse_json(text);
  if (!document) {
    return std::unexpected("ora parameters: " + document.error());
  }
  if (!document->is_array()) {
    return std::unexpected(std::string("ora parameters: not an array"));
  }
  if (document->empty()) {
    return std::unexpected(std::string("ora parameters: no parameters"));
  }
  OraManifest manifest;
  // Marks the slots already filled. Rejecting repeats here and gaps after the loop leaves exactly
  // one parameter per slot, whatever order the text uses.
  std::array<bool, kParameterCount> seen{};
  for (const payload::Json& element : *document) {
    const auto id_member = element.is_object() ? element.find("id") : element.end();
    if (!element.is_object() || id_member == element.end() || !id_member->is_string() ||
        id_member->get_ref<const std::string&>().empty()) {
      return std::unexpected(std::string("ora parameters: a parameter has no id"));
    }
    // Refers into the parsed document, which outlives the loop; the manifest takes its own copy
    // below.
    const std::string& id = id_member->get_ref<const std::string&>();
    const auto default_value = finite(element, "default", id);
    if (!default_value) {
      return std::unexpected(default_value.error());
    }
    const auto min = finite(element, "min", id);
    if (!min) {
      return std::unexpected(min.error());
    }
    const auto max = finite(element, "max", id);
    if (!max) {
      return std::unexpected(max.error());
    }
    // All three numbers are finite floats by now, so no NaN can slip through these comparisons.
    if (*min > *max) {
      return std::unexpected("ora parameter " + id + ": min is above max");
    }
    if (*default_value < *min || *default_value > *max) {
      return std::unexpected("ora parameter " + id + ": default is outside its range");
    }
    const auto slot = slot_of(id);
    if (!slot) {
      return std::unexpected("ora parameters: unknown parameter " + id);
    }
    if (seen[*slot]) {
      return std::unexpected("ora parameters: duplicate parameter " + id);
    }
    seen[*slot] = true;
    manifest.defaults[*slot] = *default_value;
    manifest.parameters.push_back({id, *default_value, *min, *max});
    manifest.slots.push_back(*slot);
  }
  for (std::size_t slot = 0; slot < kParameterCount; ++slot) {
    if (!seen[slot]) {
      return std::unexpected("ora parameters: missing parameter " + std::string(kSlotIds[slot]));
    }
  }
  return manifest;
}

OraSnapshot OraManifest::snapshot(const payload::Payload& values) const {
  OraSnapshot snapshot{defaults};
  if (!values.is_object()) {
    return snapshot;
  }
  // Parameters are in manifest order, so slots[i] redirects each write: if the text listed
  // "lfo-rate" first, its value would still go to slot 22.
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const OraParameter& parameter = parameters[i];
    const payload::Payload* member = values.get(parameter.id);
    // A missing member and one that is not a number both end up as a null pointer and keep the
    // default.
    const double* number = member != nullptr ? member->as_number() : nullptr;
    if (number == nullptr) {
      continue;
    }
    // Rounds before the range check so that both sides have float precision. A stored 0.1 would
    // otherwise fall just below a minimum of 0.1, which as a float is about 0.1000000015.
    const auto value = finite_f32(*number);
    if (value && parameter.min <= *value && *value <= parameter.max) {
      snapshot.values[slots[i]] = *value;
    }
  }
  return snapshot;
}

namespace manifest {

const std::expected<OraManifest, std::string>& parsed() {
  static const std::expected<OraManifest, std::string> result =
      parse_manifest(embedded_texts::ora_manifest());
  return result;
}

}  // namespace manifest

std::expected<void, std::string> validate() {
  const auto& result = manifest::parsed();
  if (!result) {
    return std::unexpected(result.error());
  }
  return {};
}

}  // namespace tarvik_engine_host::ora_params
