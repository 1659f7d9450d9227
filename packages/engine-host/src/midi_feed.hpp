// MIDI feeds: the audible instrument tracks of a session and, per track, the immutable
// feed its instrument instance plays.
//
// Stand-in until the instruments land: the track listing and tempo are complete; a feed
// carries only its kind (feed derivation is not built yet).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "payload.hpp"

namespace tarvik_engine_host::midi_feed {

enum class FeedKind { SoundFont, Ora, DrumSampler };

// Immutable once built; shared by its slot, its readers and retire lists.
struct InstrumentFeed {
  FeedKind kind = FeedKind::SoundFont;
};

using SharedFeed = std::shared_ptr<const InstrumentFeed>;

// Connection thread: the ids of the audible MIDI tracks of `tracks`, in track order
// (borrowed from `tracks`). A track is listed when it is an object whose "kind" is
// "midi", whose "muted" is not true, which has "soloed" true while any non-master track
// is soloed, and whose "id" is a string. Instance i plays the i-th id.
std::vector<std::string_view> instrument_track_ids(const payload::Array& tracks);

// Connection thread: "tempo"."bpm" when it is a positive finite number, else 120.
double bpm(const payload::Payload& session);

}  // namespace tarvik_engine_host::midi_feed
