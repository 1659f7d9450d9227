/*
 * Turns the document's tracks into an indexed node graph and answers audibility and route queries
 * over it. Compilation makes the nodes before the sends, so a send may name a bus that comes later
 * in the document, and then looks for a send cycle. The route queries that follow sends give up on
 * an unknown or inaudible root or a cyclic graph; otherwise they visit (node, mono) states in
 * dependency order, building each result from memoized ones. A node index is a position in
 * `nodes`, shared by the id index, the sends, the materialized flags and the memo keys.
 */
#include "mix_graph.hpp"

#include <algorithm>
#include <utility>

#include "session_document.hpp"

namespace tarvik_engine_host::mix_graph {

namespace doc = session_document;
using mix_matrix::multiply;
using mix_routes::Partial;

std::string MixGraphRefusal::debug_text() const {
  std::string out = "MixGraphRefusal { message: \"";
  for (char c : message) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\" }";
  return out;
}

MixGraph MixGraph::compile(std::span<const payload::Payload> tracks, const LiveValues& overlay) {
  MixGraph graph;
  // First pass: nodes.
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    const auto view = doc::read_track(tracks[t]);
    // When two tracks share an id the first keeps it, so an id names one node at most.
    if (!view || graph.index.contains(std::string(view->id))) {
      continue;
    }
    if (view->kind == doc::TrackKind::Master && graph.master) {
      continue;  // a second master makes no node at all
    }
    Node node;
    node.id = std::string(view->id);
    // Skipped tracks make the two numberings drift apart: if the second of three tracks is
    // unreadable, the third becomes node 1 with track_index 2. The second pass needs this index to
    // reread the right track.
    node.track_index = t;
    node.is_bus = view->kind == doc::TrackKind::Bus;
    node.is_master = view->kind == doc::TrackKind::Master;
    // A live value wins whenever one is present, even 0.0; the document's value is the fallback
    // for an absent one.
    node.gain = overlay.track_gain(node.id).value_or(view->gain);
    node.pan = overlay.track_pan(node.id).value_or(view->pan.value);
    node.muted = view->muted;
    node.soloed = view->soloed;
    const std::size_t at = graph.nodes.size();
    graph.index.emplace(node.id, at);
    if (node.is_master) graph.master = at;
    graph.nodes.push_back(std::move(node));
  }
  // Second pass: sends, read from each node's own track.
  for (std::size_t n = 0; n < graph.nodes.size(); ++n) {
    Node& node = graph.nodes[n];
    // The master gets no sends, so it has no outgoing edges and the implicit edge from each node
    // to the master cannot close a cycle.
    if (node.is_master) continue;
    const auto view = doc::read_track(tracks[node.track_index]);
    for (const payload::Payload& element : view->sends) {
      const auto send = doc::read_send(element);
      if (!send || !send->enabled) continue;
      const auto bus = graph.find(send->bus_id);
      // Sends to an unknown id, an ordinary track or the master are dropped, so a kept send ends
      // at a bus and its index can be used unchecked.
      if (!bus || !graph.nodes[*bus].is_bus) continue;
      NodeSend kept;
      kept.bus_id = std::string(send->bus_id);
      kept.bus = *bus;
      kept.pre_fader = send->pre_fader;
      // The live level is looked up by track and bus, so two sends from one track to the same bus
      // take the same live value.
      kept.level = overlay.send_level(node.id, kept.bus_id).value_or(send->level);
      node.sends.push_back(std::move(kept));
    }
  }
  bool any_bus = false;
  for (const Node& node : graph.nodes) {
    any_bus = any_bus || node.is_bus;
    // A soloed master does not count, since it would otherwise silence every node that is not
    // soloed.
    graph.solo_active_ = graph.solo_active_ || (node.soloed && !node.is_master);
  }
  graph.flat = !graph.master && !any_bus;
  graph.detect_cycle();
  return graph;
}

// Iterative depth-first search: hostile documents may chain many thousands of buses.
void MixGraph::detect_cycle() {
  enum : std::uint8_t { Unvisited, OnPath, Finished };
  std::vector<std::uint8_t> mark(nodes.size(), Unvisited);
  struct Frame {
    std::size_t node;
    std::size_t next_send;
  };
  std::vector<Frame> stack;
  for (std::size_t root = 0; root < nodes.size(); ++root) {
    if (mark[root] != Unvisited) continue;
    stack.push_back({root, 0});
    mark[root] = OnPath;
    while (!stack.empty()) {
      Frame& top = stack.back();
      const Node& node = nodes[top.node];
      // A node is finished once all its sends have been followed. It then cannot lead back to the
      // current path, so later arrivals skip it and each node is entered once.
      if (top.next_send == node.sends.size()) {
        mark[top.node] = Finished;
        stack.pop_back();
        continue;
      }
      // The position advances before the push below, because push_back may reallocate the stack
      // and leave `top` dangling.
      const std::size_t target = node.sends[top.next_send++].bus;
      if (mark[target] == Unvisited) {
        mark[target] = OnPath;
        stack.push_back({target, 0});
      } else if (mark[target] == OnPath) {
        std::string path;
        // OnPath nodes are exactly those on the stack, so the search finds the target. The text
        // starts there and leaves out the lead-in: with a, b, c on the stack and c sending to b it
        // reads "b -> c -> b".
        auto first =
            std::find_if(stack.begin(), stack.end(), [&](const Frame& f) { return f.node == target; });
        for (auto it = first; it != stack.end(); ++it) {
          path += nodes[it->node].id;
          path += " -> ";
        }
        path += nodes[target].id;
        cycle = "Mix graph contains an enabled send cycle: " + path;
        return;
      }
    }
  }
}

std::optional<MixGraphRefusal> MixGraph::refusal() const {
  if (!cycle) return std::nullopt;
  return MixGraphRefusal{*cycle};
}

std::optional<std::size_t> MixGraph::find(std::string_view id) const {
  auto it = index.find(std::string(id));
  if (it == index.end()) return std::nullopt;
  return it->second;
}

bool MixGraph::node_audible(std::size_t node) const noexcept {
  if (node >= nodes.size()) return false;
  const Node& n = nodes[node];
  if (n.is_master) return true;
  if (n.muted) return false;
  // Solo is not passed along sends: a soloed track feeding a bus that is not soloed is heard on
  // its direct path but not through that bus. Mute was tested first, so it beats solo.
  if (solo_active_) return n.soloed;
  return true;
}

bool MixGraph::source_audible(std::string_view id) const {
  const auto n = find(id);
  return n && node_audible(*n);
}

// The index is not range checked; callers pass one that came from find or from the dependency
// walk.
MixMatrix MixGraph::stage(std::size_t node, bool mono) const noexcept {
  return mix_routes::stage_matrix(nodes[node].gain, nodes[node].pan, mono);
}

// Names without a node are ignored. The result has one flag per node index, the form
// distribute_for takes.
std::vector<bool> MixGraph::materialized(std::span<const std::string> bus_names) const {
  std::vector<bool> flags(nodes.size(), false);
  for (const std::string& name : bus_names) {
    if (auto n = find(name)) flags[*n] = true;
  }
  return flags;
}

namespace {

// Query states are keyed by node * 2 + mono.
constexpr std::size_t key(std::size_t node, bool mono) { return node * 2 + (mono ? 1 : 0); }

// The (node, mono) states reachable from `root`, each after every state it depends on:
// (master, stereo) for the direct path, and per send (bus, mono) when pre-fader or
// (bus, stereo) when post-fader. Inaudible nodes are leaves. Iterative, so long chains
// of buses cannot exhaust the stack; the marks end the walk even on a cyclic graph.
std::vector<std::size_t> dependency_order(const MixGraph& g, std::size_t root, bool mono, bool with_master) {
  std::vector<std::uint8_t> mark(g.nodes.size() * 2, 0);
  std::vector<std::size_t> order;
  struct Frame {
    std::size_t k;
    std::size_t next;  // 0: master edge, 1 + i: send i
  };
  std::vector<Frame> stack{{key(root, mono), 0}};
  mark[key(root, mono)] = 1;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const std::size_t n = top.k / 2;
    const bool m = top.k % 2 == 1;
    std::optional<std::size_t> dep;
    const bool audible = g.node_audible(n);
    if (audible && top.next == 0) {
      top.next = 1;
      // The master is entered in stereo even from a mono state, because a stage's output has two
      // channels.
      if (with_master && g.master && *g.master != n) dep = key(*g.master, false);
    } else if (audible && top.next - 1 < g.nodes[n].sends.size()) {
      const NodeSend& s = g.nodes[n].sends[top.next - 1];
      ++top.next;
      // A pre-fader send takes the signal before the stage, so it stays mono if the node was fed
      // mono; a post-fader one takes the stage's two-channel output.
      dep = key(s.bus, s.pre_fader ? m : false);
    } else {
      top.next = SIZE_MAX;  // inaudible nodes are leaves
    }
    if (top.next == SIZE_MAX) {
      // A state is emitted after its dependencies have been popped, which lets the queries read
      // their memo entries directly. On a cyclic graph that order would not hold, so the queries
      // test `cycle` first.
      order.push_back(top.k);
      stack.pop_back();
      continue;
    }
    if (dep && mark[*dep] == 0) {
      mark[*dep] = 1;
      stack.push_back({*dep, 0});
    }
  }
  return order;
}

}  // namespace

std::optional<MixMatrix> MixGraph::stage_for(std::string_view id, bool mono) const {
  const auto n = find(id);
  if (!n || !node_audible(*n)) return std::nullopt;
  return stage(*n, mono);
}

std::optional<MixMatrix> MixGraph::route_for(std::string_view id, bool mono) const {
  const auto root = find(id);
  if (!root || !node_audible(*root) || cycle) return std::nullopt;
  std::vector<MixMatrix> memo(nodes.size() * 2);  // inaudible states stay zero
  for (std::size_t k : dependency_order(*this, *root, mono, true)) {
    const std::size_t n = k / 2;
    const bool m = k % 2 == 1;
    if (!node_audible(n)) continue;
    const MixMatrix s = stage(n, m);
    // Without a master, or at the master itself, the stage output is already the output; otherwise
    // the master's stage follows.
    MixMatrix r = master && *master != n ? multiply(memo[key(*master, false)], s) : s;
    for (const NodeSend& send : nodes[n].sends) {
      const float l = static_cast<float>(send.level);
      if (send.pre_fader) {
        r = mix_matrix::add(r, mix_matrix::scale(memo[key(send.bus, m)], l));
      } else {
        // Unlike the pre-fader case, the node's own stage applies before the bus. With no master
        // and unity gain, centred pan and stereo throughout, a post-fader send at 0.5 adds half
        // the direct path, giving about 1.5 on the diagonal.
        r = mix_matrix::add(r, multiply(memo[key(send.bus, false)], mix_matrix::scale(s, l)));
      }
    }
    memo[k] = r;
  }
  return memo[key(*root, mono)];
}

std::optional<mix_routes::Distribution> MixGraph::distribute_for(std::string_view id, bool mono,
                                                                 const std::vector<bool>& mat) const {
  const auto root = find(id);
  if (!root || !node_audible(*root) || cycle) return std::nullopt;
  auto is_mat = [&](std::size_t n) { return n < mat.size() && mat[n]; };
  DistributionMemo& shared = distribution_memo_;
  // The memo outlives the query and is dropped when the node count or the materialized flags
  // differ. Gains, sends and mute state are not part of this test, so nodes must stay unchanged
  // once a query has run.
  if (shared.partials.size() != nodes.size() * 2 || shared.materialized != mat) {
    shared.materialized = mat;
    shared.partials.assign(nodes.size() * 2, Partial{});
    shared.done.assign(nodes.size() * 2, false);
  }
  std::vector<Partial>& memo = shared.partials;
  for (std::size_t k : dependency_order(*this, *root, mono, true)) {
    const std::size_t n = k / 2;
    const bool m = k % 2 == 1;
    // States finished for an earlier root are reused; inaudible ones keep their empty partial and
    // so add nothing to a parent.
    if (shared.done[k] || !node_audible(n)) continue;
    shared.done[k] = true;
    Partial p;
    const MixMatrix s = stage(n, m);
    if (nodes[n].is_bus) p.bus_taps.push_back({n, s});
    if (master && *master != n) {
      // A materialized master ends the path at its input, so this edge adds nothing to p.master.
      if (is_mat(*master)) {
        if (node_audible(*master)) p.add_input(*master, false, s);
        p.master_carried = true;
      } else {
        const Partial& c = memo[key(*master, false)];
        p.master = multiply(c.master, s);
        p.absorb(c, s);
      }
    } else {
      p.master = s;
    }
    for (const NodeSend& send : nodes[n].sends) {
      const float l = static_cast<float>(send.level);
      // Maps the node's input to the send's destination input: level alone on the diagonal before
      // the fader, stage times level after it.
      const MixMatrix u = send.pre_fader ? MixMatrix{l, 0.0f, 0.0f, l} : mix_matrix::scale(s, l);
      const bool flag = send.pre_fader ? m : false;
      // The edge is recorded even when the bus is materialized or inaudible.
      p.add_edge(n, send.bus, u);
      if (!is_mat(send.bus)) {
        const Partial& c = memo[key(send.bus, flag)];
        p.master = mix_matrix::add(p.master, multiply(c.master, u));
        p.absorb(c, u);
      } else if (node_audible(send.bus)) {
        // The path stops at a materialized bus; what that bus feeds onward is left out of this
        // distribution.
        p.add_input(send.bus, flag, u);
      }
    }
    memo[k] = std::move(p);
  }
  const Partial& p = memo[key(*root, mono)];
  mix_routes::Distribution d;
  d.master = p.master;
  d.master_carried = p.master_carried;
  for (const auto& in : p.inputs) d.inputs.push_back({nodes[in.bus].id, in.matrix, in.mono});
  for (const auto& tap : p.bus_taps) {
    // When the root is itself a bus, its own tap is left out.
    if (tap.bus != *root) d.bus_taps.push_back({nodes[tap.bus].id, tap.matrix});
  }
  for (const auto& e : p.send_edges) d.send_edges.push_back({nodes[e.from].id, nodes[e.to].id, e.matrix});
  return d;
}

std::vector<mix_routes::BusTap> MixGraph::bus_meter_routes_for(std::string_view id, bool mono) const {
  const auto root = find(id);
  if (!root || !node_audible(*root) || cycle) return {};
  using List = std::vector<std::pair<std::size_t, MixMatrix>>;
  std::vector<List> memo(nodes.size() * 2);
  // The master is left out of the walk because meters need paths to bus outputs only. Materialized
  // buses are followed like the others.
  for (std::size_t k : dependency_order(*this, *root, mono, false)) {
    const std::size_t n = k / 2;
    const bool m = k % 2 == 1;
    if (!node_audible(n)) continue;
    List list;
    const MixMatrix s = stage(n, m);
    if (nodes[n].is_bus) list.emplace_back(n, s);
    for (const NodeSend& send : nodes[n].sends) {
      if (!node_audible(send.bus)) continue;
      const float l = static_cast<float>(send.level);
      const MixMatrix a = send.pre_fader ? MixMatrix{l, 0.0f, 0.0f, l} : mix_matrix::scale(s, l);
      for (const auto& entry : memo[key(send.bus, send.pre_fader ? m : false)]) {
        const std::size_t bus = entry.first;
        const MixMatrix via = multiply(entry.second, a);
        // A bus reached by several paths keeps one summed entry. With unity centred stereo stages,
        // a track sending 0.5 to A and 0.25 to B, where B sends 1.0 to A, gives A about 0.75.
        auto it = std::find_if(list.begin(), list.end(), [bus](const auto& e) { return e.first == bus; });
        if (it != list.end()) {
          it->second = mix_matrix::add(it->second, via);
        } else {
          list.emplace_back(bus, via);
        }
      }
    }
    memo[k] = std::move(list);
  }
  std::vector<mix_routes::BusTap> out;
  for (const auto& [bus, mtx] : memo[key(*root, mono)]) {
    if (bus != *root) out.push_back({nodes[bus].id, mtx});
  }
  return out;
}

}  // namespace tarvik_engine_host::mix_graph
