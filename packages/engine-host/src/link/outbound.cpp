#include "outbound.hpp"

#include <algorithm>

namespace tarvik_engine_host::outbound {

using payload::Payload;

Outbound::Outbound(std::size_t capacity) : capacity_(capacity) {
  // A deque has no reserve; growing it to `capacity` and back leaves its blocks
  // allocated, so background publishers do not allocate queue storage while below it.
  queue_.resize(capacity);
  queue_.clear();
}

void Outbound::send(Outgoing item) {
  {
    std::unique_lock guard(lock_);
    if (closed_) {
      guard.unlock();
      return;  // `item` is destroyed outside the lock
    }
    queue_.push_back(std::move(item));
  }
  ready_.notify_one();
}

bool Outbound::publish(Payload event) {
  bool full = false;
  {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    full = queue_.size() >= capacity_;
    if (!full) queue_.push_back(Outgoing{Outgoing::Event{std::move(event)}});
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
  batch.reserve(queue_.size() + 2 + telemetry_.size());
  for (Outgoing& item : queue_) batch.push_back(std::move(item));
  queue_.clear();
  if (meter_slot_) {
    batch.push_back(Outgoing{Outgoing::Event{std::move(*meter_slot_)}});
    meter_slot_.reset();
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

void Outbound::close() {
  std::optional<Payload> meter;
  std::optional<Payload> send_meter;
  std::vector<Payload> telemetry;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    meter = std::move(meter_slot_);
    meter_slot_.reset();
    send_meter = std::move(send_meter_slot_);
    send_meter_slot_.reset();
    telemetry.swap(telemetry_);
  }
  ready_.notify_all();
}

}  // namespace tarvik_engine_host::outbound
