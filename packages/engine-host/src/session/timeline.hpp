// The link's handle on a connection's transport. The stepped timeline moves only when
// advanced by an explicit number of seconds; the driven timeline (audio mode) follows
// the device.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "clock.hpp"
#include "transport_clock.hpp"

namespace tarvik_engine_host::render_share {
class RenderShare;
}

namespace tarvik_engine_host::timeline {

using transport_clock::Events;
using transport_clock::HostError;
using transport_clock::LoopRegion;

class Timeline {
 public:
  virtual ~Timeline() = default;

  // Connection thread, every operation. The returned events go out as event posts.
  virtual Events play(const clock::MonotonicClock& clock) = 0;
  virtual Events pause(const clock::MonotonicClock& clock) = 0;
  virtual Events stop(const clock::MonotonicClock& clock) = 0;
  virtual std::expected<Events, HostError> locate(const clock::MonotonicClock& clock, double seconds) = 0;
  virtual Events set_loop_region(std::optional<LoopRegion> region, const clock::MonotonicClock& clock) = 0;
  // The loop region of an accepted session document: stored without events.
  virtual void sync_loop_region(std::optional<LoopRegion> region) = 0;
  virtual std::expected<Events, HostError> advance(const clock::MonotonicClock& clock, double seconds) = 0;
  virtual bool is_playing() const = 0;
  virtual std::shared_ptr<render_share::RenderShare> render_share() const { return nullptr; }
  virtual void republish_frames() {}
};

// Without audio: one transport clock, changed only by the connection's own calls.
class SteppedTimeline final : public Timeline {
 public:
  Events play(const clock::MonotonicClock& clock) override;
  Events pause(const clock::MonotonicClock& clock) override;
  Events stop(const clock::MonotonicClock& clock) override;
  std::expected<Events, HostError> locate(const clock::MonotonicClock& clock, double seconds) override;
  Events set_loop_region(std::optional<LoopRegion> region, const clock::MonotonicClock& clock) override;
  void sync_loop_region(std::optional<LoopRegion> region) override;
  std::expected<Events, HostError> advance(const clock::MonotonicClock& clock, double seconds) override;
  bool is_playing() const override;

  const transport_clock::TransportClock& state() const { return clock_; }

 private:
  transport_clock::TransportClock clock_;
};

}  // namespace tarvik_engine_host::timeline
