/*
 * Derives the playable program from a session document: clips, instrument routes, effect buses,
 * monitor taps and meter taps. derive_in_window compiles the mix graph, numbers the meter slots,
 * decides which buses are materialized, then hands clips, instrument lanes and monitored inputs to
 * the planner before finishing it. Context carries the state these steps share, and place_clip
 * uses it for one clip at a time. A signal goes either straight to the output with its own meter
 * taps or onto a bus that takes over route and taps; keeping those two exclusive is what stops it
 * from being heard or metered twice.
 */
#include "program.hpp"

#include <cmath>
#include <utility>

#include "diag.hpp"
#include "effect_bus_plan.hpp"
#include "effect_bus_spec.hpp"
#include "meter_layout.hpp"
#include "metronome.hpp"
#include "midi_feed.hpp"
#include "send_meters.hpp"
#include "session_document.hpp"
#include "text.hpp"

namespace tarvik_engine_host::program {

namespace {

using effect_bus_order::MeterSlots;
using effect_bus_plan::EffectBusPlanner;
using effect_bus_spec::BusOutput;
using effect_bus_spec::DirectRoute;
using mix_matrix::MixMatrix;
using placed_clip::PlacedClip;
using BusTap = effect_bus_spec::MeterTap;

// Input matrices for mono material: the first is for a bus row that is itself mono, the second
// repeats the unit gain so that the signal reaches both sides of a stereo row.
constexpr MixMatrix kMonoInput{1.0f, 0.0f, 0.0f, 0.0f};
constexpr MixMatrix kMonoIntoStereo{1.0f, 0.0f, 1.0f, 0.0f};
constexpr std::string_view kRefusedPan =
    ": pan is present and not a finite number (a non-finite pan is rejected, never centered)";

// The planner's caps: source buses, materialized buses, pooled buffers, amp stages and
// convolvers.
constexpr std::uint64_t kSourceBusCap = 16;
constexpr std::uint64_t kMaterializedBusCap = 16;
constexpr std::uint64_t kBufferCap = 8;
constexpr std::uint64_t kAmpStageCap = 16;
constexpr std::uint64_t kConvolverCap = 16;

// A missing or non-array "tracks" reads as an empty list. The fallback is static because a
// reference to it is returned.
const payload::Array& tracks_array(const payload::Payload& session) {
  static const payload::Array kNone;
  const payload::Payload* tracks = session.get("tracks");
  return tracks != nullptr && tracks->as_array() != nullptr ? *tracks->as_array() : kNone;
}

void line(bool quiet, const std::string& message) {
  if (!quiet) {
    tarvik_common::diag::engine_line(message);
  }
}

// (row, mono) of the materialized bus `name`, none when it is not materialized.
std::optional<std::pair<std::uint64_t, bool>> materialized_row(const EffectBusPlanner& planner, std::string_view name) {
  const auto [row, mono] = planner.materialized_entry(name);
  if (!mono) {
    // The row number means something only when the entry's mono flag is set.
    return std::nullopt;
  }
  return std::pair(row, *mono);
}

// Bus inputs become planner rows: inputs into buses that are not materialised are
// dropped; a mono input into a bus not marked mono is spread.
std::vector<BusOutput> rows_for(const EffectBusPlanner& planner, const std::vector<mix_routes::BusInput>& inputs) {
  std::vector<BusOutput> rows;
  for (const auto& input : inputs) {
    if (const auto entry = materialized_row(planner, input.bus)) {
      rows.push_back({entry->first,
                      input.mono && !entry->second ? mix_matrix::spread(input.matrix) : input.matrix, 1.0f});
    }
  }
  return rows;
}

std::vector<BusTap> mono_folded(std::vector<BusTap> taps, bool fold) {
  if (fold) {
    for (auto& tap : taps) {
      tap.matrix = mix_matrix::mono_fold(tap.matrix);
    }
  }
  return taps;
}

// Clip taps have no level of their own, so one level is applied to them all: the track gain in a
// flat graph, 1 in a routed one.
std::vector<BusTap> with_level(const std::vector<placed_clip::MeterTap>& taps, float level, bool fold) {
  std::vector<BusTap> out;
  out.reserve(taps.size());
  for (const auto& tap : taps) {
    out.push_back({tap.slot, fold ? mix_matrix::mono_fold(tap.matrix) : tap.matrix, level});
  }
  return out;
}

std::vector<BusTap> bus_taps(const std::vector<LevelTap>& taps) {
  std::vector<BusTap> out;
  out.reserve(taps.size());
  for (const auto& tap : taps) {
    out.push_back({tap.slot, tap.route.matrix, tap.route.gain});
  }
  return out;
}

// Everything one derivation shares between its steps.
struct Context {
  // This and the next members refer to the caller's data, so a Context must not outlive the
  // derivation that made it.
  const payload::Payload& session;
  std::span<const payload::Payload> tracks;
  const SourceLookup& sources;
  const mix_graph::LiveValues& overlay;
  std::uint32_t device_rate;
  bool quiet;
  mix_graph::MixGraph graph;
  MeterSlots slots;
  EffectBusPlanner planner;
  // One flag per graph node, in node order.
  std::vector<bool> materialized;
  effect_bus_plan::TrackWidths widths;
  effect_bus_order::RouteCache route_cache;
  // Keyed by track id alone, so callers must ask for one width per track. A map keeps its entries
  // in place, so references from folded_for stay valid while more are added.
  std::map<std::string, effect_bus_plan::FoldedRoute, std::less<>> folded_cache;
  std::vector<PlacedClip> placed;
  std::vector<RateRefusal> refusals;

  std::optional<double> solo_gain(std::string_view id) const {
    // A track the graph already counts as audible need not be soloed itself; for the others the
    // track's own solo flag decides.
    return track_gain(tracks, overlay, id, !graph.source_audible(id));
  }

  // The track's folded route for width `mono`, computed once per track id.
  const effect_bus_plan::FoldedRoute& folded_for(std::string_view id, bool mono) {
    if (const auto it = folded_cache.find(id); it != folded_cache.end()) {
      return it->second;
    }
    // A muted or soloed-out track is folded with gain 0, and one without a usable pan with pan 0.
    auto folded = effect_bus_plan::folded_bus(graph, materialized, !graph.flat, id, slots,
                                              track_pan(tracks, overlay, id).value_or(0.0),
                                              solo_gain(id).value_or(0.0), mono);
    return folded_cache.emplace(std::string(id), std::move(folded)).first->second;
  }

  void place_clip(const payload::Payload& element);
};

// Places one clip by the first way that applies: into the track's own materialized row, onto a bus
// for the track's effect chain, or straight into the clip lane with extra contributions to
// materialized buses. Elements that fail a check are skipped and do not stop the derivation.
void Context::place_clip(const payload::Payload& element) {
  if (!element.is_object() || session_document::is_midi_clip(element)) {
    return;
  }
  const std::string* track_id = session_document::string_member(element, "trackId");
  const std::string* source_id = session_document::string_member(element, "sourceId");
  if (track_id == nullptr || source_id == nullptr) {
    return;
  }
  const bool routed = !graph.flat;
  double tg = 1.0;
  // In a flat graph mute and solo drop the clip here and the track gain is applied by hand. In a
  // routed graph tg stays 1 and the routes from the graph decide.
  if (!routed) {
    const auto gain = solo_gain(*track_id);
    if (!gain) {
      return;
    }
    tg = *gain;
  }
  // Needed for the routed case, where no gain lookup has yet shown that the track exists.
  if (find_track(tracks, *track_id) == nullptr) {
    return;
  }
  const auto pan = track_pan(tracks, overlay, *track_id);
  if (!pan) {
    line(quiet, "not placing a clip on track " + *track_id + std::string(kRefusedPan));
    return;
  }
  const effect_bus_order::ProgramSource* source = sources.find(*source_id);
  if (source == nullptr || !source->window) {
    line(quiet, "not placing a clip on track " + *track_id + ": source " + *source_id + " is not registered");
    return;
  }
  // Frames are played one to one, so a 44100 Hz source on a 48000 Hz device is left out. The
  // refusal is recorded only when not quiet, so a quiet derivation returns no rate refusals.
  if (source->sample_rate != static_cast<double>(device_rate)) {
    if (!quiet) {
      line(quiet, "refusing clip on source " + *source_id + ": registered at " +
                      tarvik_common::text::message_number(source->sample_rate) + " Hz, device runs at " +
                      std::to_string(device_rate) +
                      " Hz (rate-mismatched sources are refused, not resampled)");
      refusals.push_back({*track_id, *source_id, source->sample_rate, device_rate});
    }
    return;
  }
  const auto clip = session_document::read_audio_clip(element);
  if (!clip) {
    return;
  }
  // The width recorded for the track wins over the clip's own channel count, so that the clips of
  // one track agree. A source with fewer than two channels counts as mono when nothing is
  // recorded.
  const bool mono = widths.recorded(*track_id).value_or(source->window->channel_count() < 2);
  const double cg = clip->gain;

  PlacedClip placed_clip;
  placed_clip.source = source->window;
  placed_clip.start_frame = clip->start_frame;
  placed_clip.frame_count = clip->frame_count;
  placed_clip.source_offset_frames = clip->source_offset_frames;
  placed_clip.fade_in_frames = clip->fade_in_frames;
  placed_clip.fade_out_frames = clip->fade_out_frames;
  placed_clip.loop_duration_frames = clip->loop_duration_frames;
  placed_clip.loop_phase_frames = clip->loop_phase_frames;
  placed_clip.source_duration_frames = clip->source_duration_frames;

  // The track has a row of its own, which takes the signal from here on. The clip brings only its
  // clip gain and no taps, and returning here keeps it off the direct path.
  if (const auto entry = materialized_row(planner, *track_id)) {
    PlacedClip contribution = placed_clip;
    contribution.gain = cg;
    contribution.route = !mono ? MixMatrix::identity() : (entry->second ? kMonoInput : kMonoIntoStereo);
    planner.push_contribution(entry->first, std::move(contribution));
    return;
  }

  const std::optional<effect_bus_order::TrackRoutes>* routes = nullptr;
  float tap_level = 1.0f;
  const auto own_slot = slots.track_slot(*track_id);
  if (!routed) {
    // The pan sits in the matrix and the gains are multiplied: a track gain of 0.5 and a clip gain
    // of 0.8 give 0.4.
    placed_clip.route = mix_routes::stage_matrix(1.0, *pan, mono);
    placed_clip.gain = tg * cg;
    if (own_slot) {
      placed_clip.track_meter_taps.push_back({*own_slot, placed_clip.route});
    }
    // Kept apart for the bus case below, where the clip enters at its clip gain (0.8) and the
    // bus's direct route applies the track gain (0.5).
    tap_level = static_cast<float>(tg);
  } else {
    routes = &effect_bus_order::track_routes(graph, materialized, route_cache, slots, *track_id, mono);
    // The graph gives this track no route, so the clip is not placed.
    if (!*routes) {
      return;
    }
    if (own_slot) {
      if (const auto stage = graph.stage_for(*track_id, mono)) {
        placed_clip.track_meter_taps.push_back({*own_slot, *stage});
      }
    }
    const auto& r = **routes;
    placed_clip.track_meter_taps.insert(placed_clip.track_meter_taps.end(), r.track_taps.begin(),
                                        r.track_taps.end());
    placed_clip.send_meter_taps = r.send_taps;
    placed_clip.route = r.master;
    placed_clip.gain = cg;
  }

  if (planner.has_chain(*track_id)) {
    const bool fold = planner.fold_mono(*track_id, mono);
    std::optional<std::uint64_t> row;
    // When the chain runs at the clip's own width, the routes and taps worked out above can be
    // reused. Otherwise the track's routes are computed again for the folded width.
    if (fold == mono) {
      std::vector<BusOutput> rows;
      if (routes != nullptr) {
        rows = rows_for(planner, (**routes).inputs);
      }
      row = planner.bus_for(*track_id, mono, DirectRoute{placed_clip.route, tap_level},
                            with_level(placed_clip.track_meter_taps, tap_level, false),
                            with_level(placed_clip.send_meter_taps, tap_level, fold), std::move(rows));
    } else {
      const auto& folded = folded_for(*track_id, fold);
      row = planner.bus_for(*track_id, mono, folded.direct, mono_folded(folded.track_taps, fold),
                            mono_folded(folded.send_taps, fold), rows_for(planner, folded.bus_inputs));
    }
    // The bus now holds route and taps, so the clip enters with a plain input matrix and none of
    // its own. Without a bus the clip falls through and plays directly, without the chain.
    if (row) {
      PlacedClip on_bus = placed_clip;
      on_bus.gain = cg;
      on_bus.route = mono ? kMonoInput : MixMatrix::identity();
      on_bus.track_meter_taps.clear();
      on_bus.send_meter_taps.clear();
      planner.push_clip(*row, std::move(on_bus));
      return;
    }
  }

  // With no bus of its own, the clip feeds each materialized bus it routes to, next to its direct
  // path.
  if (routes != nullptr) {
    for (const auto& input : (**routes).inputs) {
      const auto entry = materialized_row(planner, input.bus);
      if (!entry) {
        continue;
      }
      // Two separate adaptations: the first fits the matrix to a mono source, the second widens a
      // mono input for a row that is not mono.
      MixMatrix m = mono ? mix_matrix::mono_source_input(input.matrix) : input.matrix;
      if (input.mono && !entry->second) {
        m = mix_matrix::spread(m);
      }
      PlacedClip contribution = placed_clip;
      contribution.gain = cg;
      contribution.route = m;
      // The directly placed clip keeps the taps; leaving them on the copies too would meter the
      // clip more than once.
      contribution.track_meter_taps.clear();
      contribution.send_meter_taps.clear();
      planner.push_contribution(entry->first, std::move(contribution));
    }
  }
  // Moved last, because the contributions above are copied from it.
  placed.push_back(std::move(placed_clip));
}

}  // namespace

// The first track with the id wins. The pointer leads into the caller's track list and lives only
// as long as that does.
const payload::Payload* find_track(std::span<const payload::Payload> tracks, std::string_view track_id) {
  for (const payload::Payload& track : tracks) {
    if (!track.is_object()) {
      continue;
    }
    const std::string* id = session_document::string_member(track, "id");
    if (id != nullptr && *id == track_id) {
      return &track;
    }
  }
  return nullptr;
}

std::optional<double> track_gain(std::span<const payload::Payload> tracks,
                                 const mix_graph::LiveValues& overlay, std::string_view track_id,
                                 bool require_solo) {
  const payload::Payload* track = find_track(tracks, track_id);
  if (track == nullptr) {
    return std::nullopt;
  }
  // Mute and solo are tested before the live value, so a muted track with a live gain of 0.7 still
  // yields none. A track with neither a live nor a stored gain gets 1.
  if (session_document::bool_member(*track, "muted") == std::optional(true)) {
    return std::nullopt;
  }
  if (require_solo && session_document::bool_member(*track, "soloed") != std::optional(true)) {
    return std::nullopt;
  }
  if (const auto live = overlay.track_gain(track_id)) {
    return live;
  }
  return session_document::number_member(*track, "gain").value_or(1.0);
}

std::optional<double> track_pan(std::span<const payload::Payload> tracks,
                                const mix_graph::LiveValues& overlay, std::string_view track_id) {
  const payload::Payload* track = find_track(tracks, track_id);
  if (track == nullptr) {
    return std::nullopt;
  }
  // A live pan wins even when the stored one is unusable.
  if (const auto live = overlay.track_pan(track_id)) {
    return live;
  }
  const payload::Payload* pan = track->get("pan");
  // An absent pan means centre, whereas one that is present but not a finite number yields none.
  // Callers treat none as a reason to leave the track out.
  if (pan == nullptr || pan->is_undefined()) {
    return 0.0;
  }
  if (pan->as_number() != nullptr && std::isfinite(*pan->as_number())) {
    return *pan->as_number();
  }
  return std::nullopt;
}

std::optional<InstrumentRoute> instrument_route(std::span<const payload::Payload> tracks,
                                                const mix_graph::LiveValues& overlay,
                                                const mix_graph::MixGraph& graph, bool quiet,
                                                std::string_view track_id,
                                                const std::optional<mix_routes::Distribution>& distribution) {
  const auto pan = track_pan(tracks, overlay, track_id);
  if (!pan) {
    line(quiet, "not routing the instrument on track " + std::string(track_id) + std::string(kRefusedPan));
    return std::nullopt;
  }
  if (graph.flat) {
    const auto gain = track_gain(tracks, overlay, track_id, !graph.source_audible(track_id));
    if (!gain) {
      return std::nullopt;
    }
    // The gain stays outside the matrix, so that the meter tap can carry it as its level.
    return InstrumentRoute{mix_routes::stage_matrix(1.0, *pan, false), static_cast<float>(*gain)};
  }
  if (distribution) {
    // The graph's master matrix is the whole route here, hence gain 1. Without a distribution the
    // lane has no route.
    return InstrumentRoute{distribution->master, 1.0f};
  }
  return std::nullopt;
}

Derived derive_in_window(const payload::Payload& session, const SourceLookup& sources,
                         const mix_graph::LiveValues& overlay, const MonitorSet& monitors,
                         std::uint32_t device_rate, bool quiet, const RenderWindow& window) {
  Derived derived;
  const payload::Array& all_tracks = tracks_array(session);
  const std::span<const payload::Payload> tracks(all_tracks);
  Context cx{
      session, tracks, sources, overlay, device_rate, quiet, mix_graph::MixGraph::compile(tracks, overlay),
      {},      {},     {},      {},      {},          {},    {},
      {}};
  // Nothing can be routed through a cycle, so the result carries only the refusal and the rest
  // stays at its defaults.
  if (cx.graph.cycle) {
    derived.refusal = *cx.graph.cycle;
    return derived;
  }

  // Meter slots.
  const auto identity = meter_layout::effective_identity(tracks);
  // Tracks past the meter capacity get no slot. They are still routed, because tap building merely
  // skips an id without one.
  for (std::size_t i = 0; i < identity.tracks.size() && i < meter_layout::kTrackMeterCapacity; ++i) {
    cx.slots.tracks.emplace(identity.tracks[i], static_cast<std::uint16_t>(i));
  }
  const auto send_layout = send_meters::SendMeterLayout::from_tracks(tracks, 0);
  for (std::size_t i = 0; i < send_layout.edges.size() && i < send_meters::kSendMeterCapacity; ++i) {
    cx.slots.sends.emplace(std::pair(send_layout.edges[i].track_id, send_layout.edges[i].bus_id),
                           static_cast<std::uint16_t>(i));
  }

  // These views point into the session, and their order defines the lane index used in the
  // per-lane vectors below.
  const std::vector<std::string_view> instrument_ids = midi_feed::instrument_track_ids(all_tracks);
  const bool routed = !cx.graph.flat;
  cx.planner = EffectBusPlanner::compile(tracks, overlay, device_rate, quiet, kSourceBusCap, kMaterializedBusCap,
                                         kBufferCap, midi_feed::bpm(session), kAmpStageCap, kConvolverCap);

  // Monitored tracks with their input layout.
  struct Monitored {
    std::string_view id;
    std::uint8_t left_channel;
    bool stereo;
  };
  std::vector<Monitored> monitored;
  for (const MonitorEntry& entry : monitors) {
    if (find_track(tracks, entry.track_id) == nullptr) {
      continue;
    }
    // Refused here, so the monitor pass at the end sees only tracks with a usable pan.
    if (!track_pan(tracks, overlay, entry.track_id)) {
      line(quiet, "not monitoring track " + entry.track_id + std::string(kRefusedPan));
      continue;
    }
    switch (entry.mode) {
      case ChannelMode::Stereo:
        // Stereo monitoring of a device with a single input channel becomes mono from channel 0.
        monitored.push_back({entry.track_id, 0, entry.channels > 1});
        break;
      case ChannelMode::Input1:
        monitored.push_back({entry.track_id, 0, false});
        break;
      case ChannelMode::Input2:
        monitored.push_back({entry.track_id, 1, false});
        break;
    }
  }

  // Must come before materializing and before the clips are placed, since both read the recorded
  // widths.
  cx.widths = effect_bus_plan::scan_widths(session, sources, overlay, device_rate, window);
  // Buses get rows of their own only when the graph is routed and some bus has an effect chain;
  // otherwise sends fold into plain matrices.
  if (routed && !cx.planner.bus_chains().empty()) {
    std::vector<std::string> lane_ids;
    for (const std::string_view id : instrument_ids) {
      // A lane with a refused pan will not sound, so it takes no part in the bus plan.
      if (track_pan(tracks, overlay, id)) {
        lane_ids.emplace_back(id);
      }
    }
    std::vector<std::pair<std::string, bool>> monitored_ids;
    for (const Monitored& m : monitored) {
      monitored_ids.emplace_back(std::string(m.id), !m.stereo);
    }
    const auto plan = effect_bus_plan::plan_materialized(cx.graph, cx.planner.bus_chains(), cx.planner.track_chains(),
                                                         cx.widths, lane_ids, monitored_ids, kMaterializedBusCap,
                                                         kSourceBusCap);
    cx.materialized = cx.planner.materialize(cx.graph, plan, cx.slots);
  } else {
    // Still one entry per node, so that lookups by node index stay in range.
    cx.materialized = std::vector<bool>(cx.graph.nodes.size(), false);
  }

  // Instrument routes and their meter taps.
  const std::size_t lanes = instrument_ids.size();
  // Kept after this loop, because the later lane pass needs each distribution's bus inputs.
  std::vector<std::optional<mix_routes::Distribution>> distributions(lanes);
  derived.instrument_routes.resize(lanes);
  derived.instrument_track_taps.resize(lanes);
  derived.instrument_send_taps.resize(lanes);
  derived.lane_carriers.resize(lanes);
  for (std::size_t i = 0; i < lanes; ++i) {
    const std::string_view id = instrument_ids[i];
    if (routed) {
      // The false asks for the stereo form; instrument lanes are handled as stereo throughout.
      distributions[i] = cx.graph.distribute_for(id, false, cx.materialized);
    }
    const auto route = instrument_route(tracks, overlay, cx.graph, quiet, id, distributions[i]);
    derived.instrument_routes[i] = route;
    if (!route) {
      continue;
    }
    auto& track_taps = derived.instrument_track_taps[i];
    if (const auto slot = cx.slots.track_slot(id)) {
      // In a routed graph the meter reads the track's own stage, not the complete path to the
      // master. A lane without a stage gets a zero matrix and therefore no tap.
      const MixMatrix m = routed ? cx.graph.stage_for(id, false).value_or(MixMatrix::zero()) : route->matrix;
      if (!m.is_zero()) {
        track_taps.push_back({*slot, {m, routed ? 1.0f : route->gain}});
      }
    }
    if (const auto& d = distributions[i]) {
      for (const auto& tap : d->bus_taps) {
        if (const auto slot = cx.slots.track_slot(tap.bus)) {
          track_taps.push_back({*slot, {tap.matrix, 1.0f}});
        }
      }
      for (const auto& edge : d->send_edges) {
        if (const auto slot = cx.slots.send_slot(edge.from, edge.to)) {
          derived.instrument_send_taps[i].push_back({*slot, {edge.matrix, 1.0f}});
        }
      }
    }
  }

  // Clips make their bus requests before the instrument lanes and monitored inputs do.
  for (const payload::Payload& element : session_document::clips(session)) {
    cx.place_clip(element);
  }

  // Instrument lanes: carrying buses, or a collapse onto the plain route.
  for (std::size_t i = 0; i < lanes; ++i) {
    auto& route = derived.instrument_routes[i];
    if (!route) {
      continue;
    }
    const std::string_view id = instrument_ids[i];
    const bool chain = cx.planner.has_chain(id);
    const effect_bus_plan::FoldedRoute* folded = nullptr;
    // Lanes are stereo, so a chain that runs in mono needs the track's routes in folded form.
    if (chain && cx.planner.fold_mono(id, false)) {
      folded = &cx.folded_for(id, true);
    }
    std::vector<BusOutput> rows;
    if (folded != nullptr) {
      rows = rows_for(cx.planner, folded->bus_inputs);
    } else if (distributions[i]) {
      rows = rows_for(cx.planner, distributions[i]->inputs);
    }
    // No bus input and no chain: the direct route found above already covers the lane.
    if (rows.empty() && !chain) {
      continue;
    }
    // Noted now, because rows is moved into the planner before the answer is needed.
    const bool had_rows = !rows.empty();
    const DirectRoute carrier_route = folded != nullptr ? folded->direct : DirectRoute{route->matrix, route->gain};
    auto taps = folded != nullptr ? mono_folded(folded->track_taps, true) : bus_taps(derived.instrument_track_taps[i]);
    auto send_taps =
        folded != nullptr ? mono_folded(folded->send_taps, true) : bus_taps(derived.instrument_send_taps[i]);
    const auto bus = chain ? cx.planner.bus_for(id, false, carrier_route, std::move(taps),
                                                std::move(send_taps), std::move(rows))
                           : cx.planner.carrier_for(id, carrier_route, std::move(taps), std::move(send_taps),
                                                    std::move(rows));
    if (bus) {
      // The bus has taken over route, gain and taps, so the lane feeds it unchanged. Keeping the
      // old values would apply the gain twice and meter the lane twice.
      cx.planner.push_instrument_slot(*bus, i);
      derived.lane_carriers[i] = {true, *bus};
      route = InstrumentRoute{MixMatrix::identity(), 1.0f};
      derived.instrument_track_taps[i].clear();
      derived.instrument_send_taps[i].clear();
    } else if (had_rows) {
      // No bus was granted, so the bus inputs would be lost. The lane falls back to the graph's
      // plain route and taps to match. A lane that had only a chain keeps its earlier route.
      const auto plain = cx.graph.route_for(id, false);
      route = plain ? std::optional(InstrumentRoute{*plain, 1.0f}) : std::nullopt;
      derived.instrument_track_taps[i] = effect_bus_order::collapsed_lane_taps(cx.graph, cx.slots, id);
      derived.instrument_send_taps[i] = effect_bus_order::collapsed_lane_send_taps(cx.graph, cx.slots, id);
    }
  }

  // Monitored inputs.
  for (const Monitored& m : monitored) {
    const bool mono = !m.stereo;
    const auto d = cx.graph.distribute_for(m.id, mono, cx.materialized);
    if (!d) {
      continue;
    }
    MixMatrix direct = d->master;
    // The distribution leaves out the part that runs through a carried master, so it is added
    // back: with plain gains, a track stage of 0.5 and a master stage of 0.8 add 0.4. If either
    // stage is missing, the input is not monitored.
    if (d->master_carried) {
      const auto stage = cx.graph.stage_for(m.id, mono);
      if (!cx.graph.master || !stage) {
        continue;
      }
      direct =
          mix_matrix::add(d->master, mix_matrix::multiply(cx.graph.stage(*cx.graph.master, false), *stage));
    }
    const bool chain = cx.planner.has_chain(m.id);
    const bool fold = chain ? cx.planner.fold_mono(m.id, mono) : mono;
    // Computed afresh rather than through folded_for, whose cache ignores the width; a monitored
    // input may differ in width from the track's clips.
    const auto folded = effect_bus_plan::folded_bus(cx.graph, cx.materialized, routed, m.id, cx.slots,
                                                    track_pan(tracks, overlay, m.id).value_or(0.0),
                                                    cx.solo_gain(m.id).value_or(0.0), fold);
    auto taps = mono_folded(folded.track_taps, fold);
    auto send_taps = mono_folded(folded.send_taps, fold);
    auto rows = rows_for(cx.planner, folded.bus_inputs);
    // A mono input names its one channel and no right channel; a stereo one pairs its left channel
    // with channel 1.
    const effect_bus_spec::MonitorFold input{m.left_channel,
                                             m.stereo ? std::optional<std::uint64_t>(1) : std::nullopt,
                                             m.stereo ? MixMatrix::identity() : kMonoInput, 1.0f};
    const std::optional<std::uint64_t> bus =
        chain ? cx.planner.bus_for(m.id, mono, folded.direct, std::move(taps), std::move(send_taps), std::move(rows))
              : cx.planner.monitor_carrier_for(m.id, mono, folded.direct, std::move(taps), std::move(send_taps),
                                               std::move(rows));
    if (bus) {
      cx.planner.set_monitor(*bus, input);
    }
    // The bus number is meaningful only when the flag before it is true. The direct matrix is
    // stored in either case.
    derived.program.monitor_taps.push_back(
        {bus.has_value(), static_cast<std::size_t>(bus.value_or(0)), m.left_channel, m.stereo, 1, direct, 1.0f});
  }

  // Finishing consumes the planner, so every clip, lane and monitor must have been handed over by
  // now.
  auto finished = std::move(cx.planner).finish();
  // effect_buses stays unset when there is nothing to run.
  if (!finished.buses.empty()) {
    derived.program.effect_buses =
        std::make_shared<effect_bus_spec::EffectBusList>(effect_bus_spec::EffectBusList{std::move(finished.buses)});
  }
  derived.planner_names = std::move(finished.unbound_amps);
  derived.planner_pairs = std::move(finished.cab_bypassed);
  derived.program.clips = clip_lane::ClipLane(std::move(cx.placed));
  derived.program.metronome = metronome::grid_from_mirror(session, device_rate);
  derived.program.lane_carriers = derived.lane_carriers;
  derived.rate_refusals = std::move(cx.refusals);
  return derived;
}

}  // namespace tarvik_engine_host::program
