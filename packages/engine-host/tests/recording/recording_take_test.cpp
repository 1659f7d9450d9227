// Takes: channel-count and limit refusals, the plane split, and registration as a source.
#include <gtest/gtest.h>

#include <vector>

#include "recording_take.hpp"
#include "sources.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
using teh::recording_take::TakeBuffer;

// The limit counts samples over all channels, so the frame limit is that count divided by the
// width: 67,108,864 / 2 = 33,554,432 frames for stereo.
TEST(RecordingTake, LimitIsTheSourceStoresSampleLimitPerWidth) {
  EXPECT_EQ(TakeBuffer(1, 48000).limit_frames(), 67'108'864u);
  EXPECT_EQ(TakeBuffer(2, 48000).limit_frames(), 33'554'432u);
}

TEST(RecordingTake, SplitsInterleavedSamplesAndRefusesAnotherChannelCount) {
  TakeBuffer take(2, 44100);
  // Five samples at width 2 make two whole frames, (1, -1) and (2, -2); the fifth reaches neither
  // plane.
  ASSERT_TRUE(take.push_interleaved(std::vector<float>{1, -1, 2, -2, 3}, 2));  // the odd sample is no frame
  EXPECT_EQ(take.planes(), (std::vector<std::vector<float>>{{1, 2}, {-1, -2}}));
  const auto refused = take.push_interleaved(std::vector<float>{1, 2, 3}, 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "recording take expects 2 interleaved channels, got 3");
  // The refused push held enough samples for a whole frame at either width, so an unchanged count
  // shows that none of it was taken.
  EXPECT_EQ(take.frames(), 2u);
}

TEST(RecordingTake, AStereoTakeRefusesTheFrameAfterItsLimit) {
  const TakeBuffer take(2, 48000);
  // check is given a total of interleaved samples, not frames, and works on a const take, so the
  // limit is tried without storing 256 MiB of floats.
  EXPECT_TRUE(take.check(2 * 33'554'432ULL, 2));
  const auto refused = take.check(2 * 33'554'433ULL, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Recording take exceeds the native engine's current decoded-PCM limit of 67108864 samples (33554432 "
            "frames x 2 channels); stop the take and record a shorter one");
  EXPECT_TRUE(TakeBuffer(1, 48000).check(67'108'864ULL, 1));
  EXPECT_FALSE(TakeBuffer(1, 48000).check(67'108'865ULL, 1));
}

TEST(RecordingTake, APushPastTheLimitAppendsNothing) {
  TakeBuffer take(2, 48000);
  take.set_limit_frames_for_tests(3);
  ASSERT_TRUE(take.push_interleaved(std::vector<float>{1, -1, 2, -2}, 2));
  // Two frames are held and two more arrive, 4 against a limit of 3. The frame (3, -3) would still
  // fit, but a push is taken whole or not at all.
  const auto refused = take.push_interleaved(std::vector<float>{3, -3, 4, -4}, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Recording take exceeds the native engine's current decoded-PCM limit of 67108864 samples (3 frames x 2 "
            "channels); stop the take and record a shorter one");
  EXPECT_EQ(take.planes(), (std::vector<std::vector<float>>{{1, 2}, {-1, -2}}));
  ASSERT_TRUE(take.push_interleaved(std::vector<float>{3, -3}, 2));  // exactly at the limit
  EXPECT_EQ(take.frames(), 3u);
}

TEST(RecordingTake, RegistersItsPlanesAsASource) {
  auto store = teh::sources::SourceStore::with_audio_cache_root(std::nullopt);
  TakeBuffer take(2, 48000);
  ASSERT_TRUE(take.push_interleaved(std::vector<float>{0.5F, -0.5F, 0.25F, -0.25F, 0.0F, 1.0F}, 2));
  // Read before the move, because take gives up its planes on registration. The address is
  // compared below with the one the store's provider hands out.
  const float* left = take.planes()[0].data();
  auto result = teh::recording_take::register_take(store, "take-1", std::move(take));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, teh::payload::Payload::object({{"sourceId", "take-1"}, {"frameCount", 3.0}, {"sampleRate", 48000.0}}));
  auto provider = store.provider("take-1");
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->second, 48000.0);
  EXPECT_EQ(provider->first->window(0, 0, 3).data(), left);  // moved, not copied

  // The id alone decides: a take with another width and no frames is still refused under a used
  // id.
  auto again = teh::recording_take::register_take(store, "take-1", TakeBuffer(1, 48000));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Source already registered: take-1");

  // A take with nothing pushed is registered as a source of zero frames, not refused.
  auto empty = teh::recording_take::register_take(store, "take-2", TakeBuffer(1, 44100));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->get("frameCount")->as_number(), 0.0);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
