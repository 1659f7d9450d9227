// The driven transport of an audio-mode connection. The clock is moved by what the
// audio device has played: commands are handed to the audio thread through the render
// share, and the transport pump moves the clock through `DrivenTick`.
//
// `Driven` is shared by the connection's timeline (`DrivenTimeline`), the pump's tick
// (`DrivenTick`) and the audio bring-up. Lock order: the clock's mutex, then the
// outgoing queue's (events are queued while the clock is held).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "clock.hpp"
#include "outbound.hpp"
#include "render_share.hpp"
#include "timeline.hpp"
#include "transport_clock.hpp"

namespace tarvik_engine_host::driven {

using transport_clock::Events;
using transport_clock::HostError;
using transport_clock::LoopRegion;

// The text of the refusal of `advance`.
inline constexpr std::string_view kAdvanceUnavailable =
    "advanceClock is unavailable on a driven timeline: it is stepped by its tick, not by the control stream";

struct Driven {
  Driven(std::shared_ptr<outbound::Outbound> queue, std::shared_ptr<render_share::RenderShare> render_share)
      : outbound(std::move(queue)), share(std::move(render_share)) {}

  const std::shared_ptr<outbound::Outbound> outbound;
  std::mutex lock;  // guards `clock`
  transport_clock::TransportClock clock;
  const std::shared_ptr<render_share::RenderShare> share;  // present in audio mode
};

// Any thread: a new `Driven` with an outgoing queue of `capacity`, a clock in its
// initial state and `share`; two pointers to it (the connection's and the pump's).
std::pair<std::shared_ptr<Driven>, std::shared_ptr<Driven>> build(std::size_t capacity,
                                                                   std::shared_ptr<render_share::RenderShare> share);

// Any thread: the locate target of `seconds` at `rate` Hz: max(seconds, 0) x rate,
// truncated toward zero, saturating.
std::uint64_t locate_target_frame(double seconds, std::uint32_t rate) noexcept;
// Any thread: the loop request of `region` at `rate` Hz: bounds rounded half away from
// zero at max(rate, 1), saturating; (0, 0) without a region or when end <= start.
render_share::LoopRegion loop_request_frames(const std::optional<LoopRegion>& region, std::uint32_t rate) noexcept;

// Connection thread, while no unit runs (a device move): moves the transport to `rate`
// Hz. Under the clock lock the share's rate changes and the loop and the current
// position are requested again in frames of the new rate, so the pump never reads a
// frame counted at one rate with the other: an observation it made before is of the
// previous locate generation and is ignored. Nothing when the rate is unchanged.
void retime(Driven& driven, std::uint32_t rate);

// The link's handle on the driven transport. Commands send their events themselves
// (through the unbounded `Outbound::send`, under the clock lock) and return empty lists.
class DrivenTimeline final : public timeline::Timeline {
 public:
  explicit DrivenTimeline(std::shared_ptr<Driven> driven) : driven_(std::move(driven)) {}

  // Connection thread, every operation.
  Events play(const clock::MonotonicClock& clock) override;
  Events pause(const clock::MonotonicClock& clock) override;
  Events stop(const clock::MonotonicClock& clock) override;
  std::expected<Events, HostError> locate(const clock::MonotonicClock& clock, double seconds) override;
  Events set_loop_region(std::optional<LoopRegion> region, const clock::MonotonicClock& clock) override;
  void sync_loop_region(std::optional<LoopRegion> region) override;
  // Always refused: the tick moves this clock, not the control stream.
  std::expected<Events, HostError> advance(const clock::MonotonicClock& clock, double seconds) override;
  bool is_playing() const override;
  std::shared_ptr<render_share::RenderShare> render_share() const override { return driven_->share; }
  // After an output-rate change: rewrites the loop request and a locate request for the
  // current position at the new rate; no events.
  void republish_frames() override;

 private:
  template <class Change>
  std::expected<Events, HostError> command(const clock::MonotonicClock& clock, Change&& change, bool loop_changed);

  std::shared_ptr<Driven> driven_;
};

// The pump's handle on the driven transport.
class DrivenTick {
 public:
  explicit DrivenTick(std::shared_ptr<Driven> driven) : driven_(std::move(driven)) {}

  // Pump thread: the device has played up to `frame` under locate generation
  // `locate_generation`. While playing, moves the clock there and publishes the two
  // transport events (bounded: dropped when the queue is full). A frame of another
  // generation than the share's latest locate is ignored. Never fails.
  void observe_frame(std::uint64_t frame, std::uint64_t locate_generation, std::uint32_t sample_rate,
                     const clock::MonotonicClock& clock);
  // Any thread.
  bool is_playing() const;

 private:
  std::shared_ptr<Driven> driven_;
};

}  // namespace tarvik_engine_host::driven
