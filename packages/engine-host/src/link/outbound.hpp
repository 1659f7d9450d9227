// The per-connection outgoing queue. Every thread with something to say to the page on
// one connection puts it here; only the connection's writer thread takes it out.
//
//  - send: unbounded, for what the connection thread produces while serving a frame and
//    for transport command events; nothing is dropped while the queue is open.
//  - publish / publish_all: bounded by `capacity` (counted over every queued item), for
//    events of other threads; a full queue drops and counts the event.
//  - latest-value slots for "track-meters", "send-meters" and "effect-telemetry": a new
//    value replaces the unsent old one.
//
// The queue's mutex is always the innermost lock: nothing else is locked or called while
// it is held, and waiters are signalled after it is released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "event_sink.hpp"
#include "payload.hpp"
#include "wire.hpp"

namespace tarvik_engine_host::outbound {

struct CloseFrame {
  std::uint16_t code = 1000;
  std::string reason;
  bool operator==(const CloseFrame&) const = default;
};

// One queued item.
struct Outgoing {
  // A post with no id, stream "engine", channel "events", carrying the payload.
  struct Event {
    payload::Payload payload;
    bool operator==(const Event&) const = default;
  };
  // One complete frame.
  struct Frame {
    wire::WireFrame frame;
    bool operator==(const Frame&) const = default;
  };
  // A WebSocket pong carrying the ping's application data.
  struct Pong {
    std::vector<std::uint8_t> data;
    bool operator==(const Pong&) const = default;
  };
  // A WebSocket close, with or without a close frame (code and reason).
  struct Close {
    std::optional<CloseFrame> frame;
    bool operator==(const Close&) const = default;
  };
  using Value = std::variant<Event, Frame, Pong, Close>;

  Value value;
  bool operator==(const Outgoing&) const = default;
};

// Result codes of the meter publications.
enum class MeterPublish : std::uint8_t { Stored = 0, Stale = 1, Closed = 2 };

class Outbound final : public event_sink::EventSink {
 public:
  // Any thread: an open, empty queue with storage for `capacity` items reserved.
  explicit Outbound(std::size_t capacity);

  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // Any thread: queues `item` at the back (no bound) unless closed.
  void send(Outgoing item);
  // Any thread: queues the event unless closed or full; true when queued.
  bool publish(payload::Payload event) override;
  // Any thread: publishes each event in order; returns how many were not queued.
  std::size_t publish_all(std::vector<payload::Payload> events);
  // Any thread: stores the newest "track-meters" event under `ticket` (0: always).
  MeterPublish publish_latest_meter_with_ticket(payload::Payload event, std::uint64_t ticket);
  // Any thread: the same for the "send-meters" slot.
  MeterPublish publish_latest_send_meter_with_ticket(payload::Payload event, std::uint64_t ticket);
  // Any thread: replaces the newest effect telemetry list; false when closed.
  bool publish_latest_effect_telemetry(std::vector<payload::Payload> events);

  // Writer thread: waits until something is available or the queue is closed, then
  // takes everything at once. An empty batch means closed and drained.
  std::vector<Outgoing> take_blocking();

  // Any thread: closes the queue; slots and telemetry are discarded, queued items stay
  // for one last take.
  void close();

  // Any thread, without the lock: events dropped by `publish` because the queue was full.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::size_t capacity() const { return capacity_; }

 private:
  // Caller holds lock_.
  std::vector<Outgoing> take_locked();
  bool has_items_locked() const;
  MeterPublish publish_slot(std::optional<payload::Payload>& slot, std::uint64_t& slot_ticket,
                            const std::uint64_t& taken, payload::Payload event, std::uint64_t ticket);

  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Outgoing> queue_;
  std::vector<payload::Payload> telemetry_;
  std::optional<payload::Payload> meter_slot_;
  std::uint64_t meter_slot_ticket_ = 0;
  std::optional<payload::Payload> send_meter_slot_;
  std::uint64_t send_meter_slot_ticket_ = 0;
  std::uint64_t meter_ticket_taken_ = 0;
  std::uint64_t send_meter_ticket_taken_ = 0;
  bool closed_ = false;
  const std::size_t capacity_;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tarvik_engine_host::outbound
