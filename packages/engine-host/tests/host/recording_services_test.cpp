// A connection's recording and devices surfaces as the engine servant reaches them
// through the host's services: the capability facts, the active take handed to the
// devices surface, and the capture format an output move hands to the recording surface.
#include <gtest/gtest.h>

#include "engine_servant.hpp"
#include "host_services.hpp"
#include "scripted_capture.hpp"
#include "timeline.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using payload::Payload;

// Wraps a method call in the envelope that both handle_request and handle_post take, so the tests
// go through the servant's routing instead of calling a surface directly.
Payload call(std::string_view surface, std::string_view method, Payload args) {
  return Payload::object(
      {{"kind", "call"}, {"surface", surface}, {"method", method}, {"args", std::move(args)}});
}

// Moves the output and reports the input it reopened.
class FakeSelector final : public devices::OutputSelector {
 public:
  // Every id that reaches the selector is kept in order, so an empty list proves that a move was
  // turned away before it got here.
  std::vector<std::optional<std::string>> asked;
  std::expected<devices::CaptureOpened, std::string> select_output(
      const std::optional<std::string>& id) override {
    asked.push_back(id);
    // Neither value matches the stereo arm in the test below, so a 4 or a 44100 seen later can
    // only have come from this reply.
    return devices::CaptureOpened{4, 44100};
  }
};

// The order of requests matters: arm, start, a move that is refused, stop, then the same move
// again. Between the two moves the take is the one thing that changes, which pins the refusal on
// it.
TEST(RecordingServices, OutputMovesSeeTheActiveTakeAndHandTheirInputToTheRecordingSurface) {
  // The backend is moved into the services below, while the handle stays with the test and is its
  // way to look at the script afterwards.
  auto [backend, handle] = capture::ScriptedCapture::create(nullptr);
  auto selector = std::make_shared<FakeSelector>();
  // The selector is shared, not given away, so the test can still read what it was asked after the
  // services hold it.
  host_services::HostServices services(
      std::nullopt, nullptr, nullptr,
      host_services::CaptureServices{std::move(backend),
                                     devices::DevicesSurface{host_services::scripted_devices(), selector}});
  clock::MonotonicClock clock;
  timeline::SteppedTimeline timeline;
  transport_clock::Events events;
  engine_servant::EngineServantContext context{std::nullopt, clock, timeline, events, {}, nullptr, {}};
  // Requests below go through the context alone, so the services have to be bound to it before the
  // first one.
  services.bind(context);
  const auto request = [&](const char* surface, const char* method, Payload args) {
    return engine_servant::handle_request(context, call(surface, method, std::move(args)));
  };

  // The whole object is compared, so an added, dropped or renamed capability fails here as well as
  // a changed value.
  EXPECT_EQ(engine_servant::capabilities(context), Payload::object({{"tabCapture", false},
                                                                    {"outputDeviceSelection", true},
                                                                    {"audioInput", true},
                                                                    {"inputDeviceSelection", true},
                                                                    {"inputMonitoring", false},
                                                                    {"midiInput", false},
                                                                    {"outputSampleRate", nullptr}}));

  ASSERT_TRUE(request("recording", "arm",
                      Payload::array({Payload::object({{"trackId", "t1"},
                                                       {"input", Payload::object({{"kind", "device"}})},
                                                       {"channelMode", "stereo"}})})));
  // Stereo arms the track with two channels. This is the baseline that the output move later
  // replaces with four.
  EXPECT_EQ(services.recording_surface().armed().at("t1").channels, 2u);
  ASSERT_TRUE(request("recording", "start", Payload::array({Payload::object({{"trackId", "t1"}})})));

  // The take is still running, so the devices surface must refuse, and its text names both the
  // recording id and the track it learned from the recording surface.
  auto refused = request("devices", "selectOutput", Payload::array({"coreaudio:Other"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "devices.selectOutput refused: recording rec-1 is in flight on track t1; moving the output "
            "device tears "
            "down the callback that take is being captured through \u2014 stop the recording first");
  // The refusal has to come before the selector is called. Had the selector run first, the device
  // would have moved under the running take despite the error.
  EXPECT_TRUE(selector->asked.empty());

  ASSERT_TRUE(request("recording", "stop", Payload::array({"rec-1"})));
  auto moved = request("devices", "selectOutput", Payload::array({"coreaudio:Other"}));
  ASSERT_TRUE(moved) << moved.error().text();
  // The caller gets undefined, not the reopened format. That format travels to the recording
  // surface instead, as the next checks show.
  EXPECT_EQ(*moved, Payload(payload::Undefined{}));
  EXPECT_EQ(selector->asked, (std::vector<std::optional<std::string>>{"coreaudio:Other"}));
  // The track was armed at 2 channels and was not armed again, so the 4 comes from the selector's
  // CaptureOpened{4, 44100}.
  EXPECT_EQ(services.recording_surface().armed().at("t1").channels, 4u);
  // The capture backend must agree with the armed track: the new channel count and rate reach its
  // script too, not just the recording surface's own record.
  handle.inspect([](const capture::Script& script) {
    EXPECT_EQ(script.channels, 4u);
    EXPECT_EQ(script.sample_rate, 44100u);
  });
  // Arming, recording and moving the output leave the monitor generation at its starting value.
  EXPECT_EQ(services.monitor_generation(), 0u);
}

// Leaving out the fourth constructor argument gives services with no capture. Binding still works,
// and calls to either surface come back as unavailable instead of failing some other way.
TEST(RecordingServices, WithoutCaptureServicesNothingIsServed) {
  host_services::HostServices services(std::nullopt, nullptr, nullptr);
  clock::MonotonicClock clock;
  timeline::SteppedTimeline timeline;
  transport_clock::Events events;
  engine_servant::EngineServantContext context{std::nullopt, clock, timeline, events, {}, nullptr, {}};
  services.bind(context);
  // Success is turned into an empty string, so a method that is served by mistake fails the text
  // comparison. The flag picks the post or the request route, since both must refuse alike.
  const auto error_of = [&](const char* surface, const char* method, bool post) {
    const Payload c = call(surface, method, Payload::array({"t"}));
    if (post) {
      auto r = engine_servant::handle_post(context, c);
      return r ? std::string() : r.error().text();
    }
    auto r = engine_servant::handle_request(context, c);
    return r ? std::string() : r.error().text();
  };
  EXPECT_EQ(error_of("recording", "start", false), "Unavailable engine method: recording.start");
  EXPECT_EQ(error_of("recording", "disarm", true), "Unavailable engine method: recording.disarm");
  EXPECT_EQ(error_of("devices", "list", false), "Unavailable engine method: devices.list");
  const Payload capabilities = engine_servant::capabilities(context);
  const Payload* audio_input = capabilities.get("audioInput");
  // The capability must be present and false, not missing. The assertion also guards the
  // dereference that follows.
  ASSERT_NE(audio_input, nullptr);
  EXPECT_EQ(*audio_input, Payload(false));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
