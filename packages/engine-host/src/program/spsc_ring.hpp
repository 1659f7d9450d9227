// A fixed-capacity, wait-free single-producer single-consumer ring. It holds exactly
// `Capacity` items (the Capacity+1-th push fails), never allocates after construction
// and never waits: a full ring refuses a push, an empty ring reads as empty.
//
// Positions are published with release ordering and read with acquire ordering, so a
// slot's contents are visible before its position is. Items move in and move out; a slot
// is left holding a default-constructed item, so nothing an item owned is destroyed by
// the ring on either thread (the moved-from item owns nothing).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace tarvik_engine_host::spsc_ring {

template <class T, std::size_t Capacity>
class SpscRing {
  static_assert(Capacity > 0);
  static_assert(std::is_nothrow_move_assignable_v<T> && std::is_nothrow_default_constructible_v<T>);

 public:
  static constexpr std::size_t kCapacity = Capacity;

  SpscRing() = default;
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  // Producer thread: moves `item` in and returns true, or returns false (and leaves
  // `item` untouched) when the ring is full.
  bool push(T& item) noexcept {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) >= Capacity) {
      return false;
    }
    slots_[tail % Capacity] = std::move(item);
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  bool push(T&& item) noexcept { return push(item); }

  // Consumer thread: moves the oldest item into `out` (which should own nothing, as it
  // is overwritten) and returns true, or returns false when the ring is empty.
  bool pop(T& out) noexcept {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) {
      return false;
    }
    out = std::exchange(slots_[head % Capacity], T{});
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

  // Either thread: the number of queued items at some moment during the call.
  std::size_t size() const noexcept {
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    return static_cast<std::size_t>(tail_.load(std::memory_order_acquire) - head);
  }

 private:
  alignas(64) std::atomic<std::uint64_t> head_{0};  // written by the consumer
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // written by the producer
  std::array<T, Capacity> slots_{};
};

}  // namespace tarvik_engine_host::spsc_ring
