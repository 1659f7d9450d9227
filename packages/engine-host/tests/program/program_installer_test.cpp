// The program installer: instance assignment and feeds, instrument lanes, meter names and
// layout ids with their overflow lines, previews and aux auditions through the installer,
// drum-kit scheduling.
#include "program_installer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "drum_kits.hpp"
#include "ora_params.hpp"
#include "params.hpp"
#include "support/alloc_probe.hpp"
#include "support/built_planner.hpp"
#include "support/program_fixtures.hpp"
#include "support/session_builders.hpp"

namespace tarvik_engine_host::program_slot {
namespace {
namespace TARVIK_UNITY_ID {

using test_support::arr;
using test_support::DiagCapture;
using test_support::obj;
using test_support::Payload;
using test_support::TestSources;

// Neither holds anything, so these installations depend on the session payload alone.
const mix_graph::NoLiveValues kNoOverlay;
const TestSources kNoSources;

// Plays from the bank unless a test passes another instrument.
Payload midi(const std::string& id, Payload instrument = obj({{"instrumentId", "gm-player"}})) {
  return obj({{"id", id}, {"kind", "midi"}, {"instrument", std::move(instrument)}});
}
Payload audio(const std::string& id) { return obj({{"id", id}, {"kind", "audio"}}); }
// The kit is given as a number, the position in the catalogue: with the kits set up further down,
// 2 means "kit-c".
Payload drums(const std::string& id, double kit) {
  return midi(id, obj({{"instrumentId", "drum-sampler"}, {"values", obj({{"kit", kit}})}}));
}
Payload session(std::vector<Payload> tracks) { return obj({{"tracks", arr(std::move(tracks))}}); }

// Planners over a bank holding General MIDI program 0.
std::vector<NotePlanner> planners(std::size_t n) {
  return std::vector<NotePlanner>(n, test_support::gm_program_0_planner());
}

// An installer with sixteen planners, and so sixteen instances. The slot is declared first because
// the installer is built from it. Diagnostic lines are collected in `diag`, and taking them
// empties it, so each check sees only the lines since the last one.
class Installer : public ::testing::Test {
 protected:
  // Installs loudly by default. With `parameters_only` set, diagnostics stay silent, and feeds and
  // instance assignments are left as they were.
  program::Derived install(const Payload& s, bool parameters_only = false) {
    return installer.install_with_graph(s, kNoSources, kNoOverlay, {}, parameters_only);
  }
  // Returns an owning pointer, so a test that keeps it holds that program alive after newer ones
  // are installed, as the audio thread would.
  std::shared_ptr<const mixer::RenderProgram> current() const { return slot->current().program; }

  std::shared_ptr<ProgramSlot> slot = ProgramSlot::make();
  ProgramInstaller installer{slot, 48000, planners(16)};
  DiagCapture diag;
};

TEST_F(Installer, SessionWithoutTracksInstallsAnEmptyProgramAndEmptiesEveryInstance) {
  install(session({midi("m")}));
  // Read before the second installation, so that the rise by exactly one below can be pinned on
  // it.
  const auto token = installer.feed_slot(0)->token();
  EXPECT_NE(installer.feed_slot(0)->feed(), nullptr);
  const auto derived = install(obj({}));
  EXPECT_EQ(slot->current().generation, 2U);
  EXPECT_TRUE(current()->clips.clips().empty());
  // A program has a lane for each instance even when no track uses it; unused lanes simply have no
  // feed slot.
  ASSERT_EQ(current()->instrument_lanes.size(), 16U);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_FALSE(installer.assigned_track(i));
    EXPECT_EQ(current()->instrument_lanes[i].feed_slot, nullptr);
  }
  // Emptying an instance is itself a publication. The token moves on, which lets a reader notice
  // that the feed has become null.
  EXPECT_EQ(installer.feed_slot(0)->token(), token + 1);
  EXPECT_EQ(installer.feed_slot(0)->feed(), nullptr);
  EXPECT_TRUE(derived.program.clips.clips().empty());  // the program was moved out
}

TEST_F(Installer, MidiTracksPastThePoolAreReportedOnEveryLoudInstallation) {
  std::vector<Payload> tracks;
  for (int i = 0; i < 17; ++i) tracks.push_back(midi("m" + std::to_string(i)));
  const Payload s = session(tracks);
  // The same session twice gives the same line twice. This warning is not held back when nothing
  // changed, unlike the one for meter overflow.
  for (int round = 0; round < 2; ++round) {
    install(s);
    EXPECT_EQ(diag.take(),
              std::vector<std::string>{
                  "engine-host: 1 audible MIDI track(s) past the 16-instance pool are not rendered"});
  }
  install(s, true);
  EXPECT_TRUE(diag.take().empty());
  // Tracks take instances in session order, so "m15" gets the last one and "m16" gets none.
  EXPECT_EQ(installer.assigned_track(15), "m15");
  ASSERT_EQ(current()->instrument_lanes.size(), 16U);
  EXPECT_EQ(current()->instrument_lanes[15].feed_slot, installer.feed_slot(15));
}

TEST_F(Installer, UnmappedInstrumentPlaysGmProgramZeroWithOneLine) {
  install(session({midi("plain", obj({}))}));
  EXPECT_EQ(diag.take(),
            std::vector<std::string>{
                "engine-host: MIDI track plain declares no instrument this host maps: playing GM program 0"});
  const auto feed = installer.feed_slot(0)->feed();
  ASSERT_NE(feed, nullptr);
  // The feed opens with a single patch change whose fields are all zero.
  EXPECT_EQ(feed->patch_changes, (std::vector<midi_feed::PatchChange>{{0, 0, 0, 0, 0}}));
}

TEST_F(Installer, ReorderingReassignsInstancesWithStopAllAndFreshFeeds) {
  auto [sender, receiver] = preview::preview_queue();
  installer.set_preview_sender(std::move(sender));
  install(session({midi("a"), midi("b")}));
  std::vector<instrument::InstrumentState> instruments(16);
  // Empties the queue, so that the counts taken next hold only what the first assignment caused.
  receiver.drain_commands(instruments, *current());  // the first assignment stops instances 0 and 1
  const auto tokens = std::pair(installer.feed_slot(0)->token(), installer.feed_slot(1)->token());
  const auto applied = std::pair(instruments[0].applied_commands(), instruments[1].applied_commands());

  install(session({midi("b"), midi("a")}));
  EXPECT_EQ(installer.assigned_track(0), "b");
  EXPECT_EQ(installer.assigned_track(1), "a");
  // The feed follows the track to its new instance. Without the stop-all counted below, notes
  // started for the previous track could go on sounding there.
  EXPECT_EQ(installer.feed_slot(0)->feed()->track_id, "b");
  EXPECT_EQ(installer.feed_slot(0)->token(), tokens.first + 1);
  EXPECT_EQ(installer.feed_slot(1)->token(), tokens.second + 1);
  receiver.drain_commands(instruments, *current());
  EXPECT_EQ(instruments[0].applied_commands(), applied.first + 1);
  EXPECT_EQ(instruments[1].applied_commands(), applied.second + 1);
  // Instance 2 never had a track, so neither installation sent it a stop-all.
  EXPECT_EQ(instruments[2].applied_commands(), 0U);

  // Unchanged assignment: no stop-all, but a SoundFont instance still gets a fresh feed.
  install(session({midi("b"), midi("a")}));
  EXPECT_EQ(installer.feed_slot(0)->token(), tokens.first + 2);
  receiver.drain_commands(instruments, *current());
  EXPECT_EQ(instruments[0].applied_commands(), applied.first + 1);
}

TEST_F(Installer, ImportedBankKeepsItsInstanceSilent) {
  // The track is mapped, but its bank is not the one the planners hold. The null feed is
  // published, as the token of 1 shows, and no other preset is played in its place.
  install(session({midi("a", obj({{"instrumentId", "gm-player"}, {"bankId", "imported"}}))}));
  EXPECT_EQ(installer.feed_slot(0)->token(), 1U);
  EXPECT_EQ(installer.feed_slot(0)->feed(), nullptr);
}

TEST_F(Installer, ParametersOnlyRebuildsLanesAndNamesButPublishesNoFeeds) {
  install(session({midi("a")}));
  const auto token = installer.feed_slot(0)->token();
  // Adds a track in a quiet installation, to separate what is rebuilt each time from what only a
  // loud installation does.
  install(session({midi("a"), midi("b")}), true);
  EXPECT_EQ(installer.feed_slot(0)->token(), token);
  EXPECT_FALSE(installer.assigned_track(1));  // assignment waits for a loud installation
  ASSERT_EQ(current()->instrument_lanes.size(), 16U);
  EXPECT_NE(current()->instrument_lanes[1].feed_slot, nullptr);  // the route is there
  EXPECT_EQ(installer.meter_ids()->clone().track_ids, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Installer, TrackOverflowIsReportedOnChangeToNonZeroAndLayoutIdsMoveOnlyOnChange) {
  // Builds n audio tracks. Only the first name can be chosen, so a test can change the names
  // without changing the count.
  auto tracks_of = [](int n, const std::string& first = "t0") {
    std::vector<Payload> tracks{audio(first)};
    for (int i = 1; i < n; ++i) tracks.push_back(audio("t" + std::to_string(i)));
    return session(std::move(tracks));
  };
  // 70 tracks for 64 meter slots leave 6 over.
  install(tracks_of(70));
  EXPECT_EQ(diag.take(), std::vector<std::string>{
                             "engine-host: 6 track(s) past the 64-slot meter capacity are not metered"});
  const auto ids = installer.meter_ids()->clone();
  EXPECT_EQ(ids.track_ids.size(), 64U);
  EXPECT_EQ(ids.track_layout_id, 1U);
  EXPECT_EQ(current()->layout_ids[mixer::kTrackMeterLayout], 1U);

  // The names are the same, so the layout id stays, and the overflow is still 6, so it is not
  // reported a second time.
  install(tracks_of(70));
  EXPECT_TRUE(diag.take().empty());
  EXPECT_EQ(installer.meter_ids()->clone().track_layout_id, 1U);
  // Brings the overflow back to zero, which makes the next loud overflow worth a line again.
  install(tracks_of(60));
  EXPECT_TRUE(diag.take().empty());
  // A quiet installation prints nothing and does not count as having reported: the loud one after
  // it still gives its line.
  install(tracks_of(70), true);
  EXPECT_TRUE(diag.take().empty());
  install(tracks_of(70));
  EXPECT_EQ(diag.take().size(), 1U);

  const auto before = installer.meter_ids()->clone().track_layout_id;
  // One changed name is enough for a new layout id. The program and the meter names must move to
  // it together, because a reader matches meter values to names by this id.
  install(tracks_of(70, "renamed"));
  EXPECT_EQ(installer.meter_ids()->clone().track_layout_id, before + 1);
  EXPECT_EQ(current()->layout_ids[mixer::kTrackMeterLayout], before + 1);
}

TEST_F(Installer, SendAndTelemetryOverflowLines) {
  // 14 tracks with 5 sends and 5 compressors each make 70 of both, 6 past each limit of 64. With
  // the buses there are 19 tracks, so no line about track meters appears.
  std::vector<Payload> tracks;
  for (int b = 0; b < 5; ++b) tracks.push_back(obj({{"id", "bus" + std::to_string(b)}, {"kind", "bus"}}));
  for (int t = 0; t < 14; ++t) {
    payload::Array sends;
    for (int b = 0; b < 5; ++b) sends.push_back(test_support::send("bus" + std::to_string(b)));
    payload::Array effects;
    for (int e = 0; e < 5; ++e) {
      effects.push_back(obj({{"effectId", "e" + std::to_string(e)}, {"type", "compressor"}}));
    }
    tracks.push_back(obj({{"id", "t" + std::to_string(t)},
                          {"kind", "audio"},
                          {"sends", Payload(std::move(sends))},
                          {"effects", Payload(std::move(effects))}}));
  }
  install(session(std::move(tracks)));
  EXPECT_EQ(diag.take(),
            (std::vector<std::string>{
                "engine-host: 6 send edge(s) past the 64-slot send-meter capacity are not metered (#4372)",
                "engine-host: 6 measuring effect(s) past the 64-slot effect telemetry capacity report "
                "nothing \u2014 "
                "their meters stay dark (#4363, #4384)"}));
  const auto ids = installer.meter_ids()->clone();
  EXPECT_EQ(ids.send_edges.size(), 64U);
  EXPECT_EQ(ids.telemetry_ids.size(), 64U);
  EXPECT_EQ(ids.send_layout_id, 1U);
  // Track, send and telemetry names have separate layout ids, and each of them moves from 0 to 1
  // with the first installation.
  EXPECT_EQ(current()->layout_ids, (std::array<std::uint64_t, 3>{1, 1, 1}));
}

TEST_F(Installer, RetuneToTheSameRateOrWithoutPlannersKeepsThePool) {
  install(session({midi("a")}));
  // The rate is unchanged, so the two planners are ignored and the pool keeps its 16 instances.
  installer.retune(48000, planners(2));
  EXPECT_EQ(installer.instance_count(), 16U);
  // A new rate without planners is taken over, but there is nothing to build a pool from:
  // instances and assignments stay.
  installer.retune(44100, {});
  EXPECT_EQ(installer.sample_rate(), 44100U);
  EXPECT_EQ(installer.assigned_track(0), "a");
  // Rate and planners together replace the pool. The new instances start unassigned until the next
  // installation.
  installer.retune(96000, planners(4));
  EXPECT_EQ(installer.instance_count(), 4U);
  EXPECT_FALSE(installer.assigned_track(0));
}

TEST_F(Installer, SlotsReplacedByARetuneLiveWhileAReaderHoldsTheirFeed) {
  install(session({midi("a")}));
  // A weak pointer, so the test can watch the slot's lifetime without prolonging it.
  const std::weak_ptr<instrument_feed_slot::InstrumentFeedSlot> old_slot = installer.feed_slot(0);
  instrument_feed_slot::InstrumentFeedReader reader;  // the audio thread, still on the old program
  // The locked pointer lives only for this statement. From here on the reader holds the feed, and
  // the slot depends on what else refers to it.
  ASSERT_TRUE(reader.poll(old_slot.lock().get()));
  ASSERT_NE(reader.feed(), nullptr);
  installer.retune(44100, planners(16));
  // Several installations push the programs from before the retune out of the program slot, so
  // that they no longer account for the slot being alive.
  for (int i = 0; i < 3; ++i) install(session({midi("a")}));
  EXPECT_FALSE(old_slot.expired());  // its feed is still rendered: the slot keeps it
  // Polling with no slot makes the reader drop its feed. The installations that follow can then
  // let the old slot go.
  reader.poll(nullptr);
  for (int i = 0; i < 3; ++i) install(session({midi("a")}));
  EXPECT_TRUE(old_slot.expired());
}

// The audio thread holds a program from before a retune and reads the old slot only after
// the installer has moved on: the slot (and with it the feed) stays until no program can
// lead a reader to it, so the reader never drops the last reference to a feed.
TEST_F(Installer, ARetiredSlotStaysWhileAProgramCanStillLeadTheReaderToIt) {
  install(session({midi("a")}));
  std::shared_ptr<const mixer::RenderProgram> held = current();  // the audio thread's program
  installer.retune(44100, planners(16));
  install(session({midi("a")}));
  instrument_feed_slot::InstrumentFeedReader reader;
  // The poll comes after the retune and a new installation: the old program still leads to the old
  // slot, and its feed must still be there.
  ASSERT_TRUE(reader.poll(held->instrument_lanes.at(0).feed_slot.get()));
  ASSERT_NE(reader.feed(), nullptr);
  held.reset();  // the audio thread adopts the newer program
  // Two more installations give the installer the chance to discard the old slot while the reader
  // still has its feed.
  install(session({midi("a")}));
  install(session({midi("a")}));
  tarvik_test::alloc_probe::Counts counts;
  {
    tarvik_test::alloc_probe::Probe probe;
    // Here the reader changes from the old feed to the new one. Were its reference the last, the
    // old feed would be freed inside this call, and the probe would count it.
    reader.poll(current()->instrument_lanes.at(0).feed_slot.get());
    counts = probe.counts();
  }
  EXPECT_EQ(counts, (tarvik_test::alloc_probe::Counts{})) << "the reader allocated or freed";
  EXPECT_NE(reader.feed(), nullptr);
}

TEST_F(Installer, FollowsTheShareRate) {
  auto share = render_share::RenderShare::make(48000, 2);
  installer.set_render_share(share);
  // Share and installer are both at 48000 Hz, so there is nothing to follow.
  EXPECT_FALSE(installer.follow_share_rate());
  // Supplies the planners for a rate change that comes from the share. It returns three, so the
  // size of the pool shows that it was used.
  installer.set_mount_planners([](std::uint32_t) { return planners(3); });
  share->set_sample_rate(44100);
  EXPECT_EQ(installer.follow_share_rate(), 44100U);
  EXPECT_EQ(installer.instance_count(), 3U);
}

TEST_F(Installer, AuxAuditionsAreQueuedAndTheirCommandsComeBack) {
  // Without a sender the id is consumed and nothing is sent.
  EXPECT_EQ(installer.play_aux({test_support::make_resident({{0.5f}}), 0, 1}), std::pair(false, 1U));
  auto [sender, receiver] = preview::preview_queue();
  installer.set_preview_sender(std::move(sender));
  // The id is 2 because the refused play above used up 1.
  EXPECT_EQ(installer.play_aux({test_support::make_resident({{0.5f, 0.5f}}), 0, 2}), std::pair(true, 2U));
  installer.stop_aux(2);
  // The play and the stop are applied in one drain, in order, so no voice keeps a source.
  receiver.drain_commands();
  for (const auto& voice : receiver.aux_bank().voices()) EXPECT_FALSE(voice.source);
  // Ids wrap from the highest 32-bit value to 1, so 0 is not handed out.
  installer.next_aux_id_for_tests(0xFFFFFFFFU);
  EXPECT_EQ(installer.play_aux({test_support::make_resident({{0.5f}}), 0, 1}).second, 0xFFFFFFFFU);
  EXPECT_EQ(installer.play_aux({test_support::make_resident({{0.5f}}), 0, 1}).second, 1U);
  // A full ring refuses at once.
  for (int i = 0; i < 70; ++i) installer.stop_aux(7);
  EXPECT_FALSE(installer.play_aux({test_support::make_resident({{0.5f}}), 0, 1}).first);
}

TEST_F(Installer, NotePreviewsReachTheInstanceThatPlaysTheTrack) {
  auto [sender, receiver] = preview::preview_queue();
  installer.set_preview_sender(std::move(sender));
  const Payload s = session(
      {audio("x"), obj({{"id", "o"}, {"kind", "midi"}, {"instrument", obj({{"instrumentId", "ora"}})}})});
  // The audio track "x" takes no instance, so "o" plays on instance 0.
  install(s);
  std::vector<instrument::InstrumentState> instruments(16);
  receiver.drain_commands(instruments, *current());
  // Taken after draining the stop-all of the installation, so that only the previews are counted
  // below.
  const auto before = instruments[0].applied_commands();
  installer.dispatch_preview(s, {"o", 60.0, 0.8, preview::NoteRequestKind::StopAll});
  installer.dispatch_preview(s,
                             {"x", 60.0, 0.8, preview::NoteRequestKind::StopAll});  // not an instrument track
  installer.dispatch_preview(s, {"o", 60.0, 0.8, preview::NoteRequestKind::NoteOn});  // no bank: no command
  receiver.drain_commands(instruments, *current());
  // Of the three requests only the stop-all for "o" arrives, and it reaches no other instance.
  EXPECT_EQ(instruments[0].applied_commands(), before + 1);
  for (std::size_t i = 1; i < instruments.size(); ++i) EXPECT_EQ(instruments[i].applied_commands(), 0U);
}

// An "ora" lane's snapshot is the track's values with the live "setInstrumentParam"
// values laid over them, rebuilt by a parameters-only installation; other tracks' live
// values and non-"ora" lanes are untouched.
TEST_F(Installer, OraSnapshotsCarryTheLiveInstrumentParameters) {
  params::ParamOverlay overlay;
  // The view refers to the overlay and must not outlive it. Values posted later are visible
  // through it, so both installations can use the same view.
  const mix_graph::OverlayView<params::ParamOverlay> live(overlay);
  const Payload s = session(
      {midi("g"), midi("o", obj({{"instrumentId", "ora"}, {"values", obj({{"master-volume", 0.5}, {"oscA-level", 1.0}})}}))});
  const auto& names = ora_params::kSlotIds;
  // Gives the index of a parameter in the snapshot. An unknown id would give the size of the
  // table, one past its end, so only known ids may be passed.
  const auto slot_of = [&](std::string_view id) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), id) - names.begin());
  };
  auto snapshot = [&] { return current()->instrument_lanes[1].ora_snapshot; };
  installer.install_with_graph(s, kNoSources, live, {}, false);
  ASSERT_TRUE(snapshot());
  EXPECT_EQ(snapshot()->values[slot_of("master-volume")], 0.5F);
  EXPECT_FALSE(current()->instrument_lanes[0].ora_snapshot);

  // Only the first post may change the snapshot. The second is for another track, and the third
  // names no known parameter, yet it is still accepted as handled.
  for (const Payload& post : {arr({"o", "master-volume", 0.25}), arr({"g", "oscA-level", 0.0}),
                              arr({"o", "not-a-parameter", 3.0})}) {
    ASSERT_TRUE(params::handle_post(overlay, "setInstrumentParam", post));
  }
  installer.install_with_graph(s, kNoSources, live, {}, true);
  ASSERT_TRUE(snapshot());
  EXPECT_EQ(snapshot()->values[slot_of("master-volume")], 0.25F);
  // The 0.0 was posted for "g", so the level stored in the track "o" remains.
  EXPECT_EQ(snapshot()->values[slot_of("oscA-level")], 1.0F);
  EXPECT_FALSE(current()->instrument_lanes[0].ora_snapshot);
}

// A catalogue that failed to parse touches only "drum-sampler" tracks (they play General
// MIDI): an "ora" track keeps its "ora" feed and lane.
TEST_F(Installer, AFailedCatalogueLeavesOraTracksOra) {
  // Resets the global catalogue from a destructor, because a fatal assertion leaves the test early
  // and this fixture has no teardown of its own.
  struct Restore {
    ~Restore() { drum_kits::set_catalogue_for_tests(std::nullopt); }
  } restore;
  drum_kits::set_catalogue_failed_for_tests();
  install(session({midi("o", obj({{"instrumentId", "ora"}})), drums("d", 0), midi("g")}));
  const midi_feed::FeedKind expected[] = {midi_feed::FeedKind::Ora, midi_feed::FeedKind::SoundFont,
                                          midi_feed::FeedKind::SoundFont};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const auto feed = installer.feed_slot(i)->feed();
    ASSERT_NE(feed, nullptr);
    EXPECT_EQ(feed->kind, expected[i]);
  }
  EXPECT_TRUE(current()->instrument_lanes[0].ora_snapshot);
}

// Adds a catalogue of three kits that all use key 36, and a sample source in which one sample is
// missing. The catalogue is global, so the teardown removes it again.
class DrumKits : public Installer {
 protected:
  void SetUp() override {
    drum_kits::set_catalogue_for_tests(
        drum_kits::DrumCatalogue{{{.id = "kit-a",
                                   .notes = {{36, {{{"a1.flac", "a2.flac"}, 0.0F, 1.0F}}}},
                                   .sample_asset_ids = {"drum-sha256:a1", "drum-sha256:a2"}},
                                  {.id = "kit-b",
                                   .notes = {{36, {{{"b1.flac"}, 0.0F, 1.0F}}}},
                                   .sample_asset_ids = {"drum-sha256:b1"}},
                                  {.id = "kit-c",
                                   .notes = {{36, {{{"c1.flac"}, 0.0F, 1.0F}}}},
                                   .sample_asset_ids = {"drum-sha256:c1"}}}});
  }
  void TearDown() override { drum_kits::set_catalogue_for_tests(std::nullopt); }

  class Held final : public DrumSampleSource {
   public:
    // Every sample is at hand except the only one of "kit-b", so that kit can never be staged.
    std::optional<drum_kit_worker::HeldSample> held_drum_sample(std::string_view id) const override {
      if (id == "drum-sha256:b1") return std::nullopt;
      return drum_kit_worker::HeldSample{std::make_shared<const std::vector<std::uint8_t>>(4, 1), 4};
    }
  } held;
};

TEST_F(DrumKits, UnchangedKitKeepsItsFeedAndAChangedKitIsSilencedUntilPrepared) {
  install(session({drums("d", 0)}));
  const auto token = installer.feed_slot(0)->token();
  EXPECT_EQ(installer.feed_slot(0)->feed(), nullptr);
  installer.feed_slot(0)->publish(
      std::make_shared<const midi_feed::InstrumentFeed>());  // as the worker would
  install(session({drums("d", 0)}));
  // The one step comes from the publication made by hand just above. Installing the same kit again
  // publishes nothing and so keeps the prepared feed.
  EXPECT_EQ(installer.feed_slot(0)->token(), token + 1);
  EXPECT_NE(installer.feed_slot(0)->feed(), nullptr);
  install(session({drums("d", 2)}));
  // Another kit publishes an empty feed at once, so the old kit is not heard while the new one is
  // being prepared.
  EXPECT_EQ(installer.feed_slot(0)->token(), token + 2);
  EXPECT_EQ(installer.feed_slot(0)->feed(), nullptr);
}

TEST_F(DrumKits, SchedulingStagesKitsWhoseSamplesAreAllResident) {
  // Muted, so it gets no instance, but its kit is still worth preparing.
  Payload muted = drums("quiet", 2);
  muted.push("muted", true);
  const Payload s = session({drums("d1", 0), drums("d2", 0), drums("d3", 1), std::move(muted)});
  install(s);
  const auto silenced_token = installer.feed_slot(2)->token();
  installer.schedule_drum_kits(s, held);
  const auto targets = installer.drum_kit_worker()->staged_targets();
  // "kit-a" and "kit-c" are staged, while "kit-b" waits for its sample.
  ASSERT_EQ(targets.size(), 2U);
  EXPECT_EQ(targets[0].kit_id, "kit-a");
  // Two tracks with the same kit share one target, with a lane for each, so the kit is prepared
  // once.
  ASSERT_EQ(targets[0].lanes.size(), 2U);
  EXPECT_EQ(targets[0].lanes[1].track_id, "d2");
  EXPECT_EQ(targets[0].sample_bytes.size(), 2U);
  EXPECT_TRUE(targets[0].sample_bytes.contains("a2.flac"));  // by file name
  EXPECT_EQ(targets[1].kit_id, "kit-c");  // played only by a muted track: staged without lanes
  EXPECT_TRUE(targets[1].lanes.empty());
  EXPECT_EQ(targets[0].session, targets[1].session);               // one snapshot per call
  EXPECT_EQ(installer.feed_slot(2)->token(), silenced_token + 1);  // kit-b misses a sample
  // Staging is not preparing: no kit has been completed yet, so all three are listed, including
  // the staged ones.
  EXPECT_EQ(installer.unprepared_drum_kits(), (std::vector<std::string>{"kit-a", "kit-b", "kit-c"}));

  // A session without drum tracks replaces the staged targets with none, so work for kits no
  // longer in use is dropped.
  installer.schedule_drum_kits(session({audio("x")}), held);
  EXPECT_TRUE(installer.drum_kit_worker()->staged_targets().empty());
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::program_slot
