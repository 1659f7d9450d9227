// The recording contract host as the page meets it: the real engine host started with
// "--contract-test-recording", spoken to over loopback WebSocket connections with "TV"
// frames, by our own client and by an independent one (python3-websockets). The stepped
// host refuses the same test input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/host_process.hpp"
#include "support/link_server.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace payload = tarvik_engine_host::payload;
using tarvik_engine_host::payload::F32Array;
using tarvik_engine_host::payload::Payload;
using tarvik_engine_host::payload::Undefined;
using tarvik_engine_host::wire::EngineChannel;
using tarvik_engine_host::wire::WireFrame;
using tarvik_engine_host::wire::WireFrameType;
using tarvik_engine_host::wire::WireStream;

// A method without arguments still carries an args array, an empty one.
Payload call(const char* surface, const char* method, Payload args = Payload::array({})) {
  return Payload::object(
      {{"kind", "call"}, {"surface", surface}, {"method", method}, {"args", std::move(args)}});
}

// The word appears twice: as the kind of the control message and as the key that holds the event
// itself.
Payload emit(Payload event) { return Payload::object({{"kind", "emit"}, {"emit", std::move(event)}}); }

// The argument list holds one object. Monitoring is off unless a test asks for it, since this host
// refuses to arm with it on.
Payload arm_args(const char* track, const char* mode, bool monitoring = false) {
  return Payload::array({Payload::object({{"trackId", track},
                                          {"input", Payload::object({{"kind", "device"}})},
                                          {"channelMode", mode},
                                          {"monitoring", monitoring}})});
}

Payload track_args(const char* track) { return Payload::array({Payload::object({{"trackId", track}})}); }

// Audio is passed as one array per channel, not interleaved: 480 mono frames are one array of 480
// floats, and two arrays of 4 are 4 stereo frames. The vector is taken by value so that its arrays
// can be moved into the payload.
Payload recording_input(const char* id, std::vector<F32Array> channels) {
  payload::Array list;
  for (F32Array& c : channels) list.emplace_back(std::move(c));
  return emit(
      Payload::object({{"kind", "recordingInput"}, {"id", id}, {"channels", Payload(std::move(list))}}));
}

// The payload of a refused request. The frame type already says it is an error, so the text stands
// alone.
Payload message(const char* text) { return Payload::object({{"message", text}}); }

// The notice a refused control post brings back. It arrives as a post itself, so its kind is what
// marks it as an error.
Payload control_error(const char* text) { return Payload::object({{"kind", "error"}, {"message", text}}); }

// One connection to a host: requests with their replies, and posts with what came back
// before a control ping's answer (engine events and control-stream error notices).
class Client {
 public:
  explicit Client(std::uint16_t port) : client_(port) {}

  // If the connection ends early, the reply stays default-constructed and a test failure has
  // already been recorded.
  struct Answer {
    std::vector<Payload> events;  // engine-stream posts before the reply
    WireFrame reply;
  };
  struct Posted {
    std::vector<Payload> events;   // engine-stream posts
    std::vector<Payload> control;  // control-stream posts (error notices)
  };

  Answer engine(Payload payload) { return request(WireStream::Engine, std::move(payload)); }

  // A post has no id and gets no reply, so a ping is sent right behind it on the same connection.
  // What arrives before the ping's answer is taken as the post's result, and empty lists then mean
  // that it produced nothing. This rests on the host handling a connection's frames in order.
  Posted post(WireStream stream, Payload payload) {
    client_.send(
        WireFrame{std::nullopt, std::move(payload), stream, EngineChannel::Sync, WireFrameType::Post});
    Posted posted;
    const std::uint64_t id = ++next_id_;
    client_.send(WireFrame{id, Payload::object({{"kind", "ping"}}), WireStream::Control, std::nullopt,
                           WireFrameType::Req});
    Answer pong = until_reply(WireStream::Control, id, &posted.control);
    EXPECT_EQ(pong.reply.payload, Payload(nullptr));
    posted.events = std::move(pong.events);
    return posted;
  }
  Posted control(Payload payload) { return post(WireStream::Control, std::move(payload)); }

 private:
  Answer request(WireStream stream, Payload payload) {
    // Ids start at 1 and go up by one for requests and pings alike, so no two of them on this
    // connection can be confused. Another Client counts on its own.
    const std::uint64_t id = ++next_id_;
    client_.send(WireFrame{id, std::move(payload), stream, std::nullopt, WireFrameType::Req});
    // With no list passed, control-stream posts that arrive during a request are dropped; the test
    // sees just the engine events.
    return until_reply(stream, id, nullptr);
  }

  // Reads frames until the answer to the given request arrives, sorting the posts on the way by
  // stream. Events keep their order of arrival.
  Answer until_reply(WireStream stream, std::uint64_t id, std::vector<Payload>* control_posts) {
    Answer answer;
    for (;;) {
      auto frame = client_.receive();
      if (!frame) {
        ADD_FAILURE() << "the connection ended before the answer to " << id;
        return answer;
      }
      const bool is_answer =
          frame->frame_type == WireFrameType::Res || frame->frame_type == WireFrameType::Err;
      // Both the stream and the id have to match. A reply to anything else falls through to the
      // next test and is skipped.
      if (is_answer && frame->stream == stream && frame->id == id) {
        answer.reply = std::move(*frame);
        return answer;
      }
      if (frame->frame_type != WireFrameType::Post) continue;
      if (frame->stream == WireStream::Engine) {
        answer.events.push_back(std::move(frame->payload));
      } else if (control_posts != nullptr) {
        control_posts->push_back(std::move(frame->payload));
      }
    }
  }

  link_test::FrameClient client_;
  std::uint64_t next_id_ = 0;
};

// The payload is compared whole, so a field too many fails as well as a wrong value.
void expect_res(const Client::Answer& answer, const Payload& value) {
  EXPECT_EQ(answer.reply.frame_type, WireFrameType::Res) << answer.reply.payload.get("message");
  EXPECT_EQ(answer.reply.payload, value);
}

// The refusal text is compared exactly; changing a message in the host means changing it here.
void expect_err(const Client::Answer& answer, const char* text) {
  EXPECT_EQ(answer.reply.frame_type, WireFrameType::Err);
  EXPECT_EQ(answer.reply.payload, message(text));
}

// Everything the process wrote on standard error, once it is gone.
std::vector<std::string> stderr_lines(tarvik_test::HostProcess& host) {
  // The process has to be gone first: the loop below ends when standard error does. The host
  // cannot be used afterwards, so the tests call this last.
  host.kill_and_drain_stdout();
  std::vector<std::string> lines;
  while (auto line = host.next_err_line()) lines.push_back(std::move(*line));
  return lines;
}

// One connection goes through arm, start, input, stop and disarm, with the refusals placed between
// the steps. The order matters, because later expectations depend on it: the recording and take
// numbers count up, and the second take's length shows what the refused inputs left behind.
TEST(RecordingHost, ThePagesRecordingFlowEndToEnd) {
  tarvik_test::HostProcess host({"--contract-test-recording"});
  Client page(host.port());

  expect_res(page.engine(call("engine", "queryCapabilities")),
             Payload::object({{"tabCapture", false},
                              {"outputDeviceSelection", false},
                              {"audioInput", true},
                              {"inputDeviceSelection", true},
                              {"inputMonitoring", false},
                              {"midiInput", false},
                              {"outputSampleRate", nullptr}}));
  expect_res(
      page.engine(call("devices", "list")),
      Payload::array(
          {Payload::object({{"id", "scripted:input"}, {"label", "Scripted Input"}, {"kind", "input"}}),
           Payload::object({{"id", "scripted:output"}, {"label", "Scripted Output"}, {"kind", "output"}})}));
  // This agrees with outputDeviceSelection being false in the capabilities above.
  expect_err(page.engine(call("devices", "selectOutput", Payload::array({nullptr}))),
             "Unavailable engine method: devices.selectOutput");

  // The scripted input opens 1 channel: stereo is taken as mono, input2 is refused,
  // monitoring has no duplex path.
  expect_res(page.engine(call("recording", "arm", arm_args("t1", "stereo"))), Payload(Undefined{}));
  // The refused arms name t2, and t1 stays armed through them: its start below succeeds.
  expect_err(page.engine(call("recording", "arm", arm_args("t2", "input2"))),
             "recording.arm refused: channelMode 'input2' needs an input with at least two channels");
  expect_err(page.engine(call("recording", "arm", arm_args("t2", "input1", true))),
             "recording.arm refused: this engine has no duplex monitoring path; arm with monitoring false "
             "and use the "
             "interface's own direct/hardware monitoring");

  // The anchor is 0, as nothing in this test has moved the transport.
  expect_res(page.engine(call("recording", "start", track_args("t1"))),
             Payload::object({{"id", "rec-1"},
                              {"anchorPositionSeconds", 0},
                              {"outputLatencySeconds", 0},
                              {"outputLatencySource", "outputLatency"}}));
  // A refused start uses up no number: the next one that succeeds is "rec-2".
  expect_err(page.engine(call("recording", "start", track_args("t1"))), "Track already recording: t1");

  // Accepted input is silent on both streams. That it arrived is shown by the frame count at the
  // stop.
  const Client::Posted pushed = page.control(recording_input("rec-1", {F32Array(480, 0.25F)}));
  EXPECT_TRUE(pushed.events.empty());
  EXPECT_TRUE(pushed.control.empty());
  // The 480 frames injected, which are 10 ms at 48,000 Hz.
  expect_res(page.engine(call("recording", "stop", Payload::array({"rec-1"}))),
             Payload::object({{"sourceId", "take-1"}, {"frameCount", 480}, {"sampleRate", 48000}}));
  // Stopping ends the recording's id, so a second stop finds nothing under it.
  expect_err(page.engine(call("recording", "stop", Payload::array({"rec-1"}))), "Unknown recording: rec-1");

  // The take is an ordinary source: its audio comes back as it was injected.
  const Client::Answer pcm = page.engine(
      call("sources", "getPcm",
           Payload::array({"take-1", Payload::object({{"startFrame", 0}, {"frameCount", 480}})})));
  ASSERT_EQ(pcm.reply.frame_type, WireFrameType::Res);
  ASSERT_NE(pcm.reply.payload.get("channels"), nullptr);
  // An exact comparison is right here: 0.25 has an exact float value and the samples should come
  // back unaltered, in a single channel.
  EXPECT_EQ(*pcm.reply.payload.get("channels"), Payload::array({Payload(F32Array(480, 0.25F))}));

  // Two channels into a mono take, and input for an ended recording, are refused on the
  // control stream.
  expect_res(page.engine(call("recording", "start", track_args("t1"))),
             Payload::object({{"id", "rec-2"},
                              {"anchorPositionSeconds", 0},
                              {"outputLatencySeconds", 0},
                              {"outputLatencySource", "outputLatency"}}));
  // Refused as a whole, not mixed down or cut to the first channel; the take's frame count of 0
  // further down shows that none of it was kept.
  Client::Posted wide = page.control(recording_input("rec-2", {F32Array(4, 0.5F), F32Array(4, 0.5F)}));
  EXPECT_TRUE(wide.events.empty());
  EXPECT_EQ(wide.control,
            std::vector<Payload>{control_error("recording take expects 1 interleaved channels, got 2")});
  EXPECT_EQ(page.control(recording_input("rec-1", {F32Array(4, 0.5F)})).control,
            std::vector<Payload>{control_error("Unknown recording: rec-1")});
  // Here channels is there but is a number, which gets the same answer as having none.
  EXPECT_EQ(
      page.control(emit(Payload::object({{"kind", "recordingInput"}, {"id", "rec-2"}, {"channels", 5}})))
          .control,
      std::vector<Payload>{control_error("recordingInput requires channels")});

  // Disarm flushes the take for "stop" and sends one zero meter frame; again, nothing.
  const Payload zero_meters = Payload::object(
      {{"type", "input-meters"},
       {"frames", Payload::array({Payload::object(
                      {{"trackId", "t1"}, {"peakL", 0}, {"peakR", 0}, {"rmsL", 0}, {"rmsR", 0}})})}});
  // The zero frame is the last one for this track, so a page showing its meters is left at rest
  // instead of at an old level.
  EXPECT_EQ(page.post(WireStream::Engine, call("recording", "disarm", Payload::array({"t1"}))).events,
            std::vector<Payload>{zero_meters});
  EXPECT_TRUE(
      page.post(WireStream::Engine, call("recording", "disarm", Payload::array({"t1"}))).events.empty());
  // A disarmed take can still be collected by its id. It is empty because the inputs sent to
  // "rec-2" were refused, and an empty take still gets a source id.
  expect_res(page.engine(call("recording", "stop", Payload::array({"rec-2"}))),
             Payload::object({{"sourceId", "take-2"}, {"frameCount", 0}, {"sampleRate", 48000}}));

  // The injected capture events pass the test-control gate here.
  EXPECT_EQ(page.control(emit(Payload::object(
                             {{"kind", "recordingInputLost"}, {"trackId", "t1"}, {"reason", "x"}})))
                .events,
            std::vector<Payload>{
                Payload::object({{"type", "recording-input-lost"}, {"trackId", "t1"}, {"reason", "x"}})});

  // The diagnostics: the mono line, once, with the page's track id.
  const std::vector<std::string> lines = stderr_lines(host);
  // Counted among the other lines, so unrelated diagnostics do no harm, while a repeat of this one
  // would.
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 "[engine-host] recording.arm: track t1 asked for stereo capture and the input opened 1 "
                 "channel(s); the take will be mono"),
      1)
      << ::testing::PrintToString(lines);
}

// Two connections to one host arm and start at the same time. The first uses a track id with a
// newline in it, to follow the same text into a reply and into a diagnostic line.
TEST(RecordingHost, EachConnectionHasItsOwnRecordingsAndPageTextIsEscapedInDiagnostics) {
  tarvik_test::HostProcess host({"--contract-test-recording"});
  Client first(host.port());
  Client second(host.port());
  expect_res(first.engine(call("recording", "arm", arm_args("a\nb", "stereo"))), Payload(Undefined{}));
  // "input1" asks for a single channel, which the scripted input has, whereas the first
  // connection's "stereo" leads to the mono diagnostic counted below.
  expect_res(second.engine(call("recording", "arm", arm_args("t", "input1"))), Payload(Undefined{}));
  // Both connections expect this same answer. With numbering shared across the host, the second
  // would have been given "rec-2".
  const Payload rec1 = Payload::object({{"id", "rec-1"},
                                        {"anchorPositionSeconds", 0},
                                        {"outputLatencySeconds", 0},
                                        {"outputLatencySource", "outputLatency"}});
  expect_res(first.engine(call("recording", "start", track_args("a\nb"))), rec1);
  expect_res(second.engine(call("recording", "start", track_args("t"))), rec1);
  // A refusal names the track as the page sent it.
  expect_err(first.engine(call("recording", "start", track_args("a\nb"))), "Track already recording: a\nb");
  const std::vector<std::string> lines = stderr_lines(host);
  // The literal's "\\n" is a backslash and the letter n. Had the newline been written raw, the
  // diagnostic would be split over two lines and the count would be 0.
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 "[engine-host] recording.arm: track a\\nb asked for stereo capture and the input opened 1 "
                 "channel(s); the take will be mono"),
      1)
      << ::testing::PrintToString(lines);
}

// Started without flags, the host has to refuse both ways in: the recording and device calls on
// the engine stream and the injected events on the control stream.
TEST(RecordingHost, TheSteppedHostHasNoRecordingSurfaceAndRefusesTestInput) {
  tarvik_test::HostProcess host({});
  Client page(host.port());
  const Client::Answer caps = page.engine(call("engine", "queryCapabilities"));
  ASSERT_NE(caps.reply.payload.get("audioInput"), nullptr);
  EXPECT_EQ(*caps.reply.payload.get("audioInput"), Payload(false));
  EXPECT_EQ(*caps.reply.payload.get("inputDeviceSelection"), Payload(false));
  expect_err(page.engine(call("recording", "arm", arm_args("t1", "stereo"))),
             "Unavailable engine method: recording.arm");
  expect_err(page.engine(call("devices", "list")), "Unavailable engine method: devices.list");

  // The refusal has to come from the gate and not from handling the event. "rec-1" does not exist
  // here, yet the answer is not "Unknown recording". The name in the text is "recording." followed
  // by the event's kind.
  const struct {
    Payload event;
    const char* refusal;
  } gated[] = {
      {Payload::object({{"kind", "recordingInput"}, {"id", "rec-1"}, {"channels", Payload::array({})}}),
       "Unavailable engine control: recording.recordingInput"},
      {Payload::object({{"kind", "inputMeters"}, {"frames", Payload::array({})}}),
       "Unavailable engine control: recording.inputMeters"},
      {Payload::object({{"kind", "recordingInputLost"}, {"trackId", "t"}, {"reason", "x"}}),
       "Unavailable engine control: recording.recordingInputLost"},
      {Payload::object({{"kind", "recordingPeaks"},
                        {"trackId", "t"},
                        {"packedMinMax", payload::Bytes{}},
                        {"pairCount", 0}}),
       "Unavailable engine control: recording.recordingPeaks"},
  };
  for (const auto& g : gated) {
    const Client::Posted posted = page.control(emit(g.event));
    // Nothing may leak through as an engine event; the one error notice is the whole result.
    EXPECT_TRUE(posted.events.empty());
    EXPECT_EQ(posted.control, std::vector<Payload>{control_error(g.refusal)});
  }
}

// std::system gives a wait status, not an exit code: on Linux a script that exits with 3 yields
// 768. A process ended by a signal gives -1, so it cannot pass for the 0 of a success.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(RecordingHost, AnIndependentClientRecordsATake) {
  tarvik_test::HostProcess host({"--contract-test-recording"});
  // Debian's interpreter, which has python3-websockets (another python3 may come first).
  const std::string command = "/usr/bin/python3 " + std::string(TARVIK_SOURCE_DIR) +
                              "/packages/engine-host/tests/host/recording_peer.py " +
                              std::to_string(host.port());
  // The script makes its own checks and its exit status is the verdict. The call blocks until it
  // is done, so the host outlives the client's connection.
  EXPECT_EQ(exit_status(std::system(command.c_str())), 0);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
