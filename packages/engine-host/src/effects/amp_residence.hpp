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
  // when parked; the model handed back when the lock is taken or every entry is full.
  Model park(Model model) noexcept;
  // Connection thread: frees every parked model (after the lock); their number.
  std::size_t drain();
  // Connection thread: the number of parked models.
  std::size_t parked();

 private:
  std::mutex mutex_;
  std::vector<Model> entries_;
};

class AmpModelSlot {
 public:
  AmpModelSlot() = default;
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
  // (possibly none). A failed park leaves the voice's model with it and fails.
  Exchanged exchange(std::uint64_t seen, Model& voice_model, AmpModelReturns& returns) noexcept;

  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  // Connection thread: whether the slot still holds a model (not yet taken by a voice).
  bool holds_model();

 private:
  std::atomic<std::uint64_t> generation_{0};
  std::mutex mutex_;
  Model model_;
};

}  // namespace tarvik_engine_host::amp_residence
