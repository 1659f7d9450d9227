// The drum-kit worker across its threads: the connection thread restages, activates and
// asks while the worker's thread prepares and installs feeds and an audio thread polls the
// instances' feed slots; and the worker destroyed while a kit is being prepared.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asset_transition.hpp"
#include "drum_kit_worker.hpp"
#include "kit_state_reports.hpp"
#include "support/media_files.hpp"
#include "support/session_builders.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using drum_kit_worker::DrumKitLane;
using drum_kit_worker::DrumKitTarget;
using drum_kit_worker::DrumKitWorker;
using drum_kit_worker::HeldSample;
using instrument_feed_slot::InstrumentFeedReader;
using instrument_feed_slot::InstrumentFeedSlot;
using payload::Payload;
using test_support::arr;
using test_support::obj;

constexpr std::size_t kSlots = 4;

// Slot i plays track "t<i>".
std::string track_id(std::size_t i) {
  std::string id = "t";
  id += std::to_string(i);
  return id;
}

// Waits for `done`, at most 60 s (the worker's thread runs on its own).
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class Events final : public event_sink::EventSink {
 public:
  bool publish(Payload) override {
    count_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::size_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> count_{0};
};

// An audio thread polling every slot, as the render does once per block, until stopped;
// each feed it picks up must be a drum feed with its hits.
class AudioSide {
 public:
  explicit AudioSide(const std::vector<std::shared_ptr<InstrumentFeedSlot>>& slots)
      : thread_([this, slots] {
          std::vector<InstrumentFeedReader> readers(slots.size());
          for (bool last = false; !last;) {
            last = stop_.load(std::memory_order_acquire);  // one more poll after the stop
            for (std::size_t i = 0; i < slots.size(); ++i) {
              if (!readers[i].poll(slots[i].get())) continue;
              changes_.fetch_add(1, std::memory_order_relaxed);
              const auto* feed = readers[i].feed();
              if (feed != nullptr && (feed->kind != midi_feed::FeedKind::DrumSampler || feed->drum_events.empty())) {
                wrong_.fetch_add(1, std::memory_order_relaxed);
              }
            }
          }
          for (auto& reader : readers) reader.poll(nullptr);
        }) {}
  ~AudioSide() { stop(); }
  void stop() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }
  std::size_t changes() const { return changes_.load(std::memory_order_relaxed); }
  std::size_t wrong() const { return wrong_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> changes_{0};
  std::atomic<std::size_t> wrong_{0};
  std::thread thread_;
};

class DrumKitWorkerConcurrency : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new media_test::TempDir();
    media_test::run(dir_->path(), "sox -r 44100 -n -c 1 -b 16 hit.flac synth 4410s sine 300");
    media_test::run(dir_->path(), "sox -r 44100 -n -c 2 -b 16 slow.flac synth 300000s sine 300");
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
    kit.notes = {{36, {{{"f.flac"}, 0.0F, 1.0F}}}};
    c->kits = {kit};
    c->sample_digests["k"]["f.flac"] = media_test::sha256sum(dir_->path() / file);
    return c;
  }

  // Every slot's track ("t0".."t3") hits note 36 `hits` times.
  static std::shared_ptr<const Payload> session(int hits) {
    payload::Array clips;
    for (std::size_t i = 0; i < kSlots; ++i) {
      payload::Array notes;
      for (int h = 0; h < hits; ++h) notes.push_back(obj({{"pitch", 36.0}, {"startTick", 480.0 * h}}));
      clips.push_back(obj({{"trackId", track_id(i)},
                           {"midiNotes", Payload(std::move(notes))},
                           {"startFrame", 0.0},
                           {"frameCount", 1e6}}));
    }
    return std::make_shared<const Payload>(obj({{"clips", Payload(std::move(clips))}}));
  }

  static DrumKitTarget target(const std::vector<std::shared_ptr<InstrumentFeedSlot>>& slots, const std::string& file,
                              int hits) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(media_test::read_file(dir_->path() / file));
    DrumKitTarget t;
    t.kit_id = "k";
    t.kit_index = 0;
    t.sample_bytes.emplace("f.flac", HeldSample{bytes, bytes->size()});
    for (std::size_t i = 0; i < slots.size(); ++i) {
      t.lanes.push_back(DrumKitLane{track_id(i), slots[i], slots[i]->token()});
    }
    t.sample_rate = 48000;
    t.session = session(hits);
    return t;
  }

  static std::vector<std::shared_ptr<InstrumentFeedSlot>> slots() {
    std::vector<std::shared_ptr<InstrumentFeedSlot>> out;
    for (std::size_t i = 0; i < kSlots; ++i) out.push_back(std::make_shared<InstrumentFeedSlot>());
    return out;
  }

  void bind(DrumKitWorker& worker) {
    worker.bind(events_, std::make_shared<program_slot::KitStateHistoryReports>(
                             std::make_shared<asset_transition::KitStateHistory>()));
  }

  static media_test::TempDir* dir_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

media_test::TempDir* DrumKitWorkerConcurrency::dir_ = nullptr;

TEST_F(DrumKitWorkerConcurrency, FeedsAreInstalledWhileTheAudioSidePolls) {
  const auto feed_slots = slots();
  DrumKitWorker worker(catalogue("hit.flac"));
  bind(worker);
  AudioSide audio(feed_slots);
  // Restaged and activated while the worker prepares and installs: each staging takes the
  // slots' current tokens, and now and then the connection publishes a slot itself, as the
  // installer does for a track that changed.
  for (int round = 1; round <= 40; ++round) {
    if (round % 7 == 0) feed_slots[round % kSlots]->publish(nullptr);
    worker.stage({target(feed_slots, "hit.flac", 1 + round % 5)}, 48000);
    worker.activate();
    (void)worker.is_audible(0, 48000);
    (void)worker.prepared_kit(0, 48000);
    if (round % 10 == 0) {
      ASSERT_TRUE(eventually([&] { return worker.is_audible(0, 48000); })) << "the feeds of round " << round;
    }
  }
  // The last staging: 7 hits on every slot (the rounds had 1 to 5). Its tokens are stale when
  // the worker installed an earlier round's feeds after they were read; the worker then
  // leaves those slots alone, as it does after an installer's publication, and only a
  // staging with the slots' current tokens installs.
  const auto has_last = [](const std::shared_ptr<InstrumentFeedSlot>& slot) {
    const auto feed = slot->feed();
    return feed != nullptr && feed->drum_events.size() == 7;
  };
  worker.stage({target(feed_slots, "hit.flac", 7)}, 48000);
  worker.activate();
  ASSERT_TRUE(eventually([&] {
    const auto staged = worker.staged_targets();
    bool all = true;
    bool stale = false;
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (has_last(feed_slots[i])) continue;
      all = false;
      stale = stale || staged.at(0).lanes.at(i).token != feed_slots[i]->token();
    }
    if (stale) {
      worker.stage({target(feed_slots, "hit.flac", 7)}, 48000);
      worker.activate();
    }
    return all;
  })) << "every slot holding the last staging's feed";
  EXPECT_TRUE(worker.is_audible(0, 48000));
  audio.stop();
  EXPECT_GT(audio.changes(), 0U);
  EXPECT_EQ(audio.wrong(), 0U);
  EXPECT_EQ(worker.preparations_for_tests(), 1U);
  EXPECT_EQ(events_->count(), 1U);  // "ready", once
}

TEST_F(DrumKitWorkerConcurrency, DestroyedWhilePreparing) {
  const auto feed_slots = slots();
  AudioSide audio(feed_slots);
  {
    DrumKitWorker worker(catalogue("slow.flac"));
    bind(worker);
    worker.stage({target(feed_slots, "slow.flac", 2)}, 48000);
    worker.activate();
    ASSERT_TRUE(eventually([&] { return worker.preparations_for_tests() == 1; })) << "the preparation to start";
  }
  audio.stop();
  for (const auto& slot : feed_slots) EXPECT_EQ(slot->feed(), nullptr);
  EXPECT_EQ(audio.wrong(), 0U);
  EXPECT_EQ(events_->count(), 0U);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
