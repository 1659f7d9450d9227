// The capture ring: a lock-free single-producer single-consumer ring of 32-bit float
// samples whose capacity is chosen at run time (about half a second of input). Storage is
// allocated once by the constructor; the producer (the device's real-time thread) and
// the consumer (the capture thread) then only copy and publish positions.
//
// Positions count samples since creation and are published with release stores after
// the copy and read with acquire loads, so the consumer sees a block's samples before it
// sees the position that covers them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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

  alignas(64) std::atomic<std::uint64_t> head_{0};  // written by the consumer
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // written by the producer
  const std::size_t capacity_;
  std::unique_ptr<float[]> slots_;
};

}  // namespace tarvik_engine_host::capture_ring
