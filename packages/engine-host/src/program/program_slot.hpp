// Hands each newly derived render program from the thread that builds it to the audio
// thread that plays it.
//
// Three rules: the audio thread never blocks (it tries the `current` lock once, and only
// after it has seen a new generation); the audio thread never frees a program (every
// program it may still hold stays referenced by the retire list); the builder frees
// retired programs on its own thread once nobody else holds them.
//
// The slot is written once, generic over the published type, and used as `ProgramSlot`
// (render programs); tests publish other immutable types through the same code.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "mixer.hpp"

namespace tarvik_engine_host::program_slot {

template <class Program>
class BasicProgramSlot {
 public:
  using Shared = std::shared_ptr<const Program>;

  // What `poll` saw: the generation it read and, when a new program could be taken,
  // that program.
  struct Polled {
    std::uint64_t generation = 0;
    Shared program;
  };

  // Builder thread: generation 0, the empty program current, nothing retired.
  BasicProgramSlot() : current_(std::make_shared<const Program>()) {}
  static std::shared_ptr<BasicProgramSlot> make() { return std::make_shared<BasicProgramSlot>(); }

  BasicProgramSlot(const BasicProgramSlot&) = delete;
  BasicProgramSlot& operator=(const BasicProgramSlot&) = delete;

  // Builder thread (one at a time): publishes `program`. Blocks on the slot's two
  // mutexes, never holding both. Allocates the new shared program and frees retired
  // programs that nobody else holds any more.
  void install(Program program) {
    Shared fresh = std::make_shared<const Program>(std::move(program));
    Shared replaced;
    {
      std::lock_guard lock(current_mutex_);
      replaced = std::exchange(current_, std::move(fresh));
    }
    {
      std::lock_guard lock(retired_mutex_);
      // A count of 1 means the other holders have let go. Releasing the last reference
      // reads the count with acquire ordering (libstdc++ pairs it with the release of
      // every earlier drop), so their last reads of the program happen before it is
      // freed here.
      std::erase_if(retired_, [](const Shared& p) { return p.use_count() == 1; });
      retired_.push_back(std::move(replaced));
    }
    generation_.fetch_add(1, std::memory_order_release);
  }

  // Audio thread: a new program when the generation moved past `last_seen` and the
  // `current` lock was free at the single try; otherwise no program (keep the held one
  // and its `last_seen`, try again next block). Never blocks, allocates or frees.
  Polled poll(std::uint64_t last_seen) const noexcept {
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    if (generation == last_seen) {
      return {generation, nullptr};
    }
    std::unique_lock lock(current_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      return {generation, nullptr};
    }
    return {generation, current_};
  }

  // Any thread but the audio thread: the generation and the current program, read under
  // the `current` lock (used to seed a render state before the device starts).
  Polled current() const {
    std::lock_guard lock(current_mutex_);
    return {generation_.load(std::memory_order_acquire), current_};
  }

  // Tests: holds the `current` lock as an install would between its steps 1 and 3.
  std::unique_lock<std::mutex> hold_current_for_tests() const { return std::unique_lock(current_mutex_); }

  // Builder thread, tests and diagnostics: how many programs wait on the retire list.
  std::size_t retired_count() const {
    std::lock_guard lock(retired_mutex_);
    return retired_.size();
  }

 private:
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex current_mutex_;
  Shared current_;
  mutable std::mutex retired_mutex_;
  std::vector<Shared> retired_;
};

using ProgramSlot = BasicProgramSlot<mixer::RenderProgram>;

// Audio thread: replaces `held` by the program `polled` brought, if any, and advances
// `last_seen`. The dropped program is still referenced by the slot (current or retired),
// so dropping it here never frees. Returns true when a program was taken.
template <class Program>
bool adopt_polled(typename BasicProgramSlot<Program>::Polled& polled, std::shared_ptr<const Program>& held,
                  std::uint64_t& last_seen) noexcept {
  if (!polled.program) {
    return false;
  }
  assert(!held || held.use_count() > 1);
  held = std::move(polled.program);
  last_seen = polled.generation;
  return true;
}

}  // namespace tarvik_engine_host::program_slot
