// The link's view of a WebSocket connection of the project's WebSocket layer, for the
// hosts that write on the connection thread (active mode: the layer answers pings and
// the peer's close itself).
#pragma once

#include "link.hpp"
#include "websocket.hpp"

namespace tarvik_engine_host::link {

class WebSocketStream final : public MessageSocket {
 public:
  explicit WebSocketStream(tarvik_platform::websocket::Connection& connection) : connection_(connection) {}

  std::expected<Message, SocketError> read() override;
  std::expected<void, SocketError> write_binary(std::span<const std::uint8_t> bytes) override;
  std::expected<void, SocketError> write_close(const CloseFrame& frame) override;
  std::expected<void, SocketError> flush() override;
  std::expected<void, SocketError> set_read_deadline(std::optional<std::chrono::microseconds> deadline) override;

 private:
  tarvik_platform::websocket::Connection& connection_;
};

// Connection thread: serves one accepted WebSocket connection with the link.
LinkFault serve_websocket(tarvik_platform::websocket::Connection& connection,
                          std::shared_ptr<const clock::MonotonicClock> clock, const TimelineMode& mode,
                          const ConnectionConfig& config);

}  // namespace tarvik_engine_host::link
