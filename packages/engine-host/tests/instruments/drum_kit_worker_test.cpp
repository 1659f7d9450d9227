// The drum-kit worker over a small catalogue of its own: staging, activation and the
// cache, feed installation through lane tokens, kit-state reports through the
// connection's history, pinned sample bytes, and destruction mid-preparation.
#include "drum_kit_worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>

#include "asset_transition.hpp"
#include "diag.hpp"
#include "kit_state_reports.hpp"
#include "support/alloc_probe.hpp"
#include "support/media_files.hpp"
#include "support/session_builders.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using drum_kit_worker::DrumKitLane;
using drum_kit_worker::DrumKitTarget;
using drum_kit_worker::DrumKitWorker;
using drum_kit_worker::HeldSample;
using instrument_feed_slot::InstrumentFeedSlot;
using payload::Payload;
using test_support::arr;
using test_support::obj;

// Waits for `done` (bounded); the worker's thread runs on its own.
template <class F>
bool eventually(F done) {
  // The deadline is fixed once on the steady clock, so a wall-clock change cannot stretch or cut
  // the wait. The condition is tested before the deadline, so one that already holds returns true
  // without sleeping, and false means a test failed after 30 seconds had passed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Keeps the published events in arrival order. The worker may publish from its own thread while
// the test reads, so both sides take the mutex.
class Events final : public event_sink::EventSink {
 public:
  bool publish(Payload event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    return true;
  }
  // Returns a copy taken under the lock, so a test can compare or index the events while more
  // arrive.
  std::vector<Payload> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Payload> events_;
};

// Diagnostic lines from any thread.
class Lines {
 public:
  // The store is static and outlives each instance, so it is emptied before the sink goes in;
  // otherwise lines from an earlier test would show up in exact comparisons. Two live instances
  // would share one store, and the first to be destroyed would remove the sink for both.
  Lines() {
    std::lock_guard lock(mutex());
    store().clear();
    tarvik_common::diag::set_sink_for_tests([](std::string_view line) {
      std::lock_guard lock(mutex());
      // Drops trailing newlines: for "abc\n" the last other character is at 2, so three characters
      // are kept. For a line of nothing but newlines the search gives npos, and npos + 1 wraps to
      // 0, which stores an empty string.
      store().emplace_back(line.substr(0, line.find_last_not_of('\n') + 1));
    });
  }
  // Tests declare their Lines before the worker, so the worker is destroyed first and this sink is
  // still in place for what its thread prints until then.
  ~Lines() { tarvik_common::diag::set_sink_for_tests(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex());
    return store();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> s;
    return s;
  }
};

// The audio files are made once for the suite and shared through the static directory, whereas the
// event sink and the history are members, so each test starts with fresh ones. A test that never
// calls bind() leaves its worker unconnected to either.
class DrumKitWorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Three inputs for three outcomes: a short mono file already at 48000, a file whose three
    // channels get it refused, and a long one. The last holds 600000 samples at 44100, about 13.6
    // seconds of stereo, so that its preparation at 48000 is still running when a test destroys
    // the worker.
    dir_ = new media_test::TempDir();
    media_test::run(dir_->path(), "sox -r 48000 -n -c 1 -b 16 good.flac synth 200s sine 300");
    media_test::run(dir_->path(), "sox -r 48000 -n -c 3 -b 16 three.flac synth 100s sine 300");
    media_test::run(dir_->path(), "sox -r 44100 -n -c 2 -b 16 slow.flac synth 600000s sine 300");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // A catalogue of one kit "k": note 36 plays "f.flac", pinned to the bytes of `file`.
  static std::shared_ptr<const drum_kits::DrumCatalogue> catalogue(const std::string& file) {
    auto c = std::make_shared<drum_kits::DrumCatalogue>();
    drum_kits::DrumKit kit;
    kit.id = "k";
    // One note, one zone over the full velocity range, one sample. The name in the catalogue stays
    // "f.flac" whichever file is chosen, so the digest below and the bytes staged by target()
    // decide what the worker really gets.
    kit.notes = {{36, {{{"f.flac"}, 0.0F, 1.0F}}}};
    c->kits = {kit};
    c->sample_digests["k"]["f.flac"] = media_test::sha256sum(dir_->path() / file);
    return c;
  }
  static HeldSample held(const std::string& file) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(media_test::read_file(dir_->path() / file));
    return HeldSample{bytes, bytes->size()};
  }

  // Track `track` hits note 36 at tick 0 and 480.
  static std::shared_ptr<const Payload> session(const std::string& track = "d") {
    const Payload hit0 = obj({{"pitch", 36.0}, {"startTick", 0.0}});
    const Payload hit1 = obj({{"pitch", 36.0}, {"startTick", 480.0}});
    return std::make_shared<const Payload>(obj({{"clips", arr({obj({{"trackId", track},
                                                                     {"midiNotes", arr({hit0, hit1})},
                                                                     {"startFrame", 0.0},
                                                                     {"frameCount", 1e6}})})}}));
  }

  // Builds a target for kit 0 with a single lane. The session names the same track as the lane, so
  // the notes belong to the slot being fed.
  static DrumKitTarget target(const std::shared_ptr<InstrumentFeedSlot>& slot, const std::string& file,
                              std::uint32_t rate = 48000, const std::string& track = "d") {
    DrumKitTarget t;
    t.kit_id = "k";
    t.kit_index = 0;
    t.sample_bytes.emplace("f.flac", held(file));
    // The token is read here, when the target is built, and not when it is staged. A publication
    // to the slot after this point makes the token stale, which
    // ALaterPublicationWinsOverTheWorkersFeed relies on.
    t.lanes = {DrumKitLane{track, slot, slot->token()}};
    t.sample_rate = rate;
    t.session = session(track);
    return t;
  }

  void bind(DrumKitWorker& worker) {
    worker.bind(events_, std::make_shared<program_slot::KitStateHistoryReports>(history_));
  }

  static media_test::TempDir* dir_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<asset_transition::KitStateHistory> history_ = std::make_shared<asset_transition::KitStateHistory>();
};

media_test::TempDir* DrumKitWorkerTest::dir_ = nullptr;

// Both targets name kit "k", so the second replaces the first in the staging: one target remains,
// its lane is track "e", and the first slot must stay without a feed.
TEST_F(DrumKitWorkerTest, PreparesOnceInstallsTheLaterTargetAndReportsReady) {
  DrumKitWorker worker(catalogue("good.flac"));
  bind(worker);
  auto first = std::make_shared<InstrumentFeedSlot>();
  auto second = std::make_shared<InstrumentFeedSlot>();
  worker.stage({target(first, "good.flac"), target(second, "good.flac", 48000, "e")}, 48000);
  ASSERT_EQ(worker.staged_targets().size(), 1U);
  EXPECT_EQ(worker.staged_targets()[0].lanes[0].track_id, "e");
  worker.activate();
  // A repeated activation must not start a second preparation; the count of 1 below checks that.
  worker.activate();
  ASSERT_TRUE(eventually([&] { return worker.is_audible(0, 48000); }));
  EXPECT_EQ(worker.preparations_for_tests(), 1U);
  EXPECT_EQ(first->feed(), nullptr);
  // Holding this shared pointer keeps the first feed alive, so the later wait for a different
  // pointer cannot be fooled by a new feed allocated at the same address.
  const auto feed = second->feed();
  ASSERT_NE(feed, nullptr);
  ASSERT_EQ(feed->drum_events.size(), 2U);
  // The second hit is at tick 480, which lands half a second in: 0.5 * 48000 = 24000 frames.
  EXPECT_EQ(feed->drum_events[1].frame, 24000U);
  EXPECT_EQ(feed->drum_events[0].sample, worker.prepared_kit(0, 48000)->notes[0].zones[0].samples[0]);
  EXPECT_EQ(events_->events(),
            (std::vector<Payload>{obj({{"type", "drum-kit-state"}, {"kitId", "k"}, {"state", obj({{"status", "ready"}})}})}));

  // A restage with changed notes re-derives from the cache without preparing again.
  worker.stage({target(second, "good.flac", 48000, "e")}, 48000);
  // The catalogue has a single kit, at index 0, so index 1 names no kit and must be answered with
  // false.
  EXPECT_FALSE(worker.is_audible(1, 48000));
  worker.activate();
  // The second activate() above may already have counted as a handled item, so wait for
  // the new feed itself rather than for a handled count.
  ASSERT_TRUE(eventually([&] { return second->feed() != feed; }));
  EXPECT_EQ(worker.preparations_for_tests(), 1U);
  EXPECT_EQ(events_->events().size(), 1U);  // already ready
}

TEST_F(DrumKitWorkerTest, RateChangeBeforeTheThreadRunsDropsTheWishes) {
  DrumKitWorker worker(catalogue("good.flac"));
  auto slot = std::make_shared<InstrumentFeedSlot>();
  worker.stage({target(slot, "good.flac")}, 48000);
  // Moving to 44100 discards what was staged for 48000, so the activation that follows finds
  // nothing to do. The single preparation counted at the end is the one for 44100, which shows
  // that staging alone had not started one at the old rate.
  worker.invalidate(44100);
  worker.activate();
  EXPECT_TRUE(worker.staged_targets().empty());
  worker.stage({target(slot, "good.flac", 44100)}, 44100);
  worker.activate();
  // Unbound: installs, reports nothing.
  ASSERT_TRUE(eventually([&] { return worker.is_audible(0, 44100); }));
  EXPECT_EQ(worker.preparations_for_tests(), 1U);
  EXPECT_EQ(worker.prepared_kit(0, 48000), nullptr);
  EXPECT_NE(worker.prepared_kit(0, 44100), nullptr);
  EXPECT_NE(slot->feed(), nullptr);
  EXPECT_TRUE(events_->events().empty());
}

// A refused kit never becomes audible, so the test waits on the count of handled items instead.
// The second activation is handled too, yet it adds no preparation, no line and no event: the
// refusal is remembered.
TEST_F(DrumKitWorkerTest, RefusalIsPrintedOnceAndReportedOnce) {
  Lines lines;
  DrumKitWorker worker(catalogue("three.flac"));
  bind(worker);
  auto slot = std::make_shared<InstrumentFeedSlot>();
  worker.stage({target(slot, "three.flac")}, 48000);
  worker.activate();
  ASSERT_TRUE(eventually([&] { return worker.handled_for_tests() >= 1; }));
  worker.activate();
  ASSERT_TRUE(eventually([&] { return worker.handled_for_tests() >= 2; }));
  EXPECT_EQ(worker.preparations_for_tests(), 1U);
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"engine-host: drum kit k sample f.flac: has 3 channels"}));
  // The message equals the printed line without its "engine-host: " prefix, and the details repeat
  // its parts as separate values.
  const Payload reason = obj({{"code", "kit-sample-channel-count"},
                              {"message", "drum kit k sample f.flac: has 3 channels"},
                              {"details", obj({{"kitId", "k"}, {"sample", "f.flac"}, {"channels", 3.0}})}});
  EXPECT_EQ(events_->events(), (std::vector<Payload>{obj({{"type", "drum-kit-state"},
                                                           {"kitId", "k"},
                                                           {"state", obj({{"status", "error"}})},
                                                           {"reason", reason}})}));
  EXPECT_EQ(slot->feed(), nullptr);
  EXPECT_EQ(worker.prepared_kit(0, 48000), nullptr);
  EXPECT_FALSE(worker.is_audible(0, 48000));
}

TEST_F(DrumKitWorkerTest, ALaterPublicationWinsOverTheWorkersFeed) {
  DrumKitWorker worker(catalogue("good.flac"));
  bind(worker);
  auto slot = std::make_shared<InstrumentFeedSlot>();
  worker.stage({target(slot, "good.flac")}, 48000);
  // An empty feed is enough, since the check below compares pointers and not contents.
  const auto newer = std::make_shared<const midi_feed::InstrumentFeed>();
  slot->publish(newer);  // the installer published after staging
  worker.activate();
  // The expected outcome is that nothing changes, so the test has to wait until the item was
  // handled; checking earlier would pass before the worker had tried to install.
  ASSERT_TRUE(eventually([&] { return worker.handled_for_tests() >= 1; }));
  EXPECT_EQ(slot->feed(), newer);
  EXPECT_FALSE(worker.is_audible(0, 48000));
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(DrumKitWorkerTest, OnlyPinnedBytesAreResidentAndOtherBytesAreNamed) {
  const std::string differ = "engine-host: drum kit k sample f.flac: bytes differ from the pinned digest";
  // Copies the bytes, because the held ones are shared and const, then flips the lowest bit of the
  // middle byte. The length stays the same, so the digest is what tells the two apart.
  const auto flip = [](DrumKitTarget& t) {
    auto bytes = *t.sample_bytes.at("f.flac").bytes;
    bytes[bytes.size() / 2] ^= 1;
    t.sample_bytes["f.flac"].bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  };
  {
    // The kit's only file: refused as not resident, and the bytes named.
    Lines lines;
    DrumKitWorker worker(catalogue("good.flac"));
    bind(worker);
    auto slot = std::make_shared<InstrumentFeedSlot>();
    DrumKitTarget flipped = target(slot, "good.flac");
    flip(flipped);
    worker.stage({std::move(flipped)}, 48000);
    worker.activate();
    ASSERT_TRUE(eventually([&] { return !events_->events().empty(); }));
    // Kept in a local because `reason` points into it; taking the pointer from the temporary
    // returned by events() would leave it dangling.
    const std::vector<Payload> events = events_->events();
    const Payload* reason = events[0].get("reason");
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(*reason->get("code"), Payload("kit-sample-unavailable"));
    EXPECT_EQ(*reason->get("message"), Payload("drum kit k sample f.flac: is not resident"));
    EXPECT_EQ(slot->feed(), nullptr);
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{differ, "engine-host: drum kit k sample f.flac: is not resident"}));
  }
  {
    // One file of two: the kit is ready without that note, and the one line says why.
    Lines lines;
    // catalogue() hands out a const object, so it is copied before a second note is added. Both
    // names carry the same digest because both are staged with the bytes of good.flac.
    auto two = std::make_shared<drum_kits::DrumCatalogue>(*catalogue("good.flac"));
    two->kits[0].notes.push_back({38, {{{"g.flac"}, 0.0F, 1.0F}}});
    two->sample_digests["k"]["g.flac"] = two->sample_digests["k"]["f.flac"];
    DrumKitWorker worker(two);
    auto slot = std::make_shared<InstrumentFeedSlot>();
    DrumKitTarget flipped = target(slot, "good.flac");
    flipped.sample_bytes.emplace("g.flac", held("good.flac"));
    // Changes "f.flac" alone. "g.flac" still matches its digest, so note 36 drops out and note 38
    // is left.
    flip(flipped);
    worker.stage({std::move(flipped)}, 48000);
    worker.activate();
    ASSERT_TRUE(eventually([&] { return worker.is_audible(0, 48000); }));
    const auto kit = worker.prepared_kit(0, 48000);
    ASSERT_NE(kit, nullptr);
    ASSERT_EQ(kit->notes.size(), 1U);
    EXPECT_EQ(kit->notes[0].note, 38);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{differ});
  }
}

// Runs as the filter of the allocation probe, so it must not allocate itself: it uses a stack
// buffer and a string_view. If the name cannot be read it answers false, and the allocation goes
// through.
bool on_worker_thread() noexcept {
  char name[16] = {};  // the first 15 bytes of "tarvik-drum-kit-prepare"
  return ::prctl(PR_GET_NAME, name) == 0 && std::string_view(name) == "tarvik-drum-kit";
}

// Throws from both reports, standing in for a history that runs out of memory while the worker is
// calling it.
class ThrowingReports final : public drum_kit_worker::KitStateReports {
 public:
  bool publish_ready(std::string_view, event_sink::EventSink&) override { throw std::bad_alloc(); }
  bool publish_error(std::string_view, std::string_view, Payload, event_sink::EventSink&) override {
    throw std::bad_alloc();
  }
};

TEST_F(DrumKitWorkerTest, AFailureUnderTheLockLeavesTheStateBrokenAndTheThreadAlive) {
  {
    // Taking the next item copies its sample bytes: that allocation fails.
    DrumKitWorker worker(catalogue("good.flac"));
    auto slot = std::make_shared<InstrumentFeedSlot>();
    worker.stage({target(slot, "good.flac")}, 48000);
    worker.activate();
    ASSERT_TRUE(eventually([&] { return worker.is_audible(0, 48000); })) << "the first preparation";
    // The feed can be audible before its item is counted as handled. Waiting for the count as well
    // keeps the armed failure away from the end of the first item.
    ASSERT_TRUE(eventually([&] { return worker.handled_for_tests() >= 1; }));
    {
      // Fails one allocation, and on the worker's thread alone, so building and staging the target
      // on the test's thread still succeed. The inner scope removes the probe once it has fired.
      tarvik_test::alloc_probe::FailOnce fail(on_worker_thread);
      worker.stage({target(slot, "good.flac", 48000, "e")}, 48000);
      worker.activate();
      ASSERT_TRUE(eventually([&] { return fail.failed(); })) << "an allocation on the worker's thread";
    }
    // The kit had been prepared and audible, so a null here shows that the failure discarded the
    // whole state and not just the new item.
    ASSERT_TRUE(eventually([&] { return worker.prepared_kit(0, 48000) == nullptr; })) << "the state broken";
    EXPECT_FALSE(worker.is_audible(0, 48000));
  }
  {
    // The kit-state history fails while the lock is held.
    DrumKitWorker worker(catalogue("good.flac"));
    worker.bind(events_, std::make_shared<ThrowingReports>());
    auto slot = std::make_shared<InstrumentFeedSlot>();
    worker.stage({target(slot, "good.flac")}, 48000);
    worker.activate();
    // The count still rises although the report threw, which shows that the thread survived the
    // exception.
    ASSERT_TRUE(eventually([&] { return worker.handled_for_tests() >= 1; }));
    EXPECT_EQ(worker.prepared_kit(0, 48000), nullptr);
    EXPECT_FALSE(worker.is_audible(0, 48000));
    worker.stage({target(slot, "good.flac", 48000, "e")}, 48000);
    ASSERT_EQ(worker.staged_targets().size(), 1U);
    EXPECT_EQ(worker.staged_targets()[0].lanes[0].track_id, "d") << "a broken state discards new targets";
  }
}

// The inner scope ends while the long file is being prepared, so the checks after it run once the
// destructor has returned. A feed or an event at that point would mean that an interrupted
// preparation was still installed or reported.
TEST_F(DrumKitWorkerTest, DestructionWaitsForThePreparationAndReportsNothing) {
  auto slot = std::make_shared<InstrumentFeedSlot>();
  {
    DrumKitWorker worker(catalogue("slow.flac"));
    bind(worker);
    worker.stage({target(slot, "slow.flac")}, 48000);
    worker.activate();
    ASSERT_TRUE(eventually([&] { return worker.preparations_for_tests() == 1; }));
  }
  EXPECT_EQ(slot->feed(), nullptr);
  EXPECT_TRUE(events_->events().empty());
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
