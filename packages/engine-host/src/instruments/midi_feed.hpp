// MIDI feeds: the audible instrument tracks of a session and, per track, the immutable
// feed its instrument instance plays.
//
// Stand-in until the instruments land: the track listing and tempo are complete; a feed
// carries only its kind, track, patch and rate (its note events come with the feed
// derivation).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "payload.hpp"
#include "soundfont_prepare.hpp"

namespace tarvik_engine_host::midi_feed {

enum class FeedKind { SoundFont, Ora, DrumSampler };

// Immutable once built; shared by its slot, its readers and retire lists.
struct InstrumentFeed {
  FeedKind kind = FeedKind::SoundFont;
  std::string track_id;
  std::uint32_t patch = 0;  // packed SoundFont patch (SoundFont feeds)
  std::uint32_t sample_rate = 0;
};

using SharedFeed = std::shared_ptr<const InstrumentFeed>;

// Connection thread: the ids of the audible MIDI tracks of `tracks`, in track order
// (borrowed from `tracks`). A track is listed when it is an object whose "kind" is
// "midi", whose "muted" is not true, which has "soloed" true while any non-master track
// is soloed, and whose "id" is a string. Instance i plays the i-th id.
std::vector<std::string_view> instrument_track_ids(const payload::Array& tracks);

// Connection thread: the SoundFont feed of track `track_id` playing `patch` at
// `sample_rate` Hz, its notes resolved through `planner`.
SharedFeed derive_track_feed(const payload::Payload& session, std::string_view track_id,
                             tarvik_soundfont::prepare::NotePlanner& planner, std::uint32_t patch,
                             std::uint32_t sample_rate);

// Connection thread: the "ora" feed of track `track_id` at `sample_rate` Hz.
SharedFeed derive_ora_feed(const payload::Payload& session, std::string_view track_id,
                           std::uint32_t sample_rate);

// Connection thread: "tempo"."bpm" when it is a positive finite number, else 120.
double bpm(const payload::Payload& session);

}  // namespace tarvik_engine_host::midi_feed
