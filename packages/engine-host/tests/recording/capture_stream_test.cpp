// The capture stream's control side: device-mode thread start-up and its one-slot reply,
// refusals, width rules, the bounded quiesce wait and the anchor timeout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture_stream.hpp"
#include "recording/recording_fixtures.hpp"
#include "support/program_fixtures.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
using teh::capture::CaptureFault;
using teh::capture::ChannelMode;
using teh::capture::OpenRequest;
using teh::capture_stream::CaptureStream;
using teh::capture_stream::DeviceThreadArgs;

// A stream in device mode, with its share and sink kept within reach of the tests. Members are
// initialised in declaration order, so share and sink must stay declared above stream, whose
// constructor is given both. Destruction runs the other way, so the stream goes first.
struct Device {
  explicit Device(teh::capture_stream::DeviceThreadBody body)
      : share(std::make_shared<teh::render_share::RenderShare>(48000, 2)),
        sink(std::make_shared<teh::test_support::CollectingSink>()),
        stream(share, sink, std::move(body)) {}
  std::shared_ptr<teh::render_share::RenderShare> share;
  std::shared_ptr<teh::test_support::CollectingSink> sink;
  CaptureStream stream;
};

// A device thread that opens `channels` channels at 44.1 kHz and idles until stopped,
// draining nothing.
teh::capture_stream::DeviceThreadBody idle_device(std::uint64_t channels, std::atomic<int>* runs = nullptr) {
  // The thread counts through a raw pointer, so the caller's counter has to outlive the Device;
  // tests declare it first for that reason.
  return [channels, runs](DeviceThreadArgs args) {
    // Counted before the reply goes out, so the number is settled by the time a successful open
    // returns and can be checked without waiting.
    if (runs != nullptr) ++*runs;
    args.reply.send(teh::capture::CaptureOpened{channels, 44100});
    while (!args.signals->stop_requested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
}

TEST(CaptureStream, DeviceModeStartsItsThreadOnFirstOpenAndStopsItAfterTheLastClose) {
  std::atomic<int> runs{0};
  Device d(idle_device(2, &runs));
  EXPECT_TRUE(d.stream.supports_device_selection());
  EXPECT_FALSE(d.stream.supports_monitoring());
  EXPECT_FALSE(d.stream.supports_input_change());
  EXPECT_FALSE(d.stream.supports_test_control());
  // With no input open at all, start reports the missing device, not an unknown track as it does
  // once some input is open.
  EXPECT_EQ(d.stream.start("a").error(), CaptureFault(CaptureFault::NoInputDevice{}));
  EXPECT_EQ(d.stream.start("a").error().display(), "No default audio input device");

  ASSERT_EQ(d.stream.open(OpenRequest{"a", std::nullopt, ChannelMode::Stereo}), (teh::capture::CaptureOpened{2, 44100}));
  // The thread is already running for track a, so this open joins it even though it names a
  // device, and the run count stays at 1.
  ASSERT_TRUE(d.stream.open(OpenRequest{"b", "coreaudio:Other", ChannelMode::Input1}));
  EXPECT_EQ(runs.load(), 1);
  // Both tracks share one two-channel input, but the width belongs to each track: Stereo takes 2
  // channels and Input1 takes 1.
  EXPECT_EQ(d.stream.shared()->tracks.at("a").width, 2u);
  EXPECT_EQ(d.stream.shared()->tracks.at("b").width, 1u);
  // Track b is still open, so the thread has to go on; only closing the last track requests the
  // stop.
  d.stream.close("a");
  EXPECT_FALSE(d.stream.signals()->stop_requested.load());
  d.stream.close("b");
  EXPECT_TRUE(d.stream.signals()->stop_requested.load());  // joined
  // An open after the thread has ended starts a fresh one, which is why the body has run twice.
  ASSERT_TRUE(d.stream.open(OpenRequest{"c", std::nullopt, ChannelMode::Stereo}));
  EXPECT_EQ(runs.load(), 2);
}

TEST(CaptureStream, StereoOnAMonoInputRecordsWidthOne) {
  Device d(idle_device(1));
  // The width is limited by what the device replied: Stereo asks for 2 channels, the input has 1,
  // so the track records 1.
  ASSERT_TRUE(d.stream.open(OpenRequest{"a", std::nullopt, ChannelMode::Stereo}));
  EXPECT_EQ(d.stream.shared()->tracks.at("a").width, 1u);
}

TEST(CaptureStream, AFaultReplyOrASilentEndFailsTheOpen) {
  Device refused([](DeviceThreadArgs args) {
    // The body sends its fault and returns at once. The open must pass that text on unchanged and
    // leave no track behind, or a later start would find a track with no input.
    args.reply.send(std::unexpected(CaptureFault::open("the input opens as i16 and this engine captures f32 only")));
  });
  auto fault = refused.stream.open(OpenRequest{"a", std::nullopt, ChannelMode::Stereo});
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error().display(), "the input opens as i16 and this engine captures f32 only");
  EXPECT_TRUE(refused.stream.shared()->tracks.empty());

  // This body returns without using its reply. The open must still come back, with a fault of its
  // own wording, instead of waiting for an answer that cannot come.
  Device silent([](DeviceThreadArgs) {});
  auto ended = silent.stream.open(OpenRequest{"a", std::nullopt, ChannelMode::Stereo});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().display(), "the capture thread ended before the input stream was open");
}

TEST(CaptureStream, AReplyAfterTheSecondIsDroppedSafely) {
  std::atomic<bool> sent{false};
  Device late([&sent](DeviceThreadArgs args) {
    // 1100 ms is longer than the open waits, so the answer comes too late to count and the open
    // fails with the same text as a silent end. The send must still have somewhere valid to go.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    args.reply.send(teh::capture::CaptureOpened{2, 48000});  // nobody waits any more
    sent = true;
  });
  const auto began = std::chrono::steady_clock::now();
  auto ended = late.stream.open(OpenRequest{"a", std::nullopt, ChannelMode::Stereo});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().display(), "the capture thread ended before the input stream was open");
  // The flag is set after the late send, so seeing it here shows that the failed open did not
  // return until the thread had finished.
  EXPECT_TRUE(sent.load());  // joined after the late answer
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
}

TEST(CaptureStream, RefusesUnknownTracksInjectedInputAndNamedDevicesWhenAttachedAlone) {
  Device d(idle_device(2));
  // Injection is refused whatever the track; none is open yet at this point.
  EXPECT_EQ(d.stream.push_input("a", {}, 2).error().display(),
            "recording input injection is unavailable on a real capture stream");
  ASSERT_TRUE(d.stream.open(OpenRequest{"a", std::nullopt, ChannelMode::Stereo}));
  // Track a is open now, so the refusal names the unknown track instead of reporting a missing
  // device.
  EXPECT_EQ(d.stream.start("x").error().display(), "recording.start refused: no open input for track x");
  EXPECT_EQ(d.stream.stop("x").error().display(), "recording.stop refused: no open input for track x");

  auto share = std::make_shared<teh::render_share::RenderShare>(48000, 2);
  auto [callback, pending] = teh::capture_stream::attach(share, 1024);
  // The null last argument means there is nothing to rebuild the input with. The stream therefore
  // cannot change its input and refuses any request that names a device. The 2 channels and 48000
  // Hz given here are what a plain open later answers.
  auto attached = CaptureStream::attached(share, std::make_shared<teh::test_support::CollectingSink>(),
                                          {pending, 2, 48000}, nullptr);
  ASSERT_TRUE(attached);
  CaptureStream& s = **attached;
  EXPECT_TRUE(s.supports_monitoring());
  EXPECT_FALSE(s.supports_device_selection());
  EXPECT_FALSE(s.supports_input_change());
  EXPECT_EQ(s.open(OpenRequest{"a", "coreaudio:Mic", ChannelMode::Stereo}).error().display(),
            "recording.arm refused: this connection captures the input its output stream opened, so no deviceId "
            "may be named");
  ASSERT_EQ(s.open(OpenRequest{"a", std::nullopt, ChannelMode::Stereo}), (teh::capture::CaptureOpened{2, 48000}));
  s.close("a");  // an attached thread keeps running
  EXPECT_FALSE(s.signals()->stop_requested.load());
}

TEST(CaptureStream, ANewInputWidthRecomputesEveryTracksWidth) {
  auto share = std::make_shared<teh::render_share::RenderShare>(48000, 2);
  auto [callback, pending] = teh::capture_stream::attach(share, 1024);
  auto s = CaptureStream::attached(share, std::make_shared<teh::test_support::CollectingSink>(), {pending, 2, 48000},
                                   nullptr);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->open(OpenRequest{"a", std::nullopt, ChannelMode::Stereo}));
  EXPECT_EQ((*s)->signals()->input_channels.load(), 2u);
  (*s)->adopt_opened(2, 44100);  // same width: no generation
  // Only the rate differed in that call. The generation counts width changes, so it stays at 0 and
  // blocks already captured are kept.
  EXPECT_EQ((*s)->signals()->width_generation.load(), 0u);
  (*s)->adopt_opened(1, 44100);
  // Going from 2 channels to 1 raises the generation from 0 to 1, which is the drainer's signal to
  // discard samples laid out for the old width. Track a asked for Stereo and is cut to width 1.
  EXPECT_EQ((*s)->signals()->width_generation.load(), 1u);
  EXPECT_EQ((*s)->signals()->input_channels.load(), 1u);
  // The track map is shared with the writer, so it is read under its lock.
  const std::lock_guard guard((*s)->shared()->lock);
  EXPECT_EQ((*s)->shared()->tracks.at("a").width, 1u);
}

TEST(CaptureStream, AStartWithoutCallbackAnchorsFromTheControlThreadAndAStuckWriterOnlyDelaysStop) {
  teh::test_support::DiagCapture diag;
  Device d(idle_device(2));
  // Position 1000 is tied to played frame 5000. With 6000 frames played the render stands at 1000
  // + (6000 - 5000) = 2000, and the 256 frames of output latency put what is heard at 2000 - 256 =
  // 1744.
  d.share->request_locate(1000, 5000);
  d.share->add_played_frames(6000);
  d.share->set_output_latency_frames(256);
  ASSERT_TRUE(d.stream.open(OpenRequest{"a", std::nullopt, ChannelMode::Stereo}));
  const auto began = std::chrono::steady_clock::now();
  auto anchor = d.stream.start("a");
  ASSERT_TRUE(anchor);
  // No callback ever serves this start, so it waits out the 500 ms and then takes the anchor from
  // the share itself.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  EXPECT_EQ(*anchor, (teh::capture::StartAnchor{1744, 256, 48000, false}));
  // Nothing is left pending for a callback to resolve, so the take would accept samples from the
  // next drain on.
  EXPECT_EQ(d.stream.shared()->tracks.at("a").anchor, teh::capture_writer::AnchorState::none());

  auto take = d.stream.stop("a");  // the idle device thread never acknowledges
  ASSERT_TRUE(take);
  // The take exists from start on with its track's width, so an empty one still comes back with
  // width 2 and 0 frames.
  EXPECT_EQ(take->frames(), 0u);
  EXPECT_EQ(take->width(), 2u);
  EXPECT_EQ(diag.take(), std::vector<std::string>{
                             "[engine-host] recording.stop: the capture writer did not quiesce within 250 ms; the "
                             "take may be short by the blocks still in flight"});
  EXPECT_TRUE(d.sink->events().empty());  // no frames, no peaks
  // Stopping a take does not close its track, so the thread is still running and is ended here
  // explicitly.
  d.stream.shutdown_device();
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
