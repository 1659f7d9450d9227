/*
 * Calls the control servant's two entry points directly with payload objects, without a socket or
 * a connection. A request works on the clock, the timeline and an optional preview contract, and
 * answers with events plus a reply. A post works on the session gate, the recording control and
 * the same optional contract, and gives back events only. The fixture owns this state and hands it
 * to both, so one test can change a document or move the timeline and then look at the result.
 * Refusals are compared by their full text, which also pins the order in which the servant checks
 * its input.
 */
#include "control_servant.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_aux_side.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace cs = tarvik_engine_host::control_servant;
using tarvik_engine_host::clock::MonotonicClock;
using tarvik_engine_host::payload::Bytes;
using tarvik_engine_host::payload::F32Array;
using tarvik_engine_host::payload::Object;
using tarvik_engine_host::payload::Payload;
using tarvik_engine_host::payload::Undefined;
using tarvik_engine_host::preview_contract::PreviewContract;
using tarvik_engine_host::session_gate::SessionGate;
using tarvik_engine_host::timeline::SteppedTimeline;
using tarvik_engine_host::transport_clock::HostError;

// GoogleTest builds a new fixture for each test, so the gate's document, the timeline position and
// the pushed channels start afresh.
class ControlServant : public ::testing::Test {
 protected:
  // The null default stands for a host without a preview contract, where preview controls are
  // refused as unavailable.
  std::expected<cs::RequestAnswer, HostError> request(const Payload& p, PreviewContract* contract = nullptr) {
    return cs::handle_request(clock, timeline, contract, p);
  }
  std::expected<cs::Events, HostError> post(const Payload& p, PreviewContract* contract = nullptr) {
    return cs::handle_post(gate, recording, contract, p);
  }
  // Wraps the payload in the post envelope, so emits take the same path as any other post.
  std::expected<cs::Events, HostError> emit(const Payload& e, PreviewContract* contract = nullptr) {
    return post(Payload::object({{"kind", "emit"}, {"emit", e}}), contract);
  }
  // Recording emits are refused as unavailable until this sets the flag. The callback captures the
  // fixture and knows only "rec-1"; its error for any other id must reach the caller unchanged.
  void enable_test_control() {
    recording.supports_test_control = true;
    recording.push_recording_input =
        [this](const std::string& id, std::vector<F32Array> channels) -> std::expected<void, HostError> {
      if (id != "rec-1") return std::unexpected(HostError::message("Unknown recording: " + id));
      pushed = std::move(channels);
      return {};
    };
  }

  MonotonicClock clock;
  SteppedTimeline timeline;
  SessionGate gate;
  cs::RecordingControl recording;
  // What the recording callback last received, so a test can check that the channels arrive
  // unaltered.
  std::vector<F32Array> pushed;
};

TEST_F(ControlServant, PingAndCodecEcho) {
  auto ping = request(Payload::object({{"kind", "ping"}}));
  ASSERT_TRUE(ping.has_value());
  EXPECT_TRUE(ping->events.empty());
  EXPECT_TRUE(ping->reply.is_null());

  // Mixes the values most easily lost on the way: undefined beside null, raw bytes at both ends of
  // their range, a float array and a key that starts with a dollar sign.
  const Payload nested =
      Payload::object({{"a", Payload::array({1.5, Payload(Undefined{}), Bytes{0, 255}})},
                       {"$b", Payload::object({{"f", F32Array{0.25f, -1.0f}}, {"s", "x"}})},
                       {"n", nullptr}});
  auto echo = request(Payload::object({{"kind", "codecEcho"}, {"payload", nested}}));
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->reply, Payload::object({{"value", nested}}));
  // An undefined payload is still a payload member.
  auto undef = request(Payload::object({{"kind", "codecEcho"}, {"payload", Payload(Undefined{})}}));
  ASSERT_TRUE(undef.has_value());
  // The member must be present and hold undefined. Treating undefined as absent would run into the
  // refusal for a missing payload.
  EXPECT_TRUE(undef->reply.get("value")->is_undefined());
}

TEST_F(ControlServant, RequestRefusals) {
  struct Case {
    Payload request;
    std::string message;
  };
  // A kind that is not a string, or a payload that is not an object, leaves the name after the
  // colon empty, while an unknown name is repeated as it came, line break included. No contract is
  // passed, so activeAux is a known field that is unavailable here.
  const std::vector<Case> cases = {
      {Payload::object({{"kind", 7}}), "Unimplemented control request: "},
      {Payload(Bytes{1}), "Unimplemented control request: "},
      {Payload::object({{"kind", "pong"}}), "Unimplemented control request: pong"},
      {Payload::object({{"kind", "a\nb"}}), "Unimplemented control request: a\nb"},
      {Payload::object({{"kind", "inspect"}}), "Unimplemented control inspection: "},
      {Payload::object({{"kind", "inspect"}, {"field", "voices"}}),
       "Unimplemented control inspection: voices"},
      {Payload::object({{"kind", "inspect"}, {"field", "activeAux"}}),
       "Unavailable engine control: preview.activeAux"},
      {Payload::object({{"kind", "codecEcho"}}), "codecEcho requires a `payload`"},
      {Payload::object({{"kind", "advanceClock"}}), "advanceClock requires a numeric `seconds`"},
      {Payload::object({{"kind", "advanceClock"}, {"seconds", "1"}}),
       "advanceClock requires a numeric `seconds`"},
      // The first "kind" member decides.
      {Payload(Object{{"kind", Payload("nope")}, {"kind", Payload("ping")}}),
       "Unimplemented control request: nope"},
  };
  for (const Case& c : cases) {
    auto answer = request(c.request);
    ASSERT_FALSE(answer.has_value()) << c.message;
    EXPECT_EQ(answer.error().text(), c.message);
  }
}

TEST_F(ControlServant, AdvanceClockMovesTheSteppedTimeline) {
  // The timeline has to be playing for the step to move its position.
  timeline.play(clock);
  auto moved = request(Payload::object({{"kind", "advanceClock"}, {"seconds", 1.5}}));
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(moved->reply.is_null());
  ASSERT_EQ(moved->events.size(), 2u);
  EXPECT_EQ(*moved->events[1].get("state")->get("positionSeconds"), Payload(1.5));
  // A negative step is the timeline's own refusal.
  auto back = request(Payload::object({{"kind", "advanceClock"}, {"seconds", -1}}));
  ASSERT_FALSE(back.has_value());
  // The refused step must leave the position where the first one put it.
  EXPECT_EQ(timeline.state().position_seconds, 1.5);
}

TEST_F(ControlServant, AdvanceClockDrivesThePreviewContract) {
  tarvik_test::FakeBank bank;
  PreviewContract contract(std::make_unique<tarvik_test::FakeSide>(bank));
  // Each pair is a preview number and the frames it has left. The bank moves 441 frames in 0.01 s,
  // so the first preview ends exactly on that step and the second goes on.
  bank.pending = {{1, 441}, {2, 100000}};
  auto active = request(Payload::object({{"kind", "inspect"}, {"field", "activeAux"}}), &contract);
  ASSERT_TRUE(active.has_value());
  // Preview numbers appear outside as "aux-" plus the number.
  EXPECT_EQ(active->reply, Payload::object({{"value", Payload::array({"aux-1", "aux-2"})}}));

  // Seconds 0: nothing moves and nothing ends.
  auto still = request(Payload::object({{"kind", "advanceClock"}, {"seconds", 0}}), &contract);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(bank.rendered_frames, 0u);

  timeline.play(clock);
  auto moved = request(Payload::object({{"kind", "advanceClock"}, {"seconds", 0.01}}), &contract);
  ASSERT_TRUE(moved.has_value());
  // The order matters: the timeline's events come before the contract's, so a receiver learns the
  // new time before it hears that a preview ended.
  ASSERT_EQ(moved->events.size(), 3u);  // the timeline's two, then the contract's end
  EXPECT_EQ(*moved->events[0].get("type"), Payload("clock-correspondence"));
  EXPECT_EQ(moved->events[2], Payload::object({{"type", "aux-preview-ended"}, {"id", "aux-1"}}));
  EXPECT_EQ(bank.played, 441u);
}

TEST_F(ControlServant, ChecksumCorruptAndChecksumAgain) {
  const Payload checksum_now = Payload::object({{"kind", "checksumNow"}});
  auto none = emit(checksum_now);
  ASSERT_TRUE(none.has_value());
  // Asking for a checksum before any document exists is not an error; it succeeds with no events.
  EXPECT_TRUE(none->empty());  // no document yet: nothing is sent

  ASSERT_TRUE(gate.apply(Payload::object({{"revision", 1}})).has_value());
  auto first = emit(checksum_now);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  // The fixed bytes pin the checksum of this exact document, so any change to how a document is
  // encoded or hashed fails here.
  EXPECT_EQ((*first)[0],
            Payload::object({{"type", "state-checksum"},
                             {"revision", 1},
                             {"checksum", Bytes{0x4d, 0x0a, 0x64, 0xd5, 0xed, 0xa7, 0x42, 0x03}}}));

  // Replaces the document with one that has a tempo, because the corruption below needs a bpm to
  // shift.
  ASSERT_TRUE(gate.reboot(Payload::object(
                              {{"fullState", Payload::object({{"revision", 2},
                                                              {"tempo", Payload::object({{"bpm", 120}})}})}}))
                  .has_value());
  // Taken before the corruption, as the value to compare with afterwards.
  const Payload before = emit(checksum_now).value().at(0);
  auto corrupted =
      post(Payload::object({{"kind", "corruptSession"},
                            {"corruption", Payload::object({{"kind", "offset-tempo-bpm"}, {"delta", 1}})}}));
  ASSERT_TRUE(corrupted.has_value());
  EXPECT_TRUE(corrupted->empty());
  const Payload after = emit(checksum_now).value().at(0);
  // The revision stays at 2 while the checksum changes, so only the checksum can reveal that the
  // document has drifted.
  EXPECT_EQ(*after.get("revision"), Payload(2));
  EXPECT_NE(*after.get("checksum"), *before.get("checksum"));
}

TEST_F(ControlServant, PostRefusals) {
  struct Case {
    Payload post;
    std::string message;
  };
  const auto emit_of = [](Payload e) { return Payload::object({{"kind", "emit"}, {"emit", std::move(e)}}); };
  // Test control is off here, and that is checked before the fields: a recordingInput without an
  // id is refused as unavailable, not for the missing id. A corruption that is a plain string has
  // no kind to read and is reported as missing.
  const std::vector<Case> cases = {
      {Payload::object({}), "Unimplemented control post: "},
      {Payload::object({{"kind", "reboot"}}), "Unimplemented control post: reboot"},
      {Payload::object({{"kind", "corruptSession"}}), "corruptSession requires a `corruption`"},
      {Payload::object({{"kind", "corruptSession"}, {"corruption", "bpm"}}),
       "unknown session corruption: <missing>"},
      {Payload::object({{"kind", "emit"}}), "control emit requires an `emit`"},
      {emit_of(Payload(5)), "Unimplemented control emit: "},
      {emit_of(Payload::object({{"kind", "beep"}})), "Unimplemented control emit: beep"},
      {emit_of(Payload::object({{"kind", "inputMeters"}, {"frames", Payload::array({})}})),
       "Unavailable engine control: recording.inputMeters"},
      {emit_of(Payload::object({{"kind", "recordingInput"}})),
       "Unavailable engine control: recording.recordingInput"},
      {emit_of(Payload::object({{"kind", "recordingInputLost"}})),
       "Unavailable engine control: recording.recordingInputLost"},
      {emit_of(Payload::object({{"kind", "recordingPeaks"}})),
       "Unavailable engine control: recording.recordingPeaks"},
      // The id is checked before the preview gate.
      {emit_of(Payload::object({{"kind", "auxPreviewEnded"}})), "auxPreviewEnded requires an id"},
      {emit_of(Payload::object({{"kind", "auxPreviewEnded"}, {"id", "aux-1"}})),
       "Unavailable engine control: preview.auxPreviewEnded"},
  };
  for (const Case& c : cases) {
    auto result = post(c.post);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().text(), c.message);
    // The notice carries the same text as the error, wrapped in an object of kind "error".
    EXPECT_EQ(cs::error_notice(result.error()), Payload::object({{"kind", "error"}, {"message", c.message}}));
  }
}

TEST_F(ControlServant, RecordingEmitChecksInOrder) {
  enable_test_control();
  const Payload good_frame =
      Payload::object({{"trackId", "t"}, {"peakL", 1}, {"peakR", 0.5}, {"rmsL", 0.25}, {"rmsR", 0}});
  // Rebuilds the good frame without one member, so each case has a single fault and the message
  // must name that field.
  const auto frame_without = [&](std::string_view key) {
    Object members;
    for (const auto& m : *good_frame.as_object())
      if (m.key != key) members.push_back(m);
    return Payload(std::move(members));
  };
  struct Case {
    Payload emit;
    std::string message;
  };
  // For each kind of emit the cases run in the order of the checks, each passing the earlier ones.
  // For recordingInput that is the id, then the channels, then their type, and only then the
  // callback, which does not know "rec-2". One bad entry refuses a whole inputMeters list: the 3
  // after a good frame is reported as lacking a trackId.
  const std::vector<Case> cases = {
      {Payload::object({{"kind", "inputMeters"}}), "inputMeters requires frames"},
      {Payload::object({{"kind", "inputMeters"}, {"frames", good_frame}}), "inputMeters requires frames"},
      {Payload::object({{"kind", "inputMeters"}, {"frames", Payload::array({good_frame, 3})}}),
       "inputMeters frame requires trackId"},
      {Payload::object({{"kind", "inputMeters"}, {"frames", Payload::array({frame_without("trackId")})}}),
       "inputMeters frame requires trackId"},
      {Payload::object({{"kind", "inputMeters"}, {"frames", Payload::array({frame_without("peakL")})}}),
       "inputMeters frame requires peakL"},
      {Payload::object({{"kind", "inputMeters"}, {"frames", Payload::array({frame_without("rmsR")})}}),
       "inputMeters frame requires rmsR"},
      {Payload::object({{"kind", "recordingInput"}, {"id", 1}}), "recordingInput requires an id"},
      {Payload::object({{"kind", "recordingInput"}, {"id", "rec-1"}}), "recordingInput requires channels"},
      {Payload::object(
           {{"kind", "recordingInput"}, {"id", "rec-1"}, {"channels", Payload::array({Bytes{1}})}}),
       "recordingInput channels must be float arrays"},
      {Payload::object({{"kind", "recordingInput"}, {"id", "rec-2"}, {"channels", Payload::array({})}}),
       "Unknown recording: rec-2"},
      {Payload::object({{"kind", "recordingInputLost"}, {"reason", "x"}}),
       "recordingInputLost requires trackId"},
      {Payload::object({{"kind", "recordingInputLost"}, {"trackId", "t"}}),
       "recordingInputLost requires reason"},
      {Payload::object({{"kind", "recordingPeaks"}}), "recordingPeaks requires trackId"},
      {Payload::object({{"kind", "recordingPeaks"}, {"trackId", "t"}, {"packedMinMax", F32Array{1}}}),
       "recordingPeaks requires packedMinMax"},
      {Payload::object({{"kind", "recordingPeaks"}, {"trackId", "t"}, {"packedMinMax", Bytes{}}}),
       "recordingPeaks requires pairCount"},
  };
  for (const Case& c : cases) {
    auto result = emit(c.emit);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().text(), c.message);
  }
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions, negative numbers, both infinities and NaN all share one message, so none of them
  // reaches a conversion to an integer.
  for (double bad : {2.5, -1.0, inf, -inf, std::nan("")}) {
    auto result = emit(Payload::object({{"kind", "recordingPeaks"},
                                        {"trackId", "t"},
                                        {"packedMinMax", Bytes{1, 2, 3, 4}},
                                        {"pairCount", bad}}));
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error().text(), "recordingPeaks pairCount must be a non-negative integer");
  }
}

TEST_F(ControlServant, RecordingEmitsBuildTheirEvents) {
  enable_test_control();
  // Levels are narrowed to float and widened again. That is why 0.1 is expected as the double
  // value of 0.1f, about 0.1000000015, and why 1e300, far beyond the float range, becomes infinity
  // with its sign kept.
  auto meters = emit(Payload::object(
      {{"kind", "inputMeters"},
       {"frames",
        Payload::array({Payload::object(
            {{"trackId", "t"}, {"peakL", 0.1}, {"peakR", 1e300}, {"rmsL", -1e300}, {"rmsR", 0}})})}}));
  ASSERT_TRUE(meters.has_value());
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(meters->at(0),
            Payload::object({{"type", "input-meters"},
                             {"frames", Payload::array({Payload::object({{"trackId", "t"},
                                                                         {"peakL", static_cast<double>(0.1f)},
                                                                         {"peakR", inf},
                                                                         {"rmsL", -inf},
                                                                         {"rmsR", 0.0}})})}}));

  auto lost =
      emit(Payload::object({{"kind", "recordingInputLost"}, {"trackId", "t"}, {"reason", "unplugged"}}));
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->at(0),
            Payload::object({{"type", "recording-input-lost"}, {"trackId", "t"}, {"reason", "unplugged"}}));

  // Negative zero passes as a non-negative integer but must come out as plain zero.
  auto peaks = emit(Payload::object({{"kind", "recordingPeaks"},
                                     {"trackId", "t"},
                                     {"packedMinMax", Bytes{1, 2, 3, 4}},
                                     {"pairCount", -0.0}}));
  ASSERT_TRUE(peaks.has_value());
  const Payload& event = peaks->at(0);
  EXPECT_EQ(event, Payload::object({{"type", "recording-peaks"},
                                    {"trackId", "t"},
                                    {"packedMinMax", Bytes{1, 2, 3, 4}},
                                    {"pairCount", 0}}));
  // The sign is checked on its own because -0.0 and 0.0 compare equal as numbers.
  EXPECT_FALSE(std::signbit(*event.get("pairCount")->as_number()));

  // The channels differ in length on purpose: they are handed on as they came, without padding or
  // trimming. Success produces no event, only the call to the callback.
  auto input = emit(Payload::object({{"kind", "recordingInput"},
                                     {"id", "rec-1"},
                                     {"channels", Payload::array({F32Array{1, 2}, F32Array{3}})}}));
  ASSERT_TRUE(input.has_value());
  EXPECT_TRUE(input->empty());
  EXPECT_EQ(pushed, (std::vector<F32Array>{F32Array{1, 2}, F32Array{3}}));
}

TEST_F(ControlServant, AuxPreviewEndedInThePreviewContractHost) {
  tarvik_test::FakeBank bank;
  PreviewContract contract(std::make_unique<tarvik_test::FakeSide>(bank));
  bank.pending = {{3, 1000}};
  // An id whose tail is not a number matches no preview, which counts as success with nothing to
  // report.
  auto none = emit(Payload::object({{"kind", "auxPreviewEnded"}, {"id", "aux-x"}}), &contract);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // The tail is read as a number with an optional plus sign, so "aux-+3" finds preview 3. The
  // event names it in its regular form, "aux-3", not as the caller wrote it.
  auto ended = emit(Payload::object({{"kind", "auxPreviewEnded"}, {"id", "aux-+3"}}), &contract);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, (cs::Events{Payload::object({{"type", "aux-preview-ended"}, {"id", "aux-3"}})}));
}

// C++ leaves a plain cast from double to float undefined when the value is out of range, so these
// cases fix what the servant's own conversion gives there.
TEST(ControlServantNumbers, FloatConversionSaturatesToInfinity) {
  const double inf = std::numeric_limits<double>::infinity();
  const float finf = std::numeric_limits<float>::infinity();
  const float fmax = std::numeric_limits<float>::max();
  EXPECT_EQ(cs::to_f32(1e300), finf);
  EXPECT_EQ(cs::to_f32(-1e300), -finf);
  EXPECT_EQ(cs::to_f32(inf), finf);
  // The largest float must survive the trip, so saturation may not start too early.
  EXPECT_EQ(cs::to_f32(static_cast<double>(fmax)), fmax);
  EXPECT_EQ(cs::to_f32(0x1.fffffefp+127), fmax);  // below the rounding midpoint
  // This value lies halfway between the largest float and 2^128. The largest float has an odd last
  // bit, so the tie goes to the upper side, which is infinity.
  EXPECT_EQ(cs::to_f32(0x1.ffffffp+127), finf);   // the midpoint rounds to even: infinity
  EXPECT_TRUE(std::isnan(cs::to_f32(std::nan(""))));
  EXPECT_EQ(cs::to_f32(0.1), 0.1f);
  // Far below the smallest subnormal float, about 1.4e-45, so the result is zero and not an error.
  EXPECT_EQ(cs::to_f32(1e-50), 0.0f);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
