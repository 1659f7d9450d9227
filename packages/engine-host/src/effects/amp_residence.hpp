// The hand-off of loaded amp models from the connection thread to the audio thread: one
// publication slot per bound amp stage, and the fixed return list where the audio thread
// parks models it no longer needs so that the connection thread frees them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "amp_core.hpp"

namespace tarvik_engine_host::amp_residence {

using Model = std::unique_ptr<tarvik_amp::amp_core::LoadedAmpModel>;

inline constexpr std::size_t kModelReturns = 6;

class AmpModelReturns {
 public:
  // Connection thread: `capacity` empty entries.
  explicit AmpModelReturns(std::size_t capacity);
  AmpModelReturns(const AmpModelReturns&) = delete;
  AmpModelReturns& operator=(const AmpModelReturns&) = delete;

  // Audio thread: one try of the lock; the model goes into the first empty entry. Null
  // when parked; the model handed back (and the refusal counted) when the lock is taken
  // or every entry is full.
  Model park(Model model) noexcept;
  // Connection thread: frees every parked model (after the lock); their number. Each
  // drain moves the drain count on.
  std::size_t drain();
  // Connection thread: the number of parked models.
  std::size_t parked();
  // Any thread: how many drains have run; the audio thread retries a failed park once it
  // moves.
  std::uint64_t drains() const noexcept { return drains_.load(std::memory_order_acquire); }
  // Connection thread: the parks refused since the last call.
  std::uint64_t take_refusals() noexcept { return refusals_.exchange(0, std::memory_order_acq_rel); }

 private:
  std::mutex mutex_;
  std::vector<Model> entries_;
  std::atomic<std::uint64_t> drains_{0};
  std::atomic<std::uint64_t> refusals_{0};
};

// One bound stage's publication slot. Who holds a model's last reference, in every state:
// - installed: this slot, until a voice takes it or an install, vacate or the slot's own
//   end frees it on the connection thread.
// - taken: the voice; a voice lets go only into the returns, which the connection thread
//   drains. A retune or a claim by another stage parks it there too.
// - replaced while playing: the voice fades out and parks it at the exchange.
// - reset by a locate: the voice keeps it (back to its warmed state).
// - removed (its stage leaves, names no model, or the device rate changes): the amp
//   residence drops the entry and raises its generation floor past this slot's
//   generation, so a later slot for the same stage never publishes a generation a voice
//   has already seen; an untaken model stays here until the last program naming the
//   slot is freed on the connection thread.
// - offered at another rate (an old program's slot after a retune): refused at the
//   exchange; it stays here as above.
class AmpModelSlot {
 public:
  // A slot for a device at `rate` Hz whose generation starts at `first_generation`.
  AmpModelSlot(std::uint64_t first_generation, std::uint32_t rate) noexcept
      : generation_(first_generation), rate_(rate) {}
  AmpModelSlot(const AmpModelSlot&) = delete;
  AmpModelSlot& operator=(const AmpModelSlot&) = delete;

  // Connection thread: `model` (or none) goes into the slot and the generation moves on;
  // the model it replaces is freed on this thread.
  void install(Model model);
  void vacate() { install(nullptr); }

  struct Exchanged {
    bool success = false;
    std::uint64_t generation = 0;
  };
  // Audio thread: when the generation differs from `seen`, one try of the lock; the
  // voice's model (if any) is parked in `returns` and the voice takes the slot's model
  // (possibly none). A failed park leaves the voice's model with it and fails. A voice
  // running at another `rate` than the slot's takes none and the model stays here.
  Exchanged exchange(std::uint64_t seen, Model& voice_model, AmpModelReturns& returns,
                     std::uint32_t rate) noexcept;

  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  std::uint32_t rate() const noexcept { return rate_; }
  // Connection thread: whether the slot still holds a model (not yet taken by a voice).
  bool holds_model();

 private:
  std::atomic<std::uint64_t> generation_;
  std::mutex mutex_;
  Model model_;
  std::uint32_t rate_;
};

}  // namespace tarvik_engine_host::amp_residence
