// A duplex connection's recording and devices surfaces over the real duplex session, its
// attached capture stream and the simulated devices: what the recording surface believes
// about its input stays true across device moves, so an arm never rebuilds the unit a
// running take is captured through; a unit whose device has gone is reported lost; a
// take never starts without a running unit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>

#include "capture_stream.hpp"
#include "device_list.hpp"
#include "duplex_audio.hpp"
#include "duplex_rebuild.hpp"
#include "engine_servant.hpp"
#include "host_services.hpp"
#include "instrument_mount.hpp"
#include "outbound.hpp"
#include "recording/recording_fixtures.hpp"
#include "sim_control.hpp"
#include "support/line_capture.hpp"
#include "timeline.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using payload::Payload;
namespace sim = tarvik_platform::coreaudio_sim;
namespace table = tarvik_platform::sim_audio;

table::DeviceSpec spec(std::string uid, std::uint32_t in, std::uint32_t out) {
  table::DeviceSpec s;
  s.name = uid + " name";
  s.uid = std::move(uid);
  s.input_channels = in;
  s.output_channels = out;
  s.sample_rate = 48000.0;
  return s;
}

Payload call(std::string_view surface, std::string_view method, Payload args) {
  return Payload::object(
      {{"kind", "call"}, {"surface", surface}, {"method", method}, {"args", std::move(args)}});
}

Payload arm_args(const char* track, std::optional<const char*> device) {
  Payload input = device ? Payload::object({{"kind", "device"}, {"deviceId", *device}})
                         : Payload::object({{"kind", "device"}});
  return Payload::array(
      {Payload::object({{"trackId", track}, {"input", std::move(input)}, {"channelMode", "stereo"}})});
}

class DuplexServices : public ::testing::Test {
 protected:
  void SetUp() override { bring_up(sim::Driver::Manual); }
  void bring_up(sim::Driver driver) {
    table::DeviceTable t = table::default_table();
    t.devices.push_back(spec("SimUSB", 0, 2));
    t.devices.push_back(spec("Mic2", 2, 0));
    sim::clear_faults();
    sim::configure(t, driver);
    auto attempt = duplex_audio::try_open(true, false, std::nullopt, std::nullopt,
                                          instrument_mount::silent_mounter(), "sim");
    ASSERT_TRUE(std::holds_alternative<duplex_audio::RunningDuplex>(attempt));
    auto& running = std::get<duplex_audio::RunningDuplex>(attempt);
    share_ = running.wired.share;
    signals_ = running.capture.pending.signals;
    session_ = duplex_rebuild::SharedSession::make(std::move(running.handle), running.shape,
                                                   running.sample_rate, running.render_channels,
                                                   running.wired.timeline, running.capture.pending.signals);
    auto queue = std::make_shared<outbound::Outbound>(1024);
    auto backend = capture_stream::CaptureStream::attached(
        share_, sink_, std::move(running.capture),
        std::make_unique<duplex_rebuild::DuplexInputRebuild>(session_));
    ASSERT_TRUE(backend);
    services_.emplace(
        std::nullopt, nullptr, queue,
        host_services::CaptureServices{
            std::move(*backend),
            devices::DevicesSurface{std::make_shared<const devices::PlatformDevices>(
                                        tarvik_platform::audio_devices::simulated_host()),
                                    std::make_shared<duplex_rebuild::DuplexOutputSelector>(session_)}});
    services_->bind(context_);
    running_.emplace(std::move(running));
  }
  void TearDown() override {
    services_.reset();
    if (session_) (void)session_->borrow()->teardown(48000);
    session_.reset();
    running_.reset();
    sim::clear_faults();
    sim::configure(table::default_table(), sim::Driver::Timer);
  }
  std::expected<Payload, transport_clock::HostError> request(const char* surface, const char* method,
                                                             Payload args) {
    return engine_servant::handle_request(context_, call(surface, method, std::move(args)));
  }

  test_support::LineCapture lines_;
  std::shared_ptr<test_support::CollectingSink> sink_ = std::make_shared<test_support::CollectingSink>();
  std::optional<duplex_audio::RunningDuplex> running_;  // what the unit left behind (render side)
  std::shared_ptr<render_share::RenderShare> share_;
  std::shared_ptr<capture::CaptureSignals> signals_;
  std::shared_ptr<duplex_rebuild::SharedSession> session_;
  std::optional<host_services::HostServices> services_;
  clock::MonotonicClock clock_;
  timeline::SteppedTimeline timeline_;
  transport_clock::Events events_;
  engine_servant::EngineServantContext context_{std::nullopt, clock_, timeline_, events_, {}, nullptr, {}};
};

// A pinned input replaced by the default during an output move is the surface's input
// from then on: when the pinned device comes back, arming another track on it during a
// take is a move, refused before the unit is touched.
TEST_F(DuplexServices, AReplacedPinnedInputIsTheInputTheSurfaceKnows) {
  ASSERT_TRUE(request("recording", "arm", arm_args("t1", "coreaudio:Mic2")));
  EXPECT_EQ(services_->recording_surface().input_device(), "coreaudio:Mic2");

  sim::remove_device("Mic2");
  auto moved = request("devices", "selectOutput", Payload::array({"coreaudio:SimUSB"}));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(services_->recording_surface().input_device(), "coreaudio:SimBuiltIn");
  EXPECT_EQ(services_->recording_surface().armed().at("t1").channels, 2u);

  sim::add_device(spec("Mic2", 2, 0));
  ASSERT_TRUE(request("recording", "start", Payload::array({Payload::object({{"trackId", "t1"}})})));
  const std::vector<AudioUnit> units = sim::live_units();
  ASSERT_EQ(units.size(), 1u);

  auto refused = request("recording", "arm", arm_args("t2", "coreaudio:Mic2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), recording::arm_take_refusal("rec-1", "t1"));
  EXPECT_EQ(sim::live_units(), units) << "the unit was rebuilt under the take";
  EXPECT_EQ(session_->borrow()->shape().input_uid(), "SimBuiltIn");

  (void)request("recording", "stop", Payload::array({"rec-1"}));
  lines_.take();
}

// The timer-driven unit's device leaves the platform during a take: the unit is called
// no more, and the attached drainer reports the input lost for every open track.
TEST_F(DuplexServices, ADeviceThatGoesMidTakeIsReportedLost) {
  TearDown();
  bring_up(sim::Driver::Timer);
  ASSERT_TRUE(request("recording", "arm", arm_args("t1", std::nullopt)));
  ASSERT_TRUE(request("recording", "start", Payload::array({Payload::object({{"trackId", "t1"}})})));
  const auto& signals = *signals_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (signals.callback_frames.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(signals.callback_frames.load(), 0u) << "the unit's callback within 60 s";
  EXPECT_TRUE(sink_->of_type("recording-input-lost").empty());
  lines_.take();

  sim::remove_device("SimBuiltIn");
  while (sink_->of_type("recording-input-lost").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto lost = sink_->of_type("recording-input-lost");
  ASSERT_EQ(lost.size(), 1u) << "one recording-input-lost event within 60 s of the removal";
  EXPECT_EQ(lost[0], Payload::object(
                         {{"type", "recording-input-lost"}, {"trackId", "t1"}, {"reason", "device-ended"}}));
  EXPECT_EQ(lines_.take(),
            (std::vector<std::string>{
                "[engine-host] the audio unit's callback has not run for 250 ms while it should; its "
                "input is lost until it runs again"}));
  (void)request("recording", "stop", Payload::array({"rec-1"}));
}

// A move that leaves no device that opens leaves no unit: a take cannot start then.
TEST_F(DuplexServices, NoTakeStartsWithoutARunningUnit) {
  ASSERT_TRUE(request("recording", "arm", arm_args("t1", std::nullopt)));
  sim::inject_fault({.call = "AudioOutputUnitStart",
                     .selector = 0,
                     .status = -50,
                     .skip = 0,
                     .times = 2,
                     .size = std::nullopt});
  ASSERT_FALSE(request("devices", "selectOutput", Payload::array({"coreaudio:SimUSB"})));
  ASSERT_FALSE(session_->borrow()->has_unit());
  auto refused = request("recording", "start", Payload::array({Payload::object({{"trackId", "t1"}})}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().text(),
      "recording.start refused: this connection has no running audio unit to capture through; select an "
      "output device that opens first");

  // A selection that opens brings the unit back, and the take starts.
  ASSERT_TRUE(request("devices", "selectOutput", Payload::array({"coreaudio:SimBuiltIn"})));
  EXPECT_TRUE(request("recording", "start", Payload::array({Payload::object({{"trackId", "t1"}})})));
  (void)request("recording", "stop", Payload::array({"rec-1"}));
  lines_.take();
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
