// Live parameter values posted by the page while the user drags a control, laid over
// the values of the session mirror until the next accepted session document (which
// already carries them) clears them.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host_error.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::params {

using payload::Payload;
using transport_clock::HostError;

// A key of N texts compared byte for byte (texts may hold any byte, NUL included, so
// they are kept apart rather than joined).
template <std::size_t N>
struct TextKey {
  std::array<std::string, N> parts;
  bool operator==(const TextKey&) const = default;
};

template <std::size_t N>
struct TextKeyHash {
  std::size_t operator()(const TextKey<N>& key) const noexcept {
    std::size_t seed = 0;
    for (const auto& part : key.parts) {
      seed ^= std::hash<std::string>{}(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
  }
};

class ParamOverlay {
 public:
  template <std::size_t N>
  using Map = std::unordered_map<TextKey<N>, double, TextKeyHash<N>>;

  // Connection thread: five empty maps.
  ParamOverlay() = default;

  // Connection thread: empties all five maps (on every accepted session document).
  void clear();

  // Connection thread: the posted value, or none (then the document's value applies).
  std::optional<double> track_gain(std::string_view track) const;
  std::optional<double> track_pan(std::string_view track) const;
  std::optional<double> send_level(std::string_view track, std::string_view bus) const;
  std::optional<double> effect_param(std::string_view track, std::string_view effect,
                                     std::string_view parameter) const;
  std::optional<double> instrument_param(std::string_view track, std::string_view parameter) const;

  // Connection thread: true when no map holds a value.
  bool empty() const;

  Map<1> track_gains;
  Map<1> track_pans;
  Map<3> effect_params;      // (track, effect, parameter)
  Map<2> instrument_params;  // (track, parameter)
  Map<2> send_levels;        // (track, bus)
};

// Connection thread: stores the value of one "params" post. `arguments` is the post's
// "args" array. Checks the text positions in rising order, then the number position.
// Succeeds with no events.
std::expected<std::vector<Payload>, HostError> handle_post(ParamOverlay& overlay, std::string_view method,
                                                           const Payload& arguments);

// Connection thread: a copy of the text at `position` of `arguments`, or
// "params.{method} requires a string argument at position {position}".
std::expected<std::string, HostError> text_arg(std::string_view method, const Payload& arguments,
                                               std::size_t position);

// Connection thread: the number at `position` of `arguments`, or
// "params.{method} requires a numeric argument at position {position}".
std::expected<double, HostError> number_arg(std::string_view method, const Payload& arguments,
                                            std::size_t position);

}  // namespace tarvik_engine_host::params
