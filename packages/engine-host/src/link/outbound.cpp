/*
 * Collects outgoing items from many threads for one writer. Producers append to a deque or
 * overwrite a latest-value slot under a single mutex, then wake the writer, which takes everything
 * as one batch and reports it done afterwards. The byte counts follow the deque's items from
 * queued to taken to zero, and the reader's waits test the sum of both. Closing discards the
 * slots, leaves the deque for a last batch and wakes the writer and the reader.
 */
#include "outbound.hpp"

#include <algorithm>

namespace tarvik_engine_host::outbound {

using payload::Payload;

namespace {

// A value's fixed share: the node itself and its allocation's bookkeeping.
constexpr std::size_t kNodeBytes = sizeof(Payload) + 16;
constexpr std::size_t kItemBytes = sizeof(Outgoing) + 64;

// Declared ahead because it and ValueBytes call each other for nested arrays and objects.
std::size_t payload_bytes(const Payload& payload);

// The variable part of a value's bytes (its texts and arrays, its elements' and members').
struct ValueBytes {
  std::size_t operator()(const std::string& s) const { return s.size(); }
  std::size_t operator()(const payload::Bytes& b) const { return b.size(); }
  std::size_t operator()(const payload::F32Array& f) const { return f.size() * sizeof(float); }
  std::size_t operator()(const payload::Array& a) const {
    std::size_t n = 0;
    for (const Payload& e : a) n += payload_bytes(e);
    return n;
  }
  std::size_t operator()(const payload::Object& o) const {
    std::size_t n = 0;
    for (const payload::Member& m : o) n += m.key.size() + sizeof(payload::Member) + payload_bytes(m.value);
    return n;
  }
  // Catches the alternatives without a variable part; the exact overloads above win for the
  // others.
  template <class Scalar>
  std::size_t operator()(const Scalar&) const {
    return 0;
  }
};

// A five-character text counts kNodeBytes + 5. Values held inline in an item or a member are
// counted there and again here, so the total is an estimate that leans high.
std::size_t payload_bytes(const Payload& payload) {
  return kNodeBytes + std::visit(ValueBytes{}, payload.value());
}

}  // namespace

std::size_t item_bytes(const Outgoing& item) {
  struct Visitor {
    std::size_t operator()(const Outgoing::Event& e) const { return payload_bytes(e.payload); }
    std::size_t operator()(const Outgoing::Frame& f) const { return payload_bytes(f.frame.payload); }
    std::size_t operator()(const Outgoing::Pong& p) const { return p.data.size(); }
    std::size_t operator()(const Outgoing::Close& c) const { return c.frame ? c.frame->reason.size() : 0; }
  };
  return kItemBytes + std::visit(Visitor{}, item.value);
}

Outbound::Outbound(std::size_t capacity, std::size_t byte_bound)
    : capacity_(capacity), byte_bound_(byte_bound) {
  // A deque has no reserve; growing it to `capacity` and back leaves its blocks
  // allocated, so background publishers do not allocate queue storage while below it.
  queue_.resize(capacity);
  queue_.clear();
}

void Outbound::add_bytes_locked(std::size_t bytes) {
  queued_bytes_ += bytes;
  // The peak covers both shares: 300 bytes queued while 500 are being written make it at least
  // 800.
  peak_bytes_ = std::max(peak_bytes_, queued_bytes_ + taken_bytes_);
}

void Outbound::send(Outgoing item) {
  // Measured before the lock, since the item is moved from below and a large payload takes time to
  // walk.
  const std::size_t bytes = item_bytes(item);
  {
    std::unique_lock guard(lock_);
    if (closed_) {
      guard.unlock();
      return;  // `item` is destroyed outside the lock
    }
    queue_.push_back(std::move(item));
    add_bytes_locked(bytes);
  }
  ready_.notify_one();
}

bool Outbound::publish(Payload event) {
  bool full = false;
  // Must give the same sum as item_bytes does for an Event, so both ways into the queue count
  // alike.
  const std::size_t bytes = kItemBytes + payload_bytes(event);
  {
    std::lock_guard guard(lock_);
    // A refusal after closing is not counted in `dropped_`; only a full queue is.
    if (closed_) return false;
    full = queue_.size() >= capacity_;
    if (!full) {
      queue_.push_back(Outgoing{Outgoing::Event{std::move(event)}});
      add_bytes_locked(bytes);
    }
  }
  if (full) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  ready_.notify_one();
  return true;
}

std::size_t Outbound::publish_all(std::vector<Payload> events) {
  std::size_t refused = 0;
  // Goes on after a refusal, because the writer may make room between two events.
  for (Payload& event : events) {
    if (!publish(std::move(event))) ++refused;
  }
  return refused;
}

MeterPublish Outbound::publish_slot(std::optional<Payload>& slot, std::uint64_t& slot_ticket,
                                    const std::uint64_t& taken, Payload event, std::uint64_t ticket) {
  std::optional<Payload> old;  // destroyed after the lock is released
  {
    std::lock_guard guard(lock_);
    if (closed_) return MeterPublish::Closed;
    // The writer has already taken a value with this ticket or a later one. With 7 taken, ticket 7
    // is stale and 8 is stored; ticket 0 skips the test.
    if (ticket != 0 && taken >= ticket) return MeterPublish::Stale;
    old = std::move(slot);
    slot = std::move(event);
    slot_ticket = ticket;
  }
  ready_.notify_one();
  return MeterPublish::Stored;
}

MeterPublish Outbound::publish_latest_meter_with_ticket(Payload event, std::uint64_t ticket) {
  return publish_slot(meter_slot_, meter_slot_ticket_, meter_ticket_taken_, std::move(event), ticket);
}

MeterPublish Outbound::publish_latest_send_meter_with_ticket(Payload event, std::uint64_t ticket) {
  return publish_slot(send_meter_slot_, send_meter_slot_ticket_, send_meter_ticket_taken_, std::move(event), ticket);
}

bool Outbound::publish_latest_effect_telemetry(std::vector<Payload> events) {
  {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    telemetry_.swap(events);  // the old list leaves with `events`, outside the lock
  }
  ready_.notify_one();
  return true;
}

bool Outbound::has_items_locked() const {
  return !queue_.empty() || meter_slot_.has_value() || send_meter_slot_.has_value() || !telemetry_.empty();
}

std::vector<Outgoing> Outbound::take_blocking() {
  std::unique_lock guard(lock_);
  ready_.wait(guard, [this] { return has_items_locked() || closed_; });
  return take_locked();
}

std::vector<Outgoing> Outbound::take_locked() {
  std::vector<Outgoing> batch;
  // The 2 stands for the two meter slots.
  batch.reserve(queue_.size() + 2 + telemetry_.size());
  // Queued items go out first and in order, ahead of the meters and telemetry.
  for (Outgoing& item : queue_) batch.push_back(std::move(item));
  queue_.clear();
  // The writer takes a batch only once it is done with the last one.
  taken_bytes_ = queued_bytes_;
  // The bytes move to the taken share instead of vanishing, so the reader still sees the batch
  // being written. Slots and telemetry are in neither count.
  queued_bytes_ = 0;
  if (meter_slot_) {
    batch.push_back(Outgoing{Outgoing::Event{std::move(*meter_slot_)}});
    meter_slot_.reset();
    // A value stored without a ticket carries 0; the maximum keeps a taken 7 from falling back to
    // 0.
    meter_ticket_taken_ = std::max(meter_ticket_taken_, meter_slot_ticket_);
  }
  if (send_meter_slot_) {
    batch.push_back(Outgoing{Outgoing::Event{std::move(*send_meter_slot_)}});
    send_meter_slot_.reset();
    send_meter_ticket_taken_ = std::max(send_meter_ticket_taken_, send_meter_slot_ticket_);
  }
  for (Payload& payload : telemetry_) batch.push_back(Outgoing{Outgoing::Event{std::move(payload)}});
  telemetry_.clear();
  return batch;
}

// With a bound of 100, 60 bytes queued and 50 taken hold the reader; clearing the 50 lets it go
// on.
void Outbound::batch_done() {
  {
    std::lock_guard guard(lock_);
    taken_bytes_ = 0;
  }
  room_.notify_all();
}

void Outbound::wait_for_room() {
  std::unique_lock guard(lock_);
  if (has_room_locked()) return;
  // Counts only calls that find no room at first, not each wake-up inside the wait.
  ++reader_pauses_;
  room_.wait(guard, [this] { return has_room_locked(); });
}

bool Outbound::wait_for_room_for(std::chrono::milliseconds wait) {
  std::unique_lock guard(lock_);
  if (has_room_locked()) return true;
  ++reader_pauses_;
  return room_.wait_for(guard, wait, [this] { return has_room_locked(); });
}

std::size_t Outbound::peak_bytes() const {
  std::lock_guard guard(lock_);
  return peak_bytes_;
}

bool Outbound::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

std::uint64_t Outbound::reader_pauses() const {
  std::lock_guard guard(lock_);
  return reader_pauses_;
}

void Outbound::close() {
  std::optional<Payload> meter;
  std::optional<Payload> send_meter;
  std::vector<Payload> telemetry;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    meter = std::move(meter_slot_);
    // Moving out of an optional leaves it engaged, so it has to be reset or has_items_locked would
    // still report a value.
    meter_slot_.reset();
    send_meter = std::move(send_meter_slot_);
    send_meter_slot_.reset();
    telemetry.swap(telemetry_);
  }
  ready_.notify_all();
  room_.notify_all();
}

}  // namespace tarvik_engine_host::outbound
