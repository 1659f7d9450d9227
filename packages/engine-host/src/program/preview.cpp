/*
 * Turns a note preview request into one PreviewCommand and queues it for the audio thread. resolve
 * checks the request, finds the track in the session and branches on its instrument: ora notes are
 * built on the spot, kit tracks go to resolve_sampler and the rest to resolve_synth. An empty
 * result from a branch means the request has no command. PreviewSender queues commands and frees
 * what came back, over rings it shares with the receiver that preview_queue makes with it.
 */
#include "preview.hpp"

#include <algorithm>
#include <cmath>

#include "drum_kits.hpp"
#include "instrument_map.hpp"
#include "midi_feed.hpp"
#include "saturate.hpp"

namespace tarvik_engine_host::preview {

namespace {

const payload::Array* session_tracks(const payload::Payload& session) {
  const payload::Payload* tracks = session.is_object() ? session.get("tracks") : nullptr;
  return tracks == nullptr ? nullptr : tracks->as_array();
}

}  // namespace

std::size_t PreviewSender::collect_returns() {
  std::size_t count = 0;
  PreviewCommand spent;
  while (rings_->returns.pop(spent)) {
    spent = PreviewCommand{};  // frees what it owned, here
    ++count;
  }
  return count;
}

bool PreviewSender::send(PreviewCommand command) {
  // Emptied first, so the return ring has room again before another command that must come back
  // through it is queued.
  collect_returns();
  return rings_->commands.push(command);
}

std::pair<PreviewSender, PreviewReceiver> preview_queue() {
  auto rings = std::make_shared<PreviewRings>();
  return {PreviewSender(rings), PreviewReceiver(rings)};
}

std::optional<std::size_t> preview_slot(const payload::Payload& session, std::string_view track_id) {
  const payload::Array* tracks = session_tracks(session);
  if (tracks == nullptr) {
    return std::nullopt;
  }
  // derive_in_window numbers its instrument lanes from the same id list, so this position is also
  // the lane index; both must keep using that list.
  const auto ids = midi_feed::instrument_track_ids(*tracks);
  const auto found = std::ranges::find(ids, track_id);
  if (found == ids.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(found - ids.begin());
}

std::optional<PreviewCommand> resolve(const payload::Payload& session, const NotePreviewRequest& request,
                                      tarvik_soundfont::prepare::NotePlanner& planner,
                                      RoundRobin& round_robin, const drum_kit_worker::DrumKitWorker* worker,
                                      std::uint32_t sample_rate) {
  // Handled before the key and track checks, so a stop needs neither a valid key nor an existing
  // track.
  if (request.kind == NoteRequestKind::StopAll) {
    return PreviewCommand{StopAll{}};
  }
  // NaN would pass both range comparisons, hence the separate finite test. Past this point the key
  // lies in 0..127.
  if (!std::isfinite(request.key) || request.key < 0.0 || request.key > 127.0) {
    return std::nullopt;
  }
  const auto key = tarvik_common::saturate::to_int<std::uint8_t>(request.key);
  const payload::Array* tracks = session_tracks(session);
  if (tracks == nullptr) {
    return std::nullopt;
  }
  const payload::Payload* track = nullptr;
  for (const payload::Payload& candidate : *tracks) {
    const payload::Payload* id = candidate.is_object() ? candidate.get("id") : nullptr;
    if (id != nullptr && id->as_string() != nullptr && *id->as_string() == request.track_id) {
      track = &candidate;
      break;
    }
  }
  if (track == nullptr) {
    return std::nullopt;
  }
  // A failed catalogue (nullptr) affects only "drum-sampler" tracks: "ora" maps first.
  const instrument_map::TrackInstrument instrument =
      instrument_map::instrument_for_track(*track, drum_kits::catalogue());
  if (std::holds_alternative<instrument_map::Ora>(instrument)) {
    if (request.kind == NoteRequestKind::NoteOff) {
      return PreviewCommand{OraNoteOff{key}};
    }
    if (!std::isfinite(request.velocity)) {
      return std::nullopt;
    }
    return PreviewCommand{OraNoteOn{key, static_cast<float>(std::clamp(request.velocity, 0.0, 1.0))}};
  }
  if (const auto* kit = std::get_if<instrument_map::DrumKit>(&instrument)) {
    const drum_kit_worker::SharedKit prepared =
        worker != nullptr ? worker->prepared_kit(kit->index, sample_rate) : nullptr;
    // A missing worker and a kit that is not prepared at this rate end the same way: no command,
    // and no fallback to the synth.
    if (!prepared) {
      return std::nullopt;
    }
    return resolve_sampler(request, key, round_robin, *prepared);
  }
  return resolve_synth(*track, request, key, planner);
}

std::optional<PreviewCommand> resolve_synth(const payload::Payload& track, const NotePreviewRequest& request,
                                            std::uint8_t key,
                                            tarvik_soundfont::prepare::NotePlanner& planner) {
  const instrument_map::PackedPatch patch = instrument_map::patch_for_track(track);
  const std::uint8_t channel = instrument_map::patch_channel(patch);
  if (request.kind == NoteRequestKind::NoteOff) {
    return PreviewCommand{SynthNoteOff{channel, key}};
  }
  // The planner must know the channel's patch before resolve_note. A note-off returns above
  // without touching the planner.
  if (!planner.patch_change(channel, instrument_map::patch_program(patch),
                            instrument_map::patch_bank_msb(patch), instrument_map::patch_bank_lsb(patch))) {
    return std::nullopt;
  }
  if (!std::isfinite(request.velocity)) {
    return std::nullopt;
  }
  // Scales 0..1 to a MIDI velocity: 0.5 gives 63.5 and so 64, while 0.003 gives 0.381 and so 0.
  // Zero makes no command, because MIDI reads a note-on with velocity 0 as a note-off.
  const int v = std::clamp(tarvik_common::saturate::round_to_int<int>(request.velocity * 127.0), 0, 127);
  if (v == 0) {
    return std::nullopt;
  }
  auto recipes = planner.resolve_note(channel, key, static_cast<std::uint8_t>(v));
  if (!recipes) {
    return std::nullopt;
  }
  return PreviewCommand{SynthNoteOn{channel, key, static_cast<std::uint8_t>(v), std::move(*recipes)}};
}

std::optional<PreviewCommand> resolve_sampler(const NotePreviewRequest& request, std::uint8_t key,
                                              RoundRobin& round_robin,
                                              const drum_kit_prepare::PreparedDrumKit& kit) {
  if (request.kind == NoteRequestKind::NoteOff || !std::isfinite(request.velocity)) {
    return std::nullopt;
  }
  const std::optional<std::uint16_t> entry = kit.key_table[key];
  if (!entry || *entry >= kit.notes.size()) {
    return std::nullopt;
  }
  const std::size_t index = *entry;
  const drum_kit_prepare::PreparedNote& note = kit.notes[index];
  const auto v = static_cast<float>(std::clamp(request.velocity, 0.0, 1.0));
  if (note.zones.empty()) {
    return std::nullopt;
  }
  // Takes the first zone whose upper bound reaches v: with bounds 0.4 and 0.9, v = 0.6 picks the
  // second, and v = 1.0 reaches neither and falls back to the last.
  const auto chosen = std::ranges::find_if(note.zones, [&](const auto& zone) { return zone.hi >= v; });
  const drum_kit_prepare::PreparedZone& zone = chosen != note.zones.end() ? *chosen : note.zones.back();
  if (index >= kRoundRobinCounters) {
    return std::nullopt;
  }
  const std::size_t m = zone.samples.size();
  // The counter belongs to the note entry, not to the zone. With 3 samples and a counter of 4 this
  // picks sample 1. The max avoids a modulo by zero; an empty zone then gives i = 0, which fails
  // the check below.
  const std::uint64_t i = round_robin[index] % std::max<std::size_t>(m, 1);
  if (i >= m) {
    return std::nullopt;
  }
  // Advanced only once a hit is certain, so refused requests do not skip a sample.
  round_robin[index] += 1;
  return PreviewCommand{DrumHit{v, zone.samples[static_cast<std::size_t>(i)]}};
}

}  // namespace tarvik_engine_host::preview
