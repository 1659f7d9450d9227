// The MIDI bridge: a one-way WebSocket at "/ws/midi" on the shell's local server. Every
// connected page gets the current device list first, then every "devices" and "midi"
// message; whatever a page sends is never read, and a page that falls 256 messages
// behind is dropped. Each client's writer thread waits on its socket and its queue
// together: it ends when the page hangs up (so a closed page costs nothing once its
// socket ends, broadcast or not), when a message cannot be written whole within the
// write deadline, or when its queue ends. The bridge serves a bounded number of clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_server.hpp"

namespace tarvik_desktop_lib::ws_bridge {

namespace http = tarvik_platform::http;

inline constexpr std::string_view kRoutePath = "/ws/midi";
inline constexpr std::string_view kAcceptedOrigin = "http://localhost:44631";
inline constexpr std::string_view kWebSocketVersion = "13";
inline constexpr std::size_t kClientQueueCapacity = 256;
inline constexpr std::string_view kSyntheticDevice = "synthetic";

struct BridgeSettings {
  // A message (the 101 answer, one text frame) must be written whole within this time;
  // a page that stops reading loses its connection then.
  std::chrono::milliseconds write_deadline{10'000};
  // Clients served at once (writer threads alive, also those still sending what a full
  // queue held); one more is answered 503 with a line, at most one a second.
  std::size_t max_clients = 64;
};

// One client's bounded queue of texts: the broadcaster holds the sending end, the
// client's writer thread the receiving end. An event descriptor becomes readable whenever
// a text arrives or the sending end goes, so the writer can wait for it and its socket in
// one poll.
class ClientQueue {
 public:
  ClientQueue();
  ~ClientQueue();
  ClientQueue(const ClientQueue&) = delete;
  ClientQueue& operator=(const ClientQueue&) = delete;

  // -1 when the system gave no event descriptor (the queue cannot serve a writer).
  int wake_fd() const { return wake_fd_; }
  // Any thread: offers a text without waiting; false when the queue is full or its
  // receiver has gone.
  bool try_push(std::string text);
  // The next text if one is waiting, without waiting.
  std::optional<std::string> try_pop();
  // Any thread: the sending end has gone and every text has been taken.
  bool ended();
  // Writer thread: clears the event descriptor's count before the queue is looked at.
  void clear_wake();
  void close_sender();
  void close_receiver();

 private:
  void wake();
  std::mutex mutex_;
  std::deque<std::string> texts_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
  int wake_fd_ = -1;
};

// The sending end of a client queue; dropping it tells the writer no more will come.
class ClientSender {
 public:
  explicit ClientSender(std::shared_ptr<ClientQueue> queue) : queue_(std::move(queue)) {}
  ~ClientSender();
  ClientSender(ClientSender&& other) noexcept = default;
  ClientSender& operator=(ClientSender&& other) noexcept;
  ClientSender(const ClientSender&) = delete;
  ClientSender& operator=(const ClientSender&) = delete;
  bool try_push(std::string text) { return queue_->try_push(std::move(text)); }
  const ClientQueue* queue() const { return queue_.get(); }

 private:
  std::shared_ptr<ClientQueue> queue_;
};

// The connected clients, in the order they connected, and the count of live writers
// (a writer outlives its entry while it sends what a full queue held).
struct ClientList {
  std::mutex mutex;
  std::vector<ClientSender> clients;
  std::size_t writers = 0;
};

// Any thread: offers a copy of `text` to every client without waiting; a client whose
// queue is full or whose writer has gone is removed (the others keep their order).
void broadcast(ClientList& clients, std::string_view text);

class BridgeState {
 public:
  // A new shared state: no clients, the devices message of an empty list.
  static std::shared_ptr<BridgeState> create(BridgeSettings settings = {});

  // Any thread: makes `message` the current devices message, then broadcasts it.
  void set_devices(std::string message);
  // Any thread: broadcast to this state's clients.
  void broadcast(std::string_view text) { ws_bridge::broadcast(*clients_, text); }
  // Any thread: a copy of the current devices message.
  std::string devices() const;
  // Registers a client (used by `handle_ws`).
  void add_client(ClientSender sender);
  const std::shared_ptr<ClientList>& clients() const { return clients_; }
  std::size_t client_count() const;
  // Any thread: the clients' writer threads still running.
  std::size_t writer_count() const;
  const BridgeSettings& settings() const { return settings_; }

 private:
  explicit BridgeState(BridgeSettings settings);
  BridgeSettings settings_;
  std::shared_ptr<ClientList> clients_;
  mutable std::mutex devices_mutex_;
  std::string devices_;
};

struct MidiEvent {
  std::vector<std::uint8_t> bytes;
  std::uint64_t t_us = 0;
};

struct Device {
  std::string id;
  std::string name;
};

// Dispatcher thread: refuses the request with a bare status, or takes the stream and
// starts the client's writer thread, which answers 101. A client beyond the cap is
// answered 503. A client whose thread cannot start is refused: its connection closes
// unanswered and one "tar.vik: " line says why.
void handle_ws(http::Request request, BridgeState& state);
// The dispatcher's handler for a shared state.
std::function<void(http::Request)> handler(std::shared_ptr<BridgeState> state);

// Answers with `status` and an empty body, nothing else.
void respond_status(http::Request request, std::uint16_t status);

// The RFC 6455 accept value: Base64 of SHA-1 of the key and the protocol's GUID.
std::string accept_value(std::string_view key);

std::string devices_message(const std::vector<Device>& devices);
std::string midi_message(std::string_view device_id, const std::vector<MidiEvent>& events);
std::string escape_json(std::string_view text);

// The rate `TARVIK_MIDI_SYNTH` asks for (trimmed, optional "+", 1..4294967295), or none.
std::optional<std::uint32_t> synthetic_rate(const char* value);
// Setup thread: starts the synthetic source when `TARVIK_MIDI_SYNTH` asks for it.
void spawn_synthetic_source(std::shared_ptr<BridgeState> state);
// The synthetic source's body: never returns.
[[noreturn]] void run_synthetic(std::shared_ptr<ClientList> clients, std::uint32_t rate);

}  // namespace tarvik_desktop_lib::ws_bridge
