/*
 * Stores live parameter changes in an overlay of five maps, keyed by track, bus, effect or
 * parameter names, and looks them up again. handle_post finds the method in kShapes, checks its
 * arguments through text_arg and number_arg, and then writes one map. The lookups build the same
 * key from the same parts in the same order, and return nothing for a parameter that was not set.
 */
#include "params.hpp"

#include <utility>

namespace tarvik_engine_host::params {

namespace {

// The key owns its strings, so each lookup copies the parts. An empty result means no override,
// which differs from a stored 0.0: a gain of 0 is a real value.
template <std::size_t N>
std::optional<double> find(const ParamOverlay::Map<N>& map, std::array<std::string_view, N> parts) {
  TextKey<N> key;
  for (std::size_t i = 0; i < N; ++i) key.parts[i] = std::string(parts[i]);
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Gives null both for arguments that are not an array and for a position past the end, so the
// callers report either case as a missing argument of the wanted type.
const Payload* element(const Payload& arguments, std::size_t position) {
  const payload::Array* array = arguments.as_array();
  if (!array || position >= array->size()) return nullptr;
  return &(*array)[position];
}

// One row of the method table: how many leading text arguments, then the number.
struct Shape {
  std::string_view method;
  // Also the position of the number, counting from 0: setSendLevel takes texts at 0 and 1 and its
  // level at 2.
  std::size_t texts;
};

// A new row needs a matching branch in handle_post, and more than three texts would need a larger
// `texts` array there.
constexpr std::array<Shape, 5> kShapes{{
    {"setTrackGain", 1},
    {"setTrackPan", 1},
    {"setSendLevel", 2},
    {"setEffectParam", 3},
    {"setInstrumentParam", 2},
}};

}  // namespace

// A map added to the overlay has to be listed both here and in empty(), or old values would
// survive a clear or go unnoticed.
void ParamOverlay::clear() {
  track_gains.clear();
  track_pans.clear();
  effect_params.clear();
  instrument_params.clear();
  send_levels.clear();
}

bool ParamOverlay::empty() const {
  return track_gains.empty() && track_pans.empty() && effect_params.empty() && instrument_params.empty() &&
         send_levels.empty();
}

std::optional<double> ParamOverlay::track_gain(std::string_view track) const {
  return find<1>(track_gains, {track});
}
std::optional<double> ParamOverlay::track_pan(std::string_view track) const {
  return find<1>(track_pans, {track});
}
// The track comes before the bus, as in the arguments of setSendLevel; swapped parts would compile
// but find nothing stored under the intended key.
std::optional<double> ParamOverlay::send_level(std::string_view track, std::string_view bus) const {
  return find<2>(send_levels, {track, bus});
}
std::optional<double> ParamOverlay::effect_param(std::string_view track, std::string_view effect,
                                                 std::string_view parameter) const {
  return find<3>(effect_params, {track, effect, parameter});
}
std::optional<double> ParamOverlay::instrument_param(std::string_view track,
                                                     std::string_view parameter) const {
  return find<2>(instrument_params, {track, parameter});
}

// The position in the message counts from 0, so a bad bus id in setSendLevel is reported at
// position 1.
std::expected<std::string, HostError> text_arg(std::string_view method, const Payload& arguments,
                                               std::size_t position) {
  const Payload* value = element(arguments, position);
  const std::string* text = value ? value->as_string() : nullptr;
  if (!text) {
    return std::unexpected(HostError::message("params." + std::string(method) +
                                              " requires a string argument at position " +
                                              std::to_string(position)));
  }
  return *text;
}

std::expected<double, HostError> number_arg(std::string_view method, const Payload& arguments,
                                            std::size_t position) {
  const Payload* value = element(arguments, position);
  const double* number = value ? value->as_number() : nullptr;
  if (!number) {
    return std::unexpected(HostError::message("params." + std::string(method) +
                                              " requires a numeric argument at position " +
                                              std::to_string(position)));
  }
  return *number;
}

// Every argument is checked before the overlay is touched, so a refused call leaves it unchanged.
// Arguments after the number are ignored, and the number is stored as sent, without a range check.
std::expected<std::vector<Payload>, HostError> handle_post(ParamOverlay& overlay, std::string_view method,
                                                           const Payload& arguments) {
  const Shape* shape = nullptr;
  for (const Shape& s : kShapes) {
    if (s.method == method) shape = &s;
  }
  if (!shape)
    return std::unexpected(HostError::message("Unavailable engine method: params." + std::string(method)));

  // Sized for the longest row, setEffectParam; entries beyond the method's own count stay empty
  // and unused.
  std::array<std::string, 3> texts;
  for (std::size_t i = 0; i < shape->texts; ++i) {
    auto text = text_arg(method, arguments, i);
    if (!text) return std::unexpected(std::move(text.error()));
    texts[i] = std::move(*text);
  }
  const auto value = number_arg(method, arguments, shape->texts);
  if (!value) return std::unexpected(value.error());

  // Assignment through the key replaces an earlier value, so the last post wins. The texts are
  // moved into the key and must not be read afterwards.
  if (method == "setTrackGain") {
    overlay.track_gains[TextKey<1>{{std::move(texts[0])}}] = *value;
  } else if (method == "setTrackPan") {
    overlay.track_pans[TextKey<1>{{std::move(texts[0])}}] = *value;
  } else if (method == "setSendLevel") {
    overlay.send_levels[TextKey<2>{{std::move(texts[0]), std::move(texts[1])}}] = *value;
  } else if (method == "setEffectParam") {
    overlay.effect_params[TextKey<3>{{std::move(texts[0]), std::move(texts[1]), std::move(texts[2])}}] =
        *value;
  } else {
    // Reached by setInstrumentParam alone, because unknown methods were refused above. A new table
    // row without its own branch would end up in this map.
    overlay.instrument_params[TextKey<2>{{std::move(texts[0]), std::move(texts[1])}}] = *value;
  }
  return std::vector<Payload>{};
}

}  // namespace tarvik_engine_host::params
