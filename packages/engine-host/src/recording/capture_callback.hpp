// The real-time producer of a capture stream: pushes each captured block whole into the
// capture ring (or drops and counts it, logging the gap it leaves), and answers the connection thread's request for
// a start anchor. Touches only atomics and the ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "capture.hpp"
#include "capture_ring.hpp"
#include "render_share.hpp"

namespace tarvik_engine_host::capture {

class CaptureCallback {
 public:
  // Device layer, before the stream starts: a producer with `channels` input channels
  // (1 in attached mode, where callers pass frames explicitly) and nothing pushed.
  CaptureCallback(std::shared_ptr<render_share::RenderShare> share, std::shared_ptr<CaptureSignals> signals,
                  std::shared_ptr<capture_ring::CaptureRing> ring, std::uint64_t channels) noexcept;

  // Audio thread: one captured block of `frames` frames, `samples` interleaved. Never
  // locks, allocates or waits.
  void process_frames(std::span<const float> samples, std::size_t frames) noexcept;

  std::uint64_t channels() const noexcept { return channels_; }
  // Audio thread (or tests after it stopped): samples pushed so far, saturating.
  std::uint64_t pushed_samples() const noexcept { return pushed_; }
  // Audio thread (or tests after it stopped): samples of every block so far, dropped ones
  // included, saturating: the numbering anchors use and the drainer follows.
  std::uint64_t stream_samples() const noexcept { return stream_; }

 private:
  std::shared_ptr<render_share::RenderShare> share_;
  std::shared_ptr<CaptureSignals> signals_;
  std::shared_ptr<capture_ring::CaptureRing> ring_;
  std::uint64_t channels_;
  std::uint64_t pushed_ = 0;
  std::uint64_t stream_ = 0;
  std::uint64_t gap_ = 0;  // dropped samples not yet logged in the ring
};

}  // namespace tarvik_engine_host::capture
