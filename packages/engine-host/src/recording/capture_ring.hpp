// The capture ring: a lock-free single-producer single-consumer ring of 32-bit float
// samples whose capacity is chosen at run time (about half a second of input). Storage is
// allocated once by the constructor; the producer (the device's real-time thread) and
// the consumer (the capture thread) then only copy and publish positions.
//
// Positions count samples since creation and are published with release stores after
// the copy and read with acquire loads, so the consumer sees a block's samples before it
// sees the position that covers them.
//
// Beside the samples the ring carries a gap log: blocks the producer had to drop (the
// ring was full) are recorded as a gap of that many samples at the ring position where
// they belong, before the next block is pushed, so the consumer can put silence in their
// place instead of closing the stream up. A gap is published before the samples after
// it: a consumer that sees samples past a gap's position also sees the gap.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

namespace tarvik_engine_host::capture_ring {

class CaptureRing {
 public:
  // Any thread, before sharing: a ring of max(capacity, 1) samples.
  explicit CaptureRing(std::size_t capacity)
      : capacity_(std::max<std::size_t>(capacity, 1)), slots_(std::make_unique<float[]>(capacity_)) {}

  CaptureRing(const CaptureRing&) = delete;
  CaptureRing& operator=(const CaptureRing&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }

  // Producer thread: samples that can be pushed now.
  std::size_t write_available() const noexcept {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    return capacity_ - static_cast<std::size_t>(tail - head_.load(std::memory_order_acquire));
  }

  // Producer thread: pushes every sample of `block`, or nothing when it does not fit.
  bool push(std::span<const float> block) noexcept {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t used = static_cast<std::size_t>(tail - head_.load(std::memory_order_acquire));
    if (block.size() > capacity_ - used) return false;
    copy_in(static_cast<std::size_t>(tail % capacity_), block);
    tail_.store(tail + block.size(), std::memory_order_release);
    return true;
  }

  // A run of dropped samples: `samples` of them belong before ring position `at`.
  struct Gap {
    std::uint64_t at = 0;
    std::uint64_t samples = 0;
    bool operator==(const Gap&) const = default;
  };
  static constexpr std::size_t kGapSlots = 256;

  // Producer thread: whether a gap can be logged now.
  bool gap_room() const noexcept {
    return gap_tail_.load(std::memory_order_relaxed) - gap_head_.load(std::memory_order_acquire) < kGapSlots;
  }
  // Producer thread, before the next push: logs `samples` dropped samples at the current
  // write position; false (nothing logged) when the log is full.
  bool push_gap(std::uint64_t samples) noexcept {
    if (!gap_room()) return false;
    const std::uint64_t tail = gap_tail_.load(std::memory_order_relaxed);
    Slot& slot = gaps_[tail % kGapSlots];
    slot.at.store(tail_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    slot.samples.store(samples, std::memory_order_relaxed);
    gap_tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  // Consumer thread: the oldest gap not yet taken.
  std::optional<Gap> front_gap() const noexcept {
    const std::uint64_t head = gap_head_.load(std::memory_order_relaxed);
    if (head == gap_tail_.load(std::memory_order_acquire)) return std::nullopt;
    const Slot& slot = gaps_[head % kGapSlots];
    return Gap{slot.at.load(std::memory_order_relaxed), slot.samples.load(std::memory_order_relaxed)};
  }
  // Consumer thread: takes the oldest gap out of the log.
  void pop_gap() noexcept {
    const std::uint64_t head = gap_head_.load(std::memory_order_relaxed);
    if (head != gap_tail_.load(std::memory_order_acquire)) gap_head_.store(head + 1, std::memory_order_release);
  }
  // Consumer thread: samples read or skipped so far.
  std::uint64_t read_position() const noexcept { return head_.load(std::memory_order_relaxed); }

  // Consumer thread: samples that can be read now.
  std::size_t read_available() const noexcept {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    return static_cast<std::size_t>(tail_.load(std::memory_order_acquire) - head);
  }

  // Consumer thread: moves min(out.size(), available) samples into `out`; their count.
  std::size_t read(std::span<float> out) noexcept {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    const std::size_t n =
        std::min(out.size(), static_cast<std::size_t>(tail_.load(std::memory_order_acquire) - head));
    const std::size_t at = static_cast<std::size_t>(head % capacity_);
    const std::size_t first = std::min(n, capacity_ - at);
    if (first > 0) std::memcpy(out.data(), slots_.get() + at, first * sizeof(float));
    if (n > first) std::memcpy(out.data() + first, slots_.get(), (n - first) * sizeof(float));
    head_.store(head + n, std::memory_order_release);
    return n;
  }

  // Consumer thread: drops `count` samples (at most what is available); their count.
  std::size_t skip(std::size_t count) noexcept {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    const std::size_t n =
        std::min(count, static_cast<std::size_t>(tail_.load(std::memory_order_acquire) - head));
    head_.store(head + n, std::memory_order_release);
    return n;
  }

 private:
  void copy_in(std::size_t at, std::span<const float> block) noexcept {
    const std::size_t first = std::min(block.size(), capacity_ - at);
    if (first > 0) std::memcpy(slots_.get() + at, block.data(), first * sizeof(float));
    if (block.size() > first) std::memcpy(slots_.get(), block.data() + first, (block.size() - first) * sizeof(float));
  }

  struct Slot {
    std::atomic<std::uint64_t> at{0};
    std::atomic<std::uint64_t> samples{0};
  };

  alignas(64) std::atomic<std::uint64_t> head_{0};  // written by the consumer
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // written by the producer
  alignas(64) std::atomic<std::uint64_t> gap_head_{0};  // written by the consumer
  alignas(64) std::atomic<std::uint64_t> gap_tail_{0};  // written by the producer
  std::array<Slot, kGapSlots> gaps_{};
  const std::size_t capacity_;
  std::unique_ptr<float[]> slots_;
};

}  // namespace tarvik_engine_host::capture_ring
