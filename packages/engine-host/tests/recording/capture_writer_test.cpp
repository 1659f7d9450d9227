// The drain pass (anchors, channel selection, meters, peaks, take refusals, width
// changes), the 50 ms publication and the drift probe.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "capture_writer.hpp"
#include "recording/recording_fixtures.hpp"
#include "support/program_fixtures.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
using teh::capture::ChannelMode;
using teh::capture_writer::AnchorState;
using teh::capture_writer::Drainer;
using teh::capture_writer::TrackState;

// Everything a drain pass works on, without a thread: each test pushes samples and calls drain
// itself, so results don't depend on timing and the shared lock isn't needed.
struct Rig {
  explicit Rig(std::uint64_t channels, std::size_t capacity = 4096) : ring(capacity) {
    signals.input_channels.store(channels);
  }
  // Pushes `frames` frames whose sample k (over the stream) is k + 1.
  void push_ramp(std::size_t frames) {
    // Samples are interleaved and the count runs on across calls: with 3 channels, 2 frames hold
    // 1, 2, 3 and 4, 5, 6, and the next push begins at 7. A sample's value is therefore its
    // position in the stream plus 1.
    std::vector<float> block(frames * signals.input_channels.load());
    for (float& s : block) s = static_cast<float>(++pushed);
    ASSERT_TRUE(ring.push(block));
  }
  TrackState& open(const std::string& id, ChannelMode mode, bool recording = true) {
    TrackState t = TrackState::fresh(teh::capture::take_width(mode, signals.input_channels.load()), mode);
    if (recording) {
      // The take fixes its width here. Changing the track's width later does not change the take,
      // which is what the width-change test relies on.
      t.take.emplace(t.width, 48000);
      t.recording = true;
    }
    // Tests hold this reference while they open further tracks, so the map must not move its
    // elements on insertion.
    return shared.tracks.insert_or_assign(id, std::move(t)).first->second;
  }
  teh::capture::CaptureSignals signals;
  teh::capture_ring::CaptureRing ring;
  teh::capture_writer::Shared shared;
  std::uint64_t pushed = 0;
};

TEST(Drainer, SelectsEachModesChannels) {
  Rig rig(3);
  rig.open("a-stereo", ChannelMode::Stereo);
  rig.open("b-input1", ChannelMode::Input1);
  rig.open("c-input2", ChannelMode::Input2);
  Drainer drainer(rig.signals);
  rig.push_ramp(2);
  // One read serves all three tracks. Stereo takes the first two channels, Input1 the first and
  // Input2 the second; the third channel (3 and 6) reaches no take but still counts among the 6
  // samples consumed.
  drainer.drain(rig.shared, rig.signals, rig.ring);
  EXPECT_EQ(rig.shared.tracks["a-stereo"].take->planes(), (std::vector<std::vector<float>>{{1, 4}, {2, 5}}));
  EXPECT_EQ(rig.shared.tracks["b-input1"].take->planes(), (std::vector<std::vector<float>>{{1, 4}}));
  EXPECT_EQ(rig.shared.tracks["c-input2"].take->planes(), (std::vector<std::vector<float>>{{2, 5}}));
  EXPECT_EQ(drainer.consumed(), 6u);
}

TEST(Drainer, Input2OnAMonoInputRecordsSilenceOfTheReadsLength) {
  Rig rig(1);
  rig.open("t", ChannelMode::Input2);
  Drainer drainer(rig.signals);
  rig.push_ramp(5);
  drainer.drain(rig.shared, rig.signals, rig.ring);
  // The second channel doesn't exist, yet the take grows by the 5 frames read, so it stays as long
  // as other takes fed by the same reads.
  EXPECT_EQ(rig.shared.tracks["t"].take->planes(), (std::vector<std::vector<float>>{{0, 0, 0, 0, 0}}));
}

TEST(Drainer, TakesStartAtTheirAnchorSample) {
  Rig rig(2);
  TrackState& mid = rig.open("mid", ChannelMode::Stereo);
  // Anchors count samples, not frames: sample 6 of a stereo stream is frame 3, so of the five
  // frames pushed only the last two, (7, 8) and (9, 10), are recorded.
  mid.anchor = AnchorState::at(6);  // inside the first read
  TrackState& later = rig.open("later", ChannelMode::Input1);
  // A pending anchor holds the take back until the served generation reaches its number, here 4;
  // until then the track is only metered.
  later.anchor = AnchorState::pending(4);  // served by the block after the first read
  Drainer drainer(rig.signals);
  rig.push_ramp(5);  // samples 0..9 hold 1..10
  drainer.drain(rig.shared, rig.signals, rig.ring);
  EXPECT_EQ(mid.take->planes(), (std::vector<std::vector<float>>{{7, 9}, {8, 10}}));
  EXPECT_EQ(mid.anchor, AnchorState::none());
  EXPECT_EQ(later.take->frames(), 0u);
  EXPECT_EQ(later.metered_frames, 5u);  // nothing recorded yet: the whole read is metered
  // The anchor is stored before the generation that announces it, so a drainer that sees the
  // generation finds the matching sample. Sample 14 is frame 7, two frames into the next read,
  // where Input1 holds 15 and then 17.
  rig.signals.anchor_sample.store(14);
  rig.signals.start_generation_served.store(4);
  rig.push_ramp(4);  // samples 10..17 hold 11..18
  drainer.drain(rig.shared, rig.signals, rig.ring);
  EXPECT_EQ(later.take->planes(), (std::vector<std::vector<float>>{{15, 17}}));
  // The 2 frames from the first read plus all 4 of the second: an anchor applies once and then no
  // longer trims anything.
  EXPECT_EQ(mid.take->frames(), 6u);
}

TEST(Drainer, MetersInDoubleWithAtLeastOneFrameAndIgnoresNonFiniteSamples) {
  Rig rig(2);
  TrackState& t = rig.open("t", ChannelMode::Stereo, false);
  Drainer drainer(rig.signals);
  // Left is 0.5, -0.5, 0.5, -0.5, so its RMS is 0.5. Right is -1, NaN, infinity, 0: the two
  // non-finite samples add nothing but their frames still count, giving sqrt(1 / 4) = 0.5 and a
  // peak of 1.
  const std::vector<float> block{0.5F, -1.0F, -0.5F, NAN, 0.5F, INFINITY, -0.5F, 0.0F};
  ASSERT_TRUE(rig.ring.push(block));
  drainer.drain(rig.shared, rig.signals, rig.ring);
  const teh::recording::MeterFrame frame = t.take_meter_frame("t");
  EXPECT_EQ(frame.peak_l, 0.5F);
  EXPECT_EQ(frame.peak_r, 1.0F);
  EXPECT_EQ(frame.rms_l, 0.5F);
  EXPECT_EQ(frame.rms_r, static_cast<float>(std::sqrt(1.0 / 4.0)));
  // Taking a frame resets the meter, so a second one with no drain between reads silence; the
  // lower bound of 1 on the frame count avoids dividing by zero.
  const teh::recording::MeterFrame silent = t.take_meter_frame("t");  // n = max(0, 1)
  EXPECT_EQ(silent.rms_l, 0.0F);
  EXPECT_EQ(silent.peak_r, 0.0F);
  EXPECT_EQ(t.take, std::nullopt);  // not recording: meters only
}

TEST(Drainer, ATakeAtItsLimitKeepsWhatFitsStopsRecordingOnceAndMetersGoOn) {
  teh::test_support::DiagCapture diag;
  Rig rig(1);
  TrackState& t = rig.open("t", ChannelMode::Input1);
  // This lowers only the frame limit; the line printed below still quotes the usual sample limit
  // beside these 6 frames.
  t.take->set_limit_frames_for_tests(6);
  Drainer drainer(rig.signals);
  rig.push_ramp(4);
  drainer.drain(rig.shared, rig.signals, rig.ring);
  rig.push_ramp(4);
  // The second read offers 4 frames but only 2 fit, so 5 and 6 are kept and 7 and 8 dropped.
  // Recording ends without a fault, since what was kept is still a valid take.
  drainer.drain(rig.shared, rig.signals, rig.ring);
  EXPECT_FALSE(t.recording);
  EXPECT_FALSE(t.fault);
  EXPECT_TRUE(t.take->cut_at_limit());
  EXPECT_EQ(t.take->planes()[0], (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(diag.take(), std::vector<std::string>{
                             "[engine-host] recording: the take on track t reached the limit of 67108864 samples (6 "
                             "frames x 1 channels) and records nothing more; \"stop\" registers it cut at the limit"});
  rig.push_ramp(4);
  drainer.drain(rig.shared, rig.signals, rig.ring);
  // All three reads of 4 frames are metered, though the take stopped growing during the second.
  EXPECT_EQ(t.metered_frames, 12u);
  EXPECT_EQ(t.take->frames(), 6u);
  EXPECT_TRUE(diag.take().empty());
}

TEST(Drainer, AWidthChangeDiscardsTheRingOnceAndCountsTheDiscardedSamples) {
  Rig rig(2);
  TrackState& t = rig.open("t", ChannelMode::Stereo);
  Drainer drainer(rig.signals);
  rig.push_ramp(3);
  // The 6 samples already in the ring are stereo and can't be read as mono. The new generation
  // makes the next drain throw them away.
  rig.signals.input_channels.store(1);
  rig.signals.width_generation.store(1);
  // Set by hand, as a changed input would recompute it; the take made earlier still expects 2
  // channels.
  t.width = 1;
  drainer.drain(rig.shared, rig.signals, rig.ring);
  // Discarded samples count as consumed, so the drainer's position keeps matching the stream that
  // anchor samples refer to.
  EXPECT_EQ(drainer.consumed(), 6u);
  EXPECT_EQ(drainer.channels(), 1u);
  EXPECT_EQ(t.take->frames(), 0u);
  rig.push_ramp(3);  // 3 mono frames: 7, 8, 9, but the take is stereo
  drainer.drain(rig.shared, rig.signals, rig.ring);
  // The generation is unchanged, so this read is not discarded: 6 + 3 = 9. Its single channel
  // doesn't fit the stereo take, which is faulted instead of being filled with misplaced samples.
  EXPECT_EQ(drainer.consumed(), 9u);
  ASSERT_TRUE(t.fault);
  EXPECT_EQ(t.fault->display(), "recording take expects 2 interleaved channels, got 1");
}

TEST(CaptureWriter, PublishesMetersForOpenTracksAndPeakBatchesOf128Pairs) {
  teh::capture_writer::Shared shared;
  teh::test_support::CollectingSink sink;
  teh::capture_writer::publish_meters_and_batches(shared, sink);
  EXPECT_TRUE(sink.events().empty());

  TrackState recording = TrackState::fresh(1, ChannelMode::Input1);
  recording.recording = true;
  // Each pair packs the minimum, -1.0, in the low half and the maximum, 1.0, in the high half. Of
  // 300 pairs, two batches of 128 go out and 300 - 256 = 44 wait for more; a batch takes 128 x 4 =
  // 512 bytes.
  recording.peaks.assign(300, 0x3C00BC00U);
  TrackState idle = TrackState::fresh(1, ChannelMode::Input1);
  idle.peaks.assign(200, 0);
  shared.tracks.emplace("rec", std::move(recording));
  shared.tracks.emplace("idle", std::move(idle));
  teh::capture_writer::publish_meters_and_batches(shared, sink);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(*events[0].get("type")->as_string(), "input-meters");
  // One meter event carries both open tracks, recording or not, whereas peaks leave only a track
  // that is recording: idle keeps its 200 pairs although they would fill a batch.
  EXPECT_EQ(events[0].get("frames")->as_array()->size(), 2u);
  for (int i : {1, 2}) {
    EXPECT_EQ(*events[i].get("type")->as_string(), "recording-peaks");
    EXPECT_EQ(*events[i].get("pairCount")->as_number(), 128.0);
    EXPECT_EQ(events[i].get("packedMinMax")->as_bytes()->size(), 512u);
  }
  EXPECT_EQ(shared.tracks["rec"].peaks.size(), 44u);
  EXPECT_EQ(shared.tracks["idle"].peaks.size(), 200u);
}

TEST(DriftProbe, MeasuresTheOutputAgainstTheInputOverTenSeconds) {
  teh::drift_probe::DriftProbe probe;
  for (int s = 0; s <= 9; ++s) {
    // The arguments are input frames, output frames and milliseconds. The output advances 49,995
    // frames for every 50,000 of input, a ratio of 0.9999 or -100 ppm; the starting offsets of
    // 1000 and 500 don't matter. These ten samples span only 9 s, which is too short to measure.
    probe.record(1000 + 50'000ULL * s, 500 + 49'995ULL * s, 1000.0 * s);
  }
  EXPECT_FALSE(probe.drift_ppm());
  EXPECT_EQ(teh::drift_probe::DriftReading::not_measured().notice(), "not measured (span too short)");
  for (int s = 10; s <= 11; ++s) {
    probe.record(1000 + 50'000ULL * s, 500 + 49'995ULL * s, 1000.0 * s);
  }
  const auto ppm = probe.drift_ppm();
  ASSERT_TRUE(ppm);
  EXPECT_NEAR(*ppm, -100.0, 1e-6);
  EXPECT_EQ(teh::drift_probe::DriftReading::measured(*ppm).notice(), "-100.0 ppm");
  EXPECT_EQ(teh::drift_probe::DriftReading::not_applicable().notice(), "not applicable (single clock)");
}

TEST(DriftProbe, KeepsTheLatest256SamplesAndNeedsSpread) {
  teh::drift_probe::DriftProbe flat;
  // The 19 s span is long enough, but with no input movement there is nothing to divide the
  // output's movement by.
  for (int s = 0; s < 20; ++s) flat.record(5, 5, 1000.0 * s);  // no input movement
  EXPECT_FALSE(flat.drift_ppm());
  teh::drift_probe::DriftProbe probe;
  for (int s = 0; s < 300; ++s) {
    // Of 300 samples the last 256 remain, numbers 44 to 299. The output stands still up to 40, so
    // older samples would bend the slope; the rest gives 48,048 / 48,000 = 1.001, or +1000 ppm.
    const std::uint64_t out = s < 40 ? 0 : 48'048ULL * (s - 40);  // stopped, then +1000 ppm
    probe.record(48'000ULL * s, out, 1000.0 * s);
  }
  ASSERT_TRUE(probe.drift_ppm());
  EXPECT_NEAR(*probe.drift_ppm(), 1000.0, 1e-6);  // only samples 44..299, all playing
}

TEST(CaptureWriter, ReportsTheCaptureStatistics) {
  teh::capture::CaptureSignals s;
  EXPECT_EQ(teh::capture_writer::capture_buffer_text(s), "device default");
  EXPECT_EQ(teh::capture_writer::capture_drift_reading(s).notice(), "not measured (span too short)");
  s.input_buffer_frames.store(128);
  // Stored in thousandths of a ppm, so -100,000 reads as -100.0. The value counts only once
  // drift_valid is set.
  s.drift_milli_ppm.store(-100'000);
  s.drift_valid.store(true);
  EXPECT_EQ(teh::capture_writer::capture_buffer_text(s), "128 frames");
  EXPECT_EQ(teh::capture_writer::capture_drift_reading(s).notice(), "-100.0 ppm");
  // This is 2^32, one more than 32 bits can hold, and it reads as an unknown size just like 0
  // does.
  s.input_buffer_frames.store(4'294'967'296ULL);
  // A single clock takes precedence: the measured drift is still stored and valid, but it is no
  // longer reported.
  s.single_clock.store(true);
  EXPECT_EQ(teh::capture_writer::capture_buffer_text(s), "device default");
  EXPECT_EQ(teh::capture_writer::capture_drift_reading(s).notice(), "not applicable (single clock)");
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
