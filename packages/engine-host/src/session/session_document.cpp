/*
 * Turns loosely typed document members into plain structs with defaults filled in. Small helpers
 * fetch a member by key and check its kind, and the read functions build on them, returning
 * nothing only when a member they cannot do without is unusable. The resulting views hold string
 * views, spans and pointers into the payload, so the document must outlive them and stay
 * unmodified.
 */
#include "session_document.hpp"

#include <cmath>

#include "saturate.hpp"

namespace tarvik_engine_host::session_document {

namespace sat = tarvik_common::saturate;

std::optional<std::uint64_t> frame_count(const Payload* value) noexcept {
  if (value == nullptr) {
    return std::nullopt;
  }
  const double* number = value->as_number();
  if (number == nullptr || !std::isfinite(*number) || *number < 0.0) {
    return std::nullopt;  // -0 compares equal to 0 and passes
  }
  // The saturating conversion matters because a plain cast of an out-of-range double is undefined
  // behaviour. 12.9 gives 12, and 1e30 gives the largest 64-bit value.
  return sat::to_int<std::uint64_t>(*number);
}

namespace {

// An absent member, one of another kind and an empty array all give an empty span, so callers can
// loop over the result without a test.
std::span<const Payload> array_member(const Payload& object, std::string_view key) noexcept {
  const Payload* member = object.get(key);
  if (member == nullptr) {
    return {};
  }
  const payload::Array* array = member->as_array();
  if (array == nullptr) {
    return {};
  }
  return {array->data(), array->size()};
}

}  // namespace

const std::string* string_member(const Payload& object, std::string_view key) noexcept {
  const Payload* member = object.get(key);
  return member == nullptr ? nullptr : member->as_string();
}

// Checks the kind only: NaN, infinities and negative numbers are returned as they are, and callers
// that need a range test it themselves.
std::optional<double> number_member(const Payload& object, std::string_view key) noexcept {
  const Payload* member = object.get(key);
  if (member == nullptr || !member->is_number()) {
    return std::nullopt;
  }
  return *member->as_number();
}

std::optional<bool> bool_member(const Payload& object, std::string_view key) noexcept {
  const Payload* member = object.get(key);
  if (member == nullptr || !member->is_bool()) {
    return std::nullopt;
  }
  return *member->as_bool();
}

std::span<const Payload> tracks(const Payload& session) noexcept { return array_member(session, "tracks"); }

std::span<const Payload> clips(const Payload& session) noexcept { return array_member(session, "clips"); }

// An absent pan gives 0 and is accepted, a text gives 0 and is refused, and NaN is refused while
// remaining in the value. The flag is therefore needed to tell a real centre position from an
// unusable one.
PanReading read_pan(const Payload& track) noexcept {
  PanReading reading;
  const Payload* pan = track.get("pan");
  if (pan == nullptr || pan->is_undefined()) {
    return reading;
  }
  if (const double* number = pan->as_number()) {
    reading.value = *number;
    reading.refused = !std::isfinite(*number);
  } else {
    reading.refused = true;
  }
  return reading;
}

std::optional<TrackView> read_track(const Payload& track) noexcept {
  if (!track.is_object()) {
    return std::nullopt;
  }
  const std::string* id = string_member(track, "id");
  // The id is the one member a track cannot do without; the others below fall back to defaults.
  if (id == nullptr) {
    return std::nullopt;
  }
  TrackView view;
  view.id = *id;
  if (const std::string* kind = string_member(track, "kind")) {
    if (*kind == "master") {
      view.kind = TrackKind::Master;
    } else if (*kind == "bus") {
      view.kind = TrackKind::Bus;
    }
  }
  view.gain = number_member(track, "gain").value_or(1.0);
  view.pan = read_pan(track);
  view.muted = bool_member(track, "muted").value_or(false);
  view.soloed = bool_member(track, "soloed").value_or(false);
  view.sends = array_member(track, "sends");
  view.effects = array_member(track, "effects");
  const Payload* instrument = track.get("instrument");
  view.instrument = instrument != nullptr && instrument->is_object() ? instrument : nullptr;
  return view;
}

std::optional<SendView> read_send(const Payload& send) noexcept {
  if (!send.is_object()) {
    return std::nullopt;
  }
  const std::string* bus = string_member(send, "busId");
  if (bus == nullptr) {
    return std::nullopt;
  }
  SendView view;
  view.bus_id = *bus;
  view.enabled = bool_member(send, "enabled").value_or(false);
  view.pre_fader = bool_member(send, "preFader").value_or(false);
  view.level = number_member(send, "level").value_or(1.0);
  return view;
}

bool is_midi_clip(const Payload& clip) noexcept {
  const Payload* notes = clip.get("midiNotes");
  return notes != nullptr && !notes->is_null();
}

std::optional<AudioClipView> read_audio_clip(const Payload& clip) noexcept {
  // The MIDI test comes first, so a clip with notes is rejected here even when it also names a
  // source.
  if (!clip.is_object() || is_midi_clip(clip)) {
    return std::nullopt;
  }
  const std::string* track = string_member(clip, "trackId");
  const std::string* source = string_member(clip, "sourceId");
  if (track == nullptr || source == nullptr) {
    return std::nullopt;
  }
  const auto start = frame_count(clip.get("startFrame"));
  const auto count = frame_count(clip.get("frameCount"));
  // Start and length have no usable default, so a bad one drops the clip. A length of 0 is still a
  // valid frame count and passes.
  if (!start || !count) {
    return std::nullopt;
  }
  AudioClipView view;
  view.track_id = *track;
  view.source_id = *source;
  view.start_frame = *start;
  view.frame_count = *count;
  view.source_offset_frames = frame_count(clip.get("sourceOffsetFrames")).value_or(0);
  view.fade_in_frames = frame_count(clip.get("fadeInFrames")).value_or(0);
  view.fade_out_frames = frame_count(clip.get("fadeOutFrames")).value_or(0);
  view.loop_phase_frames = frame_count(clip.get("loopPhaseFrames")).value_or(0);
  const auto loop = frame_count(clip.get("loopDurationFrames"));
  // With a frame count of 100 and a phase of 20, a loop of 119 frames is kept, while one of 120 is
  // dropped because the clip ends before it would repeat. The saturating sum keeps a huge count
  // from wrapping to a small number and dropping a valid loop.
  if (loop && *loop > 0 && *loop < tarvik_common::saturate::add(view.frame_count, view.loop_phase_frames)) {
    view.loop_duration_frames = loop;
  }
  // Stays optional because an absent duration differs from a duration of 0.
  view.source_duration_frames = frame_count(clip.get("sourceDurationFrames"));
  view.gain_db = number_member(clip, "gainDb").value_or(0.0);
  // Decibels to an amplitude factor: 0 dB gives 1, -20 dB gives 0.1 and 20 dB gives 10.
  view.gain = std::pow(10.0, view.gain_db / 20.0);
  return view;
}

// The two values are checked separately, so a bad bpm keeps its default without discarding a good
// time signature, and the reverse.
Tempo read_tempo(const Payload& session) noexcept {
  Tempo tempo;
  const Payload* object = session.get("tempo");
  if (object == nullptr || !object->is_object()) {
    return tempo;
  }
  if (auto bpm = number_member(*object, "bpm"); bpm && std::isfinite(*bpm) && *bpm > 0.0) {
    tempo.bpm = *bpm;
  }
  const std::span<const Payload> signature = array_member(*object, "timeSignature");
  if (!signature.empty()) {
    const double* beats = signature.front().as_number();
    // Compared before truncation: 0.5 is refused and keeps the default, 1.9 becomes 1, and 70000
    // saturates to 65535. Only the first element of the signature is read.
    if (beats != nullptr && std::isfinite(*beats) && *beats >= 1.0) {
      tempo.beats_per_bar = sat::to_int<std::uint16_t>(*beats);
    }
  }
  return tempo;
}

MetronomeSettings read_metronome(const Payload& session) noexcept {
  MetronomeSettings settings;
  const Payload* object = session.get("metronome");
  if (object == nullptr || !object->is_object()) {
    return settings;
  }
  settings.enabled = bool_member(*object, "enabled").value_or(false);
  if (auto gain = number_member(*object, "gain")) {
    // A number that is out of range silences the metronome, whereas a gain that is not a number
    // leaves the default of 1.0. NaN is caught by the finite test.
    settings.gain = std::isfinite(*gain) && *gain >= 0.0 ? *gain : 0.0;
  }
  return settings;
}

std::optional<LoopRegion> read_loop_region(const Payload& session) noexcept {
  const Payload* object = session.get("loopRegion");
  if (object == nullptr || !object->is_object()) {
    return std::nullopt;
  }
  // Only the kinds are checked, so a region that ends before it starts is returned unchanged.
  const auto start = number_member(*object, "startSeconds");
  const auto end = number_member(*object, "endSeconds");
  if (!start || !end) {
    return std::nullopt;
  }
  return LoopRegion{*start, *end};
}

}  // namespace tarvik_engine_host::session_document
