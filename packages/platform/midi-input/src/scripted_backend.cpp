/*
 * Plays the part of a MIDI system in memory. The backend, its clients and their connections share
 * one state object, guarded by a single mutex, which stays alive until the last of them is gone.
 * Tests set ports and failures on the backend; connecting adds an entry with the callback,
 * injecting calls the matching entries, and destroying the connection removes its entry.
 */
#include <algorithm>
#include <map>

#include "midi_input_layer.hpp"
#include "text.hpp"

namespace tarvik_platform::midi_input {

struct ScriptedBackend::State {
  // Not recursive, and held while callbacks run, so a callback must not call back into the
  // backend, its clients or its connections.
  mutable std::mutex mutex;
  std::vector<PortInfo> ports;
  bool fail_clients = false;
  std::map<std::string, int, std::less<>> failing_connects;
  std::vector<std::string> client_names;
  std::vector<std::string> input_port_names;
  struct Open {
    std::uint64_t key;
    std::string id;
    MessageCallback callback;
  };
  std::vector<Open> open;
  // Identifies one connection, since the same port may be connected several times and the port id
  // alone would not tell them apart.
  std::uint64_t next_key = 1;
};

namespace {

class ScriptedConnection : public Connection {
 public:
  ScriptedConnection(std::shared_ptr<ScriptedBackend::State> state, std::uint64_t key)
      : state_(std::move(state)), key_(key) {}
  // Taking the lock makes destruction wait for a running inject, after which the callback can no
  // longer be reached.
  ~ScriptedConnection() override {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->open, [&](const auto& o) { return o.key == key_; });
  }

 private:
  std::shared_ptr<ScriptedBackend::State> state_;
  std::uint64_t key_;
};

class ScriptedClient : public Client {
 public:
  explicit ScriptedClient(std::shared_ptr<ScriptedBackend::State> state) : state_(std::move(state)) {}

  std::vector<PortInfo> input_ports() override {
    std::lock_guard lock(state_->mutex);
    std::vector<PortInfo> ports = state_->ports;
    for (auto& p : ports) {
      // Names are stored as the test gave them and repaired only in this copy, so listings keep
      // the layer's promise of well-formed UTF-8.
      if (p.name) p.name = tarvik_common::text::utf8_replace_invalid(*p.name);
    }
    return ports;
  }

  std::optional<Port> find_port(std::string_view id) override {
    std::lock_guard lock(state_->mutex);
    for (const auto& p : state_->ports) {
      if (p.id == id) return Port{p.id};
    }
    return std::nullopt;
  }

  std::unique_ptr<Connection> connect(const Port& port, std::string_view input_port_name,
                                      MessageCallback callback) override {
    std::lock_guard lock(state_->mutex);
    // After fail_connects(id, 2), two attempts return null and the third succeeds. Refused
    // attempts leave no input port name behind. The port is not looked up in the current list, so
    // one found earlier still connects after the list changes.
    if (auto it = state_->failing_connects.find(port.id); it != state_->failing_connects.end() && it->second > 0) {
      --it->second;
      return nullptr;
    }
    state_->input_port_names.emplace_back(input_port_name);
    const std::uint64_t key = state_->next_key++;
    state_->open.push_back({key, port.id, std::move(callback)});
    return std::make_unique<ScriptedConnection>(state_, key);
  }

 private:
  std::shared_ptr<ScriptedBackend::State> state_;
};

}  // namespace

ScriptedBackend::ScriptedBackend() : state_(std::make_shared<State>()) {}

std::unique_ptr<Client> ScriptedBackend::create_client(std::string_view name) {
  std::lock_guard lock(state_->mutex);
  if (state_->fail_clients) return nullptr;
  state_->client_names.emplace_back(name);
  return std::make_unique<ScriptedClient>(state_);
}

// Replaces the whole list; connections already open stay open and still receive injected messages.
void ScriptedBackend::set_ports(std::vector<PortInfo> ports) {
  std::lock_guard lock(state_->mutex);
  state_->ports = std::move(ports);
}

// Affects later creations only, and refused ones are not recorded among the client names.
void ScriptedBackend::fail_client_creation(bool fail) {
  std::lock_guard lock(state_->mutex);
  state_->fail_clients = fail;
}

// Overwrites any count still left for the port rather than adding to it; zero lets connections
// succeed again.
void ScriptedBackend::fail_connects(std::string id, int times) {
  std::lock_guard lock(state_->mutex);
  state_->failing_connects[std::move(id)] = times;
}

std::size_t ScriptedBackend::inject(std::string_view id, std::span<const std::uint8_t> bytes, std::uint64_t t_us) {
  // Under the lock, so a connection being dropped waits for its callback to return.
  std::lock_guard lock(state_->mutex);
  std::size_t delivered = 0;
  // Entries are kept in connection order, so callbacks run in that order, and a port connected
  // twice receives the message twice.
  for (const auto& o : state_->open) {
    if (o.id != id) continue;
    o.callback(bytes, t_us);
    ++delivered;
  }
  return delivered;
}

std::vector<std::string> ScriptedBackend::client_names() const {
  std::lock_guard lock(state_->mutex);
  return state_->client_names;
}

std::vector<std::string> ScriptedBackend::input_port_names() const {
  std::lock_guard lock(state_->mutex);
  return state_->input_port_names;
}

std::size_t ScriptedBackend::open_connections(std::string_view id) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->open.begin(), state_->open.end(),
                                                [&](const auto& o) { return o.id == id; }));
}

}  // namespace tarvik_platform::midi_input
