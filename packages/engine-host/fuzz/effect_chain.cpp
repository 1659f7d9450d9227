// Track effect chains from arbitrary track objects and live values: chain resolution at
// the rates 0, 1, 40 and 48,000, then the effect bus planner over the same tracks (source
// buses for every track, the finish passes). Tracks are built from the input bytes with
// the keys chain resolution looks up, so the fuzzer reaches every kind quickly; nothing
// may crash or hit undefined behaviour.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "effect_bus_plan.hpp"
#include "effect_chain.hpp"
#include "effect_telemetry_layout.hpp"
#include "mix_graph.hpp"

namespace {

using tarvik_engine_host::payload::Payload;
namespace payload = tarvik_engine_host::payload;
namespace mg = tarvik_engine_host::mix_graph;

constexpr std::array<const char*, 40> kKeys = {
    "id",           "kind",        "effects",       "type",           "effectId",      "enabled",
    "params",       "bands",       "frequency",     "gain",           "q",             "pingPong",
    "delayTime",    "syncEnabled", "syncDivision",  "syncModifier",   "feedback",      "highCut",
    "lowCut",       "mix",         "decay",         "preDelay",       "damping",       "lowDecay",
    "lowCrossover", "threshold",   "ratio",         "knee",           "attack",        "release",
    "makeupGain",   "modelId",     "cabIrId",       "inputGainDb",    "outputLevelDb", "gateThresholdDb",
    "bassKnob",     "eqEnabled",   "cabLevelDb",    "presenceDb"};
// Order matters here: live values take their effect ids from positions 9 to 11 ("master", "a1",
// "t1"), so inserting a word earlier shifts that range.
constexpr std::array<const char*, 12> kWords = {"parametric-eq", "compressor", "delay",     "reverb",
                                                "neural-amp",    "peaking",    "lowshelf",  "highshelf",
                                                "bus",           "master",     "a1",        "t1"};

// Builds one random payload by recursion. Arrays and objects can appear at depths 0 to 8; from
// depth 9 the range shrinks to the scalar kinds, which bounds the stack. Once the input is used
// up, the provider returns the low end of a range, so further draws give Undefined.
Payload value(FuzzedDataProvider& in, int depth) {
  const int kind = depth > 8 ? in.ConsumeIntegralInRange(0, 4) : in.ConsumeIntegralInRange(0, 6);
  switch (kind) {
    case 0:
      return Payload(payload::Undefined{});
    case 1:
      return Payload(nullptr);
    case 2:
      return Payload(in.ConsumeBool());
    case 3:
      return Payload(in.ConsumeFloatingPoint<double>());
    case 4:
      return Payload(std::string(kWords[in.ConsumeIntegralInRange<std::size_t>(0, kWords.size() - 1)]));
    case 5: {
      payload::Array a;
      const int n = in.ConsumeIntegralInRange(0, 18);
      // Testing the remaining bytes stops a large `n` from padding the array with Undefined
      // elements after the input ends.
      for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) a.push_back(value(in, depth + 1));
      return Payload(std::move(a));
    }
    default: {
      payload::Object o;
      const int n = in.ConsumeIntegralInRange(0, 8);
      for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        // Keys are drawn independently, so one object can hold the same key twice. Braced
        // initialization evaluates left to right, which fixes the key's draw before its value's.
        o.push_back(payload::Member{kKeys[in.ConsumeIntegralInRange<std::size_t>(0, kKeys.size() - 1)],
                                    value(in, depth + 1)});
      }
      return Payload(std::move(o));
    }
  }
}

// Live effect values keyed by (effect id, key); any track.
class Live final : public mg::LiveValues {
 public:
  std::map<std::pair<std::string, std::string>, double, std::less<>> values;
  std::optional<double> track_gain(std::string_view) const override { return std::nullopt; }
  std::optional<double> track_pan(std::string_view) const override { return std::nullopt; }
  std::optional<double> send_level(std::string_view, std::string_view) const override { return std::nullopt; }
  // Ignores the track, so one entry answers for an effect id on whichever track asks; a missing
  // pair gives no live value.
  std::optional<double> effect_param(std::string_view, std::string_view e, std::string_view k) const override {
    const auto it = values.find(std::pair(std::string(e), std::string(k)));
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ec = tarvik_engine_host::effect_chain;
  namespace plan = tarvik_engine_host::effect_bus_plan;
  // Everything below draws from this one provider, so adding or reordering draws changes what
  // existing corpus inputs mean.
  FuzzedDataProvider in(data, size);
  Live live;
  const int n = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < n; ++i) {
    // "band.0.type" is not in `kKeys`; about half the entries use it, to reach a dotted key for a
    // band's type.
    const char* key = in.ConsumeBool() ? "band.0.type" : kKeys[in.ConsumeIntegralInRange<std::size_t>(0, kKeys.size() - 1)];
    // A repeated pair of id and key overwrites the earlier value, so the map may hold fewer than
    // `n` entries. The right side of the assignment is evaluated first, so the double is drawn
    // before the id.
    live.values[{kWords[in.ConsumeIntegralInRange<std::size_t>(9, 11)], key}] = in.ConsumeFloatingPoint<double>();
  }
  // The provider's doubles are finite, but the tempo can still be zero, negative or enormous.
  const double bpm = in.ConsumeFloatingPoint<double>();
  payload::Array tracks;
  const int count = in.ConsumeIntegralInRange(1, 4);
  // A track can be any payload, not just an object, and the list stays empty if no bytes remain.
  for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) tracks.push_back(value(in, 0));
  const auto ids = tarvik_engine_host::effect_telemetry_layout::effect_telemetry_ids(tracks);
  // The same tracks, ids and live values are resolved at every rate, with "t1" passed whatever id
  // the track itself carries.
  for (const std::uint32_t rate : {0U, 1U, 40U, 48000U}) {
    for (const Payload& track : tracks) {
      (void)ec::resolve_track_chain(track, live, "t1", rate, true, ids, bpm);
    }
  }
  auto planner = plan::EffectBusPlanner::compile(tracks, live, 48000, true, 16, 16, 8, bpm, 16, 16);
  for (const Payload& track : tracks) {
    const Payload* id = track.get("id");
    // Tracks without a string id are skipped. Two tracks may carry the same id, in which case the
    // planner is asked for that bus twice.
    if (id != nullptr && id->as_string() != nullptr) {
      (void)planner.bus_for(*id->as_string(), in.ConsumeBool(), {}, {}, {}, {{in.ConsumeIntegral<std::uint64_t>(), {}, 1.0F}});
    }
  }
  (void)std::move(planner).finish();
  return 0;
}
