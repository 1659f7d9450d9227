// The capture ring between two threads, and an attached capture stream fed by a test
// thread acting as the device's real-time producer: the start-anchor hand-off, takes
// that begin exactly at the anchor sample, and peaks published at stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "capture_stream.hpp"
#include "recording/recording_fixtures.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
using teh::capture::ChannelMode;
using teh::capture::OpenRequest;
using teh::capture_stream::CaptureStream;

TEST(CaptureRingConcurrency, CarriesAnUnbrokenStreamBetweenTwoThreads) {
  teh::capture_ring::CaptureRing ring(1000);
  // Each sample carries its own index as a float. Whole numbers up to 2^24 are exact in a float,
  // so 200,000 values compare without rounding.
  constexpr std::uint32_t kTotal = 200'000;
  std::thread producer([&] {
    std::vector<float> block(96);
    std::uint32_t next = 0;
    while (next < kTotal) {
      const std::size_t n = std::min<std::size_t>(block.size(), kTotal - next);
      for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>(next + i);
      // A refused push leaves next unchanged, so the following pass builds and offers the same
      // samples again and the stream keeps its order without a gap.
      if (ring.push(std::span<const float>(block.data(), n))) {
        next += static_cast<std::uint32_t>(n);
      } else {
        std::this_thread::yield();
      }
    }
  });
  // Reads of up to 333 samples do not line up with pushes of 96, and neither size divides the
  // capacity of 1000, so block edges fall at shifting places in the ring.
  std::vector<float> out(333);
  std::uint32_t expected = 0;
  bool ordered = true;
  while (expected < kTotal) {
    const std::size_t n = ring.read(out);
    for (std::size_t i = 0; i < n; ++i) ordered = ordered && out[i] == static_cast<float>(expected + i);
    expected += static_cast<std::uint32_t>(n);
    if (n == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(ring.read_available(), 0u);
}

// Splits an attached capture in two: the test keeps the callback and plays the device, while the
// stream takes the pending end and does the rest. The callback is optional because it exists only
// once attach has run in the constructor body.
struct Attached {
  explicit Attached(std::uint64_t channels, std::size_t capacity = 65'536)
      : share(std::make_shared<teh::render_share::RenderShare>(48000, 2)),
        sink(std::make_shared<teh::test_support::CollectingSink>()) {
    auto [cb, pending] = teh::capture_stream::attach(share, capacity);
    callback.emplace(std::move(cb));
    auto s = CaptureStream::attached(share, sink, {pending, channels, 48000}, nullptr);
    EXPECT_TRUE(s);
    stream = std::move(*s);
  }
  std::shared_ptr<teh::render_share::RenderShare> share;
  std::shared_ptr<teh::test_support::CollectingSink> sink;
  std::optional<teh::capture::CaptureCallback> callback;
  std::unique_ptr<CaptureStream> stream;
};

TEST(CaptureStreamConcurrency, ARampTakeStartsExactlyAtTheAnchorSample) {
  Attached a(2);
  ASSERT_TRUE(a.stream->open(OpenRequest{"t", std::nullopt, ChannelMode::Stereo}));
  std::atomic<bool> stop{false};
  // The producer must be running before start is called, because the anchor is answered from
  // inside process_frames.
  std::thread producer([&] {
    std::vector<float> block(2 * 64);
    float next = 0.0F;  // sample k of the stream holds k
    while (!stop.load()) {
      for (float& s : block) s = next++;
      a.share->add_played_frames(64);
      a.callback->process_frames(block, 64);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  auto anchor = a.stream->start("t");
  ASSERT_TRUE(anchor);
  EXPECT_TRUE(anchor->anchored);
  EXPECT_EQ(anchor->sample_rate, 48000u);
  // The anchor is an index of interleaved samples, and the ramp's values are those same indices,
  // so the take's first left value must equal it and the first right value must be one higher.
  const std::uint64_t first = a.stream->signals()->anchor_sample.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  stop = true;
  producer.join();
  auto take = a.stream->stop("t");
  ASSERT_TRUE(take);
  ASSERT_GT(take->frames(), 0u);
  EXPECT_EQ(take->planes()[0][0], static_cast<float>(first));
  EXPECT_EQ(take->planes()[1][0], static_cast<float>(first + 1));
  // A dropped block would leave a jump in the ramp, so the full comparison runs only without
  // drops. Left holds every second sample: from an anchor of 1280 it would read 1280, 1282, 1284.
  if (a.stream->signals()->dropped_frames.load() == 0) {
    const std::vector<float>& left = take->planes()[0];
    for (std::size_t i = 0; i < left.size(); ++i) ASSERT_EQ(left[i], static_cast<float>(first + 2 * i)) << i;
  }
}

TEST(CaptureStreamConcurrency, A300FrameTakeGivesOnePeakEventOfThreePairsAtStop) {
  Attached a(1);
  ASSERT_TRUE(a.stream->open(OpenRequest{"t", std::nullopt, ChannelMode::Input1}));
  std::atomic<bool> stop{false};
  std::thread producer([&] {  // answers the anchor with empty blocks
    while (!stop.load()) {
      // Empty blocks let the callback answer the start request without adding samples, so the take
      // later holds exactly the 300 frames pushed below.
      a.callback->process_frames({}, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto anchor = a.stream->start("t");
  stop = true;
  // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process. The join also hands the single producer role over to this
  // thread.
  producer.join();
  ASSERT_TRUE(anchor);
  EXPECT_TRUE(anchor->anchored);
  std::vector<float> input(300);
  // The pattern runs from -0.5 to 0.4921875 and restarts at samples 0, 128 and 256, so the first
  // pair already contains the minimum.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 128) / 128.0F - 0.5F;
  a.callback->process_frames(input, 300);  // this thread is the producer now
  auto take = a.stream->stop("t");
  ASSERT_TRUE(take);
  EXPECT_EQ(take->frames(), 300u);
  const auto peaks = a.sink->of_type("recording-peaks");
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_EQ(*peaks[0].get("trackId")->as_string(), "t");
  EXPECT_EQ(*peaks[0].get("pairCount")->as_number(), 3.0);
  const auto& bytes = *peaks[0].get("packedMinMax")->as_bytes();
  // Three pairs of a minimum and a maximum at two bytes each make 12 bytes. The low byte comes
  // first, and 0xB800 is -0.5 as a half-precision float.
  ASSERT_EQ(bytes.size(), 12u);
  EXPECT_EQ(bytes[0] | (bytes[1] << 8), 0xB800);  // minimum -0.5
  EXPECT_EQ(a.stream->stop("t").error().display(), "recording.stop refused: no capture running for track t");
}

TEST(CaptureStreamConcurrency, InputLossIsReportedOnceForEveryOpenTrackAndMetersFlow) {
  Attached a(2);
  ASSERT_TRUE(a.stream->open(OpenRequest{"a", std::nullopt, ChannelMode::Stereo}));
  ASSERT_TRUE(a.stream->open(OpenRequest{"b", std::nullopt, ChannelMode::Input2}));
  // Raised by hand in place of a device error. No block is ever fed here, so the meters must
  // arrive without any input.
  a.stream->signals()->input_lost.store(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((a.sink->of_type("recording-input-lost").size() < 2 || a.sink->of_type("input-meters").empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The extra wait gives a repeated report time to show up; the flag stays set, and still each
  // track may have just one event.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto lost = a.sink->of_type("recording-input-lost");
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(*lost[0].get("trackId")->as_string(), "a");
  EXPECT_EQ(*lost[1].get("reason")->as_string(), "device-ended");
  ASSERT_FALSE(a.sink->of_type("input-meters").empty());
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
