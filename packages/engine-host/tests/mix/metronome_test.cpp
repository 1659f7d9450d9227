/*
 * Checks the metronome from session settings to published beat events. A grid built from the
 * session gives beat spacing, click length, pitch steps and gain; a voice renders clicks from that
 * grid block by block, following either the transport position or a count-in, and logs each beat.
 * The log is copied to a share, from which new beats are turned into events. Rendered clicks are
 * compared sample for sample with a separate reference, so results may not depend on block size.
 */
#include "metronome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

#include "metronome_beats.hpp"
#include "support/alloc_probe.hpp"
#include "support/session_builders.hpp"

namespace tarvik_engine_host::metronome {
namespace {
namespace TARVIK_UNITY_ID {

using test_support::arr;
using test_support::obj;

// Sets only the tempo and the enabled flag, so the other grid fields come from their defaults.
MetronomeGrid grid_for(double bpm, std::uint32_t rate, bool enabled = true) {
  return grid_from_mirror(obj({{"tempo", obj({{"bpm", bpm}})}, {"metronome", obj({{"enabled", enabled}})}}),
                          rate);
}

TEST(MetronomeGridTest, FieldsFromTheSession) {
  const auto g = grid_for(120, 48000);
  EXPECT_EQ(g.frames_per_beat, 24000.0);
  // A click lasts 50 ms: 48000 / 20 = 2400 frames, whatever the tempo.
  EXPECT_EQ(g.click_frames, 2400u);
  EXPECT_EQ(grid_for(120, 44100).click_frames, 2205u);
  EXPECT_EQ(g.gain, 1.0f);
  EXPECT_EQ(g.downbeat_step, 1000.0f / 48000.0f);
  // The level falls by a factor of exp(-40) per second, so a 50 ms click ends near exp(-2), about
  // 0.135 of its start.
  EXPECT_EQ(g.decay, std::exp(-40.0f / 48000.0f));
  EXPECT_NEAR(grid_for(130, 48000).frames_per_beat, 22153.846153846, 1e-6);
  // The tempo is capped: 2,400 frames per beat is 1,200 bpm. Zero and non-numeric tempos below
  // fall back to 120 bpm.
  EXPECT_EQ(grid_for(2000, 48000).frames_per_beat, 2400.0);
  EXPECT_EQ(grid_for(0, 48000).frames_per_beat, 24000.0);
  EXPECT_EQ(grid_from_mirror(obj({{"tempo", obj({{"bpm", "fast"}})}}), 48000).frames_per_beat, 24000.0);
  EXPECT_EQ(
      grid_from_mirror(obj({{"tempo", obj({{"timeSignature", arr({7.0, 8.0})}})}}), 48000).beats_per_bar, 7);
  EXPECT_EQ(grid_from_mirror(obj({{"metronome", obj({{"enabled", "yes"}})}}), 48000).enabled, false);
  EXPECT_EQ(grid_from_mirror(obj({{"metronome", obj({{"gain", -1.0}})}}), 48000).gain, 0.0f);
  // 1e300 is finite as a double but does not fit a float; it gives silence instead of an infinite
  // gain.
  EXPECT_EQ(grid_from_mirror(obj({{"metronome", obj({{"gain", 1e300}})}}), 48000).gain, 0.0f);
  EXPECT_EQ(grid_from_mirror(payload::Payload("x"), 0).click_frames, 1u);
  EXPECT_EQ(MetronomeGrid::empty_program().frames_per_beat, 24000.0);
}

TEST(MetronomeVoiceTest, FirstBeatAtOrAfterNeverSkipsARoundedUpBeat) {
  // A beat lasts 22153.846 frames, so beat 1 rounds up to frame 22154. Dividing that frame by the
  // beat length gives slightly more than 1.
  const double fpb = 48000.0 * 60.0 / 130.0;
  EXPECT_EQ(MetronomeVoice::beat_frame(fpb, 1), 22154u);
  EXPECT_EQ(MetronomeVoice::first_beat_at_or_after(fpb, 22154), 1u);  // ceil alone gives 2
  EXPECT_EQ(MetronomeVoice::first_beat_at_or_after(fpb, 22155), 2u);
  EXPECT_EQ(MetronomeVoice::first_beat_at_or_after(fpb, 0), 0u);
  EXPECT_EQ(MetronomeVoice::first_beat_at_or_after(24000.0, 100), 1u);
  // Far positions saturate rather than overflow.
  EXPECT_GT(MetronomeVoice::first_beat_at_or_after(2400.0, UINT64_MAX), 0u);
}

// The reference: clicks start at round(k * fpb) for every k; each click is the
// recurrence of the formula, cut at click_frames or when the next click starts.
std::vector<float> expected_clicks(const MetronomeGrid& g, std::uint64_t from, std::size_t frames,
                                   std::vector<std::uint64_t>* starts) {
  std::vector<float> out(frames, 0.0f);
  // Counting starts at beat 0 even when from is later, so a click already sounding there has the
  // right phase and level. The loop ends at the first beat past the range.
  for (std::uint64_t k = 0;; ++k) {
    const std::uint64_t s = MetronomeVoice::beat_frame(g.frames_per_beat, k);
    if (s >= from + frames) break;
    const std::uint64_t next = MetronomeVoice::beat_frame(g.frames_per_beat, k + 1);
    if (s >= from) starts->push_back(s);
    float phase = 0, level = 1;
    const float step = k % g.beats_per_bar == 0 ? g.downbeat_step : g.beat_step;
    for (std::uint64_t t = s; t < s + g.click_frames && t < next && t < from + frames; ++t) {
      float v = std::sin(6.2831855f * phase);
      phase = phase + step;
      phase = phase - std::trunc(phase);
      // The results are compared for exact equality, so the order and grouping of these float
      // operations matter; regrouping the product could change the last bit.
      v = g.gain * 0.5f * (level * v);
      level = g.decay * level;
      if (t >= from) out[t - from] = v;
    }
  }
  return out;
}

class MetronomeClickTest : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(MetronomeClickTest, ClicksAtTheRoundedBeatFramesNoneSkipped) {
  const auto [rate, block] = GetParam();
  const MetronomeGrid g = grid_for(130, static_cast<std::uint32_t>(rate));
  // Six seconds at 130 bpm hold 13 beats, 0 to 12. Beat 13 falls exactly on the end frame and must
  // not be logged.
  const std::size_t frames = static_cast<std::size_t>(rate) * 6;
  std::vector<std::uint64_t> starts;
  const auto want = expected_clicks(g, 0, frames, &starts);
  MetronomeVoice voice;
  std::vector<float> out(frames * 2, 0.0f);
  std::size_t logged = 0;
  for (std::size_t f = 0; f < frames; f += static_cast<std::size_t>(block)) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(block), frames - f);
    voice.render_segment(g, f, 2, std::span<float>(out).subspan(f * 2, n * 2), n * 2);
    logged = voice.beat_serial;
  }
  EXPECT_EQ(logged, starts.size());
  for (std::size_t t = 0; t < frames; ++t) {
    ASSERT_EQ(out[t * 2], want[t]) << t;
    ASSERT_EQ(out[t * 2 + 1], want[t]) << t;
  }
  for (std::uint64_t s : starts) EXPECT_EQ(out[s * 2], 0.0f);  // sin of phase 0
  EXPECT_EQ(voice.clock, frames);
}

// At 48,000 a block of 22154 makes the second block start exactly on the rounded beat 1; one-frame
// blocks put a block boundary at each frame.
INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, MetronomeClickTest,
                         ::testing::Combine(::testing::Values(44100, 48000, 96000),
                                            ::testing::Values(1, 64, 128, 509, 22154)));

TEST(MetronomeVoiceTest, BeatsOfABarAndAChunkStartingOnARoundedBeat) {
  const MetronomeGrid g = grid_for(120, 48000);
  MetronomeVoice v;
  std::vector<float> buf(200, 0.0f);
  std::vector<std::uint16_t> beats;
  // The positions jump a whole beat while each block is only 100 frames, so the beat in the bar
  // has to come from the position, not from the blocks rendered before.
  for (std::uint64_t pos : {0ull, 24000ull, 48000ull, 72000ull, 96000ull}) {
    v.render_segment(g, pos, 2, buf, buf.size());
    beats.push_back(v.beat_in_bar);
  }
  EXPECT_EQ(beats, (std::vector<std::uint16_t>{0, 1, 2, 3, 0}));
  // Starting at frame 100: the first click is beat 1 at 24,000.
  MetronomeVoice late;
  std::vector<float> big(24000 * 2, 0.0f);
  late.render_segment(g, 100, 2, big, big.size());
  EXPECT_EQ(late.beat_serial, 1u);
  EXPECT_EQ(late.beat_in_bar, 1);
  // 130 bpm: a chunk starting exactly at 22,154 clicks beat 1 at once.
  MetronomeVoice v130;
  std::vector<float> chunk(4, 0.0f);
  v130.render_segment(grid_for(130, 48000), 22154, 2, chunk, chunk.size());
  EXPECT_EQ(v130.beat_serial, 1u);
  EXPECT_EQ(v130.beat_in_bar, 1);
  // The chunk holds two frames, so two are used up. The grid g has another tempo, but click length
  // depends on the rate alone, so its click_frames applies here too.
  EXPECT_EQ(v130.remaining, g.click_frames - 2);
}

TEST(MetronomeVoiceTest, ChannelLayouts) {
  const MetronomeGrid g = grid_for(120, 48000);
  MetronomeVoice mono, quad;
  std::vector<float> m(10, 0.0f), q(40, 0.0f);
  mono.render_segment(g, 0, 1, m, m.size());
  quad.render_segment(g, 0, 4, q, q.size());
  for (std::size_t f = 0; f < 10; ++f) {
    EXPECT_EQ(m[f], q[f * 4]);
    EXPECT_EQ(q[f * 4 + 1], q[f * 4]);
    EXPECT_EQ(q[f * 4 + 2], 0.0f);
    EXPECT_EQ(q[f * 4 + 3], 0.0f);
  }
  EXPECT_EQ(m[0], 0.0f);
  EXPECT_NE(m[1], 0.0f);
}

TEST(MetronomeVoiceTest, CountInResyncAndCommands) {
  const MetronomeGrid disabled = grid_from_mirror(obj({}), 48000);
  MetronomeVoice v;
  std::vector<float> buf(256, 0.0f);
  v.apply_command(command_word(1, MetronomeCommand::StartCountIn));
  v.render_count_in(disabled, 2, buf, buf.size());
  EXPECT_EQ(v.beat_serial, 1u);  // a downbeat at once, audible though disabled
  EXPECT_EQ(v.beat_in_bar, 0);
  // Index 2 is the left sample of the second frame; the first frame is zero because the sine
  // starts at phase 0.
  EXPECT_NE(buf[2], 0.0f);
  // Together with the 128 frames above this makes exactly one beat of 24,000, so the second beat
  // belongs to the first frame of the next call.
  std::vector<float> rest((24000 - 128) * 2, 0.0f);
  v.render_count_in(disabled, 2, rest, rest.size());
  EXPECT_EQ(v.beat_serial, 1u);
  v.render_count_in(disabled, 2, buf, buf.size());
  EXPECT_EQ(v.beat_serial, 2u);
  EXPECT_EQ(v.beat_in_bar, 1);
  // The same word again is not a new command.
  v.apply_command(command_word(1, MetronomeCommand::StartCountIn));
  EXPECT_EQ(v.count_in_beats, 2u);
  // Exit, then play with the next transport beat within half a beat: logged, silent.
  v.apply_command(command_word(2, MetronomeCommand::ExitCountIn));
  const MetronomeGrid g = grid_for(120, 48000);
  std::vector<float> play(2400 * 2, 0.0f);
  const std::uint32_t remaining_before = v.remaining;
  const std::uint64_t count_in_click = v.last_click_start;
  // The transport beat at 24,000 comes 100 frames into this block, 228 frames after the count-in
  // click began. That is under half a beat (12,000 frames), so the beat is logged but the click is
  // not restarted.
  v.render_segment(g, 24000 - 100, 2, play, play.size());
  EXPECT_EQ(v.beat_serial, 3u);
  EXPECT_FALSE(v.resync);
  EXPECT_LT(v.remaining, remaining_before);  // the count-in click sounded on, not restarted
  EXPECT_EQ(v.last_click_start, count_in_click);
  // The next beat, a whole beat later, clicks again.
  std::vector<float> next(24000 * 2, 0.0f);
  // This block covers frames 26,300 to 50,300, which contain only the beat at 48,000.
  v.render_segment(g, 24000 - 100 + 2400, 2, next, next.size());
  EXPECT_EQ(v.beat_serial, 4u);
  EXPECT_NE(v.last_click_start, count_in_click);

  // Start and cancel between two blocks: only the newest takes effect.
  MetronomeVoice w;
  w.apply_command(command_word(1, MetronomeCommand::StartCountIn));
  w.apply_command(command_word(2, MetronomeCommand::CancelCountIn));
  w.render_count_in(disabled, 2, buf, buf.size());
  EXPECT_EQ(w.beat_serial, 0u);
  // The empty program's grid: a count-in logs every 24,000 frames, silently.
  MetronomeVoice e;
  e.apply_command(command_word(1, MetronomeCommand::StartCountIn));
  // The one frame beyond 48,000 lets the third beat in, after those at 0 and 24,000.
  std::vector<float> silent(48001 * 2, 0.0f);
  e.render_count_in(MetronomeGrid::empty_program(), 2, silent, silent.size());
  EXPECT_EQ(e.beat_serial, 3u);
  for (float s : silent) ASSERT_EQ(s, 0.0f);
}

TEST(MetronomeBeatsTest, PublishesNewBeatsOldestFirstAtMostEight) {
  MetronomeVoice v;
  BeatLogShare share;
  // The caller keeps this serial between calls; each publish moves it forward, which is why a
  // repeated call sends nothing.
  std::uint32_t last = metronome_beats::current_serial(share);
  EXPECT_EQ(last, 0u);
  const MetronomeGrid g = grid_for(120, 48000);
  std::vector<float> buf(24000 * 2 * 3, 0.0f);
  v.render_segment(g, 0, 2, buf, buf.size());  // beats 0, 1, 2
  v.publish_log(share);
  std::vector<payload::Payload> events;
  auto sink = [&](payload::Payload p) { events.push_back(std::move(p)); };
  metronome_beats::publish_metronome_beats(sink, share, last);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0],
            payload::Payload::object({{"type", "metronome-beat"}, {"beat", 0.0}, {"isDownbeat", true}}));
  EXPECT_EQ(*events[2].get("beat"), payload::Payload(2.0));
  EXPECT_EQ(*events[2].get("isDownbeat"), payload::Payload(false));
  metronome_beats::publish_metronome_beats(sink, share, last);
  EXPECT_EQ(events.size(), 3u);
  // Twenty beats between ticks: eight published, the newest, those still in the log.
  std::vector<float> many(24000 * 2 * 20, 0.0f);
  // Adds beats 3 to 22, for 23 in total. The serial moves to 23 although only eight events are
  // sent, so the twelve older beats are not sent later.
  v.render_segment(g, 72000, 2, many, many.size());
  v.publish_log(share);
  events.clear();
  metronome_beats::publish_metronome_beats(sink, share, last);
  EXPECT_EQ(events.size(), 8u);
  EXPECT_EQ(last, 23u);
}

TEST(MetronomeVoiceTest, RenderingAllocatesNothing) {
  const MetronomeGrid g = grid_for(137.3, 48000);
  MetronomeVoice v;
  BeatLogShare share;
  std::vector<float> buf(256, 0.0f);
  tarvik_test::alloc_probe::Probe probe;
  for (std::uint64_t pos = 0; pos < 480000; pos += 128) {
    // The command word stays the same for 100,000 frames and then changes, alternating between
    // entering and leaving the count-in, so the probe covers repeated and new commands as well as
    // both render paths.
    v.apply_command(command_word(pos / 100000, pos % 200000 < 100000 ? MetronomeCommand::StartCountIn
                                                                     : MetronomeCommand::ExitCountIn));
    v.render_segment(g, pos, 2, buf, buf.size());
    v.render_count_in(g, 2, buf, buf.size());
    v.publish_log(share);
  }
  EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{0, 0}));
  EXPECT_GT(v.beat_serial, 0U);  // clicks were started, not skipped
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::metronome
