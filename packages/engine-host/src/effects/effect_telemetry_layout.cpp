/*
 * Flattens the tracks and their effects into one ordered list, filtering tracks by id and
 * appending each accepted effect unless its pair is already present. Entries hold views into the
 * payload's strings, so the list is valid only while those strings live unchanged.
 */
#include "effect_telemetry_layout.hpp"

#include <algorithm>

namespace tarvik_engine_host::effect_telemetry_layout {

namespace {

const std::string* string_member(const payload::Payload& object, std::string_view key) {
  const payload::Payload* value = object.get(key);
  return value == nullptr ? nullptr : value->as_string();
}

}  // namespace

std::vector<TelemetryEntry> effect_telemetry_ids(std::span<const payload::Payload> tracks) {
  std::vector<TelemetryEntry> entries;
  std::vector<std::string_view> seen_tracks;
  for (const payload::Payload& track : tracks) {
    const std::string* id = track.is_object() ? string_member(track, "id") : nullptr;
    // The first track with an id wins: a later duplicate is dropped with all its effects, even if
    // the first one had none.
    if (id == nullptr || std::ranges::find(seen_tracks, *id) != seen_tracks.end()) {
      continue;
    }
    seen_tracks.emplace_back(*id);
    const payload::Payload* effects = track.get("effects");
    if (effects == nullptr || effects->as_array() == nullptr) {
      continue;
    }
    for (const payload::Payload& effect : *effects->as_array()) {
      if (!effect.is_object()) {
        continue;
      }
      const std::string* type = string_member(effect, "type");
      const std::string* effect_id = string_member(effect, "effectId");
      if (type == nullptr || effect_id == nullptr || (*type != "compressor" && *type != "neural-amp")) {
        continue;
      }
      const TelemetryEntry entry{
          *id, *effect_id,
          *type == "compressor" ? EffectTelemetryKind::GainReduction : EffectTelemetryKind::Peak};
      // A repeated effect id within one track keeps its first entry and kind; the same effect id
      // on another track gets its own entry.
      const bool listed = std::ranges::any_of(entries, [&](const TelemetryEntry& e) {
        return e.track_id == entry.track_id && e.effect_id == entry.effect_id;
      });
      if (!listed) {
        entries.push_back(entry);
      }
    }
  }
  return entries;
}

}  // namespace tarvik_engine_host::effect_telemetry_layout
