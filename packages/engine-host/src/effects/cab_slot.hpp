// A cabinet stage's publication slot: the prepared impulse response the connection thread
// publishes for one amp stage, read by the audio thread with one lock try per generation
// change. Replaced responses wait in a retire list until nobody else holds them, so the
// audio thread never drops the last reference to one.
//
// What crosses to the audio thread is the response (`CabIrItem`), which owns its
// `PreparedConvolution`; a convolver's kernel is a reference aliasing the item, so it
// counts on the item and keeps it alive. Who holds the last reference, in every state:
// - published: this slot's current item.
// - taken: the stage's cabinet state (`current`, or `incoming` during a hand-over) and a
//   kernel slot of the stage's convolver add references; this slot still holds it.
// - replaced: this slot's retire list, until a later publish finds nobody else holding
//   it and frees it there, on the connection thread. The stage lets go when its
//   hand-over ends.
// - reset by a locate: the stage's state is vacated and at its next block the convolver
//   lets go of the kernels the state no longer knows; the slot (current or retired) or
//   the residence (below) still holds the response.
// - bypassed by the convolver cap, or removed (the stage names no response any more,
//   leaves the program, or the device rate changes): the cabinet residence erases the
//   entry, raises its generation floor past this slot's generation and keeps the slot's
//   responses in its orphan list until nobody else holds them, then frees them on the
//   connection thread. This slot lives while an entry or a program refers to it, and
//   both are freed only on the connection thread.
// - given up with a convolver: when another stage claims the convolver, its kernels are
//   moved into the kernel returns, which the connection thread drains; a free convolver
//   that keeps its kernels meanwhile holds no last reference (the response is held as
//   above).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "cab_ir.hpp"

namespace tarvik_engine_host::cab_stage::residence {

using Item = std::shared_ptr<const cab_ir::CabIrItem>;

class CabIrSlot {
 public:
  // A slot for a device at `rate` Hz whose generation starts at `first_generation`.
  CabIrSlot(std::uint64_t first_generation, std::uint32_t rate) noexcept
      : generation_(first_generation), rate_(rate) {}
  CabIrSlot(const CabIrSlot&) = delete;
  CabIrSlot& operator=(const CabIrSlot&) = delete;

  // Connection thread: `item` (or none) becomes current and the generation moves on;
  // retired items nobody else holds are freed here and the replaced one is retired.
  void publish(Item item);
  // Connection thread: (generation, current item).
  std::pair<std::uint64_t, Item> current();
  // Audio thread: when the generation differs from `seen`, one try of the lock gives
  // (generation, current item); none when unchanged or the lock is taken.
  std::optional<std::pair<std::uint64_t, Item>> poll(std::uint64_t seen) noexcept;

  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  std::uint32_t rate() const noexcept { return rate_; }
  // Connection thread: the number of retired items still held somewhere.
  std::size_t retired();
  // Connection thread: references to the current item and every retired one (for a
  // residence that lets go of this slot while the audio side may still hold them).
  std::vector<Item> items();

 private:
  std::atomic<std::uint64_t> generation_;
  std::mutex current_mutex_;
  Item current_;
  std::mutex retire_mutex_;
  std::vector<Item> retire_;
  std::uint32_t rate_;
};

}  // namespace tarvik_engine_host::cab_stage::residence
