/*
 * Splits a session's tracks into one master id and an ordered list of the other ids, whose
 * positions choose the meter slots.
 */
#include "meter_layout.hpp"

#include <unordered_set>

#include "session_document.hpp"

namespace tarvik_engine_host::meter_layout {

namespace doc = session_document;

TrackIdentity effective_identity(std::span<const payload::Payload> tracks) {
  TrackIdentity identity;
  std::unordered_set<std::string_view> seen;
  for (const payload::Payload& t : tracks) {
    const auto view = doc::read_track(t);
    // The first occurrence of an id decides its kind; later ones are dropped even if their kind
    // differs.
    if (!view || !seen.insert(view->id).second) continue;
    if (view->kind == doc::TrackKind::Master) {
      if (!identity.master) identity.master = std::string(view->id);  // a second master is ignored
    } else {
      identity.tracks.emplace_back(view->id);
    }
  }
  return identity;
}

}  // namespace tarvik_engine_host::meter_layout
