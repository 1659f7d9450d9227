// The two rings between the connection thread and the audio thread for previews, and the
// audio side's return path.
//
// The command ring holds 64 commands. The return ring holds 2 x 64 + 4 = 132: every
// queued command comes back once, and every source reference an aux voice lets go of
// comes back once (at most 4 held when the sender last emptied the ring, plus one per
// command queued since). The audio thread never frees: should the return ring ever be
// full, returns wait in a preallocated stash that is flushed on later blocks, and the
// audio side takes on no work whose return has no room (commands stay queued, an ended
// voice keeps its source) until there is room again.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "preview_command.hpp"
#include "spsc_ring.hpp"

namespace tarvik_engine_host::preview {

inline constexpr std::size_t kCommandSlots = 64;
inline constexpr std::size_t kReturnSlots = 2 * kCommandSlots + 4;
inline constexpr std::size_t kReturnStashSlots = 64;

using CommandRing = spsc_ring::SpscRing<PreviewCommand, kCommandSlots>;
using ReturnRing = spsc_ring::SpscRing<PreviewCommand, kReturnSlots>;

// The rings one sender and one receiver share.
struct PreviewRings {
  CommandRing commands;
  ReturnRing returns;
};

// Audio side of the return ring: the producing end plus the stash.
class ReturnPath {
 public:
  explicit ReturnPath(std::shared_ptr<PreviewRings> rings) : rings_(std::move(rings)) {}

  // Audio thread: moves what waits in the stash into the ring, oldest first.
  void flush() noexcept {
    std::size_t moved = 0;
    while (moved < stash_count_ && rings_->returns.push(stash_[moved])) {
      ++moved;
    }
    if (moved > 0) {
      for (std::size_t i = moved; i < stash_count_; ++i) {
        stash_[i - moved] = std::move(stash_[i]);
      }
      stash_count_ -= moved;
    }
  }

  // Audio thread: how many more items can be given back for sure (ring room seen from
  // the producer only grows, plus stash room).
  std::size_t room() const noexcept {
    return (kReturnSlots - rings_->returns.size()) + (kReturnStashSlots - stash_count_);
  }

  // Audio thread: hands `command` back; true unless both ring and stash are full, in
  // which case `command` is left as it was (callers check `room` first).
  bool give_back(PreviewCommand& command) noexcept {
    if (stash_count_ == 0 && rings_->returns.push(command)) {
      return true;
    }
    if (stash_count_ == kReturnStashSlots) {
      return false;
    }
    stash_[stash_count_++] = std::move(command);
    return true;
  }
  bool give_back(PreviewCommand&& command) noexcept { return give_back(command); }

  std::size_t stashed() const noexcept { return stash_count_; }
  PreviewRings& rings() noexcept { return *rings_; }

 private:
  std::shared_ptr<PreviewRings> rings_;
  std::array<PreviewCommand, kReturnStashSlots> stash_{};
  std::size_t stash_count_ = 0;
};

}  // namespace tarvik_engine_host::preview
