// The cancel token of one offline render: the frames rendered so far and the cancelled
// flag, shared by the render dispatcher (connection thread) and the render worker.
// Relaxed loads and stores suffice: neither value guards other data.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tarvik_engine_host::render_cancel {

class RenderCancelToken {
 public:
  // Any thread: a token with 0 frames rendered, not cancelled.
  static std::shared_ptr<RenderCancelToken> create() { return std::make_shared<RenderCancelToken>(); }

  // Any thread.
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }
  std::uint64_t frames_rendered() const noexcept { return frames_.load(std::memory_order_relaxed); }
  // Render worker: after each chunk.
  void set_frames_rendered(std::uint64_t frames) noexcept { frames_.store(frames, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<bool> cancelled_{false};
};

}  // namespace tarvik_engine_host::render_cancel
