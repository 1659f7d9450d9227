// The offline render request: the refusals in their order, frame rounding and limits,
// the metronome switched off, and the missing neural amp assets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "render_request.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace rr = tarvik_engine_host::render_request;
namespace ar = tarvik_engine_host::asset_residency;
using tarvik_engine_host::payload::Payload;

// Takes payloads instead of numbers so that a case can pass null or a value of the wrong type.
Payload range(Payload start, Payload duration) {
  return Payload::object({{"startSeconds", std::move(start)}, {"durationSeconds", std::move(duration)}});
}

// A valid request with one member replaced (or removed when `value` is undefined).
Payload request_with(std::string_view key, std::optional<Payload> value) {
  // Each member here is valid, so a refusal in a test comes from the one member that was replaced
  // or removed.
  Payload request = Payload::object({{"renderId", "r1"},
                                     {"channelCount", 2.0},
                                     {"sampleRate", 48000.0},
                                     {"state", Payload::object({{"tracks", Payload::array({})}})},
                                     {"range", range(0.0, 1.0)}});
  // The request is rebuilt member by member, which keeps the original order. A key that matches no
  // member leaves the request unchanged.
  Payload out = Payload::object({});
  for (const auto& member : *request.as_object()) {
    if (member.key != key) {
      out.push(member.key, member.value);
    } else if (value) {
      out.push(member.key, *value);
    }
  }
  // parse receives the whole argument list, so the request is wrapped as its first element.
  return Payload::array({out});
}

// Folds both outcomes into one text, so a case that is wrongly let through shows up as "accepted"
// in the failure output.
std::string refusal(const Payload& args) {
  auto parsed = rr::parse(args);
  return parsed ? std::string("accepted") : parsed.error().text();
}

// Goes through the argument list first and then channelCount, sampleRate, state, range and
// renderId. A missing member, a wrong type and a bad value are told apart by their messages, and
// null counts as missing.
TEST(RenderRequest, Refusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Payload args;
    std::string message;
  };
  // The numeric cases sit near their limits at 48000 Hz. A start of 4e14 s is 1.92e19 frames, more
  // than 64 unsigned bits can hold. A duration of 0.00001 s is 0.48 frames and rounds to zero. 700
  // s is 33600000 frames, or 67200000 samples over two channels, above the limit of 67108864. A
  // range that is not an object is reported as a missing startSeconds, with no message of its own.
  const Case cases[] = {
      {Payload(tarvik_engine_host::payload::Undefined{}), "render.render requires a request object"},
      {Payload::array({}), "render.render requires a request object"},
      {Payload::array({"r"}), "render.render requires a request object"},
      {request_with("channelCount", std::nullopt), "render.render requires a channelCount in its request"},
      {request_with("channelCount", Payload(nullptr)), "render.render requires a channelCount in its request"},
      {request_with("channelCount", "2"), "render.render requires a finite numeric channelCount"},
      {request_with("channelCount", nan), "render.render requires a finite numeric channelCount"},
      {request_with("channelCount", 1.0), "render.render renders stereo only: channelCount must be 2, not 1"},
      {request_with("channelCount", 2.5), "render.render renders stereo only: channelCount must be 2, not 2.5"},
      {request_with("sampleRate", std::nullopt), "render.render requires a sampleRate in its request"},
      {request_with("sampleRate", true), "render.render requires a finite numeric sampleRate"},
      {request_with("sampleRate", 44100.5),
       "render.render requires an integer sampleRate in 1..=768000 Hz, not 44100.5"},
      {request_with("sampleRate", 0.0), "render.render requires an integer sampleRate in 1..=768000 Hz, not 0"},
      {request_with("sampleRate", 768001.0),
       "render.render requires an integer sampleRate in 1..=768000 Hz, not 768001"},
      {request_with("state", std::nullopt), "render.render requires a state in its request"},
      {request_with("state", Payload::array({})), "render.render requires an object state in its request"},
      {request_with("range", std::nullopt), "render.render requires a range in its request"},
      {request_with("range", 3.0), "render.render requires a startSeconds in its request"},
      {request_with("range", Payload::object({{"durationSeconds", 1.0}})),
       "render.render requires a startSeconds in its request"},
      {request_with("range", range(0.0, nullptr)), "render.render requires a durationSeconds in its request"},
      {request_with("range", range(nan, 1.0)), "render.render requires a finite numeric startSeconds"},
      {request_with("range", range(0.0, std::numeric_limits<double>::infinity())),
       "render.render requires a finite numeric durationSeconds"},
      {request_with("range", range(0.0, 0.0)), "render.render requires a positive durationSeconds, not 0"},
      {request_with("range", range(0.0, -0.5)), "render.render requires a positive durationSeconds, not -0.5"},
      {request_with("range", range(-1.0, 1.0)), "render.render requires a finite, non-negative startSeconds"},
      {request_with("range", range(4e14, 1.0)),
       "render.render startSeconds of 400000000000000 s at 48000 Hz is out of range"},
      {request_with("range", range(0.0, 0.00001)),
       "render.render range of 0.00001 s at 48000 Hz rounds to zero frames"},
      {request_with("range", range(0.0, 700.0)),
       "render.render exceeds the native engine's render limit of 67108864 samples (roughly 11 min 39 sec at 48 kHz "
       "stereo); render a shorter range. Requested footprint: 33600000 frames x 2 channels"},
      {request_with("renderId", std::nullopt), "render.render requires a renderId in its request"},
      {request_with("renderId", 7.0), "render.render requires a string renderId in its request"},
  };
  // A non-fatal check, so one run reports every message that differs.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.args), c.message);
}

// Start and duration are rounded separately. In the third case 0.5 and 2.5 frames become 1 and 3;
// rounding the end at 3.0 frames and subtracting the start would give a count of 2.
TEST(RenderRequest, FramesRoundHalfAwayFromZero) {
  struct Case {
    double start;
    double duration;
    std::uint64_t start_frame;
    std::uint64_t frame_count;
  };
  // The halves also rule out rounding to even, which would turn 0.5 into 0 and 2.5 into 2. The
  // last case comes to 33554400 frames, or 67108800 samples, 64 below the limit. Negative zero
  // must not fall under the refusal of negative starts.
  const Case cases[] = {
      {-0.0, 0.000011, 0, 1},         // negative zero is frame 0; 0.528 frames round to 1
      {0.5, 1.0, 24000, 48000},       //
      {1.0 / 96000.0, 2.5 / 48000.0, 1, 3},  // 0.5 and 2.5 frames round up
      {0.0, 699.05, 0, 33554400},     // just under the limit
  };
  for (const Case& c : cases) {
    // Goes through the full parse, so the range checks and the rounding are tested together.
    auto parsed = rr::parse(request_with("range", range(c.start, c.duration)));
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->start_frame, c.start_frame);
    EXPECT_EQ(parsed->frame_count, c.frame_count);
    EXPECT_EQ(parsed->sample_rate, 48000u);
    EXPECT_EQ(parsed->channel_count, 2u);
    EXPECT_EQ(parsed->render_id, "r1");
  }
  // A whole float count of channels is accepted.
  EXPECT_EQ(refusal(request_with("channelCount", 2.0)), "accepted");
}

TEST(RenderRequest, MetronomeIsSwitchedOff) {
  // The expected form when the metronome has no enabled member: one is added with the value false,
  // and the other members stay.
  const Payload off_appended = Payload::object({{"bpm", 120.0}, {"enabled", false}});
  struct Case {
    Payload state;
    Payload expected;
  };
  // With a duplicate key only the first enabled member is changed and the second keeps its value.
  // A metronome that is not an object is left as it is, and a state without one does not gain one.
  const Case cases[] = {
      {Payload::object({{"metronome", Payload::object({{"enabled", true}, {"enabled", true}})}}),
       Payload::object({{"metronome", Payload::object({{"enabled", false}, {"enabled", true}})}})},
      {Payload::object({{"metronome", Payload::object({{"bpm", 120.0}})}}),
       Payload::object({{"metronome", off_appended}})},
      {Payload::object({{"metronome", true}}), Payload::object({{"metronome", true}})},
      {Payload::object({{"tracks", Payload::array({})}}), Payload::object({{"tracks", Payload::array({})}})},
  };
  for (const Case& c : cases) EXPECT_EQ(rr::suppress_metronome(c.state), c.expected);

  // parse applies the same switch itself, so the state in a parsed request is already silent and
  // callers need no extra step.
  auto parsed = rr::parse(request_with(
      "state", Payload::object({{"metronome", Payload::object({{"enabled", true}})}})));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed->state.get("metronome")->get("enabled"), Payload(false));
}

// Takes the whole params payload, so a case can leave out an id or give it a wrong type.
Payload amp(Payload params) { return Payload::object({{"type", "neural-amp"}, {"params", std::move(params)}}); }

TEST(RenderRequest, MissingAssetsAreListedOnceAndResidentOnesSkipped) {
  auto store = ar::AssetResidencyStore::with_audio_cache_root(std::nullopt);
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  // Three arbitrary bytes are enough: what counts for the listing is that the id is registered for
  // its kind, not that the content is a usable model.
  ASSERT_TRUE(store.register_bytes(ar::AssetKind::NamModel, "resident", bytes));
  // The first amp contributes m1 and c1, the second repeats m1 and the third names a resident
  // model. An empty id and a numeric one are ignored, as is the eq, although it has a modelId. The
  // second track uses m1 again, but as a cabinet id. Effects that are not an array are passed
  // over.
  const Payload state = Payload::object(
      {{"tracks",
        Payload::array({
            Payload::object({{"effects", Payload::array({amp(Payload::object({{"modelId", "m1"}, {"cabIrId", "c1"}})),
                                                         amp(Payload::object({{"modelId", "m1"}})),
                                                         amp(Payload::object({{"modelId", "resident"}})),
                                                         amp(Payload::object({{"modelId", ""}, {"cabIrId", 3.0}})),
                                                         Payload::object({{"type", "eq"},
                                                                          {"params", Payload::object(
                                                                                         {{"modelId", "x"}})}})})}}),
            Payload::object({{"effects", Payload::array({amp(Payload::object({{"cabIrId", "m1"}}))})}}),
            Payload::object({{"effects", "none"}}),
        })}});
  auto missing = rr::missing_assets(state, store);
  // The label repeats the id, since the effects here carry no other name for the asset.
  auto entry = [](std::string_view kind, std::string_view id) {
    return Payload::object({{"kind", kind}, {"id", id}, {"label", id}, {"reason", "missing"}});
  };
  // Entries follow the order of first use, with an amp's model before its cabinet. Duplicates are
  // judged by kind and id together, so m1 appears once under each kind.
  const std::vector<Payload> expected{entry("nam-model", "m1"), entry("nam-cab-ir", "c1"), entry("nam-cab-ir", "m1")};
  EXPECT_EQ(missing, expected);
  // A state without tracks gives an empty list, not an error.
  EXPECT_TRUE(rr::missing_assets(Payload::object({}), store).empty());
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
