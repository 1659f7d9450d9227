/*
 * Lets the link run over a WebSocket connection by translating messages, close frames and errors
 * between the two layers. serve_websocket sets the frame time, wraps the connection and hands it
 * to the link's serving loop.
 */
#include "link_websocket.hpp"

#include "writer.hpp"

namespace tarvik_engine_host::link {

namespace ws = tarvik_platform::websocket;

namespace {

// The timeout flag is kept apart from the text so that a caller can tell an expired read deadline
// from other failures.
SocketError socket_error(const ws::Error& error) {
  return SocketError{error.message(), error.kind() == ws::Error::Kind::Timeout};
}

}  // namespace

std::expected<Message, SocketError> WebSocketStream::read() {
  auto read = connection_.read();
  if (!read) return std::unexpected(socket_error(read.error()));
  Message message;
  switch (read->kind) {
    case ws::MessageKind::Text: message.kind = Message::Kind::Text; break;
    case ws::MessageKind::Binary: message.kind = Message::Kind::Binary; break;
    case ws::MessageKind::Ping: message.kind = Message::Kind::Ping; break;
    case ws::MessageKind::Pong: message.kind = Message::Kind::Pong; break;
    case ws::MessageKind::Close:
      message.kind = Message::Kind::Close;
      // A close without a code leaves `message.close` empty. The reason is copied into the frame,
      // and the early return leaves `data` empty for a close.
      if (read->close_code) message.close = CloseFrame{*read->close_code, std::string(read->text())};
      return message;
  }
  // The payload is moved, not copied, for all four other kinds, pings and pongs included.
  message.data = std::move(read->data);
  return message;
}

std::expected<void, SocketError> WebSocketStream::write_binary(std::span<const std::uint8_t> bytes) {
  if (auto sent = connection_.send_binary(bytes); !sent) return std::unexpected(socket_error(sent.error()));
  return {};
}

std::expected<void, SocketError> WebSocketStream::write_close(const CloseFrame& frame) {
  if (auto sent = connection_.send_close(frame.code, frame.reason); !sent) {
    return std::unexpected(socket_error(sent.error()));
  }
  return {};
}

// The layer writes every frame (its own close answer included) before returning.
std::expected<void, SocketError> WebSocketStream::flush() { return {}; }

std::expected<void, SocketError> WebSocketStream::set_read_deadline(std::optional<std::chrono::microseconds> deadline) {
  // An absent deadline is passed on as it is; the setting applies to the underlying socket, not to
  // this wrapper.
  if (auto set = connection_.socket().set_read_timeout(deadline); !set) return std::unexpected(socket_error(set.error()));
  return {};
}

LinkFault serve_websocket(ws::Connection& connection, std::shared_ptr<const clock::MonotonicClock> clock,
                          const TimelineMode& mode, const ConnectionConfig& config) {
  // A peer that does not take a frame whole in its time ends its connection, as in
  // audio mode: no write waits on it for ever.
  connection.set_frame_time(writer::kFrameTime);
  // The stream only borrows the connection and lives on this stack frame, so both must last until
  // the serving call returns.
  WebSocketStream stream(connection);
  return serve_connection_full(stream, std::move(clock), mode, config);
}

}  // namespace tarvik_engine_host::link
