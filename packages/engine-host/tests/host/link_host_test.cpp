// The link as the real stepped engine host serves it, over real loopback sockets.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/call_payload.hpp"
#include "support/host_process.hpp"
#include "support/link_server.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace link_test;
using tarvik_engine_host::payload::Payload;
using tarvik_engine_host::wire::EngineChannel;
using tarvik_engine_host::wire::WireFrameType;
using tarvik_engine_host::wire::WireStream;

using tarvik_test::call;

// A missing or non-string type gives "", so a malformed event shows up as a mismatch in the
// compared list instead of a null dereference.
std::string type_of(const WireFrame& frame) {
  const Payload* type = frame.payload.get("type");
  return type != nullptr && type->is_string() ? *type->as_string() : "";
}

TEST(LinkHost, SteppedHostAnswersTransportAndFaults) {
  // The cache and the library are siblings under one temporary directory, and both exist before
  // the host starts.
  tarvik_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "cache");
  std::filesystem::create_directories(dir.path() / "library");
  tarvik_test::HostProcess host({"--audio-cache-dir", (dir.path() / "cache").string(), "--asset-library-dir",
                                 (dir.path() / "library").string()});
  // Two connections to one host, so that a fault on b can be told apart from its effect on a.
  FrameClient a(host.port());
  FrameClient b(host.port());

  a.send(WireFrame{1, call("engine", "queryCapabilities"), WireStream::Engine, std::nullopt, WireFrameType::Req});
  auto caps = a.receive();
  ASSERT_TRUE(caps);
  // The whole object is compared, so outputSampleRate has to be there as null and each capability
  // has to be false.
  EXPECT_EQ(caps->payload, Payload::object({{"tabCapture", false},
                                            {"outputDeviceSelection", false},
                                            {"audioInput", false},
                                            {"inputDeviceSelection", false},
                                            {"inputMonitoring", false},
                                            {"midiInput", false},
                                            {"outputSampleRate", nullptr}}));

  // A post carries no id and so has no reply to wait for. What "play" caused is seen in the events
  // that arrive ahead of the next request's reply.
  a.send(WireFrame{std::nullopt, call("transport", "play"), WireStream::Engine, EngineChannel::Sync, WireFrameType::Post});
  // The clock is stepped on the control stream, by half a second. The reply to this request comes
  // after the events, which is why it can close the list below.
  a.send(WireFrame{2, Payload::object({{"kind", "advanceClock"}, {"seconds", 0.5}}), WireStream::Control,
                   std::nullopt, WireFrameType::Req});
  // Posts are noted by their event type and other frames by their frame type's word, so one list
  // shows both the events and where the reply falls among them.
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    auto f = a.receive();
    ASSERT_TRUE(f);
    seen.push_back(f->frame_type == WireFrameType::Post ? type_of(*f) : std::string(f->frame_type.word()));
  }
  // Two pairs of events, each with the clock correspondence ahead of the transport state, and then
  // the reply to request 2. A reply that overtook an event would change the list.
  EXPECT_EQ(seen, (std::vector<std::string>{"clock-correspondence", "transport-state", "clock-correspondence",
                                            "transport-state", "res"}));

  // The library is configured: "assets.list" is served.
  b.send(WireFrame{3, call("assets", "list", Payload::array({"cab-ir"})), WireStream::Engine, std::nullopt,
                   WireFrameType::Req});
  auto listed = b.receive();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->frame_type, WireFrameType::Res);

  // A protocol fault on b closes b with 4000 and leaves a serving.
  b.send(WireFrame{4, Payload(nullptr), WireStream::Engine, std::nullopt, WireFrameType::Res});
  // An empty receive means the connection has ended; what the host said on closing is then read
  // from last().
  EXPECT_FALSE(b.receive());
  ASSERT_TRUE(b.last());
  EXPECT_EQ(b.last()->close_code, std::optional<std::uint16_t>(4000));
  EXPECT_EQ(b.last()->text(), "protocol-fault");
  // The refusal is the evidence wanted here: a still gets an answer after b was closed. As a
  // request "transport.stop" is unavailable, while "transport.play" was sent above as a post.
  a.send(WireFrame{5, call("transport", "stop"), WireStream::Engine, std::nullopt, WireFrameType::Req});
  auto refused = a.receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload, Payload::object({{"message", "Unavailable engine method: transport.stop"}}));

  // Standard error is read in the order it was written, so the processor line has to be taken
  // first to reach the one about b's connection.
  EXPECT_EQ(host.next_err_line(), tarvik_test::processor_form_line());
  auto line = host.next_err_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "engine-host: connection ended: Protocol(Protocol(\"host received an unroutable engine frame type: Res\"))");
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
