/*
 * Derives the immutable-by-convention event lists that the renderers play, one feed per track and
 * instrument kind. Each derivation walks the track's clips, converts note ticks to frames at the
 * session tempo, trims them to the clip's visible part and sorts the events stably by frame.
 * SoundFont and "ora" feeds share `place_note` and also carry sorted span starts and ends, from
 * which `open_at` counts sounding notes after a seek. Drum feeds hold hits alone, without note
 * offs or spans. Malformed clips and notes are skipped one by one, so the rest of the track still
 * plays.
 */
#include "midi_feed.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>

#include "diag.hpp"
#include "instrument_map.hpp"
#include "saturate.hpp"

namespace tarvik_engine_host::midi_feed {

namespace {

namespace sat = tarvik_common::saturate;
using Controller = InstrumentEvent::Controller;
using NoteOff = InstrumentEvent::NoteOff;
using NoteOn = InstrumentEvent::NoteOn;
using ProgramChange = InstrumentEvent::ProgramChange;

// The velocity of a note without a usable one, about 0.787; the SoundFont path uses the same level
// as the integer 100.
constexpr float kDefaultVelocity = static_cast<float>(100.0 / 127.0);

bool is_true(const payload::Payload& object, std::string_view key) {
  const payload::Payload* value = object.get(key);
  return value != nullptr && value->as_bool() != nullptr && *value->as_bool();
}

bool string_equals(const payload::Payload& object, std::string_view key, std::string_view wanted) {
  const payload::Payload* value = object.get(key);
  return value != nullptr && value->as_string() != nullptr && *value->as_string() == wanted;
}

const double* number(const payload::Payload& object, std::string_view key) {
  const payload::Payload* value = object.get(key);
  return value != nullptr ? value->as_number() : nullptr;
}

// A clip of the track: where it starts and ends on the timeline, and how much of its
// material is hidden before its start.
struct Clip {
  // Borrowed from the session payload, which must outlive the clip and any `PlacedNote` made from
  // it.
  const payload::Array* notes = nullptr;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t offset = 0;
};

std::vector<Clip> track_clips(const payload::Payload& session, std::string_view track_id) {
  std::vector<Clip> clips;
  const payload::Payload* all = session.get("clips");
  if (all == nullptr || all->as_array() == nullptr) {
    return clips;
  }
  for (const payload::Payload& clip : *all->as_array()) {
    if (!clip.is_object() || !string_equals(clip, "trackId", track_id)) {
      continue;
    }
    const payload::Payload* notes = clip.get("midiNotes");
    const double* start = number(clip, "startFrame");
    const double* count = number(clip, "frameCount");
    // Negative or non-finite positions are refused before the conversion to unsigned frames; a bad
    // "sourceOffsetFrames", in contrast, merely leaves the offset at 0 and keeps the clip.
    if (notes == nullptr || notes->as_array() == nullptr || start == nullptr || count == nullptr ||
        !std::isfinite(*start) || !std::isfinite(*count) || *start < 0.0 || *count < 0.0) {
      continue;
    }
    Clip out;
    out.notes = notes->as_array();
    out.start = sat::to_int<std::uint64_t>(*start);
    // Saturating, so a huge frame count pins the end at the largest frame instead of wrapping to
    // before the start.
    out.end = sat::add(out.start, sat::to_int<std::uint64_t>(*count));
    const double* offset = number(clip, "sourceOffsetFrames");
    if (offset != nullptr && std::isfinite(*offset) && *offset >= 0.0) {
      out.offset = sat::to_int<std::uint64_t>(*offset);
    }
    clips.push_back(out);
  }
  return clips;
}

// A note of a clip placed on the timeline.
struct PlacedNote {
  std::uint8_t key = 0;
  std::uint64_t on = 0;
  std::uint64_t off = 0;
  const payload::Payload* note = nullptr;
};

// The note rules shared by SoundFont and "ora" feeds; none when the note is skipped.
std::optional<PlacedNote> place_note(const payload::Payload& note, const Clip& clip, double tempo,
                                     std::uint32_t rate) {
  if (!note.is_object()) {
    return std::nullopt;
  }
  const double* pitch = number(note, "pitch");
  const double* start_tick = number(note, "startTick");
  const double* duration = number(note, "durationTicks");
  if (pitch == nullptr || start_tick == nullptr || duration == nullptr) {
    return std::nullopt;
  }
  if (!std::isfinite(*pitch) || *pitch < 0.0 || *pitch > 127.0) {
    return std::nullopt;
  }
  const double end_sum = *start_tick + *duration;
  // Testing the sum also rejects a duration that is NaN or infinite, which has no check of its
  // own.
  if (!std::isfinite(*start_tick) || *start_tick < 0.0 || !std::isfinite(end_sum) || end_sum < 0.0) {
    return std::nullopt;
  }
  // An end before the start (a negative duration) makes a zero-length note: its note off
  // must never sort before its own note on.
  const double end_tick = std::max(end_sum, *start_tick);
  const auto start_frame = tick_frame(*start_tick, tempo, rate);
  const auto end_frame = tick_frame(end_tick, tempo, rate);
  // A note that ends at or before the hidden part's end is never heard. One that straddles that
  // point is kept and starts late.
  if (!start_frame || !end_frame || *end_frame <= clip.offset) {
    return std::nullopt;
  }
  const std::uint64_t end_relative = *end_frame - clip.offset;
  // At 120 bpm and 48000 Hz, ticks 480 to 960 are frames 24000 to 48000. In a clip starting at
  // 100000 with offset 30000, the note begins at 100000, since its start is hidden, and ends at
  // 100000 + 18000 = 118000.
  const std::uint64_t on =
      sat::add(clip.start, *start_frame > clip.offset ? *start_frame - clip.offset : 0);
  if (on >= clip.end) {
    return std::nullopt;
  }
  // Cut at the clip's end, so no note rings past its clip; as `on` is below that end, `off` is
  // never before `on`.
  const std::uint64_t off = std::min(clip.end, sat::add(clip.start, end_relative));
  return PlacedNote{sat::to_int<std::uint8_t>(*pitch), on, off, &note};
}

template <class Event>
void stable_sort_by_frame(std::vector<Event>& events) {
  // Stability matters: events on one frame keep the order they were added in, which puts a
  // zero-length note's on before its off and the bank and program setup before notes at frame 0.
  std::ranges::stable_sort(events, {}, [](const Event& e) { return e.frame; });
}

// Entries already in frame order, stably bucketed by (channel, key): the order
// `span_index` gives, in linear time.
std::vector<SpanEntry> bucket_by_note(const std::vector<SpanEntry>& by_frame) {
  // A counting sort. Counts are stored one place up, so that after the running sum each bucket's
  // cell holds its first output position. For keys 60, 64, 60 on channel 0, cell 60 becomes 0 and
  // cell 64 becomes 2, giving 60, 60, 64.
  std::vector<std::size_t> offsets(16 * 128 + 1, 0);
  for (const SpanEntry& e : by_frame) {
    ++offsets[(e.channel & 15U) * 128 + (e.key & 127U) + 1];
  }
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    offsets[i] += offsets[i - 1];
  }
  std::vector<SpanEntry> out(by_frame.size());
  for (const SpanEntry& e : by_frame) {
    // The cell advances with each entry placed, so entries of one note stay in frame order, as
    // `open_at` requires.
    out[offsets[(e.channel & 15U) * 128 + (e.key & 127U)]++] = e;
  }
  return out;
}

}  // namespace

// With 480 ticks to a quarter note, tick 480 at 120 bpm and 48000 Hz gives 1 * 60 / 120 * 48000 =
// frame 24000. The steps run in a fixed order because regrouping them could change the
// floating-point rounding and thus the frame.
std::optional<std::uint64_t> tick_frame(double tick, double tempo, std::uint32_t sample_rate) noexcept {
  double value = tick / 480.0;
  value = value * 60.0;
  value = value / tempo;
  value = value * static_cast<double>(sample_rate);
  const double rounded = std::round(value);
  // Accepts zero and positive normal numbers; NaN, infinity and negative results, such as a zero
  // tempo can produce, give none.
  if (!(rounded == 0.0 || (std::isnormal(rounded) && rounded > 0.0))) {
    return std::nullopt;
  }
  return sat::to_int<std::uint64_t>(rounded);
}

// The result is always finite and above 0, so `tick_frame` can divide by it; 120 stands in for a
// missing or unusable tempo.
double bpm(const payload::Payload& session) {
  const payload::Payload* tempo = session.get("tempo");
  const payload::Payload* value = tempo != nullptr ? tempo->get("bpm") : nullptr;
  if (value != nullptr && value->as_number() != nullptr && std::isfinite(*value->as_number()) &&
      *value->as_number() > 0.0) {
    return *value->as_number();
  }
  return 120.0;
}

// The returned views point into the strings of `tracks`, which must outlive them.
std::vector<std::string_view> instrument_track_ids(const payload::Array& tracks) {
  bool solo = false;
  for (const payload::Payload& track : tracks) {
    // A solo on any track but the master counts, including kinds that play no MIDI, so soloing one
    // of those silences every MIDI track that is not soloed itself.
    if (track.is_object() && !string_equals(track, "kind", "master") && is_true(track, "soloed")) {
      solo = true;
      break;
    }
  }
  std::vector<std::string_view> ids;
  for (const payload::Payload& track : tracks) {
    // Mute is tested first and therefore wins over solo on the same track.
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

SpanIndex span_index(std::vector<NoteSpan> spans) {
  SpanIndex index;
  index.starts.reserve(spans.size());
  index.ends.reserve(spans.size());
  for (const NoteSpan& span : spans) {
    index.starts.push_back({span.channel, span.key, span.start});
    index.ends.push_back({span.channel, span.key, span.end});
  }
  const auto order = [](const SpanEntry& a, const SpanEntry& b) {
    return std::tie(a.channel, a.key, a.frame) < std::tie(b.channel, b.key, b.frame);
  };
  // Starts and ends are sorted separately, which loses the pairing of each span; `open_at` needs
  // just the counts on either side of a frame.
  std::ranges::sort(index.starts, order);
  std::ranges::sort(index.ends, order);
  return index;
}

// Counts notes begun before `frame` less those ended before it, in logarithmic time. With spans
// 100 to 200 and 150 to 300 on one key, frame 180 gives 2 - 0 = 2 and frame 250 gives 2 - 1 = 1.
// Both comparisons are strict: at frame 200 the first note still counts, because its note off
// there has yet to be played, and a note starting exactly at `frame` does not.
std::size_t InstrumentFeed::open_at(std::uint8_t channel, std::uint8_t key, std::uint64_t frame) const noexcept {
  const auto below = [&](const std::vector<SpanEntry>& entries) -> std::size_t {
    const auto first = std::ranges::lower_bound(entries, std::pair(channel, key), {},
                                                [](const SpanEntry& e) { return std::pair(e.channel, e.key); });
    // Depends on the (channel, key, frame) order: from the key's first entry on, the matching ones
    // form a prefix, so the distance is the count.
    const auto last = std::partition_point(first, entries.end(), [&](const SpanEntry& e) {
      return e.channel == channel && e.key == key && e.frame < frame;
    });
    return static_cast<std::size_t>(last - first);
  };
  const std::size_t started = below(spans.starts);
  const std::size_t ended = below(spans.ends);
  return started > ended ? started - ended : 0;
}

SharedFeed derive_track_feed(const payload::Payload& session, std::string_view track_id,
                             tarvik_soundfont::prepare::NotePlanner& planner, std::uint32_t patch,
                             std::uint32_t sample_rate) {
  const std::uint8_t channel = instrument_map::patch_channel(patch);
  const std::uint8_t program = instrument_map::patch_program(patch);
  const std::uint8_t msb = instrument_map::patch_bank_msb(patch);
  const std::uint8_t lsb = instrument_map::patch_bank_lsb(patch);
  // Must come before the notes: `resolve_note` is given no program or bank, so the planner has to
  // know the channel's patch by then. A refused patch yields no feed at all.
  if (auto selected = planner.patch_change(channel, program, msb, lsb); !selected) {
    tarvik_common::diag::engine_line("not rendering MIDI track " + tarvik_common::diag::escape(track_id) +
                                     ": the mounted bank resolves no patch " + std::to_string(lsb) + ":" +
                                     std::to_string(msb) + ":" + std::to_string(program) + " on channel " +
                                     std::to_string(channel) + " (" + selected.error().text() + ")");
    return nullptr;
  }
  auto feed = std::make_shared<InstrumentFeed>();
  feed->kind = FeedKind::SoundFont;
  feed->track_id = std::string(track_id);
  std::vector<InstrumentEvent>& events = feed->events;
  // Bank select goes ahead of the program change, as MIDI applies a bank at the next program
  // change. A zero bank byte needs no event, because the scan further down starts from bank 0.
  if (msb != 0) {
    events.push_back({0, Controller{channel, 0, msb}});
  }
  if (lsb != 0) {
    events.push_back({0, Controller{channel, 32, lsb}});
  }
  events.push_back({0, ProgramChange{channel, program}});

  const double tempo = bpm(session);
  std::vector<NoteSpan> spans;
  std::uint64_t skipped = 0;
  for (const Clip& clip : track_clips(session, track_id)) {
    for (const payload::Payload& note : *clip.notes) {
      const auto placed = place_note(note, clip, tempo, sample_rate);
      if (!placed) {
        continue;
      }
      std::uint8_t velocity = 100;
      if (const double* v = number(note, "velocity"); v != nullptr && std::isfinite(*v)) {
        // Scaled to MIDI's range, so 0.8 becomes 102. The lower limit is 1 because a MIDI note on
        // with velocity 0 means note off.
        velocity = static_cast<std::uint8_t>(std::clamp(sat::round_to_int<int>(*v * 127.0), 1, 127));
      }
      auto recipes = planner.resolve_note(channel, placed->key, velocity);
      if (!recipes) {
        // An unresolved note adds no on, off or span, which keeps the events and the span counts
        // in agreement; one summary line reports them all.
        skipped = sat::add(skipped, 1);
        continue;
      }
      events.push_back({placed->on, NoteOn{channel, placed->key, velocity, std::move(*recipes)}});
      events.push_back({placed->off, NoteOff{channel, placed->key}});
      spans.push_back({placed->on, channel, placed->key, placed->off});
    }
  }
  if (skipped != 0) {
    tarvik_common::diag::engine_line("not rendering " + std::to_string(skipped) + " note(s) on MIDI track " +
                                     tarvik_common::diag::escape(track_id) +
                                     ": the mounted bank resolves no voice for them");
  }
  stable_sort_by_frame(events);

  // Replays the sorted events while tracking each channel's bank, so that every program change is
  // listed with the bank in force at its frame. It has to run after the sort, or a controller
  // could be credited to the wrong change.
  std::array<std::uint8_t, 16> msbs{};
  std::array<std::uint8_t, 16> lsbs{};
  for (const InstrumentEvent& event : events) {
    if (const auto* cc = std::get_if<Controller>(&event.kind); cc != nullptr && cc->channel < 16) {
      if (cc->controller == 0) {
        msbs[cc->channel] = cc->value & 127U;
      } else if (cc->controller == 32) {
        lsbs[cc->channel] = cc->value & 127U;
      }
    } else if (const auto* pc = std::get_if<ProgramChange>(&event.kind)) {
      // Channels from 16 up lie outside the two arrays and are recorded with bank 0.
      const bool known = pc->channel < 16;
      feed->patch_changes.push_back({event.frame, pc->channel, pc->program,
                                     known ? msbs[pc->channel] : std::uint8_t{0},
                                     known ? lsbs[pc->channel] : std::uint8_t{0}});
    }
  }
  feed->spans = span_index(std::move(spans));
  return feed;
}

SharedFeed derive_ora_feed(const payload::Payload& session, std::string_view track_id,
                           std::uint32_t sample_rate) {
  auto feed = std::make_shared<InstrumentFeed>();
  feed->kind = FeedKind::Ora;
  feed->track_id = std::string(track_id);
  const double tempo = bpm(session);
  const std::vector<Clip> clips = track_clips(session, track_id);
  std::size_t notes = 0;
  for (const Clip& clip : clips) {
    notes += clip.notes->size();
  }
  // An upper bound, two events for each note in the clips; skipped notes leave some of it unused.
  feed->ora_events.reserve(2 * notes);
  for (const Clip& clip : clips) {
    for (const payload::Payload& note : *clip.notes) {
      const auto placed = place_note(note, clip, tempo, sample_rate);
      if (!placed) {
        continue;
      }
      float velocity = kDefaultVelocity;
      if (const double* v = number(note, "velocity"); v != nullptr && std::isfinite(*v)) {
        // Unlike the SoundFont path, 0 is allowed here, since the event's kind and not its
        // velocity tells an on from an off.
        velocity = static_cast<float>(std::clamp(*v, 0.0, 1.0));
      }
      feed->ora_events.push_back({OraNoteEvent::Kind::NoteOn, placed->key, velocity, placed->on});
      feed->ora_events.push_back({OraNoteEvent::Kind::NoteOff, placed->key, 0.0F, placed->off});
    }
  }
  stable_sort_by_frame(feed->ora_events);
  // Every note gave one note on and one note off, so the sorted events hold the span
  // starts and ends in frame order.
  std::vector<SpanEntry> starts;
  std::vector<SpanEntry> ends;
  starts.reserve(feed->ora_events.size() / 2);
  ends.reserve(feed->ora_events.size() / 2);
  for (const OraNoteEvent& e : feed->ora_events) {
    (e.kind == OraNoteEvent::Kind::NoteOn ? starts : ends).push_back({0, e.key, e.frame});
  }
  // All entries carry channel 0, so `open_at` must be asked with channel 0 for an "ora" feed.
  feed->spans.starts = bucket_by_note(starts);
  feed->spans.ends = bucket_by_note(ends);
  return feed;
}

// Reads no "durationTicks": a hit is a start frame, a sample and a velocity, so a note without a
// duration, which `place_note` would skip, still sounds here.
SharedFeed derive_drum_sampler_feed(const payload::Payload& session, std::string_view track_id,
                                    const drum_kit_prepare::PreparedDrumKit& kit, std::uint32_t sample_rate) {
  auto feed = std::make_shared<InstrumentFeed>();
  feed->kind = FeedKind::DrumSampler;
  feed->track_id = std::string(track_id);
  std::array<std::uint64_t, drum_kit_prepare::kKeys> round_robin{};
  const double tempo = bpm(session);
  for (const Clip& clip : track_clips(session, track_id)) {
    for (const payload::Payload& note : *clip.notes) {
      if (!note.is_object()) {
        continue;
      }
      const double* pitch = number(note, "pitch");
      const double* start_tick = number(note, "startTick");
      if (pitch == nullptr || start_tick == nullptr || !std::isfinite(*pitch) || *pitch < 0.0 || *pitch > 127.0 ||
          !std::isfinite(*start_tick) || *start_tick < 0.0) {
        continue;
      }
      const auto frame = tick_frame(*start_tick, tempo, sample_rate);
      if (!frame) {
        continue;
      }
      const std::uint64_t hit = sat::add(clip.start, *frame > clip.offset ? *frame - clip.offset : 0);
      if (hit >= clip.end) {
        continue;
      }
      float velocity = kDefaultVelocity;
      if (const double* v = number(note, "velocity"); v != nullptr && std::isfinite(*v)) {
        velocity = static_cast<float>(std::clamp(*v, 0.0, 1.0));
      }
      const auto entry = kit.key_table[sat::to_int<std::uint8_t>(*pitch)];
      // The entry indexes both the kit's notes and the round-robin counters, so it is checked
      // against both sizes; a key without an entry is silent.
      if (!entry || *entry >= kit.notes.size() || *entry >= drum_kit_prepare::kKeys) {
        continue;
      }
      const drum_kit_prepare::PreparedNote& prepared = kit.notes[*entry];
      if (prepared.zones.empty()) {
        continue;
      }
      const float wanted = std::min(velocity, 1.0F);
      // Takes the first zone whose `hi` reaches the velocity, so the zones' order decides. With
      // `hi` values 0.5 and 1.0, velocity 0.6 picks the second; a velocity above them all falls to
      // the last zone.
      const auto chosen = std::ranges::find_if(prepared.zones, [&](const auto& zone) { return zone.hi >= wanted; });
      const drum_kit_prepare::PreparedZone& zone = chosen != prepared.zones.end() ? *chosen : prepared.zones.back();
      if (zone.samples.empty()) {
        continue;
      }
      // One counter per prepared note, shared by its velocity zones. With three samples,
      // successive hits take 0, 1, 2, 0. It advances in clip and note order, before the sort by
      // frame, and skipped notes do not move it.
      std::uint64_t& counter = round_robin[*entry];
      const auto& sample = zone.samples[static_cast<std::size_t>(counter % zone.samples.size())];
      ++counter;
      feed->drum_events.push_back({sample, hit, velocity});
    }
  }
  stable_sort_by_frame(feed->drum_events);
  return feed;
}

}  // namespace tarvik_engine_host::midi_feed
