/*
 * Reference-counts the watched pairs in a map and reports only the steps between empty and
 * non-empty, so a second pair or a repeated watch leaves the generation alone.
 */
#include "effect_telemetry.hpp"

#include <limits>

namespace tarvik_engine_host::effect_telemetry {

std::optional<WatchChange> EffectTelemetryWatches::watch(const std::string& track_id,
                                                         const std::string& effect_id) {
  // Must be read before the lookup, because operator[] inserts a missing pair.
  const bool was_empty = counts_.empty();
  std::uint32_t& count = counts_[{track_id, effect_id}];
  if (count < std::numeric_limits<std::uint32_t>::max()) {
    ++count;
  }
  if (!was_empty) {
    return std::nullopt;
  }
  // A first watch gives generation 1 (word 3), its unwatch generation 2 (word 4).
  return WatchChange{++generation_, true};
}

std::optional<WatchChange> EffectTelemetryWatches::unwatch(const std::string& track_id,
                                                           const std::string& effect_id) {
  const auto found = counts_.find({track_id, effect_id});
  if (found == counts_.end()) {
    return std::nullopt;
  }
  if (found->second <= 1) {
    counts_.erase(found);
  } else {
    --found->second;
  }
  if (!counts_.empty()) {
    return std::nullopt;
  }
  return WatchChange{++generation_, false};
}

}  // namespace tarvik_engine_host::effect_telemetry
