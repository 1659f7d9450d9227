/*
 * Connects ALSA sequencer ports to message callbacks. The backend opens a sequencer handle for
 * each client, and the client lists, finds and connects ports through it. A connection subscribes
 * its own input port to the source port and runs a thread that polls the handle, decodes events
 * and calls the callback. The connection borrows the client's handle, so it has to be destroyed
 * before the client closes it.
 */
#include <alsa/asoundlib.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <charconv>
#include <cstdarg>
#include <system_error>
#include <thread>

#include "alsa_decode.hpp"
#include "diag.hpp"
#include "midi_input_layer.hpp"
#include "text.hpp"

namespace tarvik_platform::midi_input {
namespace {

// Both bits are required: a port must be readable and also allow others to subscribe to it.
constexpr unsigned kReadable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;

// ALSA reports failures to standard error by default; the layer reports them by its
// results only.
void quiet(const char*, int, const char*, int, const char*, ...) {}

// Whole microseconds, rounded down: 3 s and 4,500 ns give 3,000,004.
std::uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000u;
}

// Accepts exactly two non-negative decimal numbers around a colon: "20:0" gives {20, 0}. Since
// each number must use up its whole side, "20:", ":0", "20:0x" and "20:0:1" are all refused.
std::optional<std::pair<int, int>> parse_id(std::string_view id) {
  const auto colon = id.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == id.size()) return std::nullopt;
  int client = 0;
  int port = 0;
  const auto a = std::from_chars(id.data(), id.data() + colon, client);
  const auto b = std::from_chars(id.data() + colon + 1, id.data() + id.size(), port);
  if (a.ec != std::errc{} || a.ptr != id.data() + colon || b.ec != std::errc{} || b.ptr != id.data() + id.size()) {
    return std::nullopt;
  }
  if (client < 0 || port < 0) return std::nullopt;
  return std::pair{client, port};
}

bool listed(unsigned caps) {
  return (caps & kReadable) == kReadable && (caps & SND_SEQ_PORT_CAP_NO_EXPORT) == 0;
}

class AlsaConnection : public Connection {
 public:
  // Takes over the connected input port; `start` then starts the reading thread.
  AlsaConnection(snd_seq_t* seq, int own_port, int client, int port, MessageCallback callback)
      : seq_(seq), own_port_(own_port), client_(client), port_(port), callback_(std::move(callback)) {}

  // The error when the reading thread cannot start (the port is undone by the destructor).
  std::optional<std::system_error> start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return e;
    }
    return std::nullopt;
  }

  // The thread is joined before the port is removed, so no callback runs after destruction and the
  // thread never reads for a deleted port. The join also waits for a callback in progress, so a
  // callback must not destroy its own connection. Without a started thread, only the port is
  // undone.
  ~AlsaConnection() override {
    if (thread_.joinable()) {
      stop_.store(true, std::memory_order_release);
      thread_.join();
    }
    snd_seq_disconnect_from(seq_, own_port_, client_, port_);
    snd_seq_delete_simple_port(seq_, own_port_);
  }

 private:
  void run() {
    // Lives as long as the thread, because a system-exclusive message may span several events.
    AlsaMessageDecoder decoder;
    const int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
    std::vector<pollfd> fds(static_cast<std::size_t>(std::max(count, 1)));
    const int filled = snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
    while (!stop_.load(std::memory_order_acquire)) {
      // The 100 ms timeout bounds how long an idle thread takes to notice the stop flag.
      if (::poll(fds.data(), static_cast<nfds_t>(filled), 100) <= 0) continue;
      snd_seq_event_t* event = nullptr;
      // Drains everything pending before polling again. This ends only because the handle is
      // non-blocking: an empty queue gives a negative result instead of waiting.
      while (snd_seq_event_input(seq_, &event) >= 0 && event != nullptr) {
        // Taken when the event is read, so all messages completed by one event share a stamp.
        const std::uint64_t stamp = monotonic_us();
        if (event->dest.port != own_port_) continue;
        for (const auto& message : decoder.feed(*event)) callback_(message, stamp);
      }
    }
  }

  snd_seq_t* seq_;
  int own_port_;
  int client_;
  int port_;
  MessageCallback callback_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AlsaClient : public Client {
 public:
  // Takes ownership of the open handle; its own id is kept so that its ports can be left out of
  // listings.
  AlsaClient(snd_seq_t* seq) : seq_(seq), own_id_(snd_seq_client_id(seq)) {}
  ~AlsaClient() override { snd_seq_close(seq_); }

  std::vector<PortInfo> input_ports() override {
    std::vector<PortInfo> ports;
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // Queries return the next id above the one set, so -1 starts from the first client; the port
    // query below restarts the same way for each client.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq_, client) >= 0) {
      const int c = snd_seq_client_info_get_client(client);
      if (c == SND_SEQ_CLIENT_SYSTEM || c == own_id_) continue;
      snd_seq_port_info_set_client(port, c);
      snd_seq_port_info_set_port(port, -1);
      while (snd_seq_query_next_port(seq_, port) >= 0) {
        if (!listed(snd_seq_port_info_get_capability(port))) continue;
        PortInfo info;
        info.id = std::to_string(c) + ":" + std::to_string(snd_seq_port_info_get_port(port));
        if (const char* name = snd_seq_port_info_get_name(port)) {
          info.name = tarvik_common::text::utf8_replace_invalid(name);
        }
        ports.push_back(std::move(info));
      }
    }
    return ports;
  }

  // Applies the same exclusions as the listing, so an identifier that would not be listed is not
  // found even when the port exists.
  std::optional<Port> find_port(std::string_view id) override {
    const auto address = parse_id(id);
    if (!address || address->first == SND_SEQ_CLIENT_SYSTEM || address->first == own_id_) return std::nullopt;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_port_info_alloca(&port);
    if (snd_seq_get_any_port_info(seq_, address->first, address->second, port) < 0) return std::nullopt;
    if (!listed(snd_seq_port_info_get_capability(port))) return std::nullopt;
    return Port{std::string(id)};
  }

  std::unique_ptr<Connection> connect(const Port& port, std::string_view input_port_name,
                                      MessageCallback callback) override {
    // Each connection reads its client's events: one connection per client.
    if (connected_) return nullptr;
    const auto address = parse_id(port.id);
    if (!address) return nullptr;
    const std::string name(input_port_name);
    // The source writes into this port, hence the write and subscribe-write capabilities.
    const int own = snd_seq_create_simple_port(seq_, name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                               SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (own < 0) return nullptr;
    if (snd_seq_connect_from(seq_, own, address->first, address->second) < 0) {
      snd_seq_delete_simple_port(seq_, own);
      return nullptr;
    }
    // From here the connection object owns the port and the subscription, and its destructor
    // undoes both if the thread fails to start.
    auto connection =
        std::make_unique<AlsaConnection>(seq_, own, address->first, address->second, std::move(callback));
    if (const auto failed = connection->start()) {
      // Refused like any port that cannot be connected (tried again at the next listing);
      // the process goes on.
      tarvik_common::diag::write_line(tarvik_common::diag::kShell,
                                      "MIDI input port " + port.id +
                                          " not connected: cannot start its thread: " +
                                          tarvik_common::text::os_error(failed->code().value()));
      return nullptr;
    }
    // Set only on full success, so a failed attempt can be repeated on the same client.
    connected_ = true;
    return connection;
  }

 private:
  snd_seq_t* seq_;
  int own_id_;
  bool connected_ = false;
};

class AlsaBackend : public Backend {
 public:
  // The error handler belongs to the ALSA library, so this silences its messages for other users
  // of it in the process too.
  AlsaBackend() { snd_lib_error_set_handler(&quiet); }

  std::unique_ptr<Client> create_client(std::string_view name) override {
    snd_seq_t* seq = nullptr;
    // Non-blocking mode is what the reading loop relies on to leave its drain and check the stop
    // flag.
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return nullptr;
    const std::string n(name);
    snd_seq_set_client_name(seq, n.c_str());
    return std::make_unique<AlsaClient>(seq);
  }
};

}  // namespace

std::shared_ptr<Backend> alsa_backend() { return std::make_shared<AlsaBackend>(); }

}  // namespace tarvik_platform::midi_input
