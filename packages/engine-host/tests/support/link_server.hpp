// Test helpers: an in-process stepped server that serves every accepted WebSocket
// connection with the link on a thread of its own, and a client that speaks frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "link.hpp"
#include "websocket.hpp"
#include "wire.hpp"

namespace link_test {

namespace ws = tarvik_platform::websocket;
using tarvik_engine_host::link::LinkFault;
using tarvik_engine_host::wire::WireFrame;

class SteppedServer {
 public:
  // `config` builds each connection's neighbours (none: the stepped host's own).
  explicit SteppedServer(std::optional<tarvik_engine_host::link::ConnectionConfig> config = std::nullopt);
  ~SteppedServer();
  std::uint16_t port() const { return port_; }
  // The faults that ended the connections so far, in ending order.
  std::vector<LinkFault> faults();

 private:
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<LinkFault> faults_;
  std::vector<std::thread> connections_;
  std::shared_ptr<const tarvik_engine_host::clock::MonotonicClock> clock_;
  tarvik_engine_host::link::ConnectionConfig config_;
};

// A client connection that sends and receives engine frames.
class FrameClient {
 public:
  explicit FrameClient(std::uint16_t port);
  // The same, every read (the handshake's too) failing after `read_deadline` without data.
  FrameClient(std::uint16_t port, std::chrono::seconds read_deadline);
  void send(const WireFrame& frame);
  void send_text(std::string_view text);
  void send_bytes(const std::vector<std::uint8_t>& bytes);
  // The next frame; none when the next message is not a binary one (see `last`).
  std::optional<WireFrame> receive();
  // The message that ended `receive` without a frame, or the read error.
  const std::optional<ws::Message>& last() const { return last_; }
  ws::Connection& connection() { return *connection_; }

 private:
  std::optional<ws::Connection> connection_;
  std::optional<ws::Message> last_;
};

}  // namespace link_test
