// MIDI input: every input port of the system, connected and forwarded to the page over the
// MIDI bridge. A polling thread lists the ports once a second, connects new ones, closes
// vanished ones and publishes the device list when the set of identifiers changes; each
// port's callback drops system-exclusive and timing traffic and queues the rest without
// waiting; a forwarder thread turns each queued message into one "midi" message.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "midi_input_layer.hpp"
#include "worker_queue.hpp"
#include "ws_bridge.hpp"

namespace tarvik_desktop_lib::midi_input {

namespace layer = tarvik_platform::midi_input;

inline constexpr std::size_t kCaptureCapacity = 1024;
inline constexpr std::chrono::seconds kPollInterval{1};
inline constexpr std::string_view kEnumeratorName = "tar.vik enumerator";
inline constexpr std::string_view kInputClientName = "tar.vik input";
inline constexpr std::string_view kInputPortName = "tar.vik";
inline constexpr std::string_view kUnknownName = "Unknown";

// One queued message: its port's identifier, its bytes and its time stamp (microseconds of
// the host clock).
struct Captured {
  std::string device_id;
  std::vector<std::uint8_t> bytes;
  std::uint64_t t_us = 0;
};

using CaptureQueue = worker_queue::BoundedQueue<Captured>;
using CaptureSender = worker_queue::Sender<Captured>;

// Whether a message reaches the page: not empty, and not system-exclusive (0xF0, 0xF7),
// time code (0xF1), timing clock (0xF8) or active sensing (0xFE).
bool passes(std::span<const std::uint8_t> bytes);

// The polling thread's state and one pass of its loop.
class Poller {
 public:
  Poller(std::shared_ptr<ws_bridge::BridgeState> state, CaptureSender sender, std::shared_ptr<layer::Backend> backend,
         std::unique_ptr<layer::Client> enumerator);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Lists the ports, closes vanished connections, connects new ports and publishes the
  // list when the set of identifiers changed.
  void pass();
  // Connects one port (a failure leaves it for the next pass); true when connected.
  bool connect_port(const std::string& id);

 private:
  struct Open {
    std::unique_ptr<layer::Client> client;
    std::unique_ptr<layer::Connection> connection;
  };

  std::shared_ptr<ws_bridge::BridgeState> state_;
  CaptureSender sender_;
  std::shared_ptr<layer::Backend> backend_;
  std::unique_ptr<layer::Client> enumerator_;
  std::map<std::string, Open> connections_;
  std::set<std::string> published_;
};

// Setup thread: the capture queue, then the forwarder and the polling thread (detached,
// unnamed). The overload without a backend uses the ALSA sequencer.
void spawn(std::shared_ptr<ws_bridge::BridgeState> state);
void spawn(std::shared_ptr<ws_bridge::BridgeState> state, std::shared_ptr<layer::Backend> backend);

// The polling thread's body: returns only when the enumerating client cannot be created.
void run_poll_loop(std::shared_ptr<ws_bridge::BridgeState> state, CaptureSender sender,
                   std::shared_ptr<layer::Backend> backend);

// The forwarder's body: one "midi" message with one event per captured message; returns
// when the queue is closed and empty.
void run_forwarder(std::shared_ptr<ws_bridge::BridgeState> state, std::shared_ptr<CaptureQueue> receiver);

}  // namespace tarvik_desktop_lib::midi_input
