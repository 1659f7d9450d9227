/*
 * Prepares drum kits on a background thread and publishes the resulting feeds to the lanes that
 * want them. Callers stage targets, then activate them, which queues keys of kit index and sample
 * rate and wakes the thread. The thread drains the queue: it takes a key, reuses a cached outcome
 * or prepares the kit, then installs feeds or reports the refusal. One mutex guards the shared
 * state but is released during decoding and feed derivation, so each result is checked against the
 * current targets before it is used. Generations reveal that the targets were staged again in the
 * meantime.
 */
#include "drum_kit_worker.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "diag.hpp"
#include "host_notice.hpp"
#include "midi_feed.hpp"
#include "named_thread.hpp"

namespace tarvik_engine_host::drum_kit_worker {

namespace {

constexpr const char* kThreadName = "tarvik-drum-kit-prepare";

// Writes two lowercase digits per byte, high half first, so 0x3c becomes "3c". A failed digest
// computation gives an empty string.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The work item's bytes by file name. A file's bytes are handed out only when their
// SHA-256 is the digest the integrity list pins for this kit and file: other bytes, even
// registered under the pinned id, count as not resident, and one line names the kit and
// file (a preparation asks for each file once), so a note left silent has a cause a user
// can find.
class Source final : public drum_kit_prepare::DrumSampleSource {
 public:
  Source(const SampleBytes& bytes, const drum_kits::DrumCatalogue& catalogue) : bytes_(bytes), catalogue_(catalogue) {}

  std::optional<std::span<const std::uint8_t>> sample_bytes(std::string_view kit_id,
                                                            std::string_view file) const override {
    const auto found = bytes_.find(file);
    if (found == bytes_.end() || !found->second.bytes) {
      return std::nullopt;
    }
    const auto kit = catalogue_.sample_digests.find(kit_id);
    if (kit == catalogue_.sample_digests.end()) {
      return std::nullopt;
    }
    const auto pinned = kit->second.find(file);
    if (pinned == kit->second.end()) {
      return std::nullopt;
    }
    const std::vector<std::uint8_t>& all = *found->second.bytes;
    // Takes the smaller of the declared length and the real size, so the span cannot run past the
    // buffer: a length of 500 over 300 bytes covers 300.
    const std::span<const std::uint8_t> bytes(all.data(), std::min(found->second.length, all.size()));
    if (sha256_hex(bytes) != pinned->second) {
      tarvik_common::diag::engine_line("drum kit " + std::string(kit_id) + " sample " + std::string(file) +
                                       ": bytes differ from the pinned digest");
      return std::nullopt;
    }
    return bytes;
  }

 private:
  // Both references are borrowed: the work item's byte map and the catalogue must outlive this
  // object and the spans it hands out.
  const SampleBytes& bytes_;
  const drum_kits::DrumCatalogue& catalogue_;
};

// What the thread needs to install and report one outcome.
struct Plan {
  std::string kit_id;
  std::vector<DrumKitLane> lanes;
  std::shared_ptr<const payload::Payload> session;
  std::uint64_t generation = 0;
};

}  // namespace

namespace state {

// Replaces the whole target set under a new generation. New targets start inactive, so nothing is
// taken up until activate. Outcomes survive as long as the rate is the same, which spares decoding
// a kit again after a session edit; a rate change discards those made for other rates.
void Shared::reconcile(std::vector<DrumKitTarget> wanted_targets, std::uint32_t rate) {
  ++generation;
  if (rate != sample_rate) {
    sample_rate = rate;
    std::erase_if(outcomes, [rate](const auto& entry) { return entry.first.sample_rate != rate; });
  }
  targets.clear();
  for (DrumKitTarget& target : wanted_targets) {
    const PrepareKey key{target.kit_index, target.sample_rate};
    // When two targets share a kit and rate, the later one replaces the earlier, lanes included.
    targets.insert_or_assign(key, Target{std::move(target.kit_id), std::move(target.lanes), std::move(target.session),
                                         std::move(target.sample_bytes), generation, false});
  }
  // Keys that are still targeted keep their queue place and their audible mark across the
  // restaging.
  std::erase_if(queue, [this](const PrepareKey& key) { return !targets.contains(key); });
  std::erase_if(audible, [this](const PrepareKey& key) { return !targets.contains(key); });
}

// Queues each target, even one with a cached outcome, because its lanes or session may have
// changed and need new feeds. Returns whether the thread has anything to wake for.
bool Shared::activate() {
  if (closed) {
    return false;
  }
  for (auto& [key, target] : targets) {
    target.active = true;
    if (std::ranges::find(queue, key) == queue.end()) {
      queue.push_back(key);
    }
  }
  return !queue.empty();
}

// Returns a copy, so the thread can go on using the outcome after the lock is released.
std::optional<Outcome> Shared::cached(PrepareKey key) const {
  const auto found = outcomes.find(key);
  if (found == outcomes.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Discards a result whose rate went out of date during preparation: a kit made for 44,100 is not
// stored once the state has moved to 48,000. An entry already present is kept.
void Shared::cache(PrepareKey key, Outcome outcome) {
  if (key.sample_rate == sample_rate) {
    outcomes.try_emplace(key, std::move(outcome));
  }
}

// Keys with a cached outcome go first, since they need no decoding and can sound sooner: with A
// and B queued and only B cached, B is taken. Keys whose target is gone or inactive are dropped on
// the way.
std::optional<WorkItem> Shared::take_work() {
  if (closed) {
    return std::nullopt;
  }
  while (!queue.empty()) {
    auto pick = std::ranges::find_if(queue, [this](const PrepareKey& key) { return outcomes.contains(key); });
    if (pick == queue.end()) {
      pick = queue.begin();
    }
    const PrepareKey key = *pick;
    queue.erase(pick);
    const auto target = targets.find(key);
    if (target != targets.end() && target->second.active) {
      return WorkItem{key, target->second.sample_bytes};
    }
  }
  return std::nullopt;
}

// Tells whether a result may still be used. The thread asks again after each stretch of unlocked
// work, as the targets can change during it.
bool Shared::wanted(PrepareKey key) const {
  const auto target = targets.find(key);
  return !closed && target != targets.end() && target->second.active && key.sample_rate == sample_rate;
}

bool Shared::install_feeds(PrepareKey key, std::uint64_t wanted_generation,
                           std::vector<std::pair<DrumKitLane, midi_feed::SharedFeed>> feeds) {
  if (!wanted(key)) {
    return false;
  }
  // The feeds were derived from an older session or lane list, so they are discarded and the key
  // is queued again. The drain loop that called this finds it on its next round, without another
  // wake. The at() above cannot throw, because wanted has just found the key.
  if (targets.at(key).generation != wanted_generation) {
    if (std::ranges::find(queue, key) == queue.end()) {
      queue.push_back(key);
    }
    return false;
  }
  for (auto& [lane, feed] : feeds) {
    // The token ties a feed to the lane state it was made for. A lane without a slot, or one that
    // refuses the token, ends the loop before the key is marked audible.
    if (!lane.feed_slot || !lane.feed_slot->publish_if_token(lane.token, std::move(feed))) {
      return false;
    }
  }
  audible.insert(key);
  return true;
}

}  // namespace state

// Several offers before the next wait merge into one flag. No work is lost, because each wake
// drains the queue until it is empty.
void WakeChannel::offer() {
  {
    std::lock_guard lock(mutex_);
    if (disconnected_) {
      return;
    }
    pending_ = true;
  }
  ready_.notify_one();
}

bool WakeChannel::wait() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return pending_ || disconnected_; });
  // Disconnection wins over a pending wake, so shutdown does not start another drain.
  if (disconnected_) {
    return false;
  }
  pending_ = false;
  return true;
}

void WakeChannel::disconnect() {
  {
    std::lock_guard lock(mutex_);
    disconnected_ = true;
  }
  ready_.notify_all();
}

// If the thread cannot start, the object still works for callers: targets can be staged and
// queried, but no kit is prepared.
DrumKitWorker::DrumKitWorker(std::shared_ptr<const drum_kits::DrumCatalogue> catalogue)
    : catalogue_(std::move(catalogue)) {
  auto started = tarvik_common::named_thread::start(kThreadName, [this] { run(); });
  if (!started) {
    tarvik_common::diag::engine_line(std::string("could not start the drum-kit preparation thread (") +
                                     std::system_error(started.error()).what() +
                                     "): no sampled kit can be prepared on this connection");
    return;
  }
  thread_.emplace(std::move(*started));
}

std::unique_ptr<DrumKitWorker> DrumKitWorker::spawn(std::shared_ptr<const drum_kits::DrumCatalogue> catalogue) {
  return std::make_unique<DrumKitWorker>(std::move(catalogue));
}

// Closing the state first makes the thread find no more work and publish no more feeds; the
// disconnect then ends its wait, and the join must come before the members it uses are destroyed.
// A preparation already running is finished first.
DrumKitWorker::~DrumKitWorker() {
  // Receives the old containers so that kits and sample bytes are freed after the lock is
  // released, not under it.
  state::Shared dropped;
  {
    std::lock_guard lock(mutex_);
    state_.closed = true;
    dropped.targets.swap(state_.targets);
    dropped.queue.swap(state_.queue);
    dropped.outcomes.swap(state_.outcomes);
    dropped.audible.swap(state_.audible);
  }
  wake_.disconnect();
  if (thread_ && thread_->joinable()) {
    thread_->join();
  }
}

// Without a catalogue of its own, the worker uses the process-wide one, which may be null; drain
// checks for that.
const drum_kits::DrumCatalogue* DrumKitWorker::catalogue() const {
  return catalogue_ ? catalogue_.get() : drum_kits::catalogue();
}

// Outcomes are reported only while both sink and history are set. Kits prepared before that are
// still cached and installed.
void DrumKitWorker::bind(std::shared_ptr<event_sink::EventSink> sink, std::shared_ptr<KitStateReports> history) {
  std::lock_guard lock(mutex_);
  state_.sink = std::move(sink);
  state_.history = std::move(history);
}

// An exception may leave the state half rebuilt, so it is marked broken before being passed on;
// later calls then do nothing.
void DrumKitWorker::stage(std::vector<DrumKitTarget> targets, std::uint32_t sample_rate) {
  std::lock_guard lock(mutex_);
  if (state_.broken) {
    return;
  }
  try {
    state_.reconcile(std::move(targets), sample_rate);
  } catch (...) {
    state_.broken = true;
    throw;
  }
}

// Staging no targets clears the queue and the audible marks, while outcomes already made for this
// rate stay cached.
void DrumKitWorker::invalidate(std::uint32_t sample_rate) { stage({}, sample_rate); }

void DrumKitWorker::activate() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (state_.broken) {
      return;
    }
    try {
      wake = state_.activate();
    } catch (...) {
      state_.broken = true;
      throw;
    }
  }
  // Waking after the lock is released lets the thread take the mutex without first waiting for
  // this call.
  if (wake) {
    wake_.offer();
  }
}

bool DrumKitWorker::is_audible(std::size_t index, std::uint32_t sample_rate) const {
  std::lock_guard lock(mutex_);
  return !state_.broken && !state_.closed && state_.audible.contains({index, sample_rate});
}

// Null covers three cases alike: a broken state, a kit not yet prepared and a kit that was
// refused.
SharedKit DrumKitWorker::prepared_kit(std::size_t index, std::uint32_t sample_rate) const {
  std::lock_guard lock(mutex_);
  if (state_.broken) {
    return nullptr;
  }
  const auto found = state_.outcomes.find({index, sample_rate});
  if (found == state_.outcomes.end()) {
    return nullptr;
  }
  const SharedKit* kit = std::get_if<SharedKit>(&found->second);
  return kit != nullptr ? *kit : nullptr;
}

// Stores a kit directly, replacing any outcome for the key and without the rate check that cache
// makes. It wakes nobody; feeds follow when the key is next activated.
void DrumKitWorker::complete(std::size_t index, std::uint32_t sample_rate, SharedKit kit) {
  std::lock_guard lock(mutex_);
  state_.outcomes.insert_or_assign(state::PrepareKey{index, sample_rate}, std::move(kit));
}

std::vector<DrumKitTarget> DrumKitWorker::staged_targets() const {
  std::lock_guard lock(mutex_);
  std::vector<DrumKitTarget> out;
  for (const auto& [key, target] : state_.targets) {
    out.push_back({target.kit_id, static_cast<std::size_t>(key.kit_index), target.sample_bytes, target.lanes,
                   key.sample_rate, target.session});
  }
  return out;
}

template <typename Step>
auto DrumKitWorker::locked(Step&& step) {
  std::lock_guard lock(mutex_);
  try {
    return step();
  } catch (...) {
    // The step may have left the state half changed: it is not trusted again.
    state_.broken = true;
    throw;
  }
}

void DrumKitWorker::run() {
  while (wake_.wait()) {
    try {
      drain();
    } catch (...) {
      // A bookkeeping step failed under the lock and marked the state broken: this and
      // every later wake find nothing to do.
    }
  }
}

// Handles one key per round until the queue is empty. Each round locks briefly to take work, to
// store the outcome and copy the plan, and to publish; the slow steps between run unlocked so that
// callers are not held up by decoding.
void DrumKitWorker::drain() {
  for (;;) {
    struct Taken {
      std::optional<state::WorkItem> item;
      std::optional<state::Outcome> outcome;
    };
    Taken taken = locked([this] {
      Taken t;
      if (state_.broken) {
        return t;
      }
      t.item = state_.take_work();
      if (t.item) {
        t.outcome = state_.cached(t.item->key);
      }
      return t;
    });
    if (!taken.item) {
      return;
    }
    // The destructor counts the item however the round ends, including through the continue
    // statements and exceptions below.
    struct Handled {
      std::atomic<std::uint64_t>& count;
      ~Handled() { count.fetch_add(1, std::memory_order_release); }
    } handled{handled_};
    const state::PrepareKey key = taken.item->key;
    std::optional<state::Outcome>& outcome = taken.outcome;
    try {
      // A cached refusal skips this block, so its diagnostic line is written once per preparation,
      // although the error may be published again.
      if (!outcome) {
        const drum_kits::DrumCatalogue* kits = catalogue();
        if (kits == nullptr || key.kit_index >= kits->kits.size()) {
          continue;
        }
        const Source source(taken.item->sample_bytes, *kits);
        preparations_.fetch_add(1, std::memory_order_release);
        auto prepared = drum_kit_prepare::prepare_drum_kit(kits->kits[key.kit_index], *kits, key.sample_rate, source);
        if (prepared) {
          outcome.emplace(std::make_shared<const drum_kit_prepare::PreparedDrumKit>(std::move(*prepared)));
        } else {
          tarvik_common::diag::write_line("", drum_kit_prepare::kit_refusal_notice(prepared.error()).line);
          outcome.emplace(std::move(prepared.error()));
        }
      }
    } catch (...) {
      continue;  // an allocation failure while preparing: the kit stays as it was
    }
    taken.item.reset();  // the bytes are no longer needed

    const std::optional<Plan> plan = locked([&] {
      std::optional<Plan> p;
      // Caching comes before the check for current interest, so a kit whose target has just gone
      // is still ready if it is staged again at the same rate.
      state_.cache(key, *outcome);
      if (!state_.broken && state_.wanted(key)) {
        const state::Target& target = state_.targets.at(key);
        // Copies what the unlocked steps need, including the generation that install_feeds
        // compares later.
        p = Plan{target.kit_id, target.lanes, target.session, target.generation};
      }
      return p;
    });
    if (!plan) {
      continue;
    }
    if (const auto* refusal = std::get_if<drum_kit_prepare::DrumKitRefusal>(&*outcome)) {
      std::optional<payload::Payload> reason;
      std::string code;
      try {
        const auto notice = drum_kit_prepare::kit_refusal_notice(*refusal);
        code = notice.code;
        reason = host_notice::reason_payload(notice);
      } catch (...) {
        continue;  // an allocation failure while making the report: nothing is reported
      }
      // Publishing under the lock keeps bind from exchanging sink or history halfway through.
      locked([&] {
        if (state_.sink && state_.history) {
          (void)state_.history->publish_error(plan->kit_id, code, std::move(*reason), *state_.sink);
        }
      });
      continue;
    }
    const SharedKit& kit = std::get<SharedKit>(*outcome);
    std::vector<std::pair<DrumKitLane, midi_feed::SharedFeed>> feeds;
    try {
      feeds.reserve(plan->lanes.size());
      static const payload::Payload kNoSession;
      for (const DrumKitLane& lane : plan->lanes) {
        // Each lane gets its own feed from the same prepared kit; a target without a session uses
        // the shared empty payload.
        feeds.emplace_back(lane, midi_feed::derive_drum_sampler_feed(plan->session ? *plan->session : kNoSession,
                                                                      lane.track_id, *kit, key.sample_rate));
      }
    } catch (...) {
      continue;  // an allocation failure while deriving: the kit is cached, its feeds wait
    }
    locked([&] {
      // Readiness is announced only after install_feeds has published every lane and marked the
      // key audible.
      if (state_.install_feeds(key, plan->generation, std::move(feeds)) && state_.sink && state_.history) {
        (void)state_.history->publish_ready(plan->kit_id, *state_.sink);
      }
    });
  }
}

}  // namespace tarvik_engine_host::drum_kit_worker
