#include "midi_feed.hpp"

#include <cmath>

namespace tarvik_engine_host::midi_feed {

namespace {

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

SharedFeed derive_track_feed(const payload::Payload& session, std::string_view track_id,
                             tarvik_soundfont::prepare::NotePlanner& planner, std::uint32_t patch,
                             std::uint32_t sample_rate) {
  (void)session, (void)planner;
  return std::make_shared<const InstrumentFeed>(
      InstrumentFeed{FeedKind::SoundFont, std::string(track_id), patch, sample_rate});
}

SharedFeed derive_ora_feed(const payload::Payload& session, std::string_view track_id,
                           std::uint32_t sample_rate) {
  (void)session;
  return std::make_shared<const InstrumentFeed>(
      InstrumentFeed{FeedKind::Ora, std::string(track_id), 0, sample_rate});
}

double bpm(const payload::Payload& session) {
  const payload::Payload* tempo = session.get("tempo");
  const payload::Payload* value = tempo != nullptr ? tempo->get("bpm") : nullptr;
  if (value != nullptr && value->as_number() != nullptr && std::isfinite(*value->as_number()) &&
      *value->as_number() > 0.0) {
    return *value->as_number();
  }
  return 120.0;
}

}  // namespace tarvik_engine_host::midi_feed
