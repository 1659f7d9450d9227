// The drum-kit worker: one thread per program installer ("tarvik-drum-kit-prepare")
// that prepares the kits the installed program wants at the output rate, caches them by
// (kit, rate), derives the drum feeds of the kits' tracks and installs them into the
// instances' feed slots, and reports each kit's state to the page.
//
// The connection thread's calls (stage, invalidate, activate, is_audible, prepared_kit)
// are short bookkeeping under the state's mutex; decoding, resampling and feed
// derivation run on the worker's thread without it. The audio thread never touches the
// worker: it sees its work only as feeds newly published in its slots.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "drum_kit_prepare.hpp"
#include "drum_kits.hpp"
#include "event_sink.hpp"
#include "instrument_feed_slot.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::drum_kit_worker {

using SharedKit = std::shared_ptr<const drum_kit_prepare::PreparedDrumKit>;

// An instance that plays a drum kit: the track, the instance's feed slot and that slot's
// publication token when the lane was taken.
struct DrumKitLane {
  std::string track_id;
  std::shared_ptr<instrument_feed_slot::InstrumentFeedSlot> feed_slot;
  std::uint64_t token = 0;
};

// Resident bytes of one sample file: shared bytes and their length.
struct HeldSample {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::size_t length = 0;
};

// Sample bytes by catalogue file name.
using SampleBytes = std::map<std::string, HeldSample, std::less<>>;

// One kit the installed program wants: all its sample files are resident.
struct DrumKitTarget {
  std::string kit_id;
  std::size_t kit_index = 0;
  SampleBytes sample_bytes;  // by file name
  std::vector<DrumKitLane> lanes;
  std::uint32_t sample_rate = 0;
  std::shared_ptr<const payload::Payload> session;  // one copy per scheduling call
};

// The connection's record of reported kit states (the asset area's kit-state history,
// adapted by the layer that owns both): each answers whether the sink took the event.
class KitStateReports {
 public:
  virtual ~KitStateReports() = default;
  // Worker thread: a "drum-kit-state" "ready" event unless the kit is recorded ready.
  virtual bool publish_ready(std::string_view kit_id, event_sink::EventSink& sink) = 0;
  // Worker thread: an "error" event with `reason` unless recorded with the same code.
  virtual bool publish_error(std::string_view kit_id, std::string_view code, payload::Payload reason,
                             event_sink::EventSink& sink) = 0;
};

namespace state {

struct PrepareKey {
  std::uint64_t kit_index = 0;
  std::uint32_t sample_rate = 0;
  auto operator<=>(const PrepareKey&) const = default;
};

using Outcome = std::variant<SharedKit, drum_kit_prepare::DrumKitRefusal>;

struct Target {
  std::string kit_id;
  std::vector<DrumKitLane> lanes;
  std::shared_ptr<const payload::Payload> session;
  SampleBytes sample_bytes;
  std::uint64_t generation = 0;
  bool active = false;
};

struct WorkItem {
  PrepareKey key;
  SampleBytes sample_bytes;  // shares the bytes
};

struct Shared {
  std::deque<PrepareKey> queue;  // oldest first, each key once
  std::map<PrepareKey, Target> targets;
  std::map<PrepareKey, Outcome> outcomes;  // the cache
  std::set<PrepareKey> audible;
  std::shared_ptr<KitStateReports> history;
  std::uint64_t generation = 0;
  std::shared_ptr<event_sink::EventSink> sink;
  std::uint32_t sample_rate = 0;
  bool closed = false;
  // Set when an operation failed while holding the lock: the state is broken for good.
  bool broken = false;

  // Replaces the wishes: a new generation, the cache of other rates dropped at a rate
  // change, targets stamped and inactive (a later target of one key wins), queue and
  // audible set reduced to the targets' keys.
  void reconcile(std::vector<DrumKitTarget> targets, std::uint32_t rate);
  // Marks every target active and queues it; whether the queue is non-empty (false once
  // closed).
  bool activate();
  std::optional<Outcome> cached(PrepareKey key) const;
  // Stored only at the current rate and when the key has no entry yet.
  void cache(PrepareKey key, Outcome outcome);
  // The next work item, cached keys first; keys no longer wanted are dropped.
  std::optional<WorkItem> take_work();
  // Publishes each lane's feed with its token, in order, stopping at the first refusal;
  // false (and the key queued again) when the wishes were restaged since `generation`.
  bool install_feeds(PrepareKey key, std::uint64_t generation,
                     std::vector<std::pair<DrumKitLane, midi_feed::SharedFeed>> feeds);
  // Whether `key` is a target that is active, at the current rate, while open.
  bool wanted(PrepareKey key) const;
};

}  // namespace state

// The wake-up of the worker's thread: at most one pending wake, offered without blocking.
class WakeChannel {
 public:
  // Any thread: leaves one wake pending (a pending one absorbs this).
  void offer();
  // Worker thread: waits for a wake; false once disconnected.
  bool wait();
  // Owner: ends the channel; the waiting thread returns.
  void disconnect();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool pending_ = false;
  bool disconnected_ = false;
};

class DrumKitWorker {
 public:
  // Connection thread: a worker with empty state whose thread is started at once, reading
  // kits from `catalogue` (nullptr: the embedded catalogue). When the thread cannot start,
  // one diagnostic line; the worker then accepts wishes and prepares nothing.
  explicit DrumKitWorker(std::shared_ptr<const drum_kits::DrumCatalogue> catalogue = nullptr);
  static std::unique_ptr<DrumKitWorker> spawn(std::shared_ptr<const drum_kits::DrumCatalogue> catalogue = nullptr);
  // Connection thread: closes, clears, stops the thread and joins it (a kit being
  // prepared is finished first and neither installed nor reported).
  ~DrumKitWorker();
  DrumKitWorker(const DrumKitWorker&) = delete;
  DrumKitWorker& operator=(const DrumKitWorker&) = delete;

  // Connection thread: where kit states go (nullptr sink: nowhere).
  void bind(std::shared_ptr<event_sink::EventSink> sink, std::shared_ptr<KitStateReports> history);
  // Connection thread: replaces the kits the installed program wants (possibly none).
  void stage(std::vector<DrumKitTarget> targets, std::uint32_t sample_rate);
  // Connection thread: no kit wanted; a new rate drops the kits of other rates.
  void invalidate(std::uint32_t sample_rate);
  // Connection thread: wants every staged kit now; never blocks on the worker's thread.
  void activate();
  // Any thread: whether the feeds of kit `index` at `sample_rate` are installed.
  bool is_audible(std::size_t index, std::uint32_t sample_rate) const;
  // Any thread: the prepared kit `index` at `sample_rate` when the cache holds one.
  SharedKit prepared_kit(std::size_t index, std::uint32_t sample_rate) const;

  // Tests: puts a prepared kit into the cache as a preparation would.
  void complete(std::size_t index, std::uint32_t sample_rate, SharedKit kit);
  // Tests: the staged targets in key order.
  std::vector<DrumKitTarget> staged_targets() const;
  // Tests: preparations started and work items finished by the thread so far.
  std::uint64_t preparations_for_tests() const noexcept { return preparations_.load(std::memory_order_acquire); }
  std::uint64_t handled_for_tests() const noexcept { return handled_.load(std::memory_order_acquire); }

 private:
  // Worker thread: waits for wakes and drains the queue after each, until disconnected.
  void run();
  // Worker thread: handles work items until none is left. A failure in one item's own work
  // (preparing, deriving feeds, making a report) drops that item; a failure in a step under
  // the state's lock marks the state broken and is passed on.
  void drain();
  // Worker thread: `step` under the state's lock; when it throws, the state is marked broken
  // and the exception passed on.
  template <typename Step>
  auto locked(Step&& step);
  const drum_kits::DrumCatalogue* catalogue() const;

  std::shared_ptr<const drum_kits::DrumCatalogue> catalogue_;
  mutable std::mutex mutex_;
  state::Shared state_;
  WakeChannel wake_;
  std::optional<std::thread> thread_;
  std::atomic<std::uint64_t> preparations_{0};
  std::atomic<std::uint64_t> handled_{0};
};

}  // namespace tarvik_engine_host::drum_kit_worker
