// MIDI feeds: the audible instrument tracks of a session and, per track, the immutable
// frame-sorted feed its instrument instance plays (SoundFont events, "ora" note events or
// drum hits), derived off the audio thread from the session mirror.
//
// Ticks become frames as ((tick / 480) x 60 / bpm) x rate in double precision, in that
// order, rounded half away from zero. Bad session data never fails a derivation: a clip
// or note that breaks a rule is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drum_kit_prepare.hpp"
#include "payload.hpp"
#include "soundfont_prepare.hpp"

namespace tarvik_engine_host::midi_feed {

enum class FeedKind { SoundFont, Ora, DrumSampler };

using tarvik_soundfont::prepare::InstrumentEvent;

// A program change with the bank select values in force on its channel at that point.
struct PatchChange {
  std::uint64_t frame = 0;
  std::uint8_t channel = 0;
  std::uint8_t program = 0;
  std::uint8_t bank_msb = 0;
  std::uint8_t bank_lsb = 0;
  bool operator==(const PatchChange&) const = default;
};

struct NoteSpan {
  std::uint64_t start = 0;
  std::uint8_t channel = 0;
  std::uint8_t key = 0;
  std::uint64_t end = 0;
};

struct SpanEntry {
  std::uint8_t channel = 0;
  std::uint8_t key = 0;
  std::uint64_t frame = 0;
  bool operator==(const SpanEntry&) const = default;
};

// Note starts and ends, each sorted by channel, key, then frame.
struct SpanIndex {
  std::vector<SpanEntry> starts;
  std::vector<SpanEntry> ends;
};

struct OraNoteEvent {
  enum class Kind : std::uint8_t { NoteOn, NoteOff };
  Kind kind = Kind::NoteOn;
  std::uint8_t key = 0;
  float velocity = 0.0F;  // 0..1, note on only
  std::uint64_t frame = 0;
  bool operator==(const OraNoteEvent&) const = default;
};

struct DrumSamplerEvent {
  drum_kit_prepare::SharedSample sample;  // shared with the prepared kit
  std::uint64_t frame = 0;
  float velocity = 0.0F;  // 0..1
};

// Immutable once built; shared by its slot, its readers and retire lists. Only the
// lists of its kind are filled.
struct InstrumentFeed {
  FeedKind kind = FeedKind::SoundFont;
  std::string track_id;
  std::vector<InstrumentEvent> events;       // SoundFont, by frame
  std::vector<PatchChange> patch_changes;    // SoundFont, in event order
  SpanIndex spans;                           // SoundFont and "ora"
  std::vector<DrumSamplerEvent> drum_events; // drum sampler, by frame
  std::vector<OraNoteEvent> ora_events;      // "ora", by frame

  // Any thread (audio thread included; binary searches, no allocation): how many notes
  // of `key` on `channel` sound just before the events at `frame` apply.
  std::size_t open_at(std::uint8_t channel, std::uint8_t key, std::uint64_t frame) const noexcept;
};

using SharedFeed = std::shared_ptr<const InstrumentFeed>;

// Connection thread: the ids of the audible MIDI tracks of `tracks`, in track order
// (borrowed from `tracks`). A track is listed when it is an object whose "kind" is
// "midi", whose "muted" is not true, which has "soloed" true while any non-master track
// is soloed, and whose "id" is a string. Instance i plays the i-th id.
std::vector<std::string_view> instrument_track_ids(const payload::Array& tracks);

// Connection thread: the SoundFont feed of track `track_id` playing packed patch
// `patch` at `sample_rate` Hz, its notes resolved through the instance's `planner`.
// Nothing (and one diagnostic line) when the bank has no such patch.
SharedFeed derive_track_feed(const payload::Payload& session, std::string_view track_id,
                             tarvik_soundfont::prepare::NotePlanner& planner, std::uint32_t patch,
                             std::uint32_t sample_rate);

// Connection thread: the "ora" feed of track `track_id` at `sample_rate` Hz (possibly
// without events).
SharedFeed derive_ora_feed(const payload::Payload& session, std::string_view track_id,
                           std::uint32_t sample_rate);

// Drum-kit thread: the drum feed of track `track_id` over the prepared `kit` at
// `sample_rate` Hz; round robin starts afresh with every derivation.
SharedFeed derive_drum_sampler_feed(const payload::Payload& session, std::string_view track_id,
                                    const drum_kit_prepare::PreparedDrumKit& kit, std::uint32_t sample_rate);

// Any thread: the index of `spans` (consumed).
SpanIndex span_index(std::vector<NoteSpan> spans);

// Connection thread: "tempo"."bpm" when it is a positive finite number, else 120.
double bpm(const payload::Payload& session);

// Any thread: the frame of `tick` at `bpm` and `sample_rate`, or none when the result is
// neither 0 nor a positive normal number.
std::optional<std::uint64_t> tick_frame(double tick, double bpm, std::uint32_t sample_rate) noexcept;

}  // namespace tarvik_engine_host::midi_feed
