// Session documents of any shape through every reader of the mix side: track, send and
// clip readers, the mix graph and its route queries, the meter layouts and the
// metronome grid. Documents are built from the input bytes with the keys these readers
// look up, so the fuzzer reaches them quickly; none may crash or hit undefined
// behaviour.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <string>

#include "meter_layout.hpp"
#include "metronome.hpp"
#include "mix_graph.hpp"
#include "send_meters.hpp"
#include "session_document.hpp"

namespace {

using tarvik_engine_host::payload::Payload;
namespace payload = tarvik_engine_host::payload;

// value() picks an index from 0 to 31 here, so the declared size has to match the list: with fewer
// names than 32 the last entries would be null pointers that could be picked as keys.
constexpr std::array<const char*, 32> kKeys = {"tracks",
                                               "clips",
                                               "tempo",
                                               "metronome",
                                               "loopRegion",
                                               "id",
                                               "kind",
                                               "gain",
                                               "pan",
                                               "muted",
                                               "soloed",
                                               "sends",
                                               "busId",
                                               "enabled",
                                               "preFader",
                                               "level",
                                               "trackId",
                                               "sourceId",
                                               "midiNotes",
                                               "startFrame",
                                               "frameCount",
                                               "sourceOffsetFrames",
                                               "fadeInFrames",
                                               "fadeOutFrames",
                                               "loopPhaseFrames",
                                               "loopDurationFrames",
                                               "sourceDurationFrames",
                                               "gainDb",
                                               "bpm",
                                               "timeSignature",
                                               "startSeconds",
                                               "endSeconds"};
// The one source of text values, kept small so that references meet by chance: a track whose "id"
// is "a" and a send whose "busId" is "a" come up often. "Master" differs from "master" only in
// case.
constexpr std::array<const char*, 6> kWords = {"master", "bus", "audio", "a", "b", "Master"};

// Builds one node and, for arrays and objects, its children by recursion, each choice using up
// input. The kinds 8 and 9 both land in the default branch, so objects are drawn twice as often as
// arrays.
Payload value(FuzzedDataProvider& in, int depth) {
  // Ends the recursion: a container at depth 12 can still have children, but at depth 13 only
  // kinds 0 to 5 are left, and none of those has children.
  const int kind = depth > 12 ? in.ConsumeIntegralInRange(0, 5) : in.ConsumeIntegralInRange(0, 9);
  switch (kind) {
    case 0:
      return Payload(payload::Undefined{});
    case 1:
      return Payload(nullptr);
    case 2:
      return Payload(in.ConsumeBool());
    case 3:
      // Spans the whole finite range, so a gain or frame count may be negative, fractional or
      // huge, though not NaN or infinite.
      return Payload(in.ConsumeFloatingPoint<double>());
    case 4:
      return Payload(std::string(kWords[in.ConsumeIntegralInRange<std::size_t>(0, kWords.size() - 1)]));
    case 5:
      return Payload(payload::Bytes{in.ConsumeIntegral<std::uint8_t>()});
    case 6:
      return Payload(payload::F32Array{in.ConsumeFloatingPoint<float>()});
    case 7: {
      payload::Array a;
      const int n = in.ConsumeIntegralInRange(0, 6);
      // Once the input runs out, each further draw gives the lowest choice, so without the
      // remaining_bytes check the array would be padded with Undefined up to n.
      for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) a.push_back(value(in, depth + 1));
      return Payload(std::move(a));
    }
    default: {
      payload::Object o;
      const int n = in.ConsumeIntegralInRange(0, 8);
      for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        // Keys are drawn independently, so one object may hold the same key twice. The braces fix
        // the order of draws, key before value, which keeps an input tied to one document.
        o.push_back(payload::Member{kKeys[in.ConsumeIntegralInRange<std::size_t>(0, kKeys.size() - 1)],
                                    value(in, depth + 1)});
      }
      return Payload(std::move(o));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace doc = tarvik_engine_host::session_document;
  namespace mg = tarvik_engine_host::mix_graph;
  FuzzedDataProvider in(data, size);
  // The root can be of any kind, so the readers below also meet a session that is not an object.
  const Payload session = value(in, 0);
  const auto tracks = doc::tracks(session);
  for (const Payload& t : tracks) {
    if (auto view = doc::read_track(t)) {
      for (const Payload& s : view->sends) (void)doc::read_send(s);
    }
  }
  for (const Payload& c : doc::clips(session)) (void)doc::read_audio_clip(c);
  (void)doc::read_loop_region(session);
  (void)tarvik_engine_host::metronome::grid_from_mirror(session, 48000);
  (void)tarvik_engine_host::meter_layout::effective_identity(tracks);
  (void)tarvik_engine_host::send_meters::SendMeterLayout::from_tracks(tracks, 1);
  // Takes the tracks unfiltered, including those that read_track refused above.
  const mg::MixGraph graph = mg::MixGraph::compile(tracks, mg::NoLiveValues{});
  std::vector<std::string> names;
  // Gathers the bus and master ids that the flags are made from; a repeated id goes in as often as
  // it occurs.
  for (const mg::Node& n : graph.nodes) {
    if (n.is_bus || n.is_master) names.push_back(n.id);
  }
  const auto flags = graph.materialized(names);
  // Asks about every node, not only buses, in stereo and in mono: a graph of 3 nodes gets 18
  // queries, all sharing the flags made above.
  for (const mg::Node& n : graph.nodes) {
    for (bool mono : {false, true}) {
      (void)graph.route_for(n.id, mono);
      (void)graph.distribute_for(n.id, mono, flags);
      (void)graph.bus_meter_routes_for(n.id, mono);
    }
  }
  return 0;
}
