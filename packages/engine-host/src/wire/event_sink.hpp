// Where a module that sits below the connection layer hands events for a page: the
// connection's outgoing queue implements it, so lower modules never depend on the queue.
#pragma once

#include "payload.hpp"

namespace tarvik_engine_host::event_sink {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Any thread: queues the event unless closed or full; true when queued.
  virtual bool publish(payload::Payload event) = 0;
};

}  // namespace tarvik_engine_host::event_sink
