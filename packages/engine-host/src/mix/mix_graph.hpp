// The session's tracks seen as mixer nodes: ordinary tracks, buses and at most one
// master, each with gain, pan, mute and solo, and enabled sends into buses. Compiled
// once per derivation from the document's "tracks" with the live parameter values laid
// over them; answers audibility under the mute/solo rule and the route queries whose
// results are 2x2 matrices. A graph whose enabled sends form a cycle carries a refusal.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mix_matrix.hpp"
#include "mix_routes.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::mix_graph {

using mix_matrix::MixMatrix;

// Live values laid over the document's (the connection's parameter overlay). Each
// lookup returns the stored value or nothing.
class LiveValues {
 public:
  virtual ~LiveValues() = default;
  virtual std::optional<double> track_gain(std::string_view track) const = 0;
  virtual std::optional<double> track_pan(std::string_view track) const = 0;
  virtual std::optional<double> send_level(std::string_view track, std::string_view bus) const = 0;
  // The live value of one effect parameter (track id, effect id, parameter key).
  virtual std::optional<double> effect_param(std::string_view track, std::string_view effect,
                                             std::string_view parameter) const {
    (void)track, (void)effect, (void)parameter;
    return std::nullopt;
  }
  // The live value of one instrument parameter (track id, parameter id).
  virtual std::optional<double> instrument_param(std::string_view track, std::string_view parameter) const {
    (void)track, (void)parameter;
    return std::nullopt;
  }
};

// No live values: every lookup gives nothing (offline renders, tests).
class NoLiveValues final : public LiveValues {
 public:
  std::optional<double> track_gain(std::string_view) const override { return std::nullopt; }
  std::optional<double> track_pan(std::string_view) const override { return std::nullopt; }
  std::optional<double> send_level(std::string_view, std::string_view) const override { return std::nullopt; }
};

// Any overlay type with track_gain(track), track_pan(track) and send_level(track, bus)
// returning std::optional<double> (the connection's ParamOverlay) seen as LiveValues.
template <class Overlay>
class OverlayView final : public LiveValues {
 public:
  explicit OverlayView(const Overlay& overlay) : overlay_(overlay) {}
  std::optional<double> track_gain(std::string_view t) const override { return overlay_.track_gain(t); }
  std::optional<double> track_pan(std::string_view t) const override { return overlay_.track_pan(t); }
  std::optional<double> send_level(std::string_view t, std::string_view b) const override {
    return overlay_.send_level(t, b);
  }
  std::optional<double> effect_param(std::string_view t, std::string_view e, std::string_view p) const override {
    if constexpr (requires { overlay_.effect_param(t, e, p); }) {
      return overlay_.effect_param(t, e, p);
    } else {
      return std::nullopt;
    }
  }
  std::optional<double> instrument_param(std::string_view t, std::string_view p) const override {
    if constexpr (requires { overlay_.instrument_param(t, p); }) {
      return overlay_.instrument_param(t, p);
    } else {
      return std::nullopt;
    }
  }

 private:
  const Overlay& overlay_;
};

struct NodeSend {
  std::string bus_id;
  double level = 1.0;  // linear
  bool pre_fader = false;
  bool enabled = true;  // every kept send is enabled
  std::size_t bus = 0;  // node index of bus_id
};

struct Node {
  std::string id;
  std::vector<NodeSend> sends;
  std::size_t track_index = 0;
  double gain = 1.0;  // linear
  double pan = 0.0;   // unclamped; clamped where a matrix is computed
  bool is_bus = false;
  bool is_master = false;
  bool muted = false;
  bool soloed = false;
};

struct MixGraphRefusal {
  std::string message;
  // `MixGraphRefusal { message: "..." }` with '"' and '\' escaped.
  std::string debug_text() const;
  bool operator==(const MixGraphRefusal&) const = default;
};

class MixGraph {
 public:
  // Connection thread (or a render worker): compiles `tracks` (the document's "tracks",
  // empty when absent) with `overlay` laid over them. Never fails; a send cycle is
  // recorded in `cycle`.
  static MixGraph compile(std::span<const payload::Payload> tracks, const LiveValues& overlay);
  template <class Overlay>
  requires(!std::derived_from<Overlay, LiveValues>) static MixGraph
      compile(std::span<const payload::Payload> tracks, const Overlay& overlay) {
    const OverlayView<Overlay> view(overlay);
    return compile(tracks, static_cast<const LiveValues&>(view));
  }

  std::optional<std::size_t> master;
  std::vector<Node> nodes;
  std::optional<std::string> cycle;
  std::unordered_map<std::string, std::size_t> index;
  bool flat = true;

  std::optional<MixGraphRefusal> refusal() const;
  std::optional<std::size_t> find(std::string_view id) const;

  // Audibility: out of range no; the master always; muted no; while any non-master node
  // is soloed only soloed nodes; otherwise yes.
  bool node_audible(std::size_t node) const noexcept;
  bool source_audible(std::string_view id) const;
  bool solo_active() const noexcept { return solo_active_; }

  // Route queries (see mix_routes). Each keeps a memo keyed by (node, mono), so a node
  // reached by several paths is computed once per query; distribute_for keeps its memo
  // across queries with the same materialized set (a node's partial distribution does not
  // depend on the root asked for), so a derivation computes each node once per set. A
  // graph is therefore queried by one thread at a time. Absent (or empty) for an id that
  // names no node or an inaudible node.
  std::optional<MixMatrix> stage_for(std::string_view id, bool mono) const;
  std::optional<MixMatrix> route_for(std::string_view id, bool mono) const;
  std::optional<mix_routes::Distribution> distribute_for(std::string_view id, bool mono,
                                                         const std::vector<bool>& materialized) const;
  std::vector<mix_routes::BusTap> bus_meter_routes_for(std::string_view id, bool mono) const;
  // One flag per node: true for the nodes whose ids are in `bus_names`.
  std::vector<bool> materialized(std::span<const std::string> bus_names) const;

  MixMatrix stage(std::size_t node, bool mono) const noexcept;

 private:
  bool solo_active_ = false;
  void detect_cycle();

  // distribute_for's partial distributions for one materialized set.
  struct DistributionMemo {
    std::vector<bool> materialized;
    std::vector<mix_routes::Partial> partials;  // by key(node, mono)
    std::vector<bool> done;
  };
  mutable DistributionMemo distribution_memo_;
};

}  // namespace tarvik_engine_host::mix_graph
