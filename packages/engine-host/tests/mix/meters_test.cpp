/*
 * Checks the level meters of the output, the track slots and the sends. Samples are put into a
 * slot with contribute or fold_program_chunk, and a measure call for the same chunk then takes
 * them in and publishes a snapshot to a sink at fixed frame intervals. The sinks keep the latest
 * snapshot and return an acknowledgement number set by the test, so clip reports can be stepped
 * one at a time. Other tests cover how identities and send edges are picked from a session, and
 * that metering does not allocate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "meter_layout.hpp"
#include "send_meters.hpp"
#include "support/alloc_probe.hpp"
#include "support/resident_sources.hpp"
#include "support/session_builders.hpp"
#include "track_meters.hpp"

namespace tarvik_engine_host {
namespace {
namespace TARVIK_UNITY_ID {

using meter_ballistics::MeterSettings;
using meter_ballistics::StereoMeterBallistics;
using test_support::arr;
using test_support::obj;
using test_support::send;

// Keeps the last snapshot and plays the pump's acknowledgement word.
struct TrackSink final : track_meters::TrackMeterSink {
  std::uint64_t ack = 0;
  std::uint64_t publications = 0;
  track_meters::TrackMeterSnapshot last;
  std::uint64_t track_meter_ack() const noexcept override { return ack; }
  void publish_track_meters(const track_meters::TrackMeterSnapshot& s) noexcept override {
    // Copied whole, because tests read it after the call returns. The copy also runs under the
    // allocation probe below, so it must not allocate.
    last = s;
    ++publications;
  }
};

struct SendSink final : send_meters::SendMeterSink {
  std::uint64_t ack = 0;
  std::uint64_t publications = 0;
  send_meters::SendMeterSnapshot last;
  std::uint64_t send_meter_ack() const noexcept override { return ack; }
  void publish_send_meters(const send_meters::SendMeterSnapshot& s) noexcept override {
    last = s;
    ++publications;
  }
};

TEST(MeterBallisticsTest, SettingsAt48k) {
  const StereoMeterBallistics m(48000, MeterSettings{});
  // The window is 100 ms and the interval 1/60 s. The decay is applied once per interval and
  // equals exp(-4/60), so sixty intervals leave about exp(-4) = 0.0183 of a peak.
  EXPECT_EQ(m.window(), 4800u);
  EXPECT_EQ(m.interval(), 800u);
  EXPECT_EQ(m.decay(), 0.93550700f);
  EXPECT_EQ(StereoMeterBallistics(44100, MeterSettings{}).interval(), 735u);
  const StereoMeterBallistics tiny(0, MeterSettings{});  // rate 0 counts as 1
  EXPECT_EQ(tiny.window(), 1u);
  EXPECT_EQ(tiny.interval(), 1u);
}

// Track meters driven chunk by chunk (<= 128 frames) with a signal on the output and on
// slot 3, at several rates and chunk sizes.
class TrackMeterTest : public ::testing::TestWithParam<std::tuple<int, int>> {
 protected:
  void SetUp() override {
    rate = std::get<0>(GetParam());
    chunk = static_cast<std::size_t>(std::get<1>(GetParam()));
    meters = std::make_unique<track_meters::TrackMeters>(rate, MeterSettings{});
  }
  // Runs `frames` frames of `value` (stereo) on the output and on slot 3.
  void run(std::size_t frames, float value) {
    std::vector<float> out(chunk * 2);
    for (std::size_t done = 0; done < frames;) {
      const std::size_t n = std::min(chunk, frames - done);
      std::fill(out.begin(), out.end(), value);
      // A silent chunk contributes nothing to slot 3, so its meter has to fall back to zero
      // without being fed.
      if (value != 0.0f) {
        auto s = meters->contribute(3, n);
        std::fill(s.begin(), s.end(), value);
      }
      // Measuring takes in the chunk's contributions, so the slot is filled first. The last chunk
      // may be shorter than the buffer, hence the separate sample count n * 2.
      meters->measure_aligned(share, 7, out, n * 2, 2, n);
      done += n;
    }
  }
  const track_meters::TrackMeterSnapshot& snap() const { return share.last; }
  std::uint32_t rate = 0;
  std::size_t chunk = 0;
  std::unique_ptr<track_meters::TrackMeters> meters;
  TrackSink share;
};

TEST_P(TrackMeterTest, RmsOfAConstantAndAHalfWindow) {
  const std::size_t n = meters->master().window();
  run(n, 0.5f);
  // The last publication may precede the window's end by less than one interval.
  const std::size_t p = meters->master().interval();
  run(p, 0.5f);
  EXPECT_NEAR(snap().master[2], 0.5f, 1e-6f);
  EXPECT_NEAR(snap().records[3][3], 0.5f, 1e-6f);
  EXPECT_EQ(snap().records[2][2], 0.0f);
  EXPECT_EQ(snap().layout_id, 7u);
  meters->reset();
  // Half a window after a reset: sqrt(0.5) * 0.5 (within one interval of frames).
  run(n / 2 - (n / 2) % p + p, 0.5f);
  // Frames not yet filled count as zeros. At 48,000 this is (2400 - 0 + 800) / 4800 = 2/3, which
  // gives an RMS of about 0.408.
  const double filled = static_cast<double>(n / 2 - (n / 2) % p + p) / static_cast<double>(n);
  EXPECT_NEAR(snap().master[2], 0.5 * std::sqrt(filled), 1e-6);
}

TEST_P(TrackMeterTest, HeldPeakDecaysAndSilenceReturnsToExactZero) {
  // One full-scale frame and the silent rest make exactly one interval, so the publication shows
  // the peak before any decay.
  run(1, 1.0f);
  run(meters->master().interval() - 1, 0.0f);
  EXPECT_EQ(snap().master[0], 1.0f);
  EXPECT_EQ(snap().records[3][1], 1.0f);
  const std::size_t per_second =
      static_cast<std::size_t>(std::lround(rate / static_cast<double>(meters->master().interval())));
  run(meters->master().interval() * per_second, 0.0f);
  const double expected =
      std::pow(static_cast<double>(meters->master().decay()), static_cast<double>(per_second));
  EXPECT_NEAR(snap().master[0], expected, 1e-5);
  // A fixed figure for one rate, since the comparison above takes decay() from the meter itself
  // and would accept a wrong constant.
  if (rate == 48000) {
    EXPECT_NEAR(snap().master[0], 0.0183, 1e-4);
  }
  // An irregular signal, then silence: after a window the sums are exactly zero.
  std::vector<float> out(chunk * 2);
  // With varying samples, a running sum that adds and later subtracts squares could keep a
  // rounding residue; the exact comparisons with zero below exclude that.
  for (int k = 0; k < 50; ++k) {
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<float>(std::sin(0.37 * (k * 1000 + i))) * 0.3f;
    auto s = meters->contribute(5, chunk);
    std::copy(out.begin(), out.end(), s.begin());
    meters->measure_aligned(share, 7, out, out.size(), 2, chunk);
  }
  EXPECT_NE(meters->master().sum_left(), 0.0);
  run(meters->master().window(), 0.0f);
  EXPECT_EQ(meters->master().sum_left(), 0.0);
  EXPECT_EQ(meters->master().sum_right(), 0.0);
  EXPECT_EQ(meters->slots().slot(5).sum_left(), 0.0);
  run(meters->master().interval(), 0.0f);
  EXPECT_EQ(snap().master[2], 0.0f);
  EXPECT_EQ(snap().records[5][3], 0.0f);
}

TEST_P(TrackMeterTest, EveryClipReportedOnceAfterTheAcknowledgement) {
  const std::size_t p = meters->master().interval();
  run(1, 1.0f);
  run(p - 1, 0.0f);
  auto first = snap();
  EXPECT_EQ(first.reported_seq, 1u);
  // Each slot has its own bit, so slot 3 gives 8. The master value 3 has both channels' bits set.
  EXPECT_EQ(first.clip_left, 1u << 3);
  EXPECT_EQ(first.master_clip_bits, 3u);
  // A second clip before the acknowledgement waits.
  run(1, 1.0f);
  run(p - 1, 0.0f);
  EXPECT_EQ(snap().reported_seq, 1u);
  // Acknowledging report 1 releases the clip held back since then: this run is silent, yet report
  // 2 carries slot 3's bit.
  share.ack = 1;
  run(p, 0.0f);
  EXPECT_EQ(snap().reported_seq, 2u);
  EXPECT_EQ(snap().clip_right, 1u << 3);
  // With report 2 acknowledged and no clip waiting, the sequence number drops to 0, meaning
  // nothing to report.
  share.ack = 2;
  run(p, 0.0f);
  EXPECT_EQ(snap().reported_seq, 0u);
  EXPECT_EQ(snap().clip_left, 0u);
}

// Neither 37 nor 128 divides an interval (735, 800 or 1600 frames), so interval ends also fall
// inside chunks.
INSTANTIATE_TEST_SUITE_P(RatesAndChunks, TrackMeterTest,
                         ::testing::Combine(::testing::Values(44100, 48000, 96000),
                                            ::testing::Values(1, 37, 128)));

TEST(MeterLayoutTest, IdentityAndSendEdges) {
  // The repeated id a is kept once, and the second master is neither master nor track. Three sends
  // from a to b become one edge. Sends from the master, to an unknown id, from a to itself, and
  // from b to c, whose kind is spelled Bus, give none.
  payload::Array tracks = {
      obj({{"id", "m"}, {"kind", "master"}, {"sends", arr({send("b")})}}),
      obj({{"id", "a"},
           {"sends", arr({send("b"), send("b"), obj({{"busId", "b"}}), send("nobus"), send("a")})}}),
      obj({{"id", "a"}, {"kind", "bus"}}),
      obj({{"id", "b"}, {"kind", "bus"}, {"sends", arr({send("c")})}}),
      obj({{"id", "m2"}, {"kind", "master"}}),
      obj({{"id", "c"}, {"kind", "Bus"}}),
  };
  const auto id = meter_layout::effective_identity(tracks);
  EXPECT_EQ(id.master, "m");
  EXPECT_EQ(id.tracks, (std::vector<std::string>{"a", "b", "c"}));
  const auto layout = send_meters::SendMeterLayout::from_tracks(tracks, 9);
  EXPECT_EQ(layout.edges, (std::vector<send_meters::SendMeterEdge>{{"a", "b"}}));
  EXPECT_EQ(layout.generation, 9u);
  payload::Array many;
  // Seventy senders and one bus make 71 identities, 7 above the limit of 64, and their 70 edges
  // exceed it by 6. The bus comes last, past the 64th entry, and still counts as a target.
  for (int i = 0; i < 70; ++i)
    many.push_back(obj({{"id", "t" + std::to_string(i)}, {"sends", arr({send("bus")})}}));
  many.push_back(obj({{"id", "bus"}, {"kind", "bus"}}));
  EXPECT_EQ(meter_layout::effective_identity(many).overflow(), 7u);
  const auto big = send_meters::SendMeterLayout::from_tracks(many, 1);
  EXPECT_EQ(big.edges.size(), 64u);
  EXPECT_EQ(big.dropped, 6u);
}

TEST(SendMetersTest, SnapshotOnlyWhileWatched) {
  send_meters::SendMeters meters(48000, MeterSettings{});
  SendSink share;
  auto s = meters.contribute(0, 128);
  std::fill(s.begin(), s.end(), 0.25f);
  meters.measure_chunk(share, 4, 0, 128);
  for (int i = 0; i < 10; ++i) meters.measure_chunk(share, 4, 0, 128);
  EXPECT_EQ(share.publications, 0u);
  // The eleven unwatched chunks covered 1,408 frames; these bring the total to 2,688. The meter
  // kept running while unwatched, so the peak has decayed twice by frame 2,400.
  for (int i = 0; i < 10; ++i) meters.measure_chunk(share, 4, 3, 128);
  const auto& snap = share.last;
  EXPECT_EQ(snap.watch_generation, 3u);
  EXPECT_EQ(snap.layout_id, 4u);
  // Publications at 800, 1600 and 2400 frames: the burst's peak, then two decays.
  const float d = meters.slots().slot(0).decay();
  EXPECT_EQ(snap.records[0][0], 0.25f * d * d);
  EXPECT_GT(snap.records[0][2], 0.0f);
}

TEST(MetersTest, AudioThreadPathsAllocateNothing) {
  auto src = test_support::make_resident({std::vector<float>(48000, 0.5f)});
  std::vector<placed_clip::PlacedClip> clips(3);
  for (std::size_t i = 0; i < clips.size(); ++i) {
    clips[i].source = src;
    clips[i].frame_count = 48000;
    clips[i].track_meter_taps = {{static_cast<std::uint16_t>(i), mix_matrix::MixMatrix::identity()},
                                 {63, mix_matrix::MixMatrix::identity()}};
    clips[i].send_meter_taps = {{static_cast<std::uint16_t>(i + 1), mix_matrix::MixMatrix::identity()}};
  }
  const clip_lane::ClipLane lane(std::move(clips));
  track_meters::TrackMeters tracks(48000, MeterSettings{});
  send_meters::SendMeters sends(48000, MeterSettings{});
  TrackSink tshare;
  SendSink sshare;
  std::vector<float> out(256, 0.1f);
  tarvik_test::alloc_probe::Probe probe;
  for (std::uint64_t pos = 0; pos < 48000; pos += 128) {
    tracks.fold_program_chunk(lane, pos, 128);
    sends.fold_program_chunk(lane, pos, 128);
    tracks.measure_aligned(tshare, 1, out, out.size(), 2, 128);
    sends.measure_chunk(sshare, 1, 1, 128);
    // 24064 is 188 * 128, so the loop hits it exactly. The frames left after the reset refill the
    // 4,800-frame window before the RMS check.
    if (pos == 24064) {
      tracks.reset();
      sends.reset();
    }
  }
  EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{0, 0}));
  const auto& snap = tshare.last;
  EXPECT_NEAR(snap.records[63][2], 1.5f, 1e-5f);  // three clips of 0.5 into slot 63
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host
