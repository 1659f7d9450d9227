// Program derivation: the render program for one session state, built on the connection
// thread (or an offline render's worker) from the session mirror, the live parameter
// values, the registered sources, the monitored inputs and the device rate.
//
// Derivation never fails. What cannot be honoured is left out item by item with one
// diagnostic line per refused item (none when quiet); a session whose sends form a cycle
// yields the empty program carrying the refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "effect_bus_order.hpp"
#include "mix_graph.hpp"
#include "mix_routes.hpp"
#include "mixer.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::program {

using effect_bus_order::RenderWindow;
using effect_bus_order::SourceLookup;
using mix_matrix::InstrumentRoute;
using mixer::LevelTap;

// A clip refused because its source was registered at another rate.
struct RateRefusal {
  std::string track_id;
  std::string source_id;
  double source_rate = 0.0;
  std::uint32_t device_rate = 0;
  bool operator==(const RateRefusal&) const = default;
};

// Which capture channels a monitored track reads.
enum class ChannelMode : std::uint8_t { Stereo = 0, Input1 = 1, Input2 = 2 };

// One track with input monitoring on: its id, the opened input's channel count and mode.
struct MonitorEntry {
  std::string track_id;
  std::uint32_t channels = 2;
  ChannelMode mode = ChannelMode::Stereo;
};
// Sorted by track id; derivation reads it in order and never changes it.
using MonitorSet = std::vector<MonitorEntry>;

struct Derived {
  mixer::RenderProgram program;
  std::vector<RateRefusal> rate_refusals;  // clip order
  // Per instrument track (instance order).
  std::vector<std::optional<InstrumentRoute>> instrument_routes;
  std::vector<std::vector<LevelTap>> instrument_track_taps;
  std::vector<std::vector<LevelTap>> instrument_send_taps;
  std::vector<mixer::LaneCarrier> lane_carriers;
  // What the planner's `finish` returns besides the buses: the neural amp effect ids left
  // without a model core or stage, and the (bus key, stage id) of stages whose cabinet was
  // bypassed; handed to the amp and cabinet residences' `bind`.
  std::vector<std::string> planner_names;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> planner_pairs;
  std::optional<std::string> refusal;  // the mix graph's cycle message
};

// Connection thread: the first element of `tracks` that is an object whose first "id" is
// the string `track_id`, or nullptr.
const payload::Payload* find_track(std::span<const payload::Payload> tracks, std::string_view track_id);

// Connection thread: the track's gain: absent for a missing or muted track, and when
// `require_solo` is set for a track whose "soloed" is not true; otherwise the live gain,
// else "gain" when it is a number, else 1.0.
std::optional<double> track_gain(std::span<const payload::Payload> tracks,
                                 const mix_graph::LiveValues& overlay, std::string_view track_id,
                                 bool require_solo);

// Connection thread: the track's pan: absent for a missing track; the live pan; 0 when
// "pan" is missing or undefined; the number when finite; otherwise absent (refused).
std::optional<double> track_pan(std::span<const payload::Payload> tracks,
                                const mix_graph::LiveValues& overlay, std::string_view track_id);

// Connection thread: the direct route of the instrument lane of `track_id` (a refused pan
// writes its line unless quiet and gives none).
std::optional<InstrumentRoute> instrument_route(std::span<const payload::Payload> tracks,
                                                const mix_graph::LiveValues& overlay,
                                                const mix_graph::MixGraph& graph, bool quiet,
                                                std::string_view track_id,
                                                const std::optional<mix_routes::Distribution>& distribution);

// Connection thread (or a render worker): derives the program for `session`.
Derived derive_in_window(const payload::Payload& session, const SourceLookup& sources,
                         const mix_graph::LiveValues& overlay, const MonitorSet& monitors,
                         std::uint32_t device_rate, bool quiet, const RenderWindow& window);

}  // namespace tarvik_engine_host::program
