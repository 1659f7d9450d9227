// The track-meter layout: which track or bus each of the 64 track-meter slots measures.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "payload.hpp"

namespace tarvik_engine_host::meter_layout {

inline constexpr std::size_t kTrackMeterCapacity = 64;

struct TrackIdentity {
  std::optional<std::string> master;  // the first "master" track's id
  std::vector<std::string> tracks;    // every other track, first occurrence of an id
  bool operator==(const TrackIdentity&) const = default;
  // Tracks past the 64 slots (not metered).
  std::size_t overflow() const noexcept {
    return tracks.size() > kTrackMeterCapacity ? tracks.size() - kTrackMeterCapacity : 0;
  }
};

// Connection thread: slot i of the track meters belongs to tracks[i] for i below 64.
// Entries that are not objects or lack a string "id", and repeated ids, are skipped.
TrackIdentity effective_identity(std::span<const payload::Payload> tracks);

}  // namespace tarvik_engine_host::meter_layout
