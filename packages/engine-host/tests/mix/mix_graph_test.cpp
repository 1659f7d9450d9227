/*
 * Compiles small hand-written track lists into mix graphs and checks the answers against matrices
 * worked out by hand. The compile helpers turn a payload array, optionally with live values laid
 * over it, into a MixGraph; the tests then read its nodes, sends and cycle text, or ask it for
 * routes, stages, audibility and distributions by track id. In the expected matrices rows are
 * output channels and columns are input channels, so a mono source fills only the first column.
 */
#include "mix_graph.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "support/session_builders.hpp"

namespace tarvik_engine_host::mix_graph {
namespace {
namespace TARVIK_UNITY_ID {

using mix_matrix::MixMatrix;
using test_support::arr;
using test_support::obj;
using test_support::Payload;
using test_support::send;

MixGraph compile(const Payload& tracks) { return MixGraph::compile(*tracks.as_array(), NoLiveValues{}); }
template <class O>
MixGraph compile(const Payload& tracks, const O& overlay) {
  return MixGraph::compile(*tracks.as_array(), overlay);
}

void expect_near(const MixMatrix& a, const MixMatrix& b, float tol = 1e-6f) {
  EXPECT_NEAR(a.m00, b.m00, tol);
  EXPECT_NEAR(a.m01, b.m01, tol);
  EXPECT_NEAR(a.m10, b.m10, tol);
  EXPECT_NEAR(a.m11, b.m11, tol);
}

// Document positions and node positions differ here: of seven entries only 0, 1 and 6 become
// nodes. The repeated a, the second master, the numeric id and the bare string are dropped without
// failing the compile.
TEST(MixGraphTest, NodesFirstIdWinsAndSecondMasterMakesNoNode) {
  const auto g = compile(arr({
      obj({{"id", "m"}, {"kind", "master"}}),
      obj({{"id", "a"}, {"gain", 0.5}}),
      obj({{"id", "a"}, {"gain", 2.0}}),
      obj({{"id", "m2"}, {"kind", "master"}}),
      obj({{"id", 4.0}}),
      Payload("x"),
      obj({{"id", "b"},
           {"kind", "bus"},
           {"sends", arr({send("m2"), send("a"), send("nowhere"), send("b")})}}),
  }));
  ASSERT_EQ(g.nodes.size(), 3u);
  EXPECT_EQ(g.master, 0u);
  EXPECT_EQ(g.nodes[1].gain, 0.5);
  EXPECT_EQ(g.nodes[2].track_index, 6u);
  EXPECT_FALSE(g.find("m2"));
  EXPECT_FALSE(g.flat);
  // Only the self-send survives: m2 makes no node, a is not a bus, nowhere is nothing.
  ASSERT_EQ(g.nodes[2].sends.size(), 1u);
  EXPECT_EQ(g.cycle, "Mix graph contains an enabled send cycle: b -> b");
  EXPECT_EQ(g.refusal()->debug_text(),
            "MixGraphRefusal { message: \"Mix graph contains an enabled send cycle: b -> b\" }");
  // A lone track with no master, bus or send counts as flat, unlike the graph above.
  EXPECT_TRUE(compile(arr({obj({{"id", "a"}})})).flat);
}

TEST(MixGraphTest, SendsKeptOnlyWhenEnabledIsTrueAndNotFromMaster) {
  // Of the five sends of t, the one with no enabled field and the one with enabled 1.0 are
  // dropped, because only a real boolean true counts. Track u has a string where the send list
  // belongs, which must not stop the compile.
  const auto g = compile(arr({
      obj({{"id", "m"}, {"kind", "master"}, {"sends", arr({send("b")})}}),
      obj({{"id", "b"}, {"kind", "bus"}}),
      obj({{"id", "t"},
           {"sends",
            arr({obj({{"busId", "b"}}), obj({{"busId", "b"}, {"enabled", 1.0}}), send("b", 0.5),
                 send("b", 0.25, true), obj({{"busId", "b"}, {"enabled", true}, {"level", "x"}})})}}),
      obj({{"id", "u"}, {"sends", "b"}}),
  }));
  EXPECT_TRUE(g.nodes[0].sends.empty());
  ASSERT_EQ(g.nodes[2].sends.size(), 3u);
  EXPECT_EQ(g.nodes[2].sends[0].level, 0.5);
  EXPECT_TRUE(g.nodes[2].sends[1].pre_fader);
  // A level that is not a number falls back to 1.0, and the send itself stays.
  EXPECT_EQ(g.nodes[2].sends[2].level, 1.0);
  EXPECT_FALSE(g.cycle);
}

TEST(MixGraphTest, CyclePathFollowsNodeOrder) {
  auto bus = [](std::string id, std::string to) {
    return obj({{"id", id}, {"kind", "bus"}, {"sends", arr({send(to)})}});
  };
  EXPECT_EQ(compile(arr({bus("A", "B"), bus("B", "C"), bus("C", "A")})).cycle,
            "Mix graph contains an enabled send cycle: A -> B -> C -> A");
  // The same ring as above listed from B: the report starts at the first listed node, and the
  // closing id repeats the starting one.
  EXPECT_EQ(compile(arr({bus("B", "C"), bus("C", "A"), bus("A", "B")})).cycle,
            "Mix graph contains an enabled send cycle: B -> C -> A -> B");
  EXPECT_EQ(compile(arr({bus("A", "B"), bus("B", "A")})).cycle,
            "Mix graph contains an enabled send cycle: A -> B -> A");
  // A cycle reached from a track: the path starts at the cycle's first node.
  EXPECT_EQ(
      compile(arr({obj({{"id", "t"}, {"sends", arr({send("X")})}}), bus("X", "Y"), bus("Y", "X")})).cycle,
      "Mix graph contains an enabled send cycle: X -> Y -> X");
  EXPECT_EQ(compile(arr({bus("A", "B"), bus("B", "C"), obj({{"id", "C"}, {"kind", "bus"}})})).cycle,
            std::nullopt);
  // In a cyclic graph even an existing bus gets no route, since following its sends would never
  // reach an end.
  EXPECT_FALSE(compile(arr({bus("A", "B"), bus("B", "C"), bus("C", "A")})).route_for("A", false));
}

TEST(MixGraphTest, LongBusChainsDoNotExhaustTheStack) {
  payload::Array tracks;
  // Deep enough that a walk using one stack frame per bus could run out of stack, both in the
  // cycle search and in the route sum.
  const int n = 50000;
  for (int i = 0; i < n; ++i) {
    tracks.push_back(obj({{"id", "b" + std::to_string(i)},
                          {"kind", "bus"},
                          {"sends", arr({send("b" + std::to_string(i + 1 < n ? i + 1 : 0))})}}));
  }
  const auto cyclic = MixGraph::compile(tracks, NoLiveValues{});
  EXPECT_TRUE(cyclic.cycle);
  // Replacing the last bus by one without sends opens the ring, so the same list now compiles
  // without a cycle.
  tracks.back() = obj({{"id", "b" + std::to_string(n - 1)}, {"kind", "bus"}});
  const auto chain = MixGraph::compile(tracks, NoLiveValues{});
  EXPECT_FALSE(chain.cycle);
  // Each bus at unity adds its own direct path plus everything behind it... without a
  // master every bus reaches the output directly and through the chain: n paths.
  const auto r = chain.route_for("b0", false);
  ASSERT_TRUE(r);
  // Counted from the far end, the last bus contributes 1, the one before it 1 + 1 = 2, and so on
  // up to 50000 at b0. Whole numbers of this size are exact in a float.
  EXPECT_FLOAT_EQ(r->m00, static_cast<float>(n));
}

TEST(MixGraphTest, MuteAndSoloAudibility) {
  const auto tracks = [](bool solo_t, bool solo_b, bool solo_m, bool mute_m) {
    return arr({obj({{"id", "m"}, {"kind", "master"}, {"soloed", solo_m}, {"muted", mute_m}}),
                obj({{"id", "b"}, {"kind", "bus"}, {"soloed", solo_b}}),
                obj({{"id", "t"}, {"soloed", solo_t}, {"sends", arr({send("b")})}}),
                obj({{"id", "u"}, {"muted", true}})});
  };
  // The first four flags go into the document; the last four are the expected source_audible
  // answers for m, b, t and u.
  struct Case {
    bool solo_t, solo_b, solo_m, mute_m;
    bool m, b, t, u;
  };
  const Case cases[] = {
      {false, false, false, false, true, true, true, false},
      {true, false, false, false, true, false, true, false},  // soloed track: its bus is silent
      {false, true, false, false, true, true, false, false},  // soloed bus: its feeders are silent
      {false, false, true, false, true, true, true, false},   // soloing the master is no solo
      {false, false, false, true, true, true, true, false},   // a muted master still plays
  };
  for (const Case& c : cases) {
    const auto g = compile(tracks(c.solo_t, c.solo_b, c.solo_m, c.mute_m));
    EXPECT_EQ(g.source_audible("m"), c.m);
    EXPECT_EQ(g.source_audible("b"), c.b);
    EXPECT_EQ(g.source_audible("t"), c.t);
    EXPECT_EQ(g.source_audible("u"), c.u);
  }
  const auto g = compile(tracks(false, false, false, false));
  EXPECT_FALSE(g.node_audible(99));
  EXPECT_FALSE(g.source_audible("none"));
}

TEST(MixGraphTest, StageLawAndSimpleRoutes) {
  const float c = 0.70710677f;
  struct Case {
    double gain, pan;
    bool mono;
    MixMatrix expected;
  };
  // Pan is limited to -1..1, so -7 acts as -1 and 2.5 as 1. For a stereo source, panning moves one
  // channel across and leaves the other in place: at gain 0.5 and pan 0.5 the left input gives 0.5
  // x c to each side, while the right input stays on the right at 0.5.
  const Case cases[] = {
      {1.0, 0.0, false, MixMatrix::identity()},
      {1.0, 0.0, true, {c, 0, c, 0}},
      {1.0, -1.0, false, {1, 1, 0, 0}},
      {1.0, 1.0, false, {0, 0, 1, 1}},
      {1.0, -7.0, false, {1, 1, 0, 0}},
      {1.0, 2.5, false, {0, 0, 1, 1}},
      {0.5, 0.5, false, {0.5f * c, 0, 0.5f * c, 0.5f}},
      {0.5, -0.5, false, {0.5f, 0.5f * c, 0, 0.5f * c}},
      {1.0, -1.0, true, {1, 0, 0, 0}},
      {1.0, 1.0, true, {0, 0, 1, 0}},
  };
  for (const Case& k : cases) {
    const auto g = compile(arr({obj({{"id", "t"}, {"gain", k.gain}, {"pan", k.pan}})}));
    expect_near(*g.route_for("t", k.mono), k.expected);
    expect_near(*g.stage_for("t", k.mono), k.expected);
  }
  // Exact float at the centre of the mono law.
  const auto g = compile(arr({obj({{"id", "t"}})}));
  EXPECT_EQ(g.route_for("t", true)->m00, c);
  EXPECT_EQ(g.route_for("t", true)->m10, c);
}

// Shaped like the connection's parameter overlay: no base class needed.
struct Overlay {
  // A missing key means no live value, and the document's value then stands. Sends are keyed by
  // track and bus together, so two sends from one track to the same bus would share one live
  // level.
  std::map<std::string, double> gains, pans;
  std::map<std::pair<std::string, std::string>, double> sends;
  std::optional<double> track_gain(std::string_view t) const {
    auto it = gains.find(std::string(t));
    return it == gains.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<double> track_pan(std::string_view t) const {
    auto it = pans.find(std::string(t));
    return it == pans.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<double> send_level(std::string_view t, std::string_view b) const {
    auto it = sends.find({std::string(t), std::string(b)});
    return it == sends.end() ? std::nullopt : std::optional(it->second);
  }
};

// Puts a master at unity gain in front, which makes it node 0 and the end of the routes. The list
// is taken by value so that its elements can be moved out.
Payload with_master(std::vector<Payload> more) {
  std::vector<Payload> all{obj({{"id", "m"}, {"kind", "master"}})};
  for (auto& p : more) all.push_back(std::move(p));
  return arr(std::move(all));
}

TEST(MixGraphTest, RoutesThroughMasterSendsAndOverlay) {
  // Track gain 0.5 into a master of gain 2: identity.
  expect_near(*compile(arr({obj({{"id", "m"}, {"kind", "master"}, {"gain", 2.0}}),
                            obj({{"id", "t"}, {"gain", 0.5}})}))
                   .route_for("t", false),
              MixMatrix::identity());
  // Post-fader send 0.5: 1.5 x identity.
  const auto post = compile(with_master(
      {obj({{"id", "b"}, {"kind", "bus"}}), obj({{"id", "t"}, {"sends", arr({send("b", 0.5)})}})}));
  expect_near(*post.route_for("t", false), {1.5f, 0, 0, 1.5f});
  // Pre-fader send with track gain 0: only the send.
  const auto pre =
      compile(with_master({obj({{"id", "b"}, {"kind", "bus"}}),
                           obj({{"id", "t"}, {"gain", 0.0}, {"sends", arr({send("b", 0.5, true)})}})}));
  // The fader at 0 silences the direct path, while the pre-fader send skips the fader and still
  // delivers 0.5.
  expect_near(*pre.route_for("t", false), {0.5f, 0, 0, 0.5f});
  // Mono track: the pre-fader bus applies the mono law, the post-fader bus the stereo law.
  const float c = 0.70710677f;
  const auto mono_pre =
      compile(with_master({obj({{"id", "b"}, {"kind", "bus"}, {"pan", -1.0}}),
                           obj({{"id", "t"}, {"gain", 0.0}, {"sends", arr({send("b", 1.0, true)})}})}));
  expect_near(*mono_pre.route_for("t", true), {1, 0, 0, 0});
  // Here the signal is already stereo when it reaches b: the track's stage has put c on both
  // sides, and b at pan -1 folds both into the left, giving c + c. With the direct path the left
  // totals 3c, about 2.12.
  const auto mono_post = compile(with_master({obj({{"id", "b"}, {"kind", "bus"}, {"pan", -1.0}}),
                                              obj({{"id", "t"}, {"sends", arr({send("b", 1.0)})}})}));
  // direct c,0,c,0 plus stereo-law bus (1,1,0,0) after the mono stage: (2c, 0, 0, 0).
  expect_near(*mono_post.route_for("t", true), {c + 2 * c, 0, c, 0});
  // A muted bus passes nothing, also through pre-fader sends.
  const auto muted =
      compile(with_master({obj({{"id", "b"}, {"kind", "bus"}, {"muted", true}}),
                           obj({{"id", "t"}, {"gain", 0.0}, {"sends", arr({send("b", 1.0, true)})}})}));
  // The route exists but is zero, since the track itself is audible; an inaudible source gets no
  // route instead, as the last checks show.
  expect_near(*muted.route_for("t", false), MixMatrix::zero());
  EXPECT_TRUE(muted.bus_meter_routes_for("t", false).empty());
  // The overlay is read before the document.
  Overlay o;
  // The live values hide gain 1 and send level 0.5: the result is 0.25 + 0.25 x 0 = 0.25, where
  // the document alone would give 1.5.
  o.gains["t"] = 0.25;
  o.sends[{"t", "b"}] = 0.0;
  const auto live = compile(with_master({obj({{"id", "b"}, {"kind", "bus"}}),
                                         obj({{"id", "t"}, {"sends", arr({send("b", 0.5)})}})}),
                            o);
  expect_near(*live.route_for("t", false), {0.25f, 0, 0, 0.25f});
  o.pans["t"] = -1.0;
  expect_near(*compile(arr({obj({{"id", "t"}})}), o).route_for("t", false), {0.25f, 0.25f, 0, 0});
  // Inaudible or unknown: absent.
  EXPECT_FALSE(muted.route_for("b", false));
  EXPECT_FALSE(muted.route_for("zz", false));
}

TEST(MixGraphTest, DistributionStopsAtMaterialisedBuses) {
  const auto g =
      compile(with_master({obj({{"id", "b"}, {"kind", "bus"}, {"gain", 0.5}, {"sends", arr({send("c")})}}),
                           obj({{"id", "c"}, {"kind", "bus"}}),
                           obj({{"id", "t"}, {"sends", arr({send("b"), send("b", 0.25)})}})}));
  // Nothing materialised: master equals the whole route, taps name both buses.
  const std::vector<std::string> none;
  // An empty materialised set lets the walk run to the end of the graph. Master is then the sum of
  // three paths: 1 direct, 0.625 through b, and 0.625 through b and c, 2.25 in total.
  const auto plain = g.distribute_for("t", false, g.materialized(none));
  ASSERT_TRUE(plain);
  expect_near(plain->master, *g.route_for("t", false));
  EXPECT_FALSE(plain->master_carried);
  EXPECT_TRUE(plain->inputs.empty());
  // Taps are taken after the bus's own stage, edges before the stage of the bus they lead to.
  ASSERT_EQ(plain->bus_taps.size(), 2u);
  EXPECT_EQ(plain->bus_taps[0].bus, "b");
  expect_near(plain->bus_taps[0].matrix, {0.625f, 0, 0, 0.625f});  // 1.25 x b's gain 0.5
  EXPECT_EQ(plain->bus_taps[1].bus, "c");
  ASSERT_EQ(plain->send_edges.size(), 2u);  // t->b (two sends merged), b->c
  EXPECT_EQ(plain->send_edges[0].from, "t");
  expect_near(plain->send_edges[0].matrix, {1.25f, 0, 0, 1.25f});
  EXPECT_EQ(plain->send_edges[1].from, "b");
  expect_near(plain->send_edges[1].matrix, {0.625f, 0, 0, 0.625f});
  // b materialised: the walk stops at b's input.
  const std::vector<std::string> names{"b", "nothing"};
  const auto at_b = g.distribute_for("t", false, g.materialized(names));
  ASSERT_EQ(at_b->inputs.size(), 1u);
  EXPECT_EQ(at_b->inputs[0].bus, "b");
  // The input is what arrives at b, so b's own gain of 0.5 is not in it: 1.25 rather than 0.625.
  expect_near(at_b->inputs[0].matrix, {1.25f, 0, 0, 1.25f});
  expect_near(at_b->master, MixMatrix::identity());
  EXPECT_TRUE(at_b->bus_taps.empty());
  // The master materialised: zero master, carried, master input = S(track).
  const std::vector<std::string> master{"m"};
  const auto lone = compile(with_master({obj({{"id", "u"}, {"pan", 0.3}})}));
  const auto carried = lone.distribute_for("u", true, lone.materialized(master));
  EXPECT_TRUE(carried->master_carried);
  // The direct path now lands in the master's input, so counting it in master as well would add it
  // twice.
  expect_near(carried->master, MixMatrix::zero());
  ASSERT_EQ(carried->inputs.size(), 1u);
  EXPECT_EQ(carried->inputs[0].bus, "m");
  // Panning has spread the mono source over two channels by the time it reaches the master, so the
  // input is stereo.
  EXPECT_FALSE(carried->inputs[0].mono);
  EXPECT_EQ(carried->inputs[0].matrix, *lone.stage_for("u", true));
  // A bus's own tap is dropped from its distribution and its meter routes.
  const auto own = g.distribute_for("b", false, g.materialized(none));
  ASSERT_EQ(own->bus_taps.size(), 1u);
  EXPECT_EQ(own->bus_taps[0].bus, "c");
  const auto meters = g.bus_meter_routes_for("t", false);
  ASSERT_EQ(meters.size(), 2u);
  expect_near(meters[0].matrix, {0.625f, 0, 0, 0.625f});
  expect_near(meters[1].matrix, {0.625f, 0, 0, 0.625f});
}

// A graph answers a run of distribution queries (every root, both widths, materialised
// sets changing between queries) exactly as a freshly compiled graph answers each alone.
TEST(MixGraphTest, DistributionQueriesAgreeWithAFreshGraph) {
  // b reaches d in two ways, directly before its fader and through c, so d's matrix is a sum over
  // several paths and would show any value carried over from an earlier query.
  const Payload tracks = with_master(
      {obj({{"id", "b"}, {"kind", "bus"}, {"gain", 0.5}, {"pan", 0.4}, {"sends", arr({send("c", 0.5), send("d", 0.7, true)})}}),
       obj({{"id", "c"}, {"kind", "bus"}, {"sends", arr({send("d", 0.3)})}}),
       obj({{"id", "d"}, {"kind", "bus"}, {"pan", -0.6}}),
       obj({{"id", "t"}, {"pan", 0.2}, {"sends", arr({send("b"), send("c", 0.25, true)})}}),
       obj({{"id", "u"}, {"gain", 0.7}, {"sends", arr({send("d", 0.5)})}})});
  const auto g = compile(tracks);
  // The empty set and the set with c each come back after other sets, so marks left over from an
  // earlier query would change the answer.
  const std::vector<std::vector<std::string>> sets = {{}, {"c"}, {"b", "d"}, {}, {"m"}, {"c"}};
  for (const auto& set : sets) {
    for (const char* root : {"t", "u", "b", "c"}) {
      for (const bool mono : {false, true}) {
        const auto fresh_graph = compile(tracks);
        const auto fresh = fresh_graph.distribute_for(root, mono, fresh_graph.materialized(set));
        const auto asked = g.distribute_for(root, mono, g.materialized(set));
        ASSERT_EQ(asked.has_value(), fresh.has_value()) << root;
        if (!fresh) continue;
        // Equality is exact, without a tolerance: the same paths added in the same order give the
        // same floats.
        EXPECT_EQ(asked->inputs, fresh->inputs) << root << " mono " << mono;
        EXPECT_EQ(asked->bus_taps, fresh->bus_taps) << root << " mono " << mono;
        EXPECT_EQ(asked->send_edges, fresh->send_edges) << root << " mono " << mono;
        EXPECT_EQ(asked->master, fresh->master) << root << " mono " << mono;
        EXPECT_EQ(asked->master_carried, fresh->master_carried) << root << " mono " << mono;
      }
    }
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::mix_graph
