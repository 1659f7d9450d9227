// A cabinet stage's publication slot: the prepared impulse response the connection thread
// publishes for one amp stage, read by the audio thread with one lock try per generation
// change. Replaced responses wait in a retire list until nobody else holds them, so the
// audio thread never drops the last reference to one.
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

 private:
  std::atomic<std::uint64_t> generation_;
  std::mutex current_mutex_;
  Item current_;
  std::mutex retire_mutex_;
  std::vector<Item> retire_;
  std::uint32_t rate_;
};

}  // namespace tarvik_engine_host::cab_stage::residence
