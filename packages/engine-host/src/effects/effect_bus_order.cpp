/*
 * Turns mix-graph distributions into slot-indexed meter taps and bus-to-bus outputs. An edge or
 * bus without a meter slot drops out of the taps but keeps its signal route. track_routes computes
 * a track's routes once per width and keeps them in the caller's cache, while the collapsed-lane
 * helpers ask the graph afresh at stereo width.
 */
#include "effect_bus_order.hpp"


namespace tarvik_engine_host::effect_bus_order {


std::optional<std::uint16_t> MeterSlots::track_slot(std::string_view id) const {
  const auto it = tracks.find(id);
  return it == tracks.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::uint16_t> MeterSlots::send_slot(std::string_view from, std::string_view to) const {
  // Direction is part of the key: a slot for (a, b) does not answer for (b, a).
  const auto it = sends.find(std::pair<std::string, std::string>(from, to));
  return it == sends.end() ? std::nullopt : std::optional(it->second);
}

// The key holds only id and width, so one cache must serve a single graph, flag set and slot
// table. The returned reference points into a map node and survives later insertions, for as long
// as the cache lives.
const std::optional<TrackRoutes>& track_routes(const mix_graph::MixGraph& graph,
                                               const std::vector<bool>& materialized, RouteCache& cache,
                                               const MeterSlots& slots, std::string_view id, bool mono) {
  const auto key = std::pair<std::string, bool>(id, mono);
  if (const auto it = cache.find(key); it != cache.end()) {
    return it->second;
  }
  std::optional<TrackRoutes> routes;
  if (auto d = graph.distribute_for(id, mono, materialized)) {
    routes.emplace();
    routes->master = d->master;
    for (const auto& tap : d->bus_taps) {
      if (const auto slot = slots.track_slot(tap.bus)) {
        routes->track_taps.push_back({*slot, tap.matrix});
      }
    }
    for (const auto& edge : d->send_edges) {
      if (const auto slot = slots.send_slot(edge.from, edge.to)) {
        routes->send_taps.push_back({*slot, edge.matrix});
      }
    }
    routes->inputs = std::move(d->inputs);
  }
  // An absent distribution is cached too, so the graph is not asked again.
  return cache.emplace(key, std::move(routes)).first->second;
}

std::vector<LevelTap> collapsed_lane_taps(const mix_graph::MixGraph& graph, const MeterSlots& slots,
                                          std::string_view id) {
  std::vector<LevelTap> taps;
  if (const auto own_slot = slots.track_slot(id)) {
    if (const auto stage = graph.stage_for(id, false); stage && !stage->is_zero()) {
      taps.push_back({*own_slot, {*stage, 1.0f}});
    }
  }
  for (const auto& tap : graph.bus_meter_routes_for(id, false)) {
    if (const auto slot = slots.track_slot(tap.bus)) {
      taps.push_back({*slot, {tap.matrix, 1.0f}});
    }
  }
  return taps;
}

std::vector<LevelTap> collapsed_lane_send_taps(const mix_graph::MixGraph& graph, const MeterSlots& slots,
                                               std::string_view id) {
  std::vector<LevelTap> taps;
  // All-false flags, one per node, ask for the distribution with no bus materialised, which is
  // what a collapsed lane plays through.
  const auto d = graph.distribute_for(id, false, std::vector<bool>(graph.nodes.size(), false));
  if (!d) {
    return taps;
  }
  for (const auto& edge : d->send_edges) {
    if (const auto slot = slots.send_slot(edge.from, edge.to)) {
      taps.push_back({*slot, {edge.matrix, 1.0f}});
    }
  }
  return taps;
}

std::vector<effect_bus_spec::BusOutput> bus_outputs(const std::vector<mix_routes::BusInput>& inputs,
                                                    const std::vector<std::pair<std::string, bool>>& selected) {
  std::vector<effect_bus_spec::BusOutput> outputs;
  for (const auto& input : inputs) {
    for (std::size_t target = 0; target < selected.size(); ++target) {
      if (selected[target].first != input.bus) {
        continue;
      }
      MixMatrix m = input.matrix;
      // For example, rows (0.5, 0) and (0.2, 0) become (0.5, 0) and (0.5, 0).
      if (!selected[target].second && input.mono) {
        m.m10 = m.m00;
        m.m11 = m.m01;
      }
      outputs.push_back({target, m, 1.0F});
      // The target is a position in `selected`; the first match wins, so an input yields at most
      // one output.
      break;
    }
  }
  return outputs;
}

}  // namespace tarvik_engine_host::effect_bus_order
