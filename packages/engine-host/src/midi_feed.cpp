/*
 * Reads a loosely typed session payload, treating missing or wrongly typed values as absent
 * instead of failing. Track selection takes two passes, because a solo anywhere in the list
 * affects tracks before it too.
 */
#include "midi_feed.hpp"

#include <cmath>

namespace tarvik_engine_host::midi_feed {

namespace {

// Only a real boolean true counts, so a "muted" of 1 leaves the track audible.
bool is_true(const payload::Payload& object, std::string_view key) {
  const payload::Payload* value = object.get(key);
  return value != nullptr && value->as_bool() != nullptr && *value->as_bool();
}

bool string_equals(const payload::Payload& object, std::string_view key, std::string_view wanted) {
  const payload::Payload* value = object.get(key);
  return value != nullptr && value->as_string() != nullptr && *value->as_string() == wanted;
}

}  // namespace

std::vector<std::string_view> instrument_track_ids(const payload::Array& tracks) {
  bool solo = false;
  for (const payload::Payload& track : tracks) {
    // Tracks of other kinds count as well: one soloed audio track leaves no unsoloed MIDI track
    // listed. A muted track's solo also counts.
    if (track.is_object() && !string_equals(track, "kind", "master") && is_true(track, "soloed")) {
      solo = true;
      break;
    }
  }
  std::vector<std::string_view> ids;
  for (const payload::Payload& track : tracks) {
    if (!track.is_object() || !string_equals(track, "kind", "midi") || is_true(track, "muted")) {
      continue;
    }
    if (solo && !is_true(track, "soloed")) {
      continue;
    }
    const payload::Payload* id = track.get("id");
    if (id != nullptr && id->as_string() != nullptr) {
      ids.emplace_back(*id->as_string());
    }
  }
  return ids;
}

double bpm(const payload::Payload& session) {
  const payload::Payload* tempo = session.get("tempo");
  const payload::Payload* value = tempo != nullptr ? tempo->get("bpm") : nullptr;
  // The finite check is needed for infinity, which would pass the comparison with zero.
  if (value != nullptr && value->as_number() != nullptr && std::isfinite(*value->as_number()) &&
      *value->as_number() > 0.0) {
    return *value->as_number();
  }
  return 120.0;
}

}  // namespace tarvik_engine_host::midi_feed
