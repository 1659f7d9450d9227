// Aux previews against the real engine host started as the preview-contract host, over
// loopback WebSocket connections: sources registered in memory, previews started and
// stopped on the engine stream, the clock stepped and the previews inspected on the
// control stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_process.hpp"
#include "support/link_server.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::payload::F32Array;
using tarvik_engine_host::payload::Payload;
using tarvik_engine_host::wire::EngineChannel;
using tarvik_engine_host::wire::WireFrame;
using tarvik_engine_host::wire::WireFrameType;
using tarvik_engine_host::wire::WireStream;

Payload call(const char* surface, const char* method, Payload args = Payload::array({})) {
  return Payload::object(
      {{"kind", "call"}, {"surface", surface}, {"method", method}, {"args", std::move(args)}});
}

class PreviewHost : public ::testing::Test {
 protected:
  // The events that came before the answer to request `id` on `stream`, and the answer.
  struct Answer {
    std::vector<Payload> events;
    WireFrame reply;
  };

  Answer request(WireStream stream, Payload payload) {
    const std::uint64_t id = ++next_id_;
    client_.send(WireFrame{id, std::move(payload), stream, std::nullopt, WireFrameType::Req});
    return until_reply(stream, id);
  }
  Answer engine(Payload payload) { return request(WireStream::Engine, std::move(payload)); }
  Answer control(Payload payload) { return request(WireStream::Control, std::move(payload)); }

  void post(WireStream stream, Payload payload) {
    client_.send(WireFrame{std::nullopt, std::move(payload), stream, EngineChannel::Sync, WireFrameType::Post});
  }

  // The events a post produced: the posts answer nothing, so a ping on the control
  // stream marks the end of what came back.
  std::vector<Payload> after_post(WireStream stream, Payload payload) {
    post(stream, std::move(payload));
    Answer pong = control(Payload::object({{"kind", "ping"}}));
    EXPECT_EQ(pong.reply.payload, Payload(nullptr));
    return std::move(pong.events);
  }

  Answer advance(double seconds) {
    return control(Payload::object({{"kind", "advanceClock"}, {"seconds", seconds}}));
  }

  Payload active_aux() {
    Answer answer = control(Payload::object({{"kind", "inspect"}, {"field", "activeAux"}}));
    EXPECT_EQ(answer.reply.frame_type, WireFrameType::Res);
    const Payload* value = answer.reply.payload.get("value");
    return value ? *value : Payload(nullptr);
  }

  std::string play(const char* source, double offset) {
    Answer answer = engine(call("preview", "playAux",
                                Payload::array({Payload::object({{"sourceId", source}, {"offsetSeconds", offset}})})));
    EXPECT_EQ(answer.reply.frame_type, WireFrameType::Res) << answer.reply.payload.get("message");
    const Payload* id = answer.reply.payload.get("id");
    return id && id->as_string() ? *id->as_string() : std::string();
  }

  void register_source(const char* id, double rate, std::size_t frames) {
    F32Array samples(frames, 0.25f);
    Answer answer = engine(call(
        "sources", "register",
        Payload::array({id, Payload::object({{"sampleRate", rate},
                                             {"channels", Payload::array({Payload(samples), Payload(samples)})}})})));
    ASSERT_EQ(answer.reply.frame_type, WireFrameType::Res);
  }

  static Payload ended(const char* id) {
    return Payload::object({{"type", "aux-preview-ended"}, {"id", id}});
  }

  tarvik_test::HostProcess host_{{"--contract-test-preview"}};
  link_test::FrameClient client_{host_.port()};

 private:
  Answer until_reply(WireStream stream, std::uint64_t id) {
    Answer answer;
    for (;;) {
      auto frame = client_.receive();
      if (!frame) {
        ADD_FAILURE() << "the connection ended before the answer to " << id;
        return answer;
      }
      const bool is_answer = frame->frame_type == WireFrameType::Res || frame->frame_type == WireFrameType::Err;
      if (is_answer && frame->stream == stream && frame->id == id) {
        answer.reply = std::move(*frame);
        return answer;
      }
      if (frame->frame_type == WireFrameType::Post && frame->stream == WireStream::Engine) {
        answer.events.push_back(std::move(frame->payload));
      }
    }
  }

  std::uint64_t next_id_ = 0;
};

TEST_F(PreviewHost, AuxPreviewPlaysToItsEndAsTheClockAdvances) {
  // The installer runs at the host's 44,100 Hz.
  const Answer caps = engine(call("engine", "queryCapabilities"));
  ASSERT_NE(caps.reply.payload.get("outputSampleRate"), nullptr);
  EXPECT_EQ(*caps.reply.payload.get("outputSampleRate"), Payload(44100));
  EXPECT_EQ(active_aux(), Payload::array({}));

  register_source("s", 44100, 441);  // 10 ms
  const Answer started = engine(
      call("preview", "playAux", Payload::array({Payload::object({{"sourceId", "s"}, {"offsetSeconds", 0}})})));
  ASSERT_EQ(started.reply.frame_type, WireFrameType::Res);
  EXPECT_EQ(started.reply.payload, Payload::object({{"id", "aux-1"}, {"startedAtEngineTimeSeconds", 0}}));
  EXPECT_EQ(active_aux(), Payload::array({"aux-1"}));

  // 5 ms plays half of it; nothing ends, and a zero step changes nothing.
  Answer half = advance(0.005);
  EXPECT_EQ(half.reply.frame_type, WireFrameType::Res);
  EXPECT_EQ(half.reply.payload, Payload(nullptr));
  EXPECT_TRUE(half.events.empty());
  EXPECT_TRUE(advance(0).events.empty());
  EXPECT_EQ(active_aux(), Payload::array({"aux-1"}));

  // The rest plays out within the next step: one end, reported once.
  const Answer rest = advance(0.01);
  EXPECT_EQ(rest.events, std::vector<Payload>{ended("aux-1")});
  EXPECT_EQ(active_aux(), Payload::array({}));
  EXPECT_TRUE(advance(1).events.empty());
}

TEST_F(PreviewHost, StoppedAndRetiredPreviewsAndRefusals) {
  register_source("s", 44100, 44100);
  register_source("fast", 48000, 480);

  // Sources at another rate are refused, unknown ones too; neither takes a voice.
  const Answer mismatched = engine(
      call("preview", "playAux", Payload::array({Payload::object({{"sourceId", "fast"}, {"offsetSeconds", 0}})})));
  EXPECT_EQ(mismatched.reply.frame_type, WireFrameType::Err);
  EXPECT_EQ(mismatched.reply.payload,
            Payload::object({{"message",
                              "preview.playAux refuses source fast at 48000 Hz on a 44100 Hz device: "
                              "rate-mismatched sources are refused, not resampled"}}));
  const Answer unknown = engine(
      call("preview", "playAux", Payload::array({Payload::object({{"sourceId", "nope"}, {"offsetSeconds", 0}})})));
  EXPECT_EQ(unknown.reply.frame_type, WireFrameType::Err);
  EXPECT_EQ(active_aux(), Payload::array({}));

  // A stopped preview goes silent without an end.
  const std::string first = play("s", 0);
  const std::string second = play("s", 0.5);
  EXPECT_EQ(active_aux(), Payload::array({first, second}));
  EXPECT_TRUE(after_post(WireStream::Engine, call("preview", "stopAux", Payload::array({first}))).empty());
  EXPECT_TRUE(after_post(WireStream::Engine, call("preview", "stopAux", Payload::array({"aux-x"}))).empty());
  EXPECT_EQ(active_aux(), Payload::array({second}));

  // Ending a preview through the control stream reports it ("aux-+N" names N); an id
  // that names no preview reports nothing.
  const Payload emit_bad = Payload::object(
      {{"kind", "emit"}, {"emit", Payload::object({{"kind", "auxPreviewEnded"}, {"id", "aux-x"}})}});
  EXPECT_TRUE(after_post(WireStream::Control, emit_bad).empty());
  const std::string plus_id = "aux-+" + second.substr(4);
  const Payload emit = Payload::object(
      {{"kind", "emit"}, {"emit", Payload::object({{"kind", "auxPreviewEnded"}, {"id", plus_id}})}});
  EXPECT_EQ(after_post(WireStream::Control, emit), std::vector<Payload>{ended(second.c_str())});
  EXPECT_EQ(active_aux(), Payload::array({}));

  // Nothing is left to end once the clock runs on.
  EXPECT_TRUE(advance(2).events.empty());
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
