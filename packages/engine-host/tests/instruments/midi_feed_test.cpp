// MIDI feeds: ticks to frames in their exact order, the clip and note rules, SoundFont
// prefixes, velocities and diagnostics, "ora" and drum feeds, the span index and the
// audible track list.
#include "midi_feed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "diag.hpp"
#include "support/built_planner.hpp"
#include "support/session_builders.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using midi_feed::OraNoteEvent;
using payload::Payload;
using midi_feed::InstrumentEvent;
using Controller = InstrumentEvent::Controller;
using NoteOff = InstrumentEvent::NoteOff;
using NoteOn = InstrumentEvent::NoteOn;
using ProgramChange = InstrumentEvent::ProgramChange;
using tarvik_soundfont::prepare::NotePlanner;
using test_support::arr;
using test_support::BuiltPlanner;
using test_support::obj;

// An undefined velocity leaves the member out, so a missing velocity can be told from a bad one.
// The other values are payloads too, which lets a test pass text for a pitch.
Payload note(Payload pitch, Payload start, Payload duration, Payload velocity = Payload()) {
  Payload n = obj({{"pitch", std::move(pitch)}, {"startTick", std::move(start)}, {"durationTicks", std::move(duration)}});
  if (!velocity.is_undefined()) n.push("velocity", std::move(velocity));
  return n;
}

// By default the clip starts at 0 and is long enough not to cut the notes, and it has no offset
// member. Tests that depend on placement pass their own values.
Payload clip(std::vector<Payload> notes, double start = 0, double count = 1e9, Payload offset = Payload(),
             std::string track = "t1") {
  Payload c = obj({{"trackId", track}, {"midiNotes", arr(std::move(notes))}, {"startFrame", start}, {"frameCount", count}});
  if (!offset.is_undefined()) c.push("sourceOffsetFrames", std::move(offset));
  return c;
}

// Without a tempo argument the session has no "tempo" member at all, which is a different input
// from a bpm that is 0 or text.
Payload session(std::vector<Payload> clips, Payload tempo = Payload()) {
  Payload s = obj({{"clips", arr(std::move(clips))}});
  if (!tempo.is_undefined()) s.push("tempo", obj({{"bpm", std::move(tempo)}}));
  return s;
}

// (kind, key, frame) of each "ora" event.
std::vector<std::tuple<OraNoteEvent::Kind, int, std::uint64_t>> ora_events(const Payload& s, std::uint32_t rate) {
  std::vector<std::tuple<OraNoteEvent::Kind, int, std::uint64_t>> out;
  // Fixed to track "t1", the default of clip(), so clips on another track must not show up in the
  // result.
  const auto feed = midi_feed::derive_ora_feed(s, "t1", rate);
  for (const auto& e : feed->ora_events) out.emplace_back(e.kind, e.key, e.frame);
  return out;
}

// Diagnostic lines written on this thread while it lives.
class Lines {
 public:
  Lines() {
    // The store is static and outlives each object, so lines left by an earlier test are dropped
    // first.
    store().clear();
    // The sink captures nothing and writes to the static store. It strips trailing newlines; for a
    // line made of newlines alone, npos + 1 wraps to 0 and an empty string is kept.
    tarvik_common::diag::set_sink_for_tests(
        [](std::string_view line) { store().emplace_back(line.substr(0, line.find_last_not_of('\n') + 1)); });
  }
  ~Lines() { tarvik_common::diag::set_sink_for_tests(nullptr); }
  // Empties the store as it returns it, so each call yields just the lines written since the last
  // one.
  std::vector<std::string> take() { return std::exchange(store(), {}); }

 private:
  static std::vector<std::string>& store() {
    static std::vector<std::string> lines;
    return lines;
  }
};

constexpr auto kOn = OraNoteEvent::Kind::NoteOn;
constexpr auto kOff = OraNoteEvent::Kind::NoteOff;

TEST(MidiFeedTicks, ConvertInTheWrittenOrder) {
  struct Case {
    double tick;
    double bpm;
    std::uint32_t rate;
    std::uint64_t frame;
  };
  // 480 ticks make one beat: at 120 bpm that is half a second, or 24,000 frames at 48 kHz. Results
  // round to the nearest frame, so one tick at 44.1 kHz, 45.9375 frames, gives 46, and 8 ticks,
  // 367.5, give 368.
  for (const Case& c : std::vector<Case>{
           {480, 120, 48000, 24000}, {1, 120, 48000, 50}, {1, 120, 44100, 46}, {8, 120, 44100, 368},
           {88, 120, 44100, 4042},  // 4042.4999999999995 in this order; 88 x 45.9375 would give 4043
           {0, 120, 44100, 0}}) {
    EXPECT_EQ(midi_feed::tick_frame(c.tick, c.bpm, c.rate), c.frame) << c.tick << " at " << c.rate;
  }
  EXPECT_EQ(midi_feed::tick_frame(1.7e308, 120, 48000), std::nullopt);  // overflows to infinity
  EXPECT_EQ(midi_feed::tick_frame(1e-300, 120, 48000), 0U);
  // A frame that is finite but too large saturates; only a result that is not finite is refused.
  EXPECT_EQ(midi_feed::tick_frame(1e30, 120, 48000), std::numeric_limits<std::uint64_t>::max());

  // The derivations use it with the session's tempo: none, 0, negative or not a number is 120.
  EXPECT_EQ(ora_events(session({clip({note(60, 88, 0)})}), 44100)[0], std::tuple(kOn, 60, 4042U));
  // Each of these reaches the derivation as a present but unusable bpm, and each must place tick
  // 480 as 120 bpm does, at 24,000.
  for (const Payload& bpm : {Payload(0.0), Payload(-5.0), Payload("fast")}) {
    EXPECT_EQ(midi_feed::bpm(session({}, bpm)), 120.0);
    EXPECT_EQ(ora_events(session({clip({note(60, 480, 0)})}, bpm), 48000)[0], std::tuple(kOn, 60, 24000U));
  }
  // Half the tempo doubles the frame, which shows that a usable bpm is not replaced by 120.
  EXPECT_EQ(ora_events(session({clip({note(60, 480, 0)})}, 60.0), 48000)[0], std::tuple(kOn, 60, 48000U));
}

TEST(MidiFeedNotes, ClipAndNoteRules) {
  // pitch 60.9 plays 60; 127.5, NaN-like strings and missing members are skipped.
  EXPECT_EQ(ora_events(session({clip({note(60.9, 0, 480), note(127.5, 0, 480), note("60", 0, 480),
                                      obj({{"pitch", 60.0}, {"startTick", 0.0}})})}),
                       48000),
            (std::vector<std::tuple<OraNoteEvent::Kind, int, std::uint64_t>>{{kOn, 60, 0}, {kOff, 60, 24000}}));

  // Clip at 1000 hiding 24000 frames: a note ending exactly at the offset is skipped, one
  // ending a frame later (tick 481 -> 24050 at 48 kHz) starts at the clip start; a later
  // note is cut at the clip end.
  const Payload hidden = session({clip({note(1, 0, 480), note(0, 0, 481), note(2, 960, 960)}, 1000, 30000, 24000.0)});
  // A source frame f plays at f - 24,000 + 1,000, and the clip ends at 31,000. Pitch 0 would start
  // before the clip and is moved to 1,000, ending at 24,050 - 23,000 = 1,050. Pitch 2 starts at
  // 48,000 - 23,000 = 25,000 and would end at 73,000, so it is cut to 31,000.
  EXPECT_EQ(ora_events(hidden, 48000),
            (std::vector<std::tuple<OraNoteEvent::Kind, int, std::uint64_t>>{
                {kOn, 0, 1000}, {kOff, 0, 1050}, {kOn, 2, 25000}, {kOff, 2, 31000}}));

  // Zero and negative durations: note on, then its note off at the same frame.
  for (double duration : {0.0, -240.0}) {
    // A negative duration counts as zero, so the note off does not land before its note on.
    EXPECT_EQ(ora_events(session({clip({note(64, 480, duration)})}), 48000),
              (std::vector<std::tuple<OraNoteEvent::Kind, int, std::uint64_t>>{{kOn, 64, 24000}, {kOff, 64, 24000}}))
        << duration;
  }
  // Two notes meeting at a frame keep their written order; clips of other tracks, bad
  // placements and hostile numbers are skipped without failing the derivation.
  EXPECT_EQ(ora_events(session({clip({note(60, 0, 480), note(62, 480, 480)}),
                                clip({note(70, 0, 480)}, 0, 1e9, Payload(), "t2"),
                                clip({note(71, 0, 480)}, -1.0), clip({note(72, 0, 480)}, 0, INFINITY),
                                clip({note(73, 1e300, 480), note(74, -1, 480), note(75, 0, NAN)}, 1e300, 1e300)}),
                       48000),
            (std::vector<std::tuple<OraNoteEvent::Kind, int, std::uint64_t>>{
                {kOn, 60, 0}, {kOff, 60, 24000}, {kOn, 62, 24000}, {kOff, 62, 48000}}));
}

TEST(MidiFeedNotes, Velocities) {
  // In order: zero, above range, absent, half and text. All five start at tick 0, so the ons keep
  // this order in the feed.
  const Payload s = session({clip({note(60, 0, 10, 0.0), note(61, 0, 10, 2.0), note(62, 0, 10), note(63, 0, 10, 0.5),
                                   note(64, 0, 10, "loud")})});
  NotePlanner planner = test_support::gm_program_0_planner();
  const auto feed = midi_feed::derive_track_feed(s, "t1", planner, 0, 48000);
  ASSERT_TRUE(feed);
  std::vector<int> velocities;
  for (const auto& e : feed->events) {
    // Skips the program change and the note offs, which carry no velocity to compare.
    if (const auto* on = std::get_if<NoteOn>(&e.kind)) velocities.push_back(on->velocity);
  }
  // Zero is raised to 1 because a MIDI note on with velocity 0 means a note off; 2.0 is held at
  // 127, and absent or non-numeric values become 100.
  EXPECT_EQ(velocities, (std::vector<int>{1, 127, 100, 64, 100}));  // 63.5 rounds away from zero

  std::vector<float> ora;
  const auto ora_feed = midi_feed::derive_ora_feed(s, "t1", 48000);
  for (const auto& e : ora_feed->ora_events) {
    if (e.kind == kOn) ora.push_back(e.velocity);
  }
  // "ora" velocities stay fractions: 0.0 is kept as it is, 2.0 is held at 1, and the default is
  // the same 100 of 127.
  EXPECT_EQ(ora, (std::vector<float>{0.0F, 1.0F, static_cast<float>(100.0 / 127.0), 0.5F,
                                     static_cast<float>(100.0 / 127.0)}));
}

TEST(MidiFeedSoundFont, PrefixPatchChangesAndOrder) {
  // Program 0 on bank 0:0 and program 5 on bank MSB 121, LSB 1.
  NotePlanner planner =
      BuiltPlanner{6, [](auto& layout) { layout.presets[5].bank = 121 | (1 << 8); }}.make();
  {
    // A session without clips still yields a feed that selects the patch. Bank 0:0 needs no bank
    // controllers, so the program change on channel 9 is the only event.
    const auto feed = midi_feed::derive_track_feed(session({}), "t1", planner, 0x0009U, 48000);
    ASSERT_TRUE(feed);
    ASSERT_EQ(feed->events.size(), 1U);
    EXPECT_EQ(feed->events[0], (midi_feed::InstrumentEvent{0, ProgramChange{9, 0}}));
    EXPECT_EQ(feed->patch_changes, (std::vector<midi_feed::PatchChange>{{0, 9, 0, 0, 0}}));
  }
  // Channel 0, program 5, bank MSB 121 and LSB 1, the bank given to preset 5 above.
  const std::uint32_t patch = 0U | (5U << 8) | (121U << 16) | (1U << 24);
  const auto feed =
      midi_feed::derive_track_feed(session({clip({note(60, 480, 480, 0.5), note(60, 0, 480)})}), "t1", planner, patch, 48000);
  ASSERT_TRUE(feed);
  // Three prefix events and an on and an off for each of the two notes.
  ASSERT_EQ(feed->events.size(), 7U);
  // Controllers 0 and 32 are the MIDI bank select MSB and LSB. They must come before the program
  // change, which picks its preset from the bank selected by then.
  EXPECT_EQ(feed->events[0], (midi_feed::InstrumentEvent{0, Controller{0, 0, 121}}));
  EXPECT_EQ(feed->events[1], (midi_feed::InstrumentEvent{0, Controller{0, 32, 1}}));
  EXPECT_EQ(feed->events[2], (midi_feed::InstrumentEvent{0, ProgramChange{0, 5}}));
  EXPECT_TRUE(std::holds_alternative<NoteOn>(feed->events[3].kind));  // the second note, at frame 0
  // At 24000: the first-listed note's on, then the second's off (stable by append order).
  EXPECT_TRUE(std::holds_alternative<NoteOn>(feed->events[4].kind));
  EXPECT_EQ(feed->events[4].frame, 24000U);
  EXPECT_EQ(feed->events[5], (midi_feed::InstrumentEvent{24000, NoteOff{0, 60}}));
  EXPECT_EQ(feed->events[6], (midi_feed::InstrumentEvent{48000, NoteOff{0, 60}}));
  EXPECT_EQ(feed->patch_changes, (std::vector<midi_feed::PatchChange>{{0, 0, 5, 121, 1}}));
  // At 24,000 the earlier note still counts, since its end is inclusive, and the one starting
  // there does not yet. One frame later they have swapped, so the count is 1 both times.
  EXPECT_EQ(feed->open_at(0, 60, 24000), 1U);
  EXPECT_EQ(feed->open_at(0, 60, 24001), 1U);
  EXPECT_EQ(feed->open_at(0, 60, 48001), 0U);
}

TEST(MidiFeedSoundFont, UnresolvedPatchAndNotesAreReported) {
  // Must exist before the derivations, since it catches only what is written during its lifetime.
  Lines diag;
  // Program 0 plays sample 0, whose decoded plane is missing: every note of it fails.
  NotePlanner unresolved = BuiltPlanner{1, {}, {0}}.make();
  const auto feed = midi_feed::derive_track_feed(
      session({clip({note(30, 0, 10), note(60, 0, 10)})}), "t1", unresolved, 0, 48000);
  ASSERT_TRUE(feed);
  // Notes that cannot be resolved are left out while the feed itself stays valid, unlike an
  // unresolved patch, which gives no feed at all.
  EXPECT_EQ(feed->events.size(), 1U);  // the program change only
  EXPECT_TRUE(feed->spans.starts.empty());
  // Both failed notes are reported in a single line with a count. Taking it here leaves the store
  // empty for the second half of the test.
  EXPECT_EQ(diag.take(), (std::vector<std::string>{
                             "engine-host: not rendering 2 note(s) on MIDI track t1: the mounted bank resolves no voice "
                             "for them"}));

  NotePlanner empty;  // over no bank
  EXPECT_EQ(midi_feed::derive_track_feed(session({}), "t1", empty, 0, 48000), nullptr);
  // The line break in the track id must come out escaped, or one report would spread over two
  // lines. The message names the bank LSB first: 2 from bit 24, 7 from bit 16, then program 3.
  EXPECT_EQ(midi_feed::derive_track_feed(session({}), "t\n2", empty, (3U << 8) | (7U << 16) | (2U << 24), 48000),
            nullptr);
  EXPECT_EQ(diag.take(), (std::vector<std::string>{
                             "engine-host: not rendering MIDI track t1: the mounted bank resolves no patch 0:0:0 on "
                             "channel 0 (NoPreset { channel: 0, program: 0 })",
                             "engine-host: not rendering MIDI track t\\n2: the mounted bank resolves no patch 2:7:3 on "
                             "channel 0 (NoPreset { channel: 0, program: 3 })"}));
}

TEST(MidiFeedSpans, OpenAtCountsNotesSoundingBeforeTheFrame) {
  midi_feed::InstrumentFeed feed;
  // Each span is start, channel, key and end. The last one has zero length.
  feed.spans = midi_feed::span_index({{100, 0, 60, 200}, {150, 0, 61, 160}, {150, 1, 60, 300}, {150, 0, 60, 150}});
  // A note is open when start < frame <= end: the span from 100 to 200 counts at 101 and at 200,
  // but not at 100 or 201. The zero-length note at 150 meets this at no frame, so the count stays
  // 1 at 150 and 151.
  for (const auto& [frame, open] : std::vector<std::pair<std::uint64_t, std::size_t>>{
           {100, 0}, {101, 1}, {150, 1}, {151, 1}, {200, 1}, {201, 0}}) {
    EXPECT_EQ(feed.open_at(0, 60, frame), open) << frame;
  }
  EXPECT_EQ(feed.open_at(0, 61, 155), 1U);
  EXPECT_EQ(feed.open_at(1, 60, 250), 1U);
  // A channel without notes gives 0 and is not an error.
  EXPECT_EQ(feed.open_at(2, 60, 250), 0U);
}

TEST(MidiFeedSpans, OraFeedIndexesItsNotes) {
  const auto feed = midi_feed::derive_ora_feed(
      session({clip({note(60, 0, 480), note(62, 480, 480), note(60, 240, 480), note(61, 480, 0)})}), "t1", 48000);
  // The notes above in their written order as frames, all on channel 0, including the zero-length
  // one at 24,000.
  const auto expected = midi_feed::span_index(
      {{0, 0, 60, 24000}, {24000, 0, 62, 48000}, {12000, 0, 60, 36000}, {24000, 0, 61, 24000}});
  EXPECT_EQ(feed->spans.starts, expected.starts);
  EXPECT_EQ(feed->spans.ends, expected.ends);
  // The first note ends exactly here and still counts, next to the one from 12,000 to 36,000; one
  // frame later just the second is left.
  EXPECT_EQ(feed->open_at(0, 60, 24000), 2U);
  EXPECT_EQ(feed->open_at(0, 60, 24001), 1U);
}

TEST(MidiFeedTracks, AudibleMidiTracksWithMutedAndSoloed) {
  const auto ids = [](std::vector<Payload> tracks) {
    const payload::Array all(tracks.begin(), tracks.end());
    std::vector<std::string> out;
    // Copies each id into a string while the array it was read from is still alive.
    for (auto id : midi_feed::instrument_track_ids(all)) out.emplace_back(id);
    return out;
  };
  const Payload a = obj({{"id", "a"}, {"kind", "midi"}});
  const Payload b = obj({{"id", "b"}, {"kind", "midi"}, {"muted", true}});
  const Payload c = obj({{"id", "c"}, {"kind", "midi"}, {"soloed", true}});
  const Payload audio_solo = obj({{"id", "x"}, {"kind", "audio"}, {"soloed", true}});
  const Payload master_solo = obj({{"id", "m"}, {"kind", "master"}, {"soloed", true}});
  const Payload no_id = obj({{"id", 3.0}, {"kind", "midi"}});
  // The muted track and the one whose id is a number drop out, and a soloed master does not
  // silence the others.
  EXPECT_EQ(ids({a, b, no_id, master_solo}), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids({a, b, c}), (std::vector<std::string>{"c"}));
  // A solo on an audio track silences MIDI tracks too, although the audio track itself is not
  // listed.
  EXPECT_TRUE(ids({a, audio_solo}).empty());
}

TEST(MidiFeedDrums, HitsTakeZonesAndRoundRobinPerDerivation) {
  using drum_kit_prepare::PreparedDrumKit;
  // Each call makes a separate empty sample, since the test tells samples apart by address alone.
  auto sample = [] { return std::make_shared<const drum_kit_prepare::sample::PreparedDrumSample>(); };
  const auto soft = sample();
  const auto loud_a = sample();
  const auto loud_b = sample();
  PreparedDrumKit kit;
  // Two velocity zones for one note: a single soft sample up to 0.5, and two loud samples that
  // take turns up to 0.9.
  kit.notes.push_back({{{{soft}, 0.0F, 0.5F}, {{loud_a, loud_b}, 0.5F, 0.9F}}, 38});
  // Keys 38 and 37 both lead to note 0, so hits on either key advance the same round robin.
  kit.key_table[38] = 0;
  kit.key_table[37] = 0;

  // Durations do not matter; a hit before the offset sounds at the clip start; velocity
  // above every bound takes the last zone; key 36 has no note.
  const Payload s = session({clip({obj({{"pitch", 38.0}, {"startTick", 0.0}}), note(38, 480, -99, 1.0),
                                   note(37.5, 960, 0, 0.7), note(38, 1440, 0, 0.2), note(36, 0, 0)},
                                  100, 1e9, 1000.0)});
  // The second pass must repeat the first: the round robin starts over with each derivation and
  // leaves nothing behind in the kit.
  for (int derivation = 0; derivation < 2; ++derivation) {
    const auto feed = midi_feed::derive_drum_sampler_feed(s, "t1", kit, 48000);
    ASSERT_EQ(feed->kind, midi_feed::FeedKind::DrumSampler);
    // Five notes are written, and the one on key 36 yields no hit.
    ASSERT_EQ(feed->drum_events.size(), 4U);
    std::vector<const void*> played;
    std::vector<std::uint64_t> frames;
    for (const auto& e : feed->drum_events) {
      played.push_back(e.sample.get());
      frames.push_back(e.frame);
    }
    // The first hit has no velocity and takes 100/127, about 0.79, so it plays loud_a. The second,
    // at 1.0, falls into the last zone and plays loud_b. Pitch 37.5 plays key 37 at 0.7 and wraps
    // around to loud_a, and 0.2 picks the soft sample.
    EXPECT_EQ(played, (std::vector<const void*>{loud_a.get(), loud_b.get(), loud_a.get(), soft.get()}));
    // With a start of 100 and an offset of 1,000, a hit at f moves to f - 900: 24,000 becomes
    // 23,100. The one at 0 would fall before the clip and is moved to 100.
    EXPECT_EQ(frames, (std::vector<std::uint64_t>{100, 23100, 47100, 71100}));
    EXPECT_EQ(feed->drum_events[0].velocity, static_cast<float>(100.0 / 127.0));
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
