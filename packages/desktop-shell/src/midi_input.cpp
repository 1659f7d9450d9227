/*
 * Connects the input ports of a MIDI backend and carries their messages to the bridge, using two
 * detached threads joined by a bounded queue. The poll loop owns a Poller, whose passes match the
 * open connections to the current port list. Connection callbacks filter messages and queue them,
 * and the forwarder pops and broadcasts them.
 */
#include "midi_input.hpp"

#include <thread>

namespace tarvik_desktop_lib::midi_input {

// Only the first byte decides: 0x90 0x3C 0x40 reaches the default and passes, while a message
// starting with 0xF0 is dropped whole whatever follows.
bool passes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return false;
  switch (bytes.front()) {
    case 0xF0:
    case 0xF1:
    case 0xF7:
    case 0xF8:
    case 0xFE:
      return false;
    default:
      return true;
  }
}

Poller::Poller(std::shared_ptr<ws_bridge::BridgeState> state, CaptureSender sender,
               std::shared_ptr<layer::Backend> backend, std::unique_ptr<layer::Client> enumerator)
    : state_(std::move(state)), sender_(std::move(sender)), backend_(std::move(backend)), enumerator_(std::move(enumerator)) {}

Poller::~Poller() {
  // Each connection closes before the client it was made through.
  for (auto& [id, open] : connections_) open.connection.reset();
}

bool Poller::connect_port(const std::string& id) {
  auto client = backend_->create_client(kInputClientName);
  if (!client) return false;
  const auto port = client->find_port(id);
  if (!port) return false;
  // The callback holds its own copies of the sender and identifier, so it touches no Poller member
  // from whichever thread runs it.
  auto connection = client->connect(*port, kInputPortName,
                                    [sender = sender_, id](std::span<const std::uint8_t> bytes, std::uint64_t t_us) {
                                      if (!passes(bytes)) return;
                                      // A full or closed queue drops the message.
                                      (void)sender.try_push(Captured{id, {bytes.begin(), bytes.end()}, t_us});
                                    });
  if (!connection) return false;
  connections_.emplace(id, Open{std::move(client), std::move(connection)});
  return true;
}

void Poller::pass() {
  std::vector<ws_bridge::Device> list;
  std::set<std::string> current;
  for (auto& port : enumerator_->input_ports()) {
    // The set copies the identifier before the next line moves it into the list; swapping the two
    // would insert a moved-from string.
    current.insert(port.id);
    list.push_back({std::move(port.id), port.name ? std::move(*port.name) : std::string(kUnknownName)});
  }
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (current.contains(it->first)) {
      ++it;
      continue;
    }
    it->second.connection.reset();
    it = connections_.erase(it);
  }
  // A port whose connection failed has no entry in the map, so this test tries it again on each
  // later pass.
  for (const auto& id : current) {
    if (!connections_.contains(id)) (void)connect_port(id);
  }
  // Only identifiers are compared, so a changed name alone publishes nothing, and neither does a
  // first pass that finds no ports.
  if (current != published_) {
    published_ = std::move(current);
    state_->set_devices(ws_bridge::devices_message(list));
  }
}

void run_poll_loop(std::shared_ptr<ws_bridge::BridgeState> state, CaptureSender sender,
                   std::shared_ptr<layer::Backend> backend) {
  auto enumerator = backend->create_client(kEnumeratorName);
  // Without one, MIDI input stays off for the run; dropping the sender lets the forwarder end.
  if (!enumerator) return;
  Poller poller(std::move(state), std::move(sender), std::move(backend), std::move(enumerator));
  for (;;) {
    poller.pass();
    std::this_thread::sleep_for(kPollInterval);
  }
}

void run_forwarder(std::shared_ptr<ws_bridge::BridgeState> state, std::shared_ptr<CaptureQueue> receiver) {
  while (auto captured = receiver->pop()) {
    const std::vector<ws_bridge::MidiEvent> events{{std::move(captured->bytes), captured->t_us}};
    state->broadcast(ws_bridge::midi_message(captured->device_id, events));
  }
}

void spawn(std::shared_ptr<ws_bridge::BridgeState> state) { spawn(std::move(state), layer::alsa_backend()); }

void spawn(std::shared_ptr<ws_bridge::BridgeState> state, std::shared_ptr<layer::Backend> backend) {
  auto queue = std::make_shared<CaptureQueue>(kCaptureCapacity);
  CaptureSender sender(queue);
  try {
    // The forwarder gets the queue rather than a sender, so it does not itself hold open the queue
    // whose closing ends it.
    std::thread(run_forwarder, state, queue).detach();
    std::thread(run_poll_loop, std::move(state), std::move(sender), std::move(backend)).detach();
  } catch (const std::system_error&) {
    worker_queue::spawn_failed();
  }
}

}  // namespace tarvik_desktop_lib::midi_input
