// The real-time capture producer: the heard position it anchors at, whole-block pushes
// and drops, the anchor answer, and no allocation.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "capture_callback.hpp"
#include "support/alloc_probe.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
using teh::capture::CaptureCallback;
using teh::capture::CaptureSignals;
using teh::capture::HeardInputs;
using teh::render_share::LoopRegion;

// Latency comes off the played frames first, then the frame count at the locate; the locate
// position is added and the loop applied last. With 6000 played and a latency of 256, 5744 - 5000
// + 1000 gives 1744, which a loop of 0 to 1500 folds to 244. Subtractions stop at zero and the sum
// stops at the maximum, so no row wraps round.
TEST(HeardPosition, AccountsForLatencyLocateAndLoopInSaturatingSteps) {
  const LoopRegion loop{0, 1500};
  const LoopRegion empty_loop{700, 700};
  struct Case {
    HeardInputs in;
    // Null means no loop, and a loop with equal ends, such as 700 to 700, gives the same result as
    // null.
    const LoopRegion* loop;
    std::uint64_t expected;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {{1000, 5000, 5100, 256}, nullptr, 1000},  // heard before the locate point
      {{1000, 5000, 6000, 256}, nullptr, 1744},
      {{1000, 5000, 6000, 256}, &loop, 244},
      {{1000, 5000, 6000, 256}, &empty_loop, 1744},
      {{1000, 5000, 100, 256}, nullptr, 1000},  // latency larger than what was played
      {{max - 10, 0, 100, 0}, nullptr, max},
      {{1499, 0, 0, 0}, &loop, 1499},
      {{1500, 0, 0, 0}, &loop, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(teh::capture::heard_position(c.in, c.loop), c.expected)
        << c.in.locate_frame << " " << c.in.played_frames;
  }
}

TEST(HeardPosition, ReadsTheShare) {
  teh::render_share::RenderShare share(48000, 2);
  share.request_locate(1000, 5000);
  share.add_played_frames(6000);
  share.set_output_latency_frames(256);
  EXPECT_EQ(teh::capture::heard_position(share), 1744u);
  share.request_loop({0, 1500});
  EXPECT_EQ(teh::capture::heard_position(share), 244u);
}

// The callback is built from the other three members, and members are initialised in declaration
// order, so it has to stay last.
struct Producer {
  explicit Producer(std::size_t capacity)
      : share(std::make_shared<teh::render_share::RenderShare>(48000, 2)),
        signals(std::make_shared<CaptureSignals>()),
        ring(std::make_shared<teh::capture_ring::CaptureRing>(capacity)),
        callback(share, signals, ring, 2) {}
  std::shared_ptr<teh::render_share::RenderShare> share;
  std::shared_ptr<CaptureSignals> signals;
  std::shared_ptr<teh::capture_ring::CaptureRing> ring;
  CaptureCallback callback;
};

TEST(CaptureCallback, PushesWholeBlocksOrDropsAndCountsThem) {
  Producer p(10);
  const std::vector<float> eight(8, 1.0F), four(4, 2.0F), two(2, 3.0F);
  p.callback.process_frames(eight, 4);
  p.callback.process_frames(four, 2);  // 2 free slots: dropped whole
  EXPECT_EQ(p.signals->dropped_frames.load(), 2u);
  EXPECT_EQ(p.ring->read_available(), 8u);
  p.callback.process_frames(two, 1);
  EXPECT_EQ(p.ring->read_available(), 10u);
  // Delivered frames count even when their block is dropped, 4 + 2 + 1 = 7, while pushed_samples
  // covers just the 8 + 2 samples that entered the ring.
  EXPECT_EQ(p.signals->callback_frames.load(), 7u);
  EXPECT_EQ(p.callback.pushed_samples(), 10u);
  std::vector<float> out(10);
  ASSERT_EQ(p.ring->read(out), 10u);
  EXPECT_EQ(out.back(), 3.0F);
  EXPECT_EQ(out[7], 1.0F);
}

TEST(CaptureCallback, AnswersAStartRequestWithTheAnchorOfTheBlock) {
  Producer p(64);
  p.share->request_locate(1000, 5000);
  p.share->add_played_frames(6000);
  p.share->set_output_latency_frames(256);
  const std::vector<float> block(8, 0.0F);
  // This block runs before the request is made; its 8 samples put the first sample of the
  // answering block at index 8.
  p.callback.process_frames(block, 4);
  p.signals->start_generation_requested.store(3);
  {
    // The first call under the probe answers the request and the second finds it already served.
    // If the second anchored again, anchor_sample would read 16 instead of 8.
    tarvik_test::alloc_probe::Probe probe;
    p.callback.process_frames(block, 4);
    p.callback.process_frames(block, 4);
    EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{}));
  }
  EXPECT_EQ(p.signals->start_generation_served.load(), 3u);
  EXPECT_EQ(p.signals->anchor_sample.load(), 8u);  // the first sample of the answering block
  EXPECT_EQ(p.signals->anchor_position.load(), 1744u);
  EXPECT_EQ(p.signals->anchor_latency.load(), 256u);
  EXPECT_EQ(p.signals->played_frames_seen.load(), 6000u);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
