/*
 * Follows previews from a request to the audio side and back. A note request is resolved against
 * the session, the planner and the prepared drum kits into a command, or into nothing when it
 * cannot be played. Commands cross a bounded queue, the receiver applies them when it drains, and
 * spent commands and sources travel back for the sender to collect. Ends of aux voices go through
 * the render share, where a reader with its own running count picks them up. Both sides run on one
 * thread here, so each test decides exactly when a drain, a render or a collection happens.
 */
#include "preview.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "bank_builder.hpp"
#include "drum_kits.hpp"
#include "render_share.hpp"
#include "support/alloc_probe.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using namespace tarvik_engine_host::preview;
using payload::Payload;
using tarvik_soundfont::prepare::NotePlanner;
using tarvik_test::alloc_probe::Counts;
using tarvik_test::alloc_probe::Probe;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each inner vector is one channel. The planes are moved into shared constant storage, so copying
// the returned pointer copies no samples.
SharedSource make_source(std::vector<std::vector<float>> planes) {
  std::vector<source_window::Plane> shared;
  for (auto& p : planes) {
    shared.push_back(std::make_shared<const std::vector<float>>(std::move(p)));
  }
  return std::make_shared<const source_window::ResidentSource>(std::move(shared));
}

// The kind is fixed to "midi", so the instrument alone decides which sort of command a note
// resolves to.
Payload track(std::string_view id, Payload instrument) {
  return Payload::object({{"id", id}, {"kind", "midi"}, {"instrument", std::move(instrument)}});
}

Payload session_of(payload::Array tracks) {
  return Payload::object({{"tracks", Payload(std::move(tracks))}});
}

// ---- note previews ----

// A planner over a built bank of 25 presets (program p plays sample p).
NotePlanner planner_over_built_bank() {
  // The parse result is dereferenced unchecked: a bank that failed to parse would not be reported
  // as a test failure.
  auto bank = std::make_shared<const tarvik_soundfont::sf3::SoundFont>(
      *tarvik_soundfont::sf3::parse(tarvik_soundfont::testkit::simple_bank(25, 100).build()));
  const auto samples = tarvik_soundfont::pcm::PcmSetLoader::from_bank(*bank);
  // The rate matches the 48000 that the fixture passes when it resolves notes.
  return NotePlanner::new_planner(bank, *samples, 48000);
}

// The drum catalogue is global to the process, so it is reset before and after each test to keep
// one test's kits out of the next. The round-robin state is a member and carries over between the
// notes of one test.
class NoteResolveTest : public ::testing::Test {
 protected:
  void SetUp() override { drum_kits::set_catalogue_for_tests(std::nullopt); }
  void TearDown() override { drum_kits::set_catalogue_for_tests(std::nullopt); }

  // Always asks for track "t". A test changes what is played by replacing the session, and calls
  // resolve directly when it needs another track, planner or rate.
  std::optional<PreviewCommand> note(double key, double velocity,
                                     NoteRequestKind kind = NoteRequestKind::NoteOn) {
    return resolve(session, NotePreviewRequest{"t", key, velocity, kind}, planner, round_robin, &worker,
                   48000);
  }

  // Selects program 24 of the built bank. As program p plays sample p, a resolved note must carry
  // sample 24.
  Payload session = session_of(
      {track("t", Payload::object({{"instrumentId", "gm-player"}, {"activePresetId", "0-0-24"}}))});
  NotePlanner planner = planner_over_built_bank();
  RoundRobin round_robin{};
  drum_kit_worker::DrumKitWorker worker;
};

TEST_F(NoteResolveTest, SoundFontNotesRoundVelocityAndTruncateKeys) {
  struct Case {
    double key, velocity;
    std::optional<std::pair<int, int>> played;  // (key, velocity)
  };
  // Velocity is scaled by 127, rounded and capped: 0.5 gives 63.5 and so 64, 0.004 gives 0.508 and
  // so 1, and 1.7 gives 127. A result of 0, as from 0.003, yields no command. Keys lose their
  // fraction, so 60.9 plays 60, but keys outside 0 to 127 are refused, not clamped.
  const Case cases[] = {
      {60.9, 1.0, {{60, 127}}}, {60, 1.7, {{60, 127}}}, {60, 0.5, {{60, 64}}}, {60, 0.003, {}},
      {128, 1.0, {}},           {-1, 1.0, {}},          {kNaN, 1.0, {}},       {60, kNaN, {}},
      {127, 0.004, {{127, 1}}}, {0, -3.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.key << " velocity " << c.velocity);
    const auto command = note(c.key, c.velocity);
    // Fatal on purpose: the lines below read both optionals once the command is present.
    ASSERT_EQ(command.has_value(), c.played.has_value());
    if (command) {
      const auto& on = std::get<SynthNoteOn>(command->kind);
      EXPECT_EQ(on.key, c.played->first);
      EXPECT_EQ(on.velocity, c.played->second);
      ASSERT_EQ(on.recipes.size(), 1U);
      EXPECT_EQ(on.recipes[0].sample_index, 24U);
    }
  }
}

TEST_F(NoteResolveTest, NoteOffStopAllAndUnresolvableRequests) {
  // A note-off does not look at the velocity, so NaN is accepted there. A stop-all ignores the key
  // as well.
  const auto off = note(60, kNaN, NoteRequestKind::NoteOff);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->tag(), 1U);
  EXPECT_EQ(note(kNaN, kNaN, NoteRequestKind::StopAll)->tag(), 5U);
  EXPECT_FALSE(resolve(session, NotePreviewRequest{"other", 60, 1.0, NoteRequestKind::NoteOn}, planner,
                       round_robin, &worker, 48000));
  NotePlanner empty;  // no preset for the patch: no command
  EXPECT_FALSE(resolve(session, NotePreviewRequest{"t", 60, 1.0, NoteRequestKind::NoteOn}, empty, round_robin,
                       &worker, 48000));
}

TEST_F(NoteResolveTest, DrumHitsCycleThroughTheZoneSamplesAndHaveNoNoteOff) {
  // The kit is in the catalogue but the worker holds nothing prepared for it. The note is then
  // dropped; it does not fall back to the bank.
  drum_kits::set_catalogue_for_tests(drum_kits::DrumCatalogue{{{"kit-a", {}}}});
  session = session_of({track("t", Payload::object({{"instrumentId", "drum-sampler"}}))});
  EXPECT_FALSE(note(36, 1.0)) << "kit not prepared yet";

  auto kit = std::make_shared<drum_kit_prepare::PreparedDrumKit>();
  // Each call makes a separate object, so the samples can be told apart by address although their
  // contents are equal.
  auto sample = [] { return std::make_shared<const drum_kit_prepare::sample::PreparedDrumSample>(); };
  const auto soft = sample();
  const auto loud_a = sample();
  const auto loud_b = sample();
  // One note with two velocity zones: a single sample up to 0.5 and a pair up to 0.9. A velocity
  // of 1.0 lies past both bounds and still plays the pair.
  kit->notes.push_back({{{{soft}, 0.0F, 0.5F}, {{loud_a, loud_b}, 0.5F, 0.9F}}});
  // The table maps a key to an index into the notes, here key 36 to the only one.
  kit->key_table[36] = 0;
  // Hands the finished kit straight to the worker for 48000 Hz. The rate is part of the match,
  // which is why the request at 44100 below finds nothing.
  worker.complete(0, 48000, kit);

  std::vector<const void*> played;
  // Three hits over two samples take positions 0, 1 and 2 mod 2, so the first sample comes round
  // again.
  for (int i = 0; i < 3; ++i) {
    const auto hit = note(36, 1.0);  // above every bound: the last zone
    ASSERT_TRUE(hit);
    played.push_back(std::get<DrumHit>(hit->kind).sample.get());
  }
  EXPECT_EQ(played, (std::vector<const void*>{loud_a.get(), loud_b.get(), loud_a.get()}));
  // The counter belongs to the note: a softer hit continues at position 3 mod 1.
  EXPECT_EQ(std::get<DrumHit>(note(36, 0.2)->kind).sample, soft);
  // A drum hit cannot be released, so the request gives no command even though key 36 is mapped.
  EXPECT_FALSE(note(36, 1.0, NoteRequestKind::NoteOff));
  EXPECT_FALSE(note(37, 1.0)) << "key not mapped";
  EXPECT_FALSE(resolve(session, NotePreviewRequest{"t", 36, 1.0, NoteRequestKind::NoteOn}, planner,
                       round_robin, &worker, 44100))
      << "prepared for another rate";
}

TEST_F(NoteResolveTest, OraTracksGiveOraCommandsWithClampedVelocity) {
  drum_kits::set_catalogue_for_tests(drum_kits::DrumCatalogue{});
  session = session_of({track("t", Payload::object({{"instrumentId", "ora"}}))});
  // The velocity stays a float clamped to 1.0, where a bank note would get an integer up to 127.
  // The key is truncated the same way, 61.5 to 61.
  const auto on = note(61.5, 2.0);
  ASSERT_TRUE(on);
  EXPECT_EQ(std::get<OraNoteOn>(on->kind).key, 61);
  EXPECT_EQ(std::get<OraNoteOn>(on->kind).velocity, 1.0F);
  EXPECT_EQ(note(61, kNaN, NoteRequestKind::NoteOff)->tag(), 3U);
  // The same NaN that a note-off ignores makes a note-on unplayable.
  EXPECT_FALSE(note(61, kNaN));
}

TEST_F(NoteResolveTest, AFailedCatalogueLeavesOraTracksOra) {
  // Only "drum-sampler" tracks lose their kits (they play the bank); "ora" maps first.
  drum_kits::set_catalogue_failed_for_tests();
  session = session_of({track("t", Payload::object({{"instrumentId", "ora"}})),
                        track("d", Payload::object({{"instrumentId", "drum-sampler"}}))});
  const auto ora = note(61, 1.0);
  ASSERT_TRUE(ora);
  EXPECT_TRUE(std::holds_alternative<OraNoteOn>(ora->kind));
  // The same key as in the drum test, but now a bank note comes out, although no kit was prepared
  // for it.
  const auto drum = resolve(session, NotePreviewRequest{"d", 36, 1.0, NoteRequestKind::NoteOn}, planner,
                            round_robin, &worker, 48000);
  ASSERT_TRUE(drum);
  EXPECT_TRUE(std::holds_alternative<SynthNoteOn>(drum->kind));
}

// Muted tracks and audio tracks take no position, so "b" is 1 although it stands fourth in the
// list. A track without a position gives no slot, and so does a session whose tracks are not an
// array.
TEST(PreviewSlot, IsThePositionAmongTheAudibleInstrumentTracks) {
  const Payload session = Payload::object(
      {{"tracks", Payload::array({Payload::object({{"id", "a"}, {"kind", "midi"}}),
                                  Payload::object({{"id", "m"}, {"kind", "midi"}, {"muted", true}}),
                                  Payload::object({{"id", "x"}, {"kind", "audio"}}),
                                  Payload::object({{"id", "b"}, {"kind", "midi"}})})}});
  EXPECT_EQ(preview_slot(session, "a"), 0U);
  EXPECT_EQ(preview_slot(session, "b"), 1U);
  EXPECT_EQ(preview_slot(session, "m"), std::nullopt);
  EXPECT_EQ(preview_slot(Payload::object({{"tracks", 3}}), "a"), std::nullopt);
}

// ---- rings and the aux bank ----

TEST(PreviewQueue, TheSixtyFifthCommandWhileTheAudioSideStallsIsRefused) {
  auto [sender, receiver] = preview_queue();
  for (int i = 0; i < 64; ++i) {
    EXPECT_TRUE(sender.send(PreviewCommand{StopAll{}}));
  }
  EXPECT_FALSE(sender.send(PreviewCommand{StopAll{}}));
  // Draining applies the 64 commands and queues them for return. The sender then collects them,
  // and after both steps the queue accepts a command again.
  receiver.drain_commands();
  EXPECT_EQ(sender.collect_returns(), 64U);
  EXPECT_TRUE(sender.send(PreviewCommand{StopAll{}}));
}

// Holds both ends of the queue together with the share, and so plays the sending, the audio and
// the reporting side in turn.
class AuxBankTest : public ::testing::Test {
 protected:
  // The assertion is fatal only for this helper: a refused send fails the test, but the caller
  // carries on.
  void play(std::uint32_t number, SharedSource source, std::uint64_t start, std::uint64_t end) {
    ASSERT_TRUE(sender.send(PreviewCommand{AuxPlay{number, start, end, std::move(source)}}));
  }
  // Publishes first, then collects what is newer than `last`, which the collection moves forward.
  // Only the first `count` entries of the fixed array are valid.
  std::vector<std::uint32_t> ends() {
    receiver.publish_aux_ends(share);
    const auto got = aux_preview::collect_aux_preview_ends(share, last);
    return {got.numbers.begin(), got.numbers.begin() + static_cast<std::ptrdiff_t>(got.count)};
  }
  // One audio block: drain before rendering, so that a command sent beforehand already affects
  // this block. The length passed is that of the whole interleaved buffer, so 8 values on 2
  // channels are 4 frames.
  void block(std::size_t channels, std::vector<float>& buffer) {
    receiver.drain_commands();
    receiver.render_aux(channels, buffer, buffer.size());
  }

  // Must stay ahead of the two references below, which bind to its halves during construction.
  std::pair<PreviewSender, PreviewReceiver> queue = preview_queue();
  PreviewSender& sender = queue.first;
  PreviewReceiver& receiver = queue.second;
  render_share::RenderShare share{48000, 2};
  std::uint32_t last = 0;
};

TEST_F(AuxBankTest, AFifthPlayReplacesTheOldestVoiceWithoutAnEnd) {
  const auto src = make_source({std::vector<float>(1000, 0.0F)});
  for (std::uint32_t n = 1; n <= 5; ++n) {
    play(n, src, 0, 1000);
  }
  std::vector<float> buffer(8);
  block(2, buffer);
  std::vector<std::uint32_t> numbers;
  for (const auto& voice : receiver.aux_bank().voices()) {
    numbers.push_back(voice.number);
  }
  // The bank has four voices. The fifth play takes the place of number 1, the oldest, and the
  // others keep their positions. The block is far shorter than the 1000-frame windows, so nothing
  // ends by itself either.
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{5, 2, 3, 4}));
  EXPECT_TRUE(ends().empty());
}

TEST_F(AuxBankTest, StopSilencesWithinOneBlockAndLogsNoEnd) {
  play(7, make_source({std::vector<float>(100, 0.5F)}), 0, 100);
  std::vector<float> buffer(4, 0.0F);
  block(1, buffer);
  EXPECT_EQ(buffer[0], 0.5F);
  ASSERT_TRUE(sender.send(PreviewCommand{AuxStop{7}}));
  // Cleared by hand so that a non-zero value afterwards could only come from the stopped voice.
  std::fill(buffer.begin(), buffer.end(), 0.0F);
  block(1, buffer);
  EXPECT_EQ(buffer, std::vector<float>(4, 0.0F));
  EXPECT_TRUE(ends().empty());
}

TEST_F(AuxBankTest, APlayFromItsEndEndsAfterTheFirstBlock) {
  // Start and end are equal, so there is nothing to play. The voice must still report its end, or
  // a client waiting for it would never be told.
  play(3, make_source({std::vector<float>(10, 1.0F)}), 10, 10);
  std::vector<float> buffer(4, 0.0F);
  block(2, buffer);
  EXPECT_EQ(ends(), (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(ends().empty());
  EXPECT_EQ(aux_preview::aux_preview_ended_event(3),
            Payload::object({{"type", "aux-preview-ended"}, {"id", "aux-3"}}));
}

TEST_F(AuxBankTest, MonoOnStereoAndStereoOnMono) {
  play(1, make_source({{0.25F, 0.5F}}), 0, 2);
  std::vector<float> stereo(4, 0.0F);
  block(2, stereo);
  // A mono source is copied to both channels. In the other direction the channels are averaged:
  // (1.0 + 0.0) / 2 is 0.5 and (0.5 + 0.25) / 2 is 0.375.
  EXPECT_EQ(stereo, (std::vector<float>{0.25F, 0.25F, 0.5F, 0.5F}));

  // Voice 1 has played both its frames by now, so only voice 2 is heard in the mono block.
  play(2, make_source({{1.0F, 0.5F}, {0.0F, 0.25F}}), 0, 2);
  std::vector<float> mono(2, 0.0F);
  block(1, mono);
  EXPECT_EQ(mono, (std::vector<float>{0.5F, 0.375F}));
}

TEST_F(AuxBankTest, SixEndsBetweenTwoTicksReportTheFourNewestOldestFirst) {
  const auto src = make_source({std::vector<float>(4, 0.0F)});
  std::vector<float> buffer(2, 0.0F);
  for (std::uint32_t n = 1; n <= 6; ++n) {
    // A window of one frame and a block of one stereo frame: each voice ends before the next one
    // starts, so none is displaced and six ends are logged.
    play(n, src, 0, 1);
    block(2, buffer);
  }
  EXPECT_EQ(ends(), (std::vector<std::uint32_t>{3, 4, 5, 6}));
}

TEST_F(AuxBankTest, DrainRenderAndPublishNeitherAllocateNorFree) {
  const auto src = make_source({std::vector<float>(64, 0.1F), std::vector<float>(64, 0.2F)});
  std::vector<instrument::InstrumentState> instruments(2);
  mixer::RenderProgram program;
  program.instrument_lanes.resize(1);
  std::vector<float> buffer(64, 0.0F);
  // Six plays for four voices: 5 and 6 displace 1 and 2 within the same drain. A block has 32
  // frames and a window 16, so the four that remain all end in the first block.
  for (std::uint32_t n = 1; n <= 6; ++n) {
    play(n, src, 0, 16);
  }
  PreviewCommand note{SynthNoteOn{0, 60, 100, {tarvik_soundfont::resolver::RecipeInputs{}}}};
  note.instance = 1;
  ASSERT_TRUE(sender.send(std::move(note)));
  PreviewCommand missing{StopAll{}};
  missing.instance = 9;  // no such instance: handed back unapplied
  ASSERT_TRUE(sender.send(std::move(missing)));
  {
    // The probe covers only the audio side's calls. It must be gone before the returns are
    // collected, since that is where the sources are released.
    Probe probe;
    for (int i = 0; i < 3; ++i) {
      receiver.drain_commands(instruments, program);
      receiver.render_aux(2, buffer, buffer.size());
      receiver.publish_aux_ends(share);
    }
    EXPECT_EQ(probe.counts(), (Counts{0, 0}));
  }
  EXPECT_EQ(instruments[1].held(60), 1U);
  EXPECT_TRUE(instruments[1].preview_active());
  EXPECT_FALSE(instruments[0].preview_active());
  // 8 spent commands, 2 displaced sources, 4 ended sources.
  EXPECT_EQ(sender.collect_returns(), 14U);
  // Only the test's own reference is left, so the bank and both queues have let go of the source.
  EXPECT_EQ(src.use_count(), 1);
}

// ---- aux resolution and ids ----

TEST(ResolveAux, RefusesUnknownAndRateMismatchedSources) {
  EXPECT_EQ(aux_preview::resolve_aux("s", std::nullopt, 48000, 0).error().text(), "Unknown source: s");
  const aux_preview::AuxSource at44k{make_source({{0.0F}}), 44100.0, 1};
  EXPECT_EQ(aux_preview::resolve_aux("s", at44k, 48000, 0).error().text(),
            "preview.playAux refuses source s at 44100 Hz on a 48000 Hz device: rate-mismatched sources are "
            "refused, not resampled");
  // NaN equals no rate, so it is refused like any other mismatch.
  const aux_preview::AuxSource nan_rate{make_source({{0.0F}}), kNaN, 1};
  EXPECT_FALSE(aux_preview::resolve_aux("s", nan_rate, 48000, 0));
}

TEST(ResolveAux, OffsetsStartAtTheirFrameClampedToTheSource) {
  const auto src = make_source({std::vector<float>(10, 0.0F)});
  struct Case {
    double offset;
    std::uint64_t frames, start;
  };
  // An offset becomes offset times rate: 1.5 s at 48000 Hz is frame 72000, or 50000 when the
  // source has only that many. A huge finite offset lands on the end, while NaN, infinity and
  // negative values start at 0. The bound is the declared frame count, not the length of the
  // ten-sample plane.
  const Case cases[] = {{-1, 100000, 0},
                        {0, 100000, 0},
                        {kNaN, 100000, 0},
                        {1.5, 100000, 72000},
                        {1.5, 50000, 50000},
                        {1e300, 100000, 100000},
                        {std::numeric_limits<double>::infinity(), 100000, 0}};
  for (const Case& c : cases) {
    const auto window =
        aux_preview::resolve_aux("s", aux_preview::AuxSource{src, 48000.0, c.frames}, 48000, c.offset);
    ASSERT_TRUE(window) << c.offset;
    EXPECT_EQ(window->start, c.start) << c.offset;
    EXPECT_EQ(window->end, c.frames);
  }
}

TEST(ParseAuxPreviewId, AcceptsOnlyAuxDashDigits) {
  // A plus sign and leading zeros are accepted, a minus sign or trailing text is not. Values past
  // 4294967295 give nothing, so an oversized id cannot wrap round to another voice's number.
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {"aux-7", 7},
      {"aux-+7", 7},
      {"aux-007", 7},
      {"aux-4294967295", 4294967295U},
      {"aux--7", {}},
      {"aux-", {}},
      {"aux-7x", {}},
      {"aux-4294967296", {}},
      {"aux-+", {}},
      {"Aux-7", {}},
      {"aux-99999999999999999999", {}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(aux_preview::parse_aux_preview_id(text), expected) << text;
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
