// Helpers for the recording tests: an event sink that keeps what it is given.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "event_sink.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::test_support {

class CollectingSink final : public event_sink::EventSink {
 public:
  bool publish(payload::Payload event) override {
    const std::lock_guard guard(lock_);
    events_.push_back(std::move(event));
    return true;
  }
  // The events published so far, in order.
  std::vector<payload::Payload> events() const {
    const std::lock_guard guard(lock_);
    return events_;
  }
  // The events whose "type" is `type`.
  std::vector<payload::Payload> of_type(const std::string& type) const {
    std::vector<payload::Payload> out;
    for (const payload::Payload& e : events()) {
      const payload::Payload* t = e.get("type");
      if (t != nullptr && t->as_string() != nullptr && *t->as_string() == type) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex lock_;
  std::vector<payload::Payload> events_;
};

}  // namespace tarvik_engine_host::test_support
