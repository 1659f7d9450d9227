// The transport and meter pump of an audio-mode connection: one thread,
// "engine-host-pump", that wakes every 16 ms, reads the render share without locks and
// turns what the audio thread published into events on the connection's outgoing
// queue: transport events (through the driven tick), metronome beats, aux-preview ends,
// "track-meters", "send-meters" and "effect-telemetry".
//
// The pump writes nothing to the share but its acknowledgements: the loop
// acknowledgement (release store) and the three meter acknowledgements (atomic maximum,
// so they never go backwards).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "driven.hpp"
#include "outbound.hpp"
#include "payload.hpp"
#include "program_installer.hpp"
#include "render_share.hpp"

namespace tarvik_engine_host::pump {

inline constexpr std::chrono::milliseconds kTickPeriod{16};
inline constexpr std::string_view kPumpThreadName = "engine-host-pump";

using program_slot::MeterIds;
using program_slot::SharedMeterIds;

// The pump's reconstruction of the transport position, in frames.
struct PumpCursor {
  std::uint64_t loop_start_frame = 0;
  std::uint64_t loop_end_frame = 0;  // no loop while end <= start
  std::uint64_t base_played_frames = 0;
  std::uint64_t locate_generation = 0;
  std::uint64_t position_frames = 0;
  std::uint64_t loop_generation = 0;
  bool locate_applied = false;  // re-based on the render's record of the current locate

  // Pump thread: the cursor at start: base = played - latency (0 if negative), the
  // share's locate generation and target frame.
  static PumpCursor start(const render_share::RenderShare& share) noexcept;

  // Pump thread: what the listener has heard since the last call: (position in frames,
  // locate generation) when there is something to report. Adopting a loop the audio
  // thread applied acknowledges it in the share.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> observe_frame(render_share::RenderShare& share) noexcept;
};

// One clip-ticket state (tracks or sends).
struct TicketState {
  std::uint64_t last = 0;     // the last ticket adopted
  std::uint64_t pending = 0;  // 0 = none
  std::uint64_t layout_id = 0;
  std::uint64_t clip_left = 0;
  std::uint64_t clip_right = 0;
  std::uint32_t master_bits = 0;  // tracks only: bit 0 left, bit 1 right
};

// Any thread: {"trackId": id, "peakL", "peakR", "rmsL", "rmsR"}, each 32-bit value
// widened to a 64-bit number.
payload::Payload meter_frame(const std::string& id, const render_share::MeterRecord& values);
// Any thread: the "track-meters" payload; with `ticket`, reported clips raise peaks to
// at least 1.0.
payload::Payload meter_event(const MeterIds& ids, const render_share::MeterSnapshot& snapshot,
                             const TicketState* ticket);
// Any thread: the "send-meters" payload.
payload::Payload send_meter_event(const MeterIds& ids, const render_share::SendSnapshot& snapshot,
                                  const TicketState* ticket);
// Any thread: one "effect-telemetry" payload per telemetry entry of `ids`.
std::vector<payload::Payload> telemetry_events(const MeterIds& ids, const render_share::TelemetrySnapshot& snapshot);

// What the pump thread owns, advanced one tick at a time.
class Pump {
 public:
  // Pump thread: reads the share's starting point (cursor, beat and aux-end counters).
  Pump(std::shared_ptr<driven::DrivenTick> tick, std::shared_ptr<render_share::RenderShare> share,
       std::shared_ptr<const clock::MonotonicClock> clock, std::shared_ptr<outbound::Outbound> outbound,
       std::shared_ptr<const SharedMeterIds> meter_ids);

  // Pump thread: one tick without its sleep: transport, beats, aux ends, track meters,
  // send meters and telemetry while watched.
  void tick();

 private:
  void track_meters(const MeterIds& ids);
  void send_meters(const MeterIds& ids);
  void telemetry(const MeterIds& ids);

  std::shared_ptr<driven::DrivenTick> tick_;
  std::shared_ptr<render_share::RenderShare> share_;
  std::shared_ptr<const clock::MonotonicClock> clock_;
  std::shared_ptr<outbound::Outbound> outbound_;
  std::shared_ptr<const SharedMeterIds> meter_ids_;

  PumpCursor cursor_;
  std::uint32_t beats_seen_ = 0;
  std::uint32_t aux_ends_seen_ = 0;
  render_share::MeterSnapshot meters_{};
  render_share::SendSnapshot sends_{};
  TicketState track_ticket_;
  TicketState send_ticket_;
};

// Pump thread: the thread's body: a tick every 16 ms until `stop` is set (checked
// before the first tick and after every tick).
void pump_loop(std::shared_ptr<driven::DrivenTick> tick, std::shared_ptr<render_share::RenderShare> share,
               std::shared_ptr<const clock::MonotonicClock> clock, const std::atomic<bool>& stop,
               std::shared_ptr<outbound::Outbound> outbound, std::shared_ptr<const SharedMeterIds> meter_ids);

class TransportPump {
 public:
  // Connection thread: starts "engine-host-pump"; the error of thread creation if it
  // cannot be started.
  static std::expected<TransportPump, std::error_code> spawn_with_meter(
      std::shared_ptr<driven::DrivenTick> tick, std::shared_ptr<render_share::RenderShare> share,
      std::shared_ptr<const clock::MonotonicClock> clock, std::shared_ptr<outbound::Outbound> outbound,
      std::shared_ptr<const SharedMeterIds> meter_ids);

  TransportPump(TransportPump&&) noexcept = default;
  // Stops this pump before taking the other one's thread.
  TransportPump& operator=(TransportPump&& other) noexcept;
  // Stops the pump as `stop` does.
  ~TransportPump();

  // Any thread: sets the stop flag and joins the thread (at most one tick later). A
  // second call returns at once.
  void stop();

 private:
  struct Control {
    std::atomic<bool> stop{false};
    std::mutex lock;  // guards `thread`, taken once
    std::optional<std::thread> thread;
  };
  explicit TransportPump(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  std::shared_ptr<Control> control_;
};

}  // namespace tarvik_engine_host::pump
