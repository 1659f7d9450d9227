/*
 * Checks how capture opens an input device, sizes its buffer and ring, and reports failure or
 * loss. The pure sizing functions are tested first, then whole streams on simulated devices, and
 * last the capture thread body against a JACK dummy server. A stream test sets up the device
 * table, opens a track, and then follows the capture thread through its signals, the collected
 * events and the logged lines. The table has to be configured before the open, and since capture
 * runs on its own thread, results are polled for with a time limit.
 */
#include "capture_device.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio_devices.hpp"
#include "audio_devices_sim_control.hpp"
#include "buffer_ladder.hpp"
#include "capture_stream.hpp"
#include "recording_fixtures.hpp"
#include "recording_take.hpp"
#include "sim_control.hpp"
#include "support/jack_server.hpp"
#include "support/line_capture.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace ad = tarvik_platform::audio_devices;
namespace sim = tarvik_platform::coreaudio_sim;
namespace table = tarvik_platform::sim_audio;
namespace eh = tarvik_engine_host;
using eh::buffer_ladder::LadderChoice;
using eh::capture::CaptureFault;
using eh::capture::CaptureOpened;
using eh::capture::ChannelMode;
using eh::capture_stream::CaptureStream;
using namespace std::chrono_literals;

TEST(BufferLadder, PicksTheFirstRungInRangeOrClamps) {
  struct Case {
    // Lowest and highest buffer size, both inclusive: 128 to 128 still accepts the rung 128. A
    // missing range, 0 to 0, and a reversed one such as 256 to 64 all lead to the device default.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
    LadderChoice choice;
    std::string text;
  };
  // Rungs are tried from the smallest up, so 16 to 4096 gives 32 and 33 to 100 gives 64. With no
  // rung inside, a range below them all asks for 32 and takes its upper end, 24. The others ask
  // for 512 and take their lower end: 600 for 600 to 1024, and 100 for 100 to 120, which falls
  // between two rungs.
  const std::vector<Case> cases = {
      {std::pair{16u, 4096u}, LadderChoice::fixed(32), "fixed 32 frames"},
      {std::pair{128u, 128u}, LadderChoice::fixed(128), "fixed 128 frames"},
      {std::pair{33u, 100u}, LadderChoice::fixed(64), "fixed 64 frames"},
      {std::pair{16u, 24u}, LadderChoice::clamped(32, 24),
       "no ladder rung in the device's range; asked for 32, clamped to 24 frames"},
      {std::pair{600u, 1024u}, LadderChoice::clamped(512, 600),
       "no ladder rung in the device's range; asked for 512, clamped to 600 frames"},
      {std::pair{100u, 120u}, LadderChoice::clamped(512, 100),
       "no ladder rung in the device's range; asked for 512, clamped to 100 frames"},
      {std::nullopt, LadderChoice::device_default(), "device default (the device reports no buffer-size range)"},
      {std::pair{0u, 0u}, LadderChoice::device_default(), "device default (the device reports no buffer-size range)"},
      {std::pair{256u, 64u}, LadderChoice::device_default(), "device default (the device reports no buffer-size range)"},
  };
  for (const Case& c : cases) {
    const LadderChoice got = eh::buffer_ladder::choose(c.range);
    EXPECT_EQ(got, c.choice) << c.text;
    EXPECT_EQ(got.text(), c.text);
  }
  // The frame count is the size after clamping, not the one asked for, and it is empty when the
  // device picks its own.
  EXPECT_EQ(LadderChoice::clamped(32, 24).frames(), 24u);
  EXPECT_EQ(LadderChoice::device_default().frames(), std::nullopt);
}

// The result counts samples, so frames are multiplied by channels: half a second of stereo at
// 48000 Hz is 24000 frames or 48000 samples. At 44100 Hz the result is 22000, which is 44 whole
// frames per millisecond times 500, not 22050. Four channels at 1000 Hz would need just 500
// frames, so the floor of 1024 applies and gives 4096.
TEST(DeviceRing, HoldsHalfASecondOrAtLeast1024Frames) {
  EXPECT_EQ(eh::capture_writer::device_ring_samples(2, 48000), 48000u);
  EXPECT_EQ(eh::capture_writer::device_ring_samples(1, 44100), 22000u);
  EXPECT_EQ(eh::capture_writer::device_ring_samples(4, 1000), 4096u);
}

// Fields not set here keep the defaults of DeviceSpec. Tests open the device under its uid with
// "coreaudio:" in front.
table::DeviceSpec spec(std::string uid, std::uint32_t in, std::uint32_t out) {
  table::DeviceSpec s;
  s.uid = uid;
  s.name = uid + " name";
  s.input_channels = in;
  s.output_channels = out;
  return s;
}

// The device table and the injected faults live outside the fixture and outlast a test, so both
// are reset before and after each one. Otherwise a removed device or a leftover fault would reach
// the next test.
class DeviceCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ad::sim_control::clear_faults();
    sim::configure(table::default_table(), sim::Driver::Timer);
  }
  void TearDown() override {
    ad::sim_control::clear_faults();
    sim::configure(table::default_table(), sim::Driver::Timer);
  }

  std::unique_ptr<CaptureStream> stream(ad::Host host) {
    return std::make_unique<CaptureStream>(share_, events_, eh::capture_writer::device_body(std::move(host)));
  }
  // Polls for about two seconds, 400 times 5 ms, and then returns without failing, so a caller has
  // to check the condition itself afterwards.
  static void wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(5ms);
  }

  std::shared_ptr<eh::render_share::RenderShare> share_ = eh::render_share::RenderShare::make(48000, 2);
  std::shared_ptr<eh::test_support::CollectingSink> events_ = std::make_shared<eh::test_support::CollectingSink>();
};

// The default device opens at its rate and channels on the first rung; what it captures
// reaches the take and the meters, nothing is dropped, and the last close stops it.
TEST_F(DeviceCapture, OpensTheDefaultInputOnTheLadderAndRecords) {
  // Created before the open, because the device line is logged while the open is under way.
  eh::test_support::LineCapture lines;
  auto capture = stream(ad::simulated_host());
  auto opened = capture->open({"t1", std::nullopt, ChannelMode::Stereo});
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(*opened, (CaptureOpened{2, 48000}));
  EXPECT_TRUE(lines.has("engine-host: capture device coreaudio:SimBuiltIn at 48000 Hz, 2 channel(s), buffer fixed 32 frames"));
  const auto& signals = *capture->signals();
  EXPECT_TRUE(signals.capture_started.load());
  EXPECT_EQ(signals.input_buffer_frames.load(), 32u);
  EXPECT_EQ(signals.input_channels.load(), 2u);

  ASSERT_TRUE(capture->start("t1").has_value());
  // 9600 frames are 0.2 s at 48000 Hz, or 300 buffers of 32 frames, enough for the take to receive
  // audio and for a drop to show in the counter.
  wait_for([&] { return signals.callback_frames.load() >= 9600; });
  wait_for([&] { return !events_->of_type("input-meters").empty(); });
  auto take = capture->stop("t1");
  ASSERT_TRUE(take.has_value()) << take.error().display();
  // The simulated device layer captures silence.
  EXPECT_EQ(take->width(), 2u);
  EXPECT_GT(take->frames(), 0u);
  EXPECT_EQ(take->sample_rate(), 48000u);
  EXPECT_FALSE(events_->of_type("input-meters").empty());
  EXPECT_EQ(signals.dropped_frames.load(), 0u);
  capture->close("t1");
  // Sampled after close returns. A stream still running would add about 960 frames in the 20 ms
  // that follow, so equal counts show that it stopped.
  const std::uint64_t frames = signals.callback_frames.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(signals.callback_frames.load(), frames) << "the input stream ran on after the last close";
}

// A device whose range holds no rung asks for the clamped size and says so.
TEST_F(DeviceCapture, AClampedBufferIsReportedTwice) {
  table::DeviceTable t;
  t.devices = {spec("Tiny", 1, 2)};
  // The whole range lies below the smallest rung, 32, so the upper end, 24, is used. The choice
  // shows up in the device line, in a separate fallback line and in input_buffer_frames.
  t.devices[0].buffer_frame_range = std::pair{16.0, 24.0};
  t.default_input = "Tiny";
  t.default_output = "Tiny";
  sim::configure(t, sim::Driver::Timer);
  eh::test_support::LineCapture lines;
  auto capture = stream(ad::simulated_host());
  auto opened = capture->open({"t1", "coreaudio:Tiny", ChannelMode::Input1});
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(*opened, (CaptureOpened{1, 48000}));
  const std::string choice = "no ladder rung in the device's range; asked for 32, clamped to 24 frames";
  EXPECT_TRUE(lines.has("engine-host: capture device coreaudio:Tiny at 48000 Hz, 1 channel(s), buffer " + choice));
  EXPECT_TRUE(lines.has("engine-host: capture buffer ladder fell back: " + choice));
  EXPECT_EQ(capture->signals()->input_buffer_frames.load(), 24u);
}

// Every way the open can fail reaches the caller as its fault, and no thread stays.
TEST_F(DeviceCapture, OpenFailuresAreTheCallersFaults) {
  table::DeviceTable t;
  t.devices = {spec("Mic", 2, 0), spec("Spk", 0, 2)};
  t.default_input = "Mic";
  t.default_output = "Spk";
  sim::configure(t, sim::Driver::Timer);
  struct Case {
    std::optional<std::string> id;
    ad::sim_control::DeviceFaults faults;
    CaptureFault fault;
  };
  // The first two rows fail on the id alone, with no fault injected: one cannot be parsed and the
  // other matches no device. The rest reach Mic, by id or as the default input, and fail there at
  // the sample format, the configuration, the stream build or the start.
  const std::vector<Case> cases = {
      {"nocolon", {}, CaptureFault::open("recording.arm: nocolon is not a device id (InvalidArgument)")},
      {"coreaudio:Nope", {}, CaptureFault::open("recording.arm: no input device with id coreaudio:Nope")},
      {std::nullopt, {.input_i16 = true}, CaptureFault::open("the input opens as i16 and this engine captures f32 only")},
      {"coreaudio:Mic", {.fail_config = true},
       CaptureFault::open("BackendSpecific { err: \"the simulated device has no default configuration\" }")},
      {std::nullopt, {.fail_build = true},
       CaptureFault::open("BackendSpecific { err: \"the simulated device refused the stream\" }")},
      {std::nullopt, {.fail_play = true},
       CaptureFault::open("BackendSpecific { err: \"the simulated device refused to start\" }")},
  };
  for (const Case& c : cases) {
    ad::sim_control::set_faults("Mic", c.faults);
    auto capture = stream(ad::simulated_host());
    auto opened = capture->open({"t1", c.id, ChannelMode::Stereo});
    ASSERT_FALSE(opened.has_value()) << c.fault.display();
    EXPECT_EQ(opened.error().display(), c.fault.display());
    // A failed open must leave nothing behind for the track, so a start that follows is refused as
    // having no input device.
    EXPECT_EQ(capture->start("t1").error(), CaptureFault(CaptureFault::NoInputDevice{}));
    ad::sim_control::clear_faults();
  }
  // Mic stays in the table and only the default is taken away, so opening without an id must fail
  // rather than pick some other input.
  t.default_input.reset();
  sim::configure(t, sim::Driver::Timer);
  auto capture = stream(ad::simulated_host());
  EXPECT_EQ(capture->open({"t1", std::nullopt, ChannelMode::Stereo}).error(),
            CaptureFault(CaptureFault::NoInputDevice{}));
}

// A device that goes away mid-stream is reported once per open track; meters go on.
TEST_F(DeviceCapture, ALostInputIsReportedPerOpenTrack) {
  table::DeviceTable t;
  t.devices = {spec("Usb", 2, 0), spec("Spk", 0, 2)};
  t.default_input = "Usb";
  t.default_output = "Spk";
  sim::configure(t, sim::Driver::Timer);
  eh::test_support::LineCapture lines;
  auto capture = stream(ad::simulated_host());
  ASSERT_TRUE(capture->open({"a", std::nullopt, ChannelMode::Stereo}).has_value());
  ASSERT_TRUE(capture->open({"b", std::nullopt, ChannelMode::Input2}).has_value());
  // Removed only after both tracks are open, so that each of them is due its own report.
  sim::remove_device("Usb");
  wait_for([&] { return events_->of_type("recording-input-lost").size() >= 2; });
  const auto lost = events_->of_type("recording-input-lost");
  ASSERT_EQ(lost.size(), 2u);
  for (const auto& e : lost) EXPECT_EQ(*e.get("reason")->as_string(), "device-ended");
  EXPECT_TRUE(lines.has("engine-host: capture stream error: DeviceNotAvailable"));
  const std::size_t meters = events_->of_type("input-meters").size();
  // Waits for at least two new meter events, so that one already on its way when the count was
  // taken is not enough to pass.
  wait_for([&] { return events_->of_type("input-meters").size() > meters + 1; });
  EXPECT_GT(events_->of_type("input-meters").size(), meters + 1);
  // Counts the loss events again after a pause, to catch a report that is repeated on later
  // passes.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(events_->of_type("recording-input-lost").size(), 2u);
}

// On a JACK dummy server (128-frame period) the capture thread takes the period as its
// fixed buffer and counts whole cycles. The thread body runs here directly: each JACK
// client the open makes can take long on a loaded machine, beyond the 1 s a connection
// waits for the capture thread (that wait is tested on the simulated devices).
TEST_F(DeviceCapture, JackDummyServerCapturesAtItsPeriod) {
  eh::test_support::JackServer server(48000, 128);
  ASSERT_TRUE(server.ok()) << "jackd did not come up";
  eh::test_support::LineCapture lines;
  auto shared = std::make_shared<eh::capture_writer::Shared>();
  auto signals = std::make_shared<eh::capture::CaptureSignals>();
  // The sender moves into the thread and carries the result of the open back; this side waits on
  // the slot.
  auto [sender, slot] = eh::capture_stream::OpenReply::channel();
  eh::capture_stream::DeviceThreadArgs args{share_, events_, shared, signals, std::move(sender), std::nullopt};
  // The lambda is mutable because args is moved on into run_device, which a const capture would
  // not allow.
  std::thread thread([args = std::move(args)]() mutable {
    eh::capture_writer::run_device(ad::jack_host(), std::move(args));
  });
  const auto answer = eh::capture_stream::OpenReply::wait(*slot, std::chrono::milliseconds(60000));
  // The answer has two layers: the outer one is empty if the wait ran out, and the inner one holds
  // an error if the open failed.
  const bool opened = answer.has_value() && answer->has_value();
  if (opened) {
    EXPECT_EQ((*answer)->sample_rate, 48000u);
    bool found = false;
    for (const std::string& line : lines.lines()) {
      // Only the two ends of the line are compared, which leaves the channel count between them
      // free to vary.
      found = found || (line.starts_with("engine-host: capture device coreaudio:JackServer at 48000 Hz, ") &&
                        line.ends_with(", buffer fixed 128 frames"));
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(signals->input_buffer_frames.load(), 128u);
    EXPECT_TRUE(signals->capture_started.load());
    // Forty periods of 128 frames are 5120 frames, about 107 ms at 48000 Hz. The remainder check
    // below then shows that no cycle was counted in part.
    wait_for([&] { return signals->callback_frames.load() >= 128u * 40; });
    EXPECT_GE(signals->callback_frames.load(), 128u * 40);
    EXPECT_EQ(signals->callback_frames.load() % 128, 0u);
  }
  // Runs whether or not the open succeeded, because the thread has to be told to stop before it is
  // joined. The ASSERT comes after the join, since returning earlier would destroy a joinable
  // thread and end the process.
  signals->stop_requested.store(true);
  thread.join();
  ASSERT_TRUE(opened) << (answer ? answer->error().display() : "no answer");
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
