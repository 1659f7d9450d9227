// The instrument instance over a real bank (TimGM6mb): feed events on the 128-frame grid,
// resynchronisation after jumps, feed changes and kind switches, previews, and render paths
// that neither allocate nor free.
#include "instrument.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "instrument_bank.hpp"
#include "instrument_feed_slot.hpp"
#include "instrument_mount.hpp"
#include "midi_feed.hpp"
#include "real_banks.hpp"
#include "support/alloc_probe.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using instrument::InstrumentState;
using instrument_feed_slot::InstrumentFeedSlot;
using midi_feed::InstrumentFeed;
using midi_feed::SharedFeed;
using tarvik_soundfont::prepare::InstrumentEvent;
using tarvik_soundfont::prepare::NotePlanner;
using tarvik_test::alloc_probe::Counts;
using tarvik_test::alloc_probe::Probe;

constexpr std::uint32_t kRate = 48000;
// Buffers are interleaved, so frame f starts at index f * kChannels.
constexpr std::size_t kChannels = 2;
// Leaves both channels at their level, which lets the drum test compare output samples with exact
// values.
const instrument_mix::Route kUnity{{1.0F, 0.0F, 0.0F, 1.0F}, 1.0F};

// One note as the feed builder takes it, with on and off as absolute frames. The defaults let most
// cases name just frames and key on channel 0.
struct Note {
  std::uint64_t on = 0;
  std::uint64_t off = 0;
  std::uint8_t key = 60;
  std::uint8_t channel = 0;
};

// Gives nullopt when the manifest does not parse; tests that need a snapshot assert on it before
// playing.
std::optional<ora_params::OraSnapshot> ora_defaults() {
  const auto& manifest = ora_params::manifest::parsed();
  if (!manifest) return std::nullopt;
  return ora_params::OraSnapshot{manifest->defaults};
}

// Shares one prepared bank across the suite and mounts a fresh synthesiser and planner from it for
// each test. Both come from the same bank at the same rate, so the recipes the planner resolves
// fit the synthesiser that plays them.
class Instance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto prepared = instrument_bank::prepare(tarvik_soundfont::testkit::timgm6mb_path(), false);
    // A failed assertion returns from here with bank_ still null, and SetUp then fails each test
    // before it dereferences the pointer.
    ASSERT_TRUE(prepared) << prepared.error().message();
    bank_ = new instrument_bank::PreparedBank(std::move(*prepared));
  }
  static void TearDownTestSuite() {
    delete bank_;
    bank_ = nullptr;
  }

  // Can be called again inside a test: emplace destroys the old state and builds a new one, so no
  // voice or count carries over.
  void SetUp() override {
    ASSERT_NE(bank_, nullptr);
    auto synths = instrument_mount::mount_prepared_synths(*bank_, kRate, 1);
    state_.emplace(std::move(synths.front()));
    planner_ = instrument_mount::mount_prepared_planners(*bank_, kRate, 1).front();
    for (std::uint8_t channel = 0; channel < 16; ++channel) {
      // Selects program 0 on bank 0, so that notes can be resolved on these channels. Channel 9 is
      // left as mounted.
      if (channel != 9) ASSERT_TRUE(planner_.patch_change(channel, 0, 0, 0));
    }
  }

  // Resolves at velocity 100, the velocity that the feeds and preview commands here send with the
  // same recipes. It uses EXPECT because a fatal assertion cannot return from a function with a
  // result; a failure yields empty recipes.
  tarvik_soundfont::prepare::VoiceRecipes recipes(std::uint8_t channel, std::uint8_t key) const {
    auto resolved = planner_.resolve_note(channel, key, 100);
    EXPECT_TRUE(resolved);
    return resolved ? *resolved : tarvik_soundfont::prepare::VoiceRecipes{};
  }

  // Builds by hand what a derivation would deliver: the patch prefix, note events in frame order
  // and the span index that reconciliation counts from. Events and spans must describe the same
  // notes, or the counts after a feed change would be wrong.
  SharedFeed soundfont_feed(const std::vector<Note>& notes) const {
    auto feed = std::make_shared<InstrumentFeed>();
    feed->kind = midi_feed::FeedKind::SoundFont;
    feed->events.push_back({0, InstrumentEvent::ProgramChange{0, 0}});
    feed->patch_changes.push_back({0, 0, 0, 0, 0});
    std::vector<midi_feed::NoteSpan> spans;
    for (const Note& n : notes) {
      feed->events.push_back({n.on, InstrumentEvent::NoteOn{n.channel, n.key, 100, recipes(n.channel, n.key)}});
      feed->events.push_back({n.off, InstrumentEvent::NoteOff{n.channel, n.key}});
      spans.push_back({n.on, n.channel, n.key, n.off});
    }
    // Notes are appended as on/off pairs, so overlapping notes are out of order: {0, 96000} and
    // {49152, 60000} arrive as 0, 96000, 49152, 60000. The stable sort also keeps the program
    // change ahead of a note on at frame 0.
    std::stable_sort(feed->events.begin(), feed->events.end(),
                     [](const InstrumentEvent& a, const InstrumentEvent& b) { return a.frame < b.frame; });
    feed->spans = midi_feed::span_index(std::move(spans));
    return feed;
  }

  // Holds a single note and does not sort, so on must not come after off.
  static SharedFeed ora_feed(std::uint8_t key, std::uint64_t on, std::uint64_t off) {
    auto feed = std::make_shared<InstrumentFeed>();
    feed->kind = midi_feed::FeedKind::Ora;
    using K = midi_feed::OraNoteEvent::Kind;
    feed->ora_events = {{K::NoteOn, key, 1.0F, on}, {K::NoteOff, key, 0.0F, off}};
    feed->spans = midi_feed::span_index({{on, 0, key, off}});
    return feed;
  }

  // Renders `frames` frames from `position` in chunks of at most 128, as the render block
  // does; stereo, interleaved.
  std::vector<float> play(InstrumentFeedSlot* slot, std::uint64_t position, std::size_t frames,
                          const std::optional<ora_params::OraSnapshot>& ora = std::nullopt) {
    std::vector<float> out(frames * kChannels, 0.0F);
    for (std::size_t done = 0; done < frames;) {
      // Only the last chunk can be shorter than 128: 300 frames would be rendered as 128, 128 and
      // 44.
      const std::size_t n = std::min<std::size_t>(128, frames - done);
      // The state lives on between calls, so a test continues playback by passing the frame where
      // the last call ended, such as 512 after 512 frames from 0.
      state_->render_into(slot, kUnity, ora, position + done, kChannels,
                          std::span<float>(out).subspan(done * kChannels, n * kChannels), {}, {});
      done += n;
    }
    return out;
  }

  // Renders previews for `blocks` device blocks of 128 frames.
  std::vector<float> preview(std::size_t blocks, const std::optional<ora_params::OraSnapshot>& ora = std::nullopt) {
    std::vector<float> out(blocks * 128 * kChannels, 0.0F);
    for (std::size_t b = 0; b < blocks; ++b) {
      state_->render_preview_into(kUnity, ora, kChannels,
                                  std::span<float>(out).subspan(b * 128 * kChannels, 128 * kChannels), {}, {});
    }
    return out;
  }

  // Voices of `channel`/`key` that sound and are not released (a note off schedules the
  // release).
  std::size_t held_voices(std::uint8_t channel, std::uint8_t key) const {
    // One note may start several voices, so the tests compare with counts measured earlier instead
    // of expecting one voice per note.
    const auto& voices = state_->synth()->voices;
    return static_cast<std::size_t>(std::count_if(voices.begin(), voices.end(), [&](const auto& v) {
      // The release time stays infinite until a note off sets it, so a voice drops out of the
      // count once its release is scheduled, even before in_release is set.
      return v.active && !v.in_release && std::isinf(v.release_time) && v.channel == channel && v.key == key;
    }));
  }

  // Gives the frame, not the sample index, of the first value that is not exactly zero, so even a
  // faint tail counts as sound. Index 257 is the right channel of frame 128. Full silence gives
  // nullopt.
  static std::optional<std::size_t> first_sound(const std::vector<float>& out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i] != 0.0F) return i / kChannels;
    }
    return std::nullopt;
  }

  // Owned by the suite: allocated in SetUpTestSuite, deleted in TearDownTestSuite and only
  // borrowed by the tests.
  static inline instrument_bank::PreparedBank* bank_ = nullptr;
  // Optional because the state needs a mounted synthesiser, which exists only once SetUp has run.
  std::optional<InstrumentState> state_;
  NotePlanner planner_;
};

TEST_F(Instance, FeedEventsLandOnTheBlockGrid) {
  // The voice's first sample is 0 (its envelope starts there): heard within the block
  // from its start, and nothing before it.
  struct Case {
    std::uint64_t on;
    std::size_t block_start;
  };
  // Events take effect at block starts, so a frame inside a block rounds up to the next multiple
  // of 128: 129 and 255 both become 256, while 0 and 128 stay.
  for (const Case c : {Case{0, 0}, Case{128, 128}, Case{129, 256}, Case{255, 256}}) {
    // Each case plays from frame 0 again and needs a state without the voices of the case before.
    SetUp();
    InstrumentFeedSlot slot;
    slot.publish(soundfont_feed({{c.on, 4800, 60}}));
    const auto first = first_sound(play(&slot, 0, 512));
    ASSERT_TRUE(first) << "note on at " << c.on;
    EXPECT_GE(*first, c.block_start) << "note on at " << c.on;
    // Leaves a few frames of room because the first sample is zero and the next ones may be as
    // well.
    EXPECT_LT(*first, c.block_start + 4) << "note on at " << c.on;
  }
}

TEST_F(Instance, ALocateIntoALongNoteIsSilentUntilTheNextNoteOn) {
  InstrumentFeedSlot slot;
  // The second note starts at 384 * 128, and 48,000 is 375 * 128, so it lies on a block start both
  // before and after the locate.
  slot.publish(soundfont_feed({{0, 96000, 60}, {49152, 60000, 64}}));
  ASSERT_TRUE(first_sound(play(&slot, 0, 1024)));
  EXPECT_EQ(state_->note_count(0, 60), 1);

  // Without this call the jump would meet the count for key 60 that the first play left at 1.
  state_->invalidate(true);  // located to 48,000: the grid restarts there
  const auto out = play(&slot, 48000, 2048);
  const auto first = first_sound(out);  // 49,152 - 48,000 = 1,152: the next note on, on time
  ASSERT_TRUE(first);
  EXPECT_GE(*first, 1152U);
  EXPECT_LT(*first, 1156U);
  // The feed's span for key 60 still covers 48,000, yet the note is not picked up midway: its
  // count and voices are gone.
  EXPECT_EQ(state_->note_count(0, 60), 0);
  EXPECT_EQ(held_voices(0, 60), 0U);
}

TEST_F(Instance, AWithdrawnFeedSilencesEveryChannelAtTheNextBlock) {
  InstrumentFeedSlot slot;
  // The second note is on channel 3, so silencing channel 0 alone would not pass.
  slot.publish(soundfont_feed({{0, 96000, 60}, {0, 96000, 67, 3}}));
  play(&slot, 0, 512);
  ASSERT_EQ(held_voices(0, 60) > 0 && held_voices(3, 67) > 0, true);
  slot.publish(nullptr);
  // Expects silence from the first frame after the withdrawal, which a mere note off with its
  // release would not give.
  EXPECT_FALSE(first_sound(play(&slot, 512, 512)));
  EXPECT_EQ(state_->synth()->active_voices(), 0U);  // All Sound Off: no release tail
  EXPECT_EQ(state_->note_count(3, 67), 0);
}

TEST_F(Instance, ANewFeedEndsOnlyTheSurplusNotes) {
  InstrumentFeedSlot slot;
  // Key 60 twice (count 2), key 64 once.
  slot.publish(soundfont_feed({{0, 96000, 60}, {128, 96000, 60}, {0, 96000, 64}}));
  play(&slot, 0, 512);
  // Two overlapping notes of one key are counted separately; the surplus is worked out from this
  // number.
  ASSERT_EQ(state_->note_count(0, 60), 2);
  const std::size_t voices_64 = held_voices(0, 64);
  ASSERT_GT(voices_64, 0U);

  // Covers the voices of both key 60 notes, which have the same velocity and recipes and so start
  // equally many.
  const std::size_t voices_60 = held_voices(0, 60);

  // The new feed still holds one key 60 and the key 64 note; one note off for key 60 (the
  // synthesiser ends the older of the two).
  slot.publish(soundfont_feed({{0, 96000, 60}, {0, 96000, 64}}));
  // At frame 512 the state counts two key 60 notes and the new spans hold one open, so 2 - 1 = 1
  // note off is due. Key 64 has one on each side and is left alone.
  play(&slot, 512, 256);
  EXPECT_EQ(state_->note_count(0, 60), 1);
  EXPECT_EQ(state_->note_count(0, 64), 1);
  EXPECT_EQ(held_voices(0, 64), voices_64);
  EXPECT_EQ(held_voices(0, 60), voices_60 / 2);

  // A feed without them: both end, none starts.
  slot.publish(soundfont_feed({{2000, 3000, 72}}));
  // Ends at frame 1,024, well before the new note at 2,000, so voices of key 72 could only come
  // from a wrong start.
  play(&slot, 768, 256);
  EXPECT_EQ(state_->note_count(0, 60), 0);
  EXPECT_EQ(held_voices(0, 60) + held_voices(0, 64) + held_voices(0, 72), 0U);
}

TEST_F(Instance, SwitchingToOraFreezesTheSynthesiserAndSwitchingBackReconciles) {
  const auto ora = ora_defaults();
  ASSERT_TRUE(ora);
  InstrumentFeedSlot slot;
  slot.publish(soundfont_feed({{0, 96000, 60}}));
  play(&slot, 0, 512, ora);
  // Taken just before the switch, as the reference for showing that the synthesiser stands still
  // while "ora" plays.
  const std::uint64_t rendered = state_->synth()->frames_rendered;
  const std::size_t voices = held_voices(0, 60);
  ASSERT_GT(voices, 0U);

  slot.publish(ora_feed(57, 640, 96000));  // a note before 512 would not start late
  const auto out = play(&slot, 512, 1024, ora);
  EXPECT_EQ(state_->current_kind(), instrument::kKindOra);
  EXPECT_EQ(state_->synth()->frames_rendered, rendered);  // frozen: neither rendered nor stopped
  // The held note keeps its voices through the "ora" stretch; ending it is left to the switch
  // back.
  EXPECT_EQ(held_voices(0, 60), voices);
  EXPECT_TRUE(first_sound(out));

  slot.publish(soundfont_feed({{4000, 5000, 72}}));
  // Continues at 512 + 1,024 = 1,536. The returning feed has no open key 60 note while the state
  // still counts one, so that note is ended here.
  play(&slot, 1536, 256, ora);
  EXPECT_EQ(state_->current_kind(), instrument::kKindSoundFont);
  EXPECT_GT(state_->synth()->frames_rendered, rendered);
  EXPECT_EQ(state_->note_count(0, 60), 0);
  EXPECT_EQ(held_voices(0, 60), 0U);
}

TEST_F(Instance, APreviewNoteKeepsTheFlagUntilItsTailIsOut) {
  state_->dispatch_preview({preview::SynthNoteOn{0, 60, 100, recipes(0, 60)}}, std::nullopt);
  EXPECT_TRUE(state_->preview_sounding());
  EXPECT_TRUE(first_sound(preview(4)));
  state_->dispatch_preview({preview::SynthNoteOff{0, 60}}, std::nullopt);
  // The held count falls with the note off itself, while the sounding flag stays up for the
  // release tail.
  EXPECT_EQ(state_->held(60), 0);
  EXPECT_TRUE(state_->preview_sounding());
  std::size_t blocks = 0;
  // The cap keeps a voice that does not end from hanging the test: 4,000 blocks of 128 frames are
  // about 10.7 seconds at 48 kHz.
  while (state_->preview_sounding() && blocks < 4000) {
    preview(1);
    ++blocks;
  }
  EXPECT_GT(blocks, 1U);  // the release tail takes blocks, not one
  EXPECT_FALSE(state_->preview_sounding());
  EXPECT_EQ(state_->synth()->active_voices(), 0U);
  // Once the flag is down, a further block must hold no leftover sound.
  EXPECT_FALSE(first_sound(preview(1)));
}

TEST_F(Instance, AStopEndsEveryHeldPreviewNoteOnEveryPreviewChannel) {
  // Two ons of one key, then ons on channels 3 and 5: the stop ends them all.
  state_->dispatch_preview({preview::SynthNoteOn{0, 60, 100, recipes(0, 60)}}, std::nullopt);
  state_->dispatch_preview({preview::SynthNoteOn{0, 60, 100, recipes(0, 60)}}, std::nullopt);
  state_->dispatch_preview({preview::SynthNoteOn{3, 64, 100, recipes(3, 64)}}, std::nullopt);
  state_->dispatch_preview({preview::SynthNoteOn{5, 64, 100, recipes(5, 64)}}, std::nullopt);
  EXPECT_EQ(state_->held(60), 2);
  // The count is per key across channels: the ons of key 64 on channels 3 and 5 add up to 2.
  EXPECT_EQ(state_->held(64), 2);
  EXPECT_EQ(state_->preview_channel(), 5);
  // Lets the notes sound first; the assertions after it make sure the stop has voices to end on
  // each channel.
  preview(2);
  ASSERT_GT(held_voices(0, 60), 0U);
  ASSERT_GT(held_voices(3, 64), 0U);
  ASSERT_GT(held_voices(5, 64), 0U);

  state_->dispatch_preview({preview::StopAll{}}, std::nullopt);
  preview(1);
  EXPECT_EQ(state_->held(60), 0);
  // A cleared mask means that no preview channel is left for a later stop to visit.
  EXPECT_EQ(state_->preview_channel_mask(), 0);
  // Channel 0's key 60 was started on an earlier channel than the latest (5): ended too.
  EXPECT_EQ(held_voices(0, 60), 0U);
  EXPECT_EQ(held_voices(3, 64), 0U);
  EXPECT_EQ(held_voices(5, 64), 0U);
  EXPECT_TRUE(state_->preview_sounding());  // release tails
}

TEST_F(Instance, PreviewCommandsThatDoNotApplyAreIgnored) {
  const auto ora = ora_defaults();
  ASSERT_TRUE(ora);
  state_->dispatch_preview({preview::SynthNoteOff{0, 61}}, std::nullopt);  // not held
  state_->dispatch_preview({preview::OraNoteOn{57, 1.0F}}, std::nullopt);  // no snapshot
  state_->dispatch_preview({preview::AuxStop{3}}, std::nullopt);
  EXPECT_FALSE(state_->preview_sounding());
  // Ignored commands must leave no trace in this count, not even as applied without effect.
  EXPECT_EQ(state_->applied_commands(), 0U);

  // The same command as above, now with a snapshot, which shows that the missing snapshot was the
  // reason it was ignored.
  state_->dispatch_preview({preview::OraNoteOn{57, 1.0F}}, ora);
  EXPECT_EQ(state_->preview_kind(), instrument::kKindOra);
  EXPECT_EQ(state_->held(57), 1);
  EXPECT_TRUE(first_sound(preview(4, ora)));
  state_->dispatch_preview({preview::StopAll{}}, std::nullopt);  // the stored snapshot releases it
  EXPECT_EQ(state_->held(57), 0);
  std::size_t blocks = 0;
  while (state_->preview_sounding() && blocks < 4000) {
    preview(1, ora);
    ++blocks;
  }
  EXPECT_FALSE(state_->preview_sounding());
}

TEST_F(Instance, PlaybackAfterPreviewsRestartsTheGridAtThePlayPosition) {
  InstrumentFeedSlot slot;
  // Frame 300 is 2 * 128 + 44, inside a block of a grid counted from 0.
  slot.publish(soundfont_feed({{300, 4000, 60}}));
  state_->dispatch_preview({preview::SynthNoteOn{0, 72, 100, recipes(0, 72)}}, std::nullopt);
  // Leaves a preview note held and a preview block rendered, the state that playback must not
  // carry on from.
  preview(2);
  // Mid-block after previews: without a restart the preview block would be mixed out
  // first and the note at 300 would wait for the next block.
  play(&slot, 300, 1);
  // Checks voices instead of sound: just one frame was rendered, and a voice's first sample is 0.
  EXPECT_GT(held_voices(0, 60), 0U);
  EXPECT_EQ(state_->note_count(0, 60), 1);
}

TEST_F(Instance, DrumFeedsAndPreviewHitsPlayThroughTheSampler) {
  // A constant level makes the start, length and gain of the hit readable from single output
  // samples.
  auto plane = std::make_shared<const std::vector<float>>(std::vector<float>(300, 0.5F));
  auto sample = std::make_shared<drum_kit_prepare::sample::PreparedDrumSample>();
  // One plane only: the check on the right channel below shows that a mono sample reaches both
  // outputs.
  sample->planes.push_back(plane);
  auto feed = std::make_shared<InstrumentFeed>();
  feed->kind = midi_feed::FeedKind::DrumSampler;
  feed->drum_events.push_back({sample, 128, 1.0F});
  InstrumentFeedSlot slot;
  slot.publish(feed);
  auto out = play(&slot, 0, 512);
  EXPECT_EQ(first_sound(out), 128U);
  EXPECT_EQ(out[128 * kChannels], 0.5F);
  // The sample's last frame is 128 + 299 = 427, and the frame after it must be silent.
  EXPECT_EQ(out[(128 + 299) * kChannels + 1], 0.5F);
  EXPECT_EQ(out[(128 + 300) * kChannels], 0.0F);

  state_->dispatch_preview({preview::DrumHit{0.5F, sample}}, std::nullopt);
  EXPECT_EQ(state_->preview_kind(), instrument::kKindDrum);
  EXPECT_TRUE(state_->preview_sounding());
  // Renders 512 frames, more than the sample's 300, so the hit ends by itself and the flag falls
  // without a note off.
  out = preview(4);
  // The hit starts on the first preview frame at sample times velocity, 0.5 * 0.5 = 0.25.
  EXPECT_EQ(out[0], 0.25F);
  EXPECT_FALSE(state_->preview_sounding());
}

TEST_F(Instance, RenderAndPreviewPathsNeitherAllocateNorFree) {
  const auto ora = ora_defaults();
  ASSERT_TRUE(ora);
  InstrumentFeedSlot slot;
  // The locals keep a reference to each feed, so when the state lets go of one during a render it
  // is not the last owner and nothing is freed there.
  const SharedFeed soundfont = soundfont_feed({{0, 1000, 60}, {256, 2000, 64}, {700, 3000, 67, 3}});
  const SharedFeed ora_notes = ora_feed(57, 0, 2000);
  // Commands and their recipes are built before the probe, so their own allocations are not
  // counted.
  const preview::PreviewCommand on{preview::SynthNoteOn{0, 72, 100, recipes(0, 72)}};
  const preview::PreviewCommand off{preview::SynthNoteOff{0, 72}};
  const preview::PreviewCommand ora_on{preview::OraNoteOn{60, 0.8F}};
  const preview::PreviewCommand stop{preview::StopAll{}};
  std::vector<float> out(128 * kChannels, 0.0F);
  auto render = [&](std::uint64_t position) {
    state_->render_into(&slot, kUnity, ora, position, kChannels, out, {}, {});
  };
  slot.publish(soundfont);
  render(0);  // the reader takes the feed (and its first reference) outside the probe
  Counts counts;
  {
    Probe probe;
    // The 31 blocks pass all the note offs, at 1,000, 2,000 and 3,000, so starts, releases and
    // tails run under the probe.
    for (std::uint64_t p = 128; p < 4096; p += 128) render(p);
    // The locate back to 0 brings the resynchronisation under the probe as well.
    state_->invalidate(true);
    for (std::uint64_t p = 0; p < 1024; p += 128) render(p);
    state_->invalidate(false);
    state_->dispatch_preview(on, std::nullopt);
    state_->dispatch_preview(ora_on, ora);
    for (int i = 0; i < 8; ++i) state_->render_preview_into(kUnity, ora, kChannels, out, {}, {});
    state_->dispatch_preview(off, std::nullopt);
    state_->dispatch_preview(stop, ora);
    for (int i = 0; i < 8; ++i) state_->render_preview_into(kUnity, ora, kChannels, out, {}, {});
    // Read while the probe is alive and compared after its scope, so what the test framework
    // allocates stays out of the counts.
    counts = probe.counts();
  }
  EXPECT_EQ(counts, (Counts{}));
  slot.publish(ora_notes);
  {
    Probe probe;
    // The first block takes the new feed and switches from SoundFont to "ora" inside the probe,
    // unlike the first feed, which was taken before it.
    for (std::uint64_t p = 0; p < 4096; p += 128) render(p);
    counts = probe.counts();
  }
  EXPECT_EQ(counts, (Counts{}));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
