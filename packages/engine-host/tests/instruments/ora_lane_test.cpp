// The "ora" synthesiser's voicing (polyphonic stealing and release order, monophonic
// legato and retrigger, the voicing switch, glide, the LFO on the master volume) and the
// lane (block grid, resync, hard reset, output channels, allocation-free rendering).
#include "ora_lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ora_params.hpp"
#include "ora_synth.hpp"
#include "support/alloc_probe.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using ora_lane::OraFeedEvents;
using ora_lane::OraLane;
using ora_lane::OraLaneEvent;
using ora_params::OraSnapshot;
using ora_synth::OraSynth;
using ora_voice::Stage;
namespace slot = ora_synth::slot;

// Plays scripted notes through the synthesiser and its lane and checks voice state and rendered
// samples. Some tests call note_on, note_off and process on the synth directly, where a change of
// pitch or voicing is read back after the next 128-frame block. The others wrap a note list in a
// feed, which the lane reads while it renders from an absolute frame position. Parameters travel
// as a snapshot handed to each call, so a test changes the voicing by passing another snapshot.
// Lanes and synths carry state between calls, so positions must follow on unless a reset comes
// between.
OraSnapshot defaults() { return OraSnapshot{ora_params::manifest::parsed()->defaults}; }

// Values go in by slot index with no range check or clamp, so an index must lie inside the table.
// If a slot is listed twice, the later value stays.
OraSnapshot with(std::initializer_list<std::pair<std::size_t, float>> values) {
  OraSnapshot s = defaults();
  for (const auto& [i, v] : values) {
    s.values[i] = v;
  }
  return s;
}

// A feed of notes on channel 0, sorted by frame (stable: a note on before its own off).
class Feed final : public OraFeedEvents {
 public:
  // Both times are absolute frames on the same axis as the render position, not offsets into a
  // block.
  struct Note {
    std::uint64_t on;
    std::uint64_t off;
    std::uint8_t key;
    float velocity = 1.0F;
  };
  // Each note yields two events: {130, 48000, 60} becomes a note on at frame 130 and a note off at
  // frame 48000.
  explicit Feed(std::vector<Note> notes) : notes_(std::move(notes)) {
    for (const Note& n : notes_) {
      events_.push_back({n.on, n.key, true, n.velocity});
      events_.push_back({n.off, n.key, false, 0.0F});
    }
    // Across different notes that share a frame, the order of the list decides. If one note ends
    // at 100 and the next listed starts at 100, the off comes first.
    std::stable_sort(events_.begin(), events_.end(),
                     [](const OraLaneEvent& a, const OraLaneEvent& b) { return a.frame < b.frame; });
  }
  std::size_t size() const noexcept override { return events_.size(); }
  OraLaneEvent at(std::size_t i) const noexcept override { return events_[i]; }
  // Counts the notes of this key still held just before `frame`. Both comparisons are strict: a
  // note on at 384 counts 0 at frame 384 and 1 at 385, and a note off at 600 still counts as open
  // at 600.
  std::uint32_t open_at(std::uint8_t key, std::uint64_t frame) const noexcept override {
    std::int64_t open = 0;
    for (const Note& n : notes_) {
      if (n.key == key) {
        open += (n.on < frame ? 1 : 0) - (n.off < frame ? 1 : 0);
      }
    }
    // A note whose off precedes its on can bring the signed sum to -1. Clamping first keeps the
    // cast from turning that into a huge count.
    return static_cast<std::uint32_t>(std::max<std::int64_t>(open, 0));
  }

 private:
  std::vector<Note> notes_;
  std::vector<OraLaneEvent> events_;
};

// Left to left, right to right, at gain 1: the route leaves sample values unchanged, which lets
// the tests compare output exactly.
const instrument_mix::Route kIdentity{{1.0F, 0.0F, 0.0F, 1.0F}, 1.0F};

// Renders `frames` stereo frames from `position` in chunks of `chunk`.
std::vector<float> render(OraLane& lane, const OraFeedEvents* feed, const OraSnapshot& s,
                          std::uint64_t position, std::size_t frames, std::size_t chunk = 128,
                          std::size_t channels = 2) {
  // The lane adds into its output instead of overwriting it, so the buffer has to start at zero to
  // hold the lane's signal alone.
  std::vector<float> out(frames * channels, 0.0F);
  for (std::size_t done = 0; done < frames; done += chunk) {
    // The last chunk takes what is left: 512 frames in chunks of 100 give five full calls and one
    // of 12.
    const std::size_t k = std::min(chunk, frames - done);
    lane.render_with(feed, s, kIdentity, position + done, channels,
                     std::span<float>(out).subspan(done * channels, k * channels), {}, {});
  }
  return out;
}

// The bounds are sample indices, so stereo callers multiply frames by 2. The comparison is exact,
// and a NaN counts as sound.
bool silent(const std::vector<float>& v, std::size_t from, std::size_t to) {
  return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(from),
                     v.begin() + static_cast<std::ptrdiff_t>(to), [](float x) { return x == 0.0F; });
}

TEST(OraSynth, SmoothingGlideAndLfoOnTheMasterVolume) {
  EXPECT_EQ(OraSynth(128, defaults(), 48000.0).smoothing_coefficient(), 0.9979188352992993);
  // A sample rate of 0 must give a coefficient of exactly 0, not a non-finite result.
  EXPECT_EQ(OraSynth(128, defaults(), 0.0).smoothing_coefficient(), 0.0);

  std::vector<float> l(128);
  std::vector<float> r(128);
  for (const auto& [glide, glides] : {std::pair{0.0001F, false}, std::pair{0.05F, true}}) {
    const OraSnapshot s = with({{slot::kVoicingMode, 1.0F}, {slot::kGlideTime, glide}});
    OraSynth synth(128, s, 48000.0);
    synth.note_on(60, s, 1.0);
    synth.process(l, r, 128, s);
    synth.note_on(72, s, 1.0);
    synth.process(l, r, 128, s);
    // Key 72 lies three semitones above A at 440 Hz, about 523.25 Hz, and key 60 an octave lower
    // at 261.63 Hz. After one block the gliding pitch must be between about 264.2 and 518.0 Hz,
    // clearly away from both ends, while the very short glide must already sit exactly on the
    // target.
    const double target = 440.0 * std::pow(2.0, 3.0 / 12.0);
    EXPECT_EQ(synth.monophonic().target_frequency(), target);
    if (glides) {
      EXPECT_GT(synth.monophonic().current_frequency(), target / 2.0 * 1.01);
      EXPECT_LT(synth.monophonic().current_frequency(), target * 0.99);
    } else {
      EXPECT_EQ(synth.monophonic().current_frequency(), target);
    }
  }

  // A square LFO at 1 Hz: the gain rises to 1 in its positive half, falls to 0 in the other.
  const OraSnapshot s = with({{slot::kMasterVolume, 0.0F},
                              {slot::kLfoVolumeAmount, 1.0F},
                              {slot::kLfoWaveform, 2.0F},
                              {slot::kLfoRate, 1.0F},
                              {20, 1.0F}});
  OraSynth synth(128, s, 48000.0);
  synth.note_on(60, s, 1.0);
  // Block 150 ends at frame 151 * 128 = 19328, about 0.40 s, in the first half of the one-second
  // period. The last block ends at 46080, or 0.96 s, in the second half. Both are far enough from
  // the switch for the gain to settle within the tolerance.
  for (int block = 0; block < 360; ++block) {
    synth.process(l, r, 128, s);
    if (block == 150) {
      EXPECT_EQ(synth.lfo_value(), 1.0F);
      EXPECT_NEAR(synth.master_gain(), 1.0, 1e-6);
    }
  }
  EXPECT_EQ(synth.lfo_value(), -1.0F);
  EXPECT_NEAR(synth.master_gain(), 0.0, 1e-6);
}

TEST(OraSynth, PolyphonicStealingAndReleaseOrder) {
  const OraSnapshot s = defaults();
  OraSynth synth(128, s, 48000.0);
  const auto& poly = synth.polyphonic();
  // Keys 40 to 55 fill the 16 chains in turn, so chain n holds key 40 + n.
  for (std::uint8_t k = 40; k < 56; ++k) {
    synth.note_on(k, s, 1.0);
  }
  ASSERT_EQ(poly.sounding(), 16U);
  synth.note_on(70, s, 1.0);  // steals the oldest: chain 0 (key 40)
  EXPECT_EQ(poly.sounding(), 16U);
  // The order runs from oldest to newest. A stolen chain moves to the end, leaving chain 1 as the
  // oldest.
  EXPECT_EQ(poly.order(15), 0U);
  EXPECT_EQ(poly.chain(0).note(), 70.0);
  EXPECT_EQ(poly.order(0), 1U);

  synth.note_off(45, s);  // chain 5 released: the next steal takes it, not the oldest
  synth.note_on(71, s, 1.0);
  EXPECT_EQ(poly.order(15), 5U);
  EXPECT_EQ(poly.chain(5).note(), 71.0);
  // Reusing a chain must clear its released mark, or the new note would count as a release tail at
  // the next steal.
  EXPECT_FALSE(poly.chain(5).released());
  EXPECT_EQ(poly.chain(1).note(), 41.0);

  OraSynth twice(128, s, 48000.0);
  twice.note_on(60, s, 1.0);
  twice.note_on(60, s, 1.0);
  ASSERT_EQ(twice.polyphonic().sounding(), 2U);
  // With one key held twice, each note off releases a single chain, the older one first.
  twice.note_off(60, s);
  EXPECT_TRUE(twice.polyphonic().chain(0).released());
  EXPECT_FALSE(twice.polyphonic().chain(1).released());
  twice.note_off(60, s);
  EXPECT_TRUE(twice.polyphonic().chain(1).released());
}

TEST(OraSynth, MonophonicLegatoRetriggerAndTheVoicingSwitch) {
  std::vector<float> l(128);
  std::vector<float> r(128);
  const OraSnapshot legato = with({{slot::kVoicingMode, 2.0F}});
  OraSynth synth(128, legato, 48000.0);
  const auto& mono = synth.monophonic();
  // This reference is read after later notes and blocks, so the chain must keep its voice in
  // place.
  const auto& voice = mono.chain().voice(0);
  synth.note_on(57, legato, 1.0);  // A
  // 20 blocks are 2560 frames, about 53 ms, enough to leave the attack stage. Without that, an
  // unwanted retrigger could not be told from the first attack.
  for (int i = 0; i < 20; ++i) {
    synth.process(l, r, 128, legato);
  }
  ASSERT_NE(voice.amp_env.stage, Stage::Attack);
  synth.note_on(59, legato, 1.0);  // B: no retrigger, pitch moves to B
  EXPECT_NE(voice.amp_env.stage, Stage::Attack);
  synth.process(l, r, 128, legato);
  EXPECT_NEAR(voice.note, 59.0, 1e-9);
  synth.note_off(59, legato);  // back to A, no retrigger
  synth.process(l, r, 128, legato);
  EXPECT_NEAR(voice.note, 57.0, 1e-9);
  EXPECT_NE(voice.amp_env.stage, Stage::Attack);
  EXPECT_FALSE(mono.chain().released());
  synth.note_off(57, legato);
  EXPECT_TRUE(mono.chain().released());
  EXPECT_EQ(voice.amp_env.stage, Stage::Release);

  // A mode of 1.5 has to behave as monophonic with retrigger; rounding it up to 2 would give
  // legato.
  const OraSnapshot retrigger = with({{slot::kVoicingMode, 1.5F}});
  OraSynth re(128, retrigger, 48000.0);
  re.note_on(57, retrigger, 1.0);
  for (int i = 0; i < 20; ++i) {
    re.process(l, r, 128, retrigger);
  }
  // A retrigger goes back to the attack stage from the current envelope level and keeps the
  // oscillator phase, so the waveform doesn't jump. The values are compared before another block
  // can move them.
  const double level = re.monophonic().chain().voice(0).amp_env.value;
  const double phase = re.monophonic().chain().voice(0).osc_a.phase;
  re.note_on(59, retrigger, 1.0);
  EXPECT_EQ(re.monophonic().chain().voice(0).amp_env.stage, Stage::Attack);
  EXPECT_EQ(re.monophonic().chain().voice(0).amp_env.value, level);
  EXPECT_EQ(re.monophonic().chain().voice(0).osc_a.phase, phase);

  const OraSnapshot poly = defaults();
  OraSynth sw(128, poly, 48000.0);
  sw.note_on(60, poly, 1.0);
  sw.note_on(64, poly, 1.0);
  sw.process(l, r, 128, poly);
  ASSERT_EQ(sw.polyphonic().sounding(), 2U);
  const OraSnapshot mono_mode = with({{slot::kVoicingMode, 1.0F}});
  // The voicing is taken from the snapshot given to process. Leaving polyphonic mode drops the
  // sounding chains at once, with no release tail in this block.
  sw.process(l, r, 128, mono_mode);
  EXPECT_EQ(sw.polyphonic().sounding(), 0U);
  EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](float x) { return x == 0.0F; }));
}

TEST(OraLane, NotesStartOnTheBlockGrid) {
  const OraSnapshot s = defaults();
  OraLane lane(128, s, 48000.0);
  const Feed feed({{130, 48000, 60}});
  // The note at 130 waits for the next multiple of 128, frame 256. Chunks of 100 never match the
  // blocks for long, so the lane must carry a partly used block from one call to the next.
  const std::vector<float> out = render(lane, &feed, s, 0, 512, 100);
  EXPECT_TRUE(silent(out, 0, 256 * 2));
  EXPECT_FALSE(silent(out, 256 * 2, 384 * 2));
  EXPECT_EQ(lane.held(60), 1);
  EXPECT_EQ(lane.last_block_start(), 384U);
}

TEST(OraLane, ResyncReleasesRemovedNotesAndNeverStartsEarlierOnes) {
  const OraSnapshot s = defaults();
  OraLane lane(128, s, 48000.0);
  // Four blocks are rendered from this feed, starting at 0, 128, 256 and 384, which makes 384 the
  // boundary for the resync below.
  const Feed first({{0, 100000, 60}});
  render(lane, &first, s, 0, 512);
  const auto& poly = lane.synth().polyphonic();
  ASSERT_EQ(poly.sounding(), 1U);
  EXPECT_FALSE(poly.chain(poly.order(0)).released());

  // The note removed: released at the next block start.
  const Feed removed({{400, 100000, 62}, {384, 100000, 64}});
  lane.request_resync();
  render(lane, &removed, s, 512, 128);
  EXPECT_EQ(lane.held(60), 0);
  EXPECT_TRUE(poly.chain(0).released());
  // A note after the last block start (384) starts now; one at it never does.
  EXPECT_EQ(lane.held(64), 0);
  EXPECT_EQ(lane.held(62), 1);
  // The chain that took key 62 is not fixed here, so the sounding chains are searched by note.
  bool started_62 = false;
  for (std::size_t i = 0; i < poly.sounding(); ++i) {
    started_62 = started_62 || poly.chain(poly.order(i)).note() == 62.0;
  }
  EXPECT_TRUE(started_62);
  EXPECT_EQ(poly.sounding(), 2U);
}

TEST(OraLane, HardResetSkipsEarlierNotesAndLeavesNoTail) {
  const OraSnapshot s = defaults();
  OraLane lane(128, s, 48000.0);
  const Feed feed({{0, 600, 60}, {999, 5000, 61}});
  render(lane, &feed, s, 0, 768);  // 60 released at 640: a tail sounds
  ASSERT_TRUE(lane.is_sounding());
  lane.hard_reset();
  // The jump to 1000 lands just after key 61 began at 999. That note stays open until 5000, yet it
  // must not start late.
  const std::vector<float> out = render(lane, &feed, s, 1000, 512);
  EXPECT_TRUE(silent(out, 0, out.size()));
  EXPECT_EQ(lane.synth().polyphonic().sounding(), 0U);

  // Without a feed an idle lane adds nothing and renders nothing.
  OraLane idle(128, s, 48000.0);
  // A fill of 3 shows up writes of zero as well as added signal.
  std::vector<float> untouched(256, 3.0F);
  idle.render_with(nullptr, s, kIdentity, 0, 2, untouched, {}, {});
  EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](float x) { return x == 3.0F; }));
  EXPECT_FALSE(idle.is_sounding());
}

TEST(OraLane, ReleaseTailsPlayWithoutAFeed) {
  const OraSnapshot s = defaults();
  OraLane lane(128, s, 48000.0);
  const Feed feed({{0, 128, 60}});
  // The note off at 128 falls on the second block's start, so the release is already under way
  // when the feed is withdrawn at 256.
  render(lane, &feed, s, 0, 256);
  const std::vector<float> tail = render(lane, nullptr, s, 256, 256);
  EXPECT_FALSE(silent(tail, 0, tail.size()));
}

TEST(OraLane, MonoGetsTheAverageAndAThirdChannelNothingWithoutAllocating) {
  const OraSnapshot s = with({{27, 2.0F}, {29, 1.0F}});  // two voices, hard left and right
  const Feed feed({{0, 300, 60}, {10, 400, 67}});
  OraLane stereo_lane(128, s, 48000.0);
  OraLane mono_lane(128, s, 48000.0);
  OraLane three_lane(128, s, 48000.0);
  const std::vector<float> stereo = render(stereo_lane, &feed, s, 0, 512, 77);
  // Both buffers are allocated before the probe exists, so it counts only what the render calls
  // do.
  std::vector<float> mono(512, 0.0F);
  std::vector<float> three(512 * 3, 5.0F);
  {
    tarvik_test::alloc_probe::Probe probe;
    for (std::size_t done = 0; done < 512; done += 77) {
      const std::size_t k = std::min<std::size_t>(77, 512 - done);
      mono_lane.render_with(&feed, s, kIdentity, done, 1, std::span<float>(mono).subspan(done, k), {}, {});
      three_lane.render_with(&feed, s, kIdentity, done, 3, std::span<float>(three).subspan(done * 3, k * 3),
                             {}, {});
    }
    EXPECT_EQ(probe.counts(), tarvik_test::alloc_probe::Counts{});
  }
  // If left and right were equal, the averaging check would pass even for a lane that copied one
  // side.
  bool differ = false;
  for (std::size_t i = 0; i < 512; ++i) {
    const float l = stereo[2 * i];
    const float r = stereo[2 * i + 1];
    differ = differ || l != r;
    // The average is formed in double and rounded once to float, which is what exact equality
    // requires.
    ASSERT_EQ(mono[i], static_cast<float>((static_cast<double>(l) + r) * 0.5)) << i;
    ASSERT_EQ(three[3 * i], static_cast<float>(5.0 + l)) << i;
    ASSERT_EQ(three[3 * i + 1], static_cast<float>(5.0 + r)) << i;
    ASSERT_EQ(three[3 * i + 2], 5.0F) << i;
  }
  EXPECT_TRUE(differ);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
