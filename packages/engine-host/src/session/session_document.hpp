// Reading the session document that the page sends whole (tracks, clips, tempo,
// metronome, loop region). The document is stored without a schema check; every reader
// here picks the members it needs and degrades member by member: a missing or ill-typed
// member takes its default, is ignored, or drops the one item that needs it. Nothing in
// here fails as a whole and no value (huge, negative, NaN, wrong kind) is ever cast
// without saturation.
//
// Shared rules: a member is found by its exact key and only the first member with a key
// counts, even when it has the wrong kind; an undefined member counts as present.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "payload.hpp"

namespace tarvik_engine_host::session_document {

using payload::Payload;

// Any thread: a frame count: a number that is finite and not negative (-0 counts as 0),
// truncated toward zero, saturating at 2^64 - 1. Anything else (absent, other kinds,
// negative, NaN, infinite) is not a frame count.
std::optional<std::uint64_t> frame_count(const Payload* value) noexcept;

// Any thread: the session's first "tracks" / "clips" member when it is an array, else
// empty (a document that is not an object has neither).
std::span<const Payload> tracks(const Payload& session) noexcept;
std::span<const Payload> clips(const Payload& session) noexcept;

enum class TrackKind { Audio, Bus, Master };

// What the document says about a track's pan.
struct PanReading {
  // The value a mixer uses: the number when "pan" is a number, else 0 (unclamped).
  double value = 0.0;
  // True when "pan" is present (undefined counts as absent here) and is not a finite
  // number: the track's clips, instrument route and monitoring are refused.
  bool refused = false;
};

// A track object as the mixer reads it. Views point into the document.
struct TrackView {
  std::string_view id;
  TrackKind kind = TrackKind::Audio;  // "master" and "bus" exactly; anything else Audio
  double gain = 1.0;                  // a non-number counts as 1.0
  PanReading pan;
  bool muted = false;  // only the bool true counts
  bool soloed = false;
  std::span<const Payload> sends;       // empty when "sends" is not an array
  std::span<const Payload> effects;     // empty when "effects" is not an array
  const Payload* instrument = nullptr;  // the "instrument" member when it is an object
};

// Any thread: the track, or nothing when the element is not an object or its first "id"
// is not a string (such a track takes no part in mixing).
std::optional<TrackView> read_track(const Payload& track) noexcept;

// Any thread: the track's pan reading (see PanReading).
PanReading read_pan(const Payload& track) noexcept;

struct SendView {
  std::string_view bus_id;
  bool enabled = false;    // only the bool true enables a send
  bool pre_fader = false;  // a non-bool counts as false
  double level = 1.0;      // a non-number counts as 1.0
};

// Any thread: the send, or nothing when the element is not an object or its first
// "busId" is not a string. Whether the bus exists is for the mix graph to decide.
std::optional<SendView> read_send(const Payload& send) noexcept;

// Any thread: true when the clip's first "midiNotes" member is present and not null
// (undefined counts as present; an empty array is a MIDI clip).
bool is_midi_clip(const Payload& clip) noexcept;

struct AudioClipView {
  std::string_view track_id;
  std::string_view source_id;
  std::uint64_t start_frame = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t source_offset_frames = 0;  // invalid counts as 0
  std::uint64_t fade_in_frames = 0;
  std::uint64_t fade_out_frames = 0;
  std::uint64_t loop_phase_frames = 0;
  // Present only when valid, greater than 0 and smaller than frame count + loop phase
  // (saturating sum); otherwise the clip plays once.
  std::optional<std::uint64_t> loop_duration_frames;
  std::optional<std::uint64_t> source_duration_frames;
  double gain_db = 0.0;  // a non-number counts as 0 dB
  double gain = 1.0;     // 10^(gain_db / 20)
};

// Any thread: an audio clip, or nothing when the element is not an object, is a MIDI
// clip, has no string "trackId" or "sourceId", or lacks a valid "startFrame" or
// "frameCount".
std::optional<AudioClipView> read_audio_clip(const Payload& clip) noexcept;

inline constexpr double kDefaultBpm = 120.0;
inline constexpr std::uint16_t kDefaultBeatsPerBar = 4;

struct Tempo {
  double bpm = kDefaultBpm;                           // a positive finite number, else 120
  std::uint16_t beats_per_bar = kDefaultBeatsPerBar;  // 1..65535
};

// Any thread: the "tempo" object's values; a non-object "tempo" counts as absent.
Tempo read_tempo(const Payload& session) noexcept;

struct MetronomeSettings {
  bool enabled = false;  // only the bool true enables
  double gain = 1.0;     // a non-number counts as 1.0; negative or non-finite as 0
};

// Any thread: the "metronome" object's values; a non-object counts as absent.
MetronomeSettings read_metronome(const Payload& session) noexcept;

struct LoopRegion {
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  bool operator==(const LoopRegion&) const = default;
};

// Any thread: the loop region when "loopRegion" is an object whose first "startSeconds"
// and "endSeconds" are both numbers; else nothing.
std::optional<LoopRegion> read_loop_region(const Payload& session) noexcept;

// Any thread: the value of the first member `key` of `object` when it has the kind
// asked for, else nullptr / nothing.
const std::string* string_member(const Payload& object, std::string_view key) noexcept;
std::optional<double> number_member(const Payload& object, std::string_view key) noexcept;
std::optional<bool> bool_member(const Payload& object, std::string_view key) noexcept;

}  // namespace tarvik_engine_host::session_document
