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
// The bytes of what `send` and `publish` queued, counted until the writer has written
// them, are bounded for the reader: past `byte_bound` the connection thread stops
// reading the socket (`wait_for_room`) until the writer catches up or the queue closes,
// so a peer that reads slowly cannot make one request after another pile up replies.
// `send` itself never refuses: one request's output is always queued whole.
//
// The queue's mutex is always the innermost lock: nothing else is locked or called while
// it is held, and waiters are signalled after it is released.
#pragma once

#include <atomic>
#include <chrono>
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

// The bytes the reader lets wait for the writer before it stops reading (64 MiB): far
// more than the replies a page keeps in flight, which it reads as they come.
inline constexpr std::size_t kByteBound = 64u << 20;

// Any thread: the bytes an item holds, for the bound (its payload's arrays and texts and
// a fixed share per value and item); a close or pong counts its fixed share.
std::size_t item_bytes(const Outgoing& item);

// Result codes of the meter publications.
enum class MeterPublish : std::uint8_t { Stored = 0, Stale = 1, Closed = 2 };

class Outbound final : public event_sink::EventSink {
 public:
  // Any thread: an open, empty queue with storage for `capacity` items reserved; the
  // reader stops past `byte_bound` bytes.
  explicit Outbound(std::size_t capacity, std::size_t byte_bound = kByteBound);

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

  // Writer thread: the last batch taken is written (or dropped); its bytes leave the count.
  void batch_done();

  // Connection thread, before each read: waits while more than `byte_bound` bytes wait
  // for the writer and the queue is open. `wait_for_room_for` waits at most `wait`;
  // true when there is room (or the queue is closed).
  void wait_for_room();
  bool wait_for_room_for(std::chrono::milliseconds wait);

  // Any thread: closes the queue; slots and telemetry are discarded, queued items stay
  // for one last take.
  void close();

  // Any thread: the most bytes that waited for the writer at once, and how often the
  // reader stopped for room.
  std::size_t peak_bytes() const;
  std::uint64_t reader_pauses() const;
  // Any thread: whether the queue is closed.
  bool closed() const;

  // Any thread, without the lock: events dropped by `publish` because the queue was full.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::size_t capacity() const { return capacity_; }

 private:
  // Caller holds lock_.
  std::vector<Outgoing> take_locked();
  bool has_items_locked() const;
  bool has_room_locked() const { return closed_ || queued_bytes_ + taken_bytes_ <= byte_bound_; }
  void add_bytes_locked(std::size_t bytes);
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
  std::condition_variable room_;
  std::size_t queued_bytes_ = 0;  // of the items in queue_
  std::size_t taken_bytes_ = 0;   // of the batch the writer is writing
  std::size_t peak_bytes_ = 0;
  std::uint64_t reader_pauses_ = 0;
  const std::size_t capacity_;
  const std::size_t byte_bound_;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tarvik_engine_host::outbound
