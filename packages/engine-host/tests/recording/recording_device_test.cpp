// Takes through the whole device path: the recording surface over an attached capture
// stream, fed by a real duplex unit on the simulated platform's manual driver, so each
// device cycle is run by the test and every frame of a take is known. The device's input
// is the ramp (frame k of the stream holds (k mod 65536) / 65536 on every channel).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <variant>

#include "audio_devices.hpp"
#include "capture_device.hpp"
#include "capture_stream.hpp"
#include "duplex_audio.hpp"
#include "instrument_mount.hpp"
#include "pump.hpp"
#include "recording.hpp"
#include "recording/recording_fixtures.hpp"
#include "sim_control.hpp"
#include "sources.hpp"
#include "support/alloc_probe.hpp"
#include "support/line_capture.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace eh = tarvik_engine_host;
namespace sim = tarvik_platform::coreaudio_sim;
namespace table = tarvik_platform::sim_audio;
using eh::capture_stream::CaptureStream;
using eh::duplex_audio::RunningDuplex;
using eh::payload::Payload;
using namespace std::chrono_literals;

constexpr std::uint32_t kBlock = 128;

// The ramp's value at stream frame `k`.
float ramp(std::uint64_t k) { return static_cast<float>(k % 65536) / 65536.0F; }

Payload arm_args(const std::string& track, const std::string& mode) {
  return Payload::array({Payload::object({{"trackId", track},
                                          {"input", Payload::object({{"kind", "device"}})},
                                          {"channelMode", mode},
                                          {"monitoring", false}})});
}

Payload track_args(const std::string& track) {
  return Payload::array({Payload::object({{"trackId", track}})});
}

class DeviceTakes : public ::testing::Test {
 protected:
  void SetUp() override {
    table::DeviceTable t = table::default_table();
    t.devices[0].input.kind = table::InputSignal::Kind::Ramp;
    t.devices[0].initial_frames = kBlock;
    sim::configure(t, sim::Driver::Manual);
    open();
  }
  void TearDown() override {
    surface_.reset();
    running_.reset();
    sim::configure(table::default_table(), sim::Driver::Timer);
  }

  void open() {
    auto result = eh::duplex_audio::try_open(true, false, std::nullopt, std::nullopt,
                                             eh::instrument_mount::silent_mounter(), "sim");
    ASSERT_TRUE(std::holds_alternative<RunningDuplex>(result));
    running_.emplace(std::move(std::get<RunningDuplex>(result)));
    share_ = running_->wired.share;
    auto stream = CaptureStream::attached(share_, sink_, std::move(running_->capture), nullptr);
    ASSERT_TRUE(stream);
    stream_ = stream->get();
    surface_.emplace(std::move(*stream));
    const auto units = sim::live_units();
    ASSERT_FALSE(units.empty());
    unit_ = units.back();
  }

  eh::capture::CaptureSignals& signals() { return *stream_->signals(); }

  // Waits until the drainer has taken in everything the ring held at the call.
  void drained() {
    const std::uint64_t q = signals().quiesce_requested.fetch_add(1) + 1;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (signals().quiesce_acknowledged.load() < q) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the capture drainer did not run for 60 s";
      std::this_thread::sleep_for(1ms);
    }
  }

  // One device cycle of `frames` frames, then a drain pass.
  void cycle(std::uint32_t frames = kBlock) {
    ASSERT_TRUE(sim::render_cycle(unit_, {.frames = frames}).ran);
    stream_frames_ += frames;
    drained();
  }
  void cycles(int n) {
    for (int i = 0; i < n; ++i) cycle();
  }

  std::expected<Payload, eh::transport_clock::HostError> request(const std::string& method, Payload args) {
    return eh::recording::handle_request(*surface_, store_, method, args);
  }

  // "start" on a thread of its own; this thread runs the one cycle that anchors it once
  // the request is posted; the reply.
  Payload start(const std::string& track) {
    auto reply = std::async(std::launch::async, [&] { return request("start", track_args(track)); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (reply.wait_for(1ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "recording.start did not answer within 60 s";
        break;
      }
      if (signals().start_generation_requested.load() > signals().start_generation_served.load()) cycle();
    }
    auto answer = reply.get();
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().text());
    return answer ? *answer : Payload();
  }

  // With the drainer held (its lock taken), device cycles until the ring refused blocks
  // (the drainer may take one read before it blocks), then `more` cycles.
  void overflow(int more) {
    const std::lock_guard held(stream_->shared()->lock);
    for (int i = 0; i < 1'000'000 && signals().dropped_frames.load() == 0; ++i) raw_cycle();
    ASSERT_GT(signals().dropped_frames.load(), 0u) << "the ring never filled";
    for (int i = 0; i < more; ++i) raw_cycle();
  }
  void raw_cycle() {
    ASSERT_TRUE(sim::render_cycle(unit_, {.frames = kBlock}).ran);
    stream_frames_ += kBlock;
  }

  // The stream frame the take of the last "start" begins at.
  std::uint64_t anchor_frame() { return signals().anchor_sample.load() / 2; }

  // The registered source's channel `c`, `frames` long.
  std::vector<float> source(const std::string& id, std::size_t c, std::uint64_t frames) {
    auto provider = store_.provider(id);
    if (!provider) return {};
    const auto w = provider->first->window(c, 0, frames);
    return {w.begin(), w.end()};
  }

  eh::test_support::LineCapture lines_;
  std::shared_ptr<eh::test_support::CollectingSink> sink_ =
      std::make_shared<eh::test_support::CollectingSink>();
  std::optional<RunningDuplex> running_;
  std::shared_ptr<eh::render_share::RenderShare> share_;
  CaptureStream* stream_ = nullptr;
  std::optional<eh::recording::RecordingSurface> surface_;
  eh::sources::SourceStore store_ = eh::sources::SourceStore::with_audio_cache_root(std::nullopt);
  AudioUnit unit_ = nullptr;
  std::uint64_t stream_frames_ = 0;  // frames of every cycle run so far
};

std::vector<std::string> lines_containing(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

// A take that reaches its limit keeps every frame up to it and is registered at "stop"
// (directly, or after a "disarm" flushed it) with "capture" saying it was cut; one line
// says so when the limit is hit.
TEST_F(DeviceTakes, ATakeAtItsLimitIsKeptUpToTheLimitAndRegisteredCut) {
  for (const bool disarm_first : {false, true}) {
    SCOPED_TRACE(disarm_first ? "disarm, then stop" : "stop");
    lines_.take();
    stream_->set_take_limit_frames_for_tests(1000);
    ASSERT_TRUE(request("arm", arm_args("t1", "stereo")));
    const Payload started = start("t1");
    const std::string rec = *started.get("id")->as_string();
    const std::uint64_t first = anchor_frame();
    cycles(12);  // well past 1,000 frames
    if (disarm_first) {
      ASSERT_TRUE(eh::recording::handle_post(*surface_, "disarm", Payload::array({"t1"})));
    }
    auto stopped = request("stop", Payload::array({rec}));
    ASSERT_TRUE(stopped) << stopped.error().text();
    const std::string take = *stopped->get("sourceId")->as_string();
    EXPECT_EQ(*stopped, Payload::object({{"sourceId", take},
                                         {"frameCount", 1000.0},
                                         {"sampleRate", 48000.0},
                                         {"capture", Payload::object({{"cutAtLimit", true},
                                                                      {"gapCount", 0.0},
                                                                      {"gapFrames", 0.0},
                                                                      {"gaps", Payload::array({})}})}}));
    for (std::size_t c = 0; c < 2; ++c) {
      const std::vector<float> pcm = source(take, c, 1000);
      ASSERT_EQ(pcm.size(), 1000u);
      for (std::uint64_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], ramp(first + i)) << "frame " << i;
    }
    const auto cut = lines_containing(lines_.take(), "reached the limit");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0],
              "[engine-host] recording: the take on track t1 reached the limit of 67108864 samples (1000 "
              "frames x 2 "
              "channels) and records nothing more; \"stop\" registers it cut at the limit");
    if (!disarm_first) eh::recording::handle_post(*surface_, "disarm", Payload::array({"t1"}));
  }
}

// Ids the page registered itself (its earlier takes, brought back after a reconnect) are
// passed over: the new take gets the next free "take-N" and the page's sources stay.
TEST_F(DeviceTakes, TakeIdsThePageAlreadyRegisteredArePassedOver) {
  for (const char* id : {"take-1", "take-2", "take-4"}) {
    auto planes = std::vector<eh::source_pcm::Plane>{std::make_shared<const std::vector<float>>(3, 0.5F)};
    ASSERT_TRUE(store_.register_planes(id, std::move(planes), 48000.0));
  }
  ASSERT_TRUE(request("arm", arm_args("t1", "input1")));
  std::vector<std::string> ids;
  for (int take = 0; take < 2; ++take) {
    const Payload started = start("t1");
    cycles(2);
    auto stopped = request("stop", Payload::array({*started.get("id")->as_string()}));
    ASSERT_TRUE(stopped) << stopped.error().text();
    ids.push_back(*stopped->get("sourceId")->as_string());
    EXPECT_EQ(*stopped->get("frameCount"), Payload(static_cast<double>(store_.find(ids.back())->frames)));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"take-3", "take-5"}));
  EXPECT_EQ(store_.find("take-1")->frames, 3u);
  EXPECT_EQ(store_.find("take-4")->frames, 3u);
}

// Takes that go with the connection are named, one line each: the one still recording
// (with what it held) and the one a "disarm" flushed for a "stop" that never came.
TEST_F(DeviceTakes, TakesDroppedAtTheConnectionsEndAreNamedOneLineEach) {
  ASSERT_TRUE(request("arm", arm_args("t1", "stereo")));
  ASSERT_TRUE(request("arm", arm_args("t2", "input1")));
  ASSERT_EQ(*start("t1").get("id"), Payload("rec-1"));
  const std::uint64_t first = anchor_frame();
  ASSERT_EQ(*start("t2").get("id"), Payload("rec-2"));
  const std::uint64_t second = anchor_frame();
  cycles(3);
  ASSERT_TRUE(eh::recording::handle_post(*surface_, "disarm", Payload::array({"t2"})));
  cycles(2);
  lines_.take();
  surface_.reset();
  EXPECT_EQ(
      lines_.take(),
      (std::vector<std::string>{
          "[engine-host] recording rec-1 on track t1 was still recording when the connection ended; its take "
          "(" +
              std::to_string(stream_frames_ - first) + " frames) is dropped, never registered",
          "[engine-host] recording rec-2 was flushed by \"disarm\" and never stopped when the connection "
          "ended; its take (" +
              std::to_string(stream_frames_ - 2 * kBlock - second) +
              " frames) is dropped, never registered"}));
}

// The heap failing to grow one take faults that take alone: its "stop" answers with the
// error, the other take goes on whole and the process lives.
TEST_F(DeviceTakes, AnAllocationFailureOnTheDrainerFaultsThatTakeOnly) {
  ASSERT_TRUE(request("arm", arm_args("t1", "stereo")));
  ASSERT_TRUE(request("arm", arm_args("t2", "stereo")));
  stream_->set_take_growth_failure_for_tests(300);
  const Payload failing = start("t1");
  stream_->set_take_growth_failure_for_tests(std::nullopt);
  const Payload whole = start("t2");
  const std::uint64_t first = anchor_frame();
  cycles(6);
  auto lost = request("stop", Payload::array({*failing.get("id")->as_string()}));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "recording capture ran out of memory on track t1; the take is lost");
  auto kept = request("stop", Payload::array({*whole.get("id")->as_string()}));
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept->get("frameCount"), Payload(static_cast<double>(stream_frames_ - first)));
  const std::vector<float> pcm = source(*kept->get("sourceId")->as_string(), 1, stream_frames_ - first);
  for (std::uint64_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], ramp(first + i)) << "frame " << i;
  EXPECT_EQ(lines_containing(lines_.take(), "out of memory"),
            std::vector<std::string>{
                "[engine-host] recording capture stopped: out of memory growing the take on track t1"});
}

// Blocks a full capture ring refused keep their place: the drainer is held (its lock is
// taken) while the device runs on until blocks are dropped; the take still holds every
// frame of the stream from its anchor, silence where the dropped blocks were, and "stop"
// reports that gap (and prints it).
TEST_F(DeviceTakes, BlocksRefusedByAFullRingBecomeSilenceInTheirPlaceAndAreReported) {
  ASSERT_TRUE(request("arm", arm_args("t1", "stereo")));
  const Payload started = start("t1");
  const std::uint64_t first = anchor_frame();
  cycles(3);
  overflow(100);
  cycles(3);  // the first block that fits logs the gap (the ring may still be full for the first)
  const std::uint64_t dropped = signals().dropped_frames.load();
  ASSERT_GT(dropped, 0u);
  lines_.take();
  auto stopped = request("stop", Payload::array({*started.get("id")->as_string()}));
  ASSERT_TRUE(stopped) << stopped.error().text();
  const std::uint64_t frames = stream_frames_ - first;
  ASSERT_EQ(*stopped->get("frameCount"), Payload(static_cast<double>(frames)));
  const Payload* capture = stopped->get("capture");
  ASSERT_NE(capture, nullptr) << "no capture report";
  const Payload* gaps = capture->get("gaps");
  ASSERT_NE(gaps, nullptr);
  ASSERT_EQ(gaps->as_array()->size(), 1u);
  const double gap_start = *gaps->as_array()->front().get("startFrame")->as_number();
  EXPECT_EQ(*capture, Payload::object({{"cutAtLimit", false},
                                       {"gapCount", 1.0},
                                       {"gapFrames", static_cast<double>(dropped)},
                                       {"gaps", Payload::array({Payload::object(
                                                    {{"startFrame", gap_start},
                                                     {"frameCount", static_cast<double>(dropped)}})})}}));
  const auto gap_begin = static_cast<std::uint64_t>(gap_start);
  for (std::size_t c = 0; c < 2; ++c) {
    const std::vector<float> pcm = source(*stopped->get("sourceId")->as_string(), c, frames);
    ASSERT_EQ(pcm.size(), frames);
    for (std::uint64_t i = 0; i < frames; ++i) {
      const bool silent = i >= gap_begin && i < gap_begin + dropped;
      ASSERT_EQ(pcm[i], silent ? 0.0F : ramp(first + i)) << "frame " << i << " channel " << c;
    }
  }
  EXPECT_EQ(lines_.take(),
            std::vector<std::string>{"[engine-host] recording rec-1: " + std::to_string(dropped) +
                                     " frame(s) of input in 1 gap(s) were dropped by a full capture "
                                     "ring and are silence in take-1"});
}

// The ring is sized by the unit's input: with 64 input channels it still holds 0.4 s
// while the drainer is held (the lock taken), where a ring sized for 8 channels holds
// about 62 ms.
TEST_F(DeviceTakes, TheRingHoldsHalfASecondOfEveryInputChannel) {
  surface_.reset();
  running_.reset();
  table::DeviceTable t = table::default_table();
  t.devices[0].input_channels = 64;
  t.devices[0].input.kind = table::InputSignal::Kind::Ramp;
  t.devices[0].initial_frames = kBlock;
  sim::configure(t, sim::Driver::Manual);
  open();
  ASSERT_TRUE(request("arm", arm_args("t1", "stereo")));
  start("t1");
  {
    const std::lock_guard held(stream_->shared()->lock);
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(sim::render_cycle(unit_, {.frames = kBlock}).ran);
  }
  EXPECT_EQ(signals().dropped_frames.load(), 0u);
}

// Loop [0.5 s, 1.0 s], play 3 s, clear the loop, record: the anchor is where the render
// was heard (its position after the wraps it played), not the unlooped 3 s and more.
TEST_F(DeviceTakes, TheAnchorFollowsTheLoopWrapsThePlayedRenderMade) {
  constexpr std::uint64_t kStart = 24'000, kEnd = 48'000;
  share_->request_loop({kStart, kEnd});
  share_->set_playing(true);
  eh::pump::PumpCursor cursor = eh::pump::PumpCursor::start(*share_);
  const auto looped = [&](std::uint64_t x) { return x < kEnd ? x : kStart + (x - kStart) % (kEnd - kStart); };
  const int three_seconds = 3 * 48'000 / static_cast<int>(kBlock);
  for (int i = 0; i < three_seconds; ++i) {
    cycle();
    cursor.observe_frame(*share_);
  }
  const std::uint64_t cleared_at =
      stream_frames_;  // played frames: the transport played from the first cycle
  share_->request_loop({0, 0});
  for (int i = 0; i < 40; ++i) {
    cycle();
    cursor.observe_frame(*share_);
  }
  ASSERT_TRUE(request("arm", arm_args("t1", "stereo")));
  const Payload started = start("t1");
  const std::uint64_t latency = share_->output_latency_frames();
  ASSERT_GT(latency, 0u);
  const std::uint64_t heard = anchor_frame() - latency;
  ASSERT_GE(heard, cleared_at);
  const std::uint64_t expected = looped(cleared_at) + (heard - cleared_at);
  EXPECT_EQ(*started.get("anchorPositionSeconds"), Payload(static_cast<double>(expected) / 48000.0))
      << "expected frame " << expected;
}

// A locate whose played count was read while a block was rendering (the block ends
// before the request lands) is rendered from the block after: the anchor and the pump's
// position follow the render's record of where it applied it, not the stale count.
TEST_F(DeviceTakes, ALocateRequestedMidBlockPlacesTheAnchorAndThePumpWhereTheRenderApplied) {
  share_->set_playing(true);
  eh::pump::PumpCursor cursor = eh::pump::PumpCursor::start(*share_);
  for (int i = 0; i < 20; ++i) {
    cycle();
    cursor.observe_frame(*share_);
  }
  constexpr std::uint64_t kTarget = 480'000;  // 10 s
  const std::uint64_t read_before_the_block = share_->played_frames();
  cycle();  // the block in flight ends
  share_->request_locate(kTarget, read_before_the_block);
  const std::uint64_t applied_at = stream_frames_;  // the next block renders from the target
  std::optional<std::pair<std::uint64_t, std::uint64_t>> pumped;
  for (int i = 0; i < 10; ++i) {
    cycle();
    pumped = cursor.observe_frame(*share_);
  }
  const std::uint64_t latency = share_->output_latency_frames();
  ASSERT_TRUE(pumped);
  EXPECT_EQ(pumped->first, kTarget + (stream_frames_ - latency - applied_at));

  ASSERT_TRUE(request("arm", arm_args("t1", "stereo")));
  const Payload started = start("t1");
  const std::uint64_t expected = kTarget + (anchor_frame() - latency - applied_at);
  EXPECT_EQ(*started.get("anchorPositionSeconds"), Payload(static_cast<double>(expected) / 48000.0))
      << "expected frame " << expected;
}

// The device callback never allocates or frees while it drops blocks and logs their gap,
// anchors a take, and the render applies a loop region and a locate and publishes where
// it stands.
TEST_F(DeviceTakes, TheDeviceCycleNeverAllocatesWhileDroppingLoggingGapsLocatingAndLooping) {
  ASSERT_TRUE(request("arm", arm_args("t1", "stereo")));
  share_->set_playing(true);
  tarvik_test::alloc_probe::Watch watch(&sim::in_render_call);
  start("t1");
  overflow(10);
  cycles(3);
  share_->request_loop({1'000, 5'000});
  cycle();
  share_->request_locate(20'000, share_->played_frames());
  cycle();
  EXPECT_GT(signals().dropped_frames.load(), 0u);
  EXPECT_EQ(watch.counts(), tarvik_test::alloc_probe::Counts{});
}

// A sink whose queue is full for the first `refusals` "recording-input-lost" events.
class FullAtFirstSink final : public eh::event_sink::EventSink {
 public:
  explicit FullAtFirstSink(int refusals) : refusals_(refusals) {}
  bool publish(Payload event) override {
    const Payload* type = event.get("type");
    if (type != nullptr && *type == Payload("recording-input-lost") && refusals_.fetch_sub(1) > 0)
      return false;
    return kept.publish(std::move(event));
  }
  eh::test_support::CollectingSink kept;

 private:
  std::atomic<int> refusals_;
};

// An input device removed under a separate input stream (timer driver): the loss is
// reported once per open track even when the queue was full at the first try.
TEST(DeviceInputLoss, AReportRefusedByAFullQueueIsSentAgain) {
  table::DeviceTable t;
  table::DeviceSpec usb;
  usb.uid = "Usb";
  usb.name = "Usb name";
  usb.input_channels = 2;
  table::DeviceSpec spk;
  spk.uid = "Spk";
  spk.name = "Spk name";
  spk.output_channels = 2;
  t.devices = {usb, spk};
  t.default_input = "Usb";
  t.default_output = "Spk";
  sim::configure(t, sim::Driver::Timer);
  eh::test_support::LineCapture lines;
  auto sink = std::make_shared<FullAtFirstSink>(1);
  {
    CaptureStream capture(eh::render_share::RenderShare::make(48000, 2), sink,
                          eh::capture_writer::device_body(tarvik_platform::audio_devices::simulated_host()));
    ASSERT_TRUE(capture.open({"a", std::nullopt, eh::capture::ChannelMode::Stereo}));
    ASSERT_TRUE(capture.open({"b", std::nullopt, eh::capture::ChannelMode::Input2}));
    sim::remove_device("Usb");
    const auto until = [&](auto done, const char* what) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!done()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "waited 60 s for " << what << "; events: " << sink->kept.events().size();
        std::this_thread::sleep_for(5ms);
      }
    };
    until([&] { return sink->kept.of_type("recording-input-lost").size() >= 2; }, "two input-lost events");
    // Meters come after the loss check in each pass: two more mean a later pass ran.
    const std::size_t meters = sink->kept.of_type("input-meters").size();
    until([&] { return sink->kept.of_type("input-meters").size() >= meters + 2; }, "two more meter events");
    const auto lost = sink->kept.of_type("recording-input-lost");
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_EQ(lost[0], eh::recording::recording_input_lost_event("a", "device-ended"));
    EXPECT_EQ(lost[1], eh::recording::recording_input_lost_event("b", "device-ended"));
  }
  sim::configure(table::default_table(), sim::Driver::Timer);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
