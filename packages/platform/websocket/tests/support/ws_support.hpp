// Test helpers: a one-connection server on a thread, and a raw client that writes
// hand-made frames and parses the server's frames byte by byte.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "websocket.hpp"

namespace ws_test {

namespace ws = tarvik_platform::websocket;

// Accepts one connection on a loopback port and runs `body` on it (after the handshake
// when `handshake` is set) on a thread of its own; joined by `join` or the destructor.
class OneShotServer {
 public:
  using Body = std::function<void(std::expected<ws::Connection, ws::Error>)>;
  OneShotServer(ws::Settings settings, Body body, ws::RequestCallback inspect = {});
  ~OneShotServer();
  std::uint16_t port() const { return port_; }
  void join();

 private:
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct Frame {
  bool fin = true;
  std::uint8_t opcode = 0;
  std::vector<std::uint8_t> payload;
  std::optional<std::uint16_t> close_code() const {
    if (payload.size() < 2) return std::nullopt;
    return static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  }
};

// Bytes of one frame as a client would write it (masked unless `masked` is false).
std::vector<std::uint8_t> frame_bytes(std::uint8_t first_byte, std::vector<std::uint8_t> payload, bool masked = true,
                                      std::optional<std::uint64_t> claimed_length = std::nullopt);
std::vector<std::uint8_t> bytes(std::string_view text);

class RawClient {
 public:
  // Connects and performs the handshake by hand (key "dGhlIHNhbXBsZSBub25jZQ==").
  // `handshake` false: only connects.
  explicit RawClient(std::uint16_t port, bool handshake = true);
  void send(const std::vector<std::uint8_t>& data);
  void send_raw(std::string_view text);
  // The next frame from the server, or none at end of stream.
  std::optional<Frame> read_frame();
  // Everything until end of stream.
  std::string read_all();
  // The HTTP head of the handshake response.
  const std::string& response_head() const { return head_; }
  void close() { socket_.reset(); }
  ws::Socket& socket() { return socket_; }

 private:
  bool read_exact(std::uint8_t* out, std::size_t n);
  ws::Socket socket_;
  std::string head_;
  std::vector<std::uint8_t> pending_;
};

// Number of open descriptors of this process.
int open_descriptor_count();

}  // namespace ws_test
