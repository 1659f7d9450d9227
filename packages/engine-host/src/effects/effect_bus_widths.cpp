// Track widths, the choice and order of materialized buses, and folded routes.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include "effect_bus_plan.hpp"
#include "saturate.hpp"
#include "session_document.hpp"

namespace tarvik_engine_host::effect_bus_plan {

namespace {

using mix_matrix::MixMatrix;
using tarvik_common::saturate::add;

// Whether the track exists and its pan can be used (live, absent, or a finite number).
bool pan_usable(std::span<const payload::Payload> tracks, const mix_graph::LiveValues& overlay,
                std::string_view track_id) {
  // The first readable track with this id decides; one that cannot be read is skipped and the
  // search goes on. An unknown id gives false.
  for (const payload::Payload& element : tracks) {
    // The id first: the whole track is read only for the one it names.
    const std::string* id = element.is_object() ? session_document::string_member(element, "id") : nullptr;
    if (id == nullptr || *id != track_id) {
      continue;
    }
    const auto track = session_document::read_track(element);
    if (!track) {
      continue;
    }
    // A live pan value makes up for a refused stored one.
    return overlay.track_pan(track_id).has_value() || !track->pan.refused;
  }
  return false;
}

// A looping clip fills its whole length. Otherwise the source's length, when known, cuts it: a
// clip of 1000 frames on 600 source frames is heard for 600.
std::uint64_t audible_span(const session_document::AudioClipView& clip) {
  if (clip.loop_duration_frames) {
    return clip.frame_count;
  }
  return clip.source_duration_frames ? std::min(clip.frame_count, *clip.source_duration_frames) : clip.frame_count;
}

// Intersects the window, given as first frame and length, with the span in frames counted from the
// clip's start. Window (100, 50) and a clip at 120 of 10 frames give 0 to 10, an overlap. A clip
// at 90 of 10 frames gives 10 to 10, none, as it ends where the window begins. Each subtraction is
// guarded because the values are unsigned.
bool overlaps(const effect_bus_order::RenderWindow& window, std::uint64_t start, std::uint64_t span) {
  if (!window) {
    return true;
  }
  // The sum saturates, so a window reaching the top of the range does not wrap to a small end.
  const std::uint64_t end = add(window->first, window->second);
  const std::uint64_t from = window->first > start ? window->first - start : 0;
  const std::uint64_t to = std::min(end > start ? end - start : 0, span);
  return from < to;
}

}  // namespace

void TrackWidths::record(std::string_view track_id, bool mono) {
  auto it = widths.find(std::string(track_id));
  if (it == widths.end()) {
    // The first flag stands for mono, the second for stereo, and a new entry sets exactly one of
    // them.
    widths.emplace(std::string(track_id), std::pair(mono, !mono));
  } else {
    bool& flag = mono ? it->second.first : it->second.second;
    if (flag) {
      return;
    }
    flag = true;
  }
  // Reached only when a flag was newly set, so a track appears at most once per width: mono,
  // stereo, mono leaves two entries.
  order.emplace_back(std::string(track_id), mono);
}

std::optional<bool> TrackWidths::recorded(std::string_view track_id) const {
  const auto it = widths.find(std::string(track_id));
  // Equal flags mean both widths were seen, since `record` never leaves both clear.
  if (it == widths.end() || it->second.first == it->second.second) {
    return std::nullopt;
  }
  return it->second.first;
}

TrackWidths scan_widths(const payload::Payload& session, const effect_bus_order::SourceLookup& sources,
                        const mix_graph::LiveValues& overlay, std::uint32_t rate,
                        const effect_bus_order::RenderWindow& window) {
  const auto tracks = session_document::tracks(session);
  // Two passes are needed because a stereo clip may come after mono clips of its track: the first
  // collects all pairs, the second records them once the stereo tracks are known.
  std::vector<std::pair<std::string, bool>> pairs;
  std::set<std::string, std::less<>> stereo_tracks;
  for (const payload::Payload& element : session_document::clips(session)) {
    const auto clip = session_document::read_audio_clip(element);
    if (!clip || !pan_usable(tracks, overlay, clip->track_id)) {
      continue;
    }
    const effect_bus_order::ProgramSource* source = sources.find(clip->source_id);
    if (source == nullptr || !source->window || !(source->sample_rate == static_cast<double>(rate)) ||
        !overlaps(window, clip->start_frame, audible_span(*clip))) {
      continue;
    }
    const bool mono = source->window->channel_count() < 2;
    if (!mono) {
      stereo_tracks.emplace(clip->track_id);
    }
    pairs.emplace_back(std::string(clip->track_id), mono);
  }
  TrackWidths widths;
  for (const auto& [id, mono] : pairs) {
    // One mono and one stereo clip on track A are both recorded as stereo, leaving the single
    // entry (A, stereo).
    widths.record(id, mono && !stereo_tracks.contains(id));
  }
  return widths;
}

MaterializedPlan plan_materialized(const mix_graph::MixGraph& graph, const ChainMap& bus_chains,
                                   const ChainMap& track_chains, const TrackWidths& widths,
                                   std::span<const std::string> lanes,
                                   std::span<const std::pair<std::string, bool>> monitored,
                                   std::uint64_t materialized_cap, std::uint64_t source_cap) {
  // 1-2. Candidates: master nodes, then audible bus nodes, each with a chain.
  std::vector<std::pair<std::string, bool>> candidates;
  // Masters come first so that the cap hits buses before them. With a cap of 2, one master and two
  // audible buses, the second bus overflows. Masters are not tested for audibility.
  for (const auto& node : graph.nodes) {
    if (node.is_master && bus_chains.contains(node.id)) {
      candidates.emplace_back(node.id, true);
    }
  }
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const auto& node = graph.nodes[i];
    if (node.is_bus && !node.is_master && graph.node_audible(i) && bus_chains.contains(node.id)) {
      candidates.emplace_back(node.id, false);
    }
  }
  MaterializedPlan plan;
  std::vector<std::string> kept;
  for (const auto& [id, is_master] : candidates) {
    if (kept.size() < materialized_cap) {
      kept.push_back(id);
    } else {
      plan.overflow.emplace_back(id, is_master);
    }
  }
  // The same flags go into each `distribute_for` call below, so edges, bus requests and widths all
  // rest on this one choice of kept tracks.
  const std::vector<bool> flags = graph.materialized(kept);
  const auto kept_index = [&kept](std::string_view id) -> std::optional<std::size_t> {
    const auto it = std::ranges::find(kept, id);
    return it == kept.end() ? std::nullopt : std::optional(static_cast<std::size_t>(it - kept.begin()));
  };

  // 4-5. Feed edges between kept destinations, then Kahn's order (lowest index first).
  const std::size_t n = kept.size();
  std::vector<std::vector<std::size_t>> edges(n);
  std::vector<std::size_t> incoming(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    const auto d = graph.distribute_for(kept[k], false, flags);
    if (!d) {
      continue;
    }
    for (const auto& input : d->inputs) {
      const auto l = kept_index(input.bus);
      // A self-feed would hold its own count above 0 for good, and a repeated edge would upset the
      // match between `edges` and `incoming`, so both are left out.
      if (l && *l != k && std::ranges::find(edges[k], *l) == edges[k].end()) {
        edges[k].push_back(*l);
        ++incoming[*l];
      }
    }
  }
  std::vector<std::size_t> emitted;
  std::vector<bool> done(n, false);
  while (emitted.size() < n) {
    std::optional<std::size_t> next;
    // Searching from 0 each round gives the lowest free index. With kept M, A, B, where B feeds A
    // and A feeds M, the order becomes B, A, M.
    for (std::size_t k = 0; k < n && !next; ++k) {
      if (!done[k] && incoming[k] == 0) {
        next = k;
      }
    }
    // Nothing is free, so what remains is in a cycle or fed by one; it is appended in kept order,
    // which also ends the loop.
    if (!next) {
      for (std::size_t k = 0; k < n; ++k) {
        if (!done[k]) {
          emitted.push_back(k);
          done[k] = true;
        }
      }
      break;
    }
    emitted.push_back(*next);
    done[*next] = true;
    for (const std::size_t l : edges[*next]) {
      incoming[l] = incoming[l] > 0 ? incoming[l] - 1 : 0;
    }
  }

  // 6. The derivation's source-bus requests, dry run.
  std::uint64_t budget = source_cap;
  std::set<std::pair<std::string, bool>> granted;
  std::set<std::pair<std::string, bool>> refused;
  // One unit of budget pays for each distinct (track, width), first come first served, so the
  // order of the three loops below matters. With a cap of 1, a clip track asking first is granted
  // and a lane asking next is refused.
  const auto request = [&](const std::string& id, bool mono) {
    const std::pair key(id, mono);
    if (granted.contains(key)) {
      return;
    }
    if (budget > 0) {
      --budget;
      granted.insert(key);
    } else {
      refused.insert(key);
    }
  };
  const auto has_bus_input = [&](const std::string& id, bool mono) {
    const auto d = graph.distribute_for(id, mono, flags);
    return d && !d->inputs.empty();
  };
  for (const auto& [id, mono] : widths.order) {
    if (track_chains.contains(id) && graph.source_audible(id)) {
      request(id, mono);
    }
  }
  for (const std::string& id : lanes) {
    const auto d = graph.distribute_for(id, false, flags);
    // A lane needs a bus of its own only for a chain or to feed a kept bus; one that goes straight
    // to the master asks for none.
    if (d && (track_chains.contains(id) || !d->inputs.empty())) {
      request(id, false);
    }
  }
  for (const auto& [id, mono] : monitored) {
    // A monitored input asks for a bus whenever it has a route, with a chain or without.
    if (graph.distribute_for(id, mono, flags)) {
      request(id, mono);
    }
  }

  // 7. Input widths: kept destinations start mono unless their own clips are stereo.
  std::vector<bool> mono_input(n, true);
  for (std::size_t k = 0; k < n; ++k) {
    const auto it = widths.widths.find(kept[k]);
    if (it != widths.widths.end() && it->second.second) {
      mono_input[k] = false;
    }
  }
  const auto after_chain = [&track_chains](const std::string& id, bool mono) {
    const auto it = track_chains.find(id);
    return it == track_chains.end() ? mono : chain_fold_mono(it->second, mono);
  };
  // Only ever turns a destination from mono to stereo, so one stereo feed is enough and the order
  // of calls cannot undo it.
  const auto spread = [&](const std::string& id, bool width) {
    const auto d = graph.distribute_for(id, width, flags);
    if (!d) {
      return;
    }
    for (const auto& input : d->inputs) {
      if (const auto k = kept_index(input.bus); k && !input.mono) {
        mono_input[*k] = false;
      }
    }
  };
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const std::string& id = graph.nodes[i].id;
    // Kept destinations wait for step 8, because their output width depends on inputs still being
    // collected here.
    if (!graph.node_audible(i) || kept_index(id)) {
      continue;
    }
    std::set<bool> found;
    if (const auto it = widths.widths.find(id); it != widths.widths.end()) {
      if (it->second.first) {
        // A refused request means the chain does not run, so the clip's own width counts. A mono
        // track with a reverb passes on stereo when granted and mono when refused.
        found.insert(refused.contains({id, true}) ? true : after_chain(id, true));
      }
      if (it->second.second) {
        found.insert(refused.contains({id, false}) ? false : after_chain(id, false));
      }
    }
    if (std::ranges::find(lanes, id) != lanes.end()) {
      const bool was_refused = refused.contains({id, false});
      // A refused lane that would feed a kept bus adds no width; the monitored inputs below follow
      // the same rule at their own width.
      if (!(was_refused && has_bus_input(id, false))) {
        found.insert(was_refused ? false : after_chain(id, false));
      }
    }
    for (const auto& [monitor_id, mono] : monitored) {
      if (monitor_id != id) {
        continue;
      }
      const bool was_refused = refused.contains({id, mono});
      if (!(was_refused && has_bus_input(id, mono))) {
        found.insert(was_refused ? mono : after_chain(id, mono));
      }
    }
    for (const bool width : found) {
      spread(id, width);
    }
  }

  // 8. Destinations in feed order: each passes its output width on before it is listed.
  for (const std::size_t k : emitted) {
    const bool input = mono_input[k];
    const auto it = bus_chains.find(kept[k]);
    const bool output = it == bus_chains.end() ? input : chain_fold_mono(it->second, input);
    spread(kept[k], output);
    plan.selected.emplace_back(kept[k], input);
  }
  return plan;
}

FoldedRoute folded_bus(const mix_graph::MixGraph& graph, const std::vector<bool>& flags, bool routed,
                       std::string_view track_id, const effect_bus_order::MeterSlots& slots, double pan, double gain,
                       bool mono) {
  FoldedRoute route;
  const auto own_slot = slots.track_slot(track_id);
  if (!routed) {
    const double p = std::clamp(pan, -1.0, 1.0);
    MixMatrix m;
    if (mono) {
      const double theta = (p + 1.0) * std::numbers::pi / 4.0;
      // Equal-power pan: centre gives both sides about 0.707. The second column is 0 because the
      // right channel of a mono signal carries nothing meaningful.
      m = {static_cast<float>(std::cos(theta)), 0.0F, static_cast<float>(std::sin(theta)), 0.0F};
    } else if (p <= 0.0) {
      const double theta = (p + 1.0) * std::numbers::pi / 2.0;
      m = {1.0F, static_cast<float>(std::cos(theta)), 0.0F, static_cast<float>(std::sin(theta))};
    } else {
      const double theta = p * std::numbers::pi / 2.0;
      m = {static_cast<float>(std::cos(theta)), 0.0F, static_cast<float>(std::sin(theta)), 1.0F};
    }
    const auto level = static_cast<float>(gain);
    route.direct = {m, level};
    if (own_slot) {
      route.track_taps.push_back({*own_slot, m, level});
    }
    return route;
  }
  auto d = graph.distribute_for(track_id, mono, flags);
  // Added before the check for a route, so a track that reaches nothing can still show on its own
  // meter. `pan` and `gain` are not read on this path.
  if (const auto stage = graph.stage_for(track_id, mono); stage && own_slot) {
    route.track_taps.push_back({*own_slot, *stage, 1.0F});
  }
  if (!d) {
    // No route: the zero matrix silences the direct feed whatever the level.
    route.direct = {MixMatrix::zero(), 1.0F};
    return route;
  }
  for (const auto& tap : d->bus_taps) {
    // Taps and sends without a meter slot are dropped; this affects metering only, not the audio
    // route.
    if (const auto slot = slots.track_slot(tap.bus)) {
      route.track_taps.push_back({*slot, tap.matrix, 1.0F});
    }
  }
  for (const auto& edge : d->send_edges) {
    if (const auto slot = slots.send_slot(edge.from, edge.to)) {
      route.send_taps.push_back({*slot, edge.matrix, 1.0F});
    }
  }
  route.direct = {d->master, 1.0F};
  route.bus_inputs = std::move(d->inputs);
  return route;
}

}  // namespace tarvik_engine_host::effect_bus_plan
