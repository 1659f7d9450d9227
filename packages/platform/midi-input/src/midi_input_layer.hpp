// The MIDI input layer: named clients that list the system's MIDI input ports, find one by
// its text identifier and connect it with a callback that receives each complete message
// with a time stamp in microseconds of the host's monotonic clock. Dropping a connection
// closes it. Backends: the ALSA sequencer, and a scripted one for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_platform::midi_input {

// One input port as listed: its identifier and, when it can be read, its display name,
// always well-formed UTF-8 (sequences of the system's name that are not become U+FFFD).
struct PortInfo {
  std::string id;
  std::optional<std::string> name;
  bool operator==(const PortInfo&) const = default;
};

// A port found by identifier, ready to connect.
struct Port {
  std::string id;
};

// Called on the layer's own thread with one complete message and its time stamp.
using MessageCallback = std::function<void(std::span<const std::uint8_t> bytes, std::uint64_t t_us)>;

// An open connection of one port; its callback is never called once it is destroyed.
class Connection {
 public:
  virtual ~Connection() = default;
};

class Client {
 public:
  virtual ~Client() = default;
  // The input ports other clients offer, in the layer's order.
  virtual std::vector<PortInfo> input_ports() = 0;
  virtual std::optional<Port> find_port(std::string_view id) = 0;
  // Connects `port` through an input port named `input_port_name`; none on failure. The
  // client must outlive the connection.
  virtual std::unique_ptr<Connection> connect(const Port& port, std::string_view input_port_name,
                                              MessageCallback callback) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // A client under `name`; none when the system's MIDI service cannot be reached.
  virtual std::unique_ptr<Client> create_client(std::string_view name) = 0;
};

// The ALSA sequencer ("/dev/snd/seq"). Port identifiers are "client:port"; listed are the
// readable, subscribable ports of other clients, the system client excluded.
std::shared_ptr<Backend> alsa_backend();

// A backend whose ports and messages a test sets (port names as the system would give
// them, bytes that are not UTF-8 included). Thread-safe; `inject` calls the port's
// callbacks on the calling thread.
class ScriptedBackend : public Backend {
 public:
  ScriptedBackend();
  std::unique_ptr<Client> create_client(std::string_view name) override;

  void set_ports(std::vector<PortInfo> ports);
  void fail_client_creation(bool fail);
  // The next `times` connections of port `id` fail.
  void fail_connects(std::string id, int times);
  // Delivers one message to every open connection of port `id`; how many there were.
  std::size_t inject(std::string_view id, std::span<const std::uint8_t> bytes, std::uint64_t t_us);
  // Names given to created clients, in order, and to connections' input ports.
  std::vector<std::string> client_names() const;
  std::vector<std::string> input_port_names() const;
  std::size_t open_connections(std::string_view id) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvik_platform::midi_input
