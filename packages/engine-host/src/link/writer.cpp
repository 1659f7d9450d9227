#include "writer.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "diag.hpp"
#include "named_thread.hpp"
#include "origin.hpp"
#include "wire.hpp"

namespace tarvik_engine_host::writer {

namespace ws = tarvik_platform::websocket;
using link::LinkFault;
using link::SocketError;

namespace {

LinkFault socket_fault(std::string message) { return LinkFault::Socket{SocketError{std::move(message)}}; }

SocketError socket_error(const ws::Error& error) {
  return SocketError{error.message(), error.kind() == ws::Error::Kind::Timeout};
}

// The connection thread's view of the socket: it reads, and never writes (every frame
// goes through the outgoing queue); a write attempt is refused.
class ReaderSocket final : public link::MessageSocket {
 public:
  explicit ReaderSocket(ws::Connection& connection) : connection_(connection) {}

  std::expected<link::Message, SocketError> read() override {
    auto read = connection_.read();
    if (!read) return std::unexpected(socket_error(read.error()));
    link::Message message;
    switch (read->kind) {
      case ws::MessageKind::Text: message.kind = link::Message::Kind::Text; break;
      case ws::MessageKind::Binary: message.kind = link::Message::Kind::Binary; break;
      case ws::MessageKind::Ping: message.kind = link::Message::Kind::Ping; break;
      case ws::MessageKind::Pong: message.kind = link::Message::Kind::Pong; break;
      case ws::MessageKind::Close:
        message.kind = link::Message::Kind::Close;
        if (read->close_code) message.close = link::CloseFrame{*read->close_code, std::string(read->text())};
        return message;
    }
    message.data = std::move(read->data);
    return message;
  }
  std::expected<void, SocketError> write_binary(std::span<const std::uint8_t>) override { return refused(); }
  std::expected<void, SocketError> write_close(const link::CloseFrame&) override { return refused(); }
  std::expected<void, SocketError> flush() override { return {}; }
  std::expected<void, SocketError> set_read_deadline(std::optional<std::chrono::microseconds> deadline) override {
    if (auto set = connection_.socket().set_read_timeout(deadline); !set) {
      return std::unexpected(socket_error(set.error()));
    }
    return {};
  }

 private:
  static std::expected<void, SocketError> refused() {
    return std::unexpected(SocketError{"audio-mode connections write through the writer thread"});
  }
  ws::Connection& connection_;
};

wire::WireFrame event_frame(payload::Payload payload) {
  wire::WireFrame frame;
  frame.payload = std::move(payload);
  frame.stream = wire::WireStream::Engine;
  frame.channel = wire::EngineChannel::Events;
  frame.frame_type = wire::WireFrameType::Post;
  return frame;
}

// Writer thread: one item as one WebSocket message.
std::expected<void, ws::Error> send_item(ws::Writer& out, outbound::Outgoing& item) {
  struct Visitor {
    ws::Writer& out;
    std::expected<void, ws::Error> operator()(outbound::Outgoing::Event& e) const {
      return out.send_binary(wire::encode_frame(event_frame(std::move(e.payload))));
    }
    std::expected<void, ws::Error> operator()(outbound::Outgoing::Frame& f) const {
      return out.send_binary(wire::encode_frame(f.frame));
    }
    std::expected<void, ws::Error> operator()(outbound::Outgoing::Pong& p) const { return out.send_pong(p.data); }
    std::expected<void, ws::Error> operator()(outbound::Outgoing::Close& c) const {
      if (c.frame) return out.send_close(c.frame->code, c.frame->reason);
      return out.send_close_without_status();
    }
  };
  return std::visit(Visitor{out}, item.value);
}

// Writer thread: an exception out of the write loop ends the connection as a failed
// write does, with one line.
void writer_failed(ws::Writer& out, outbound::Outbound& queue, const char* what) noexcept {
  char message[160];
  const int n = std::snprintf(message, sizeof message,
                              "the writer thread failed (%.96s); closing this connection", what);
  tarvik_common::diag::write_line_noexcept(
      tarvik_common::diag::kEngineHost, std::string_view(message, n < 0 ? 0 : static_cast<std::size_t>(n)));
  fail(out, queue);
}

}  // namespace

ws::Settings reader_settings() {
  ws::Settings settings = ws::engine_host_settings();
  settings.passive = true;
  return settings;
}

std::expected<ws::Connection, LinkFault> accept_with_deadline(ws::Socket stream, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto accepted = ws::Connection::accept(std::move(stream), reader_settings(), origin::guard_origin, deadline);
  if (!accepted) {
    // The layer re-arms the read timeout with the time left before every read, so a
    // timed-out read means the client let the deadline pass: the handshake was cut
    // short rather than failed, a normal end.
    if (accepted.error().kind() == ws::Error::Kind::Timeout) return std::unexpected(LinkFault(LinkFault::Closed{}));
    return std::unexpected(LinkFault(LinkFault::Socket{socket_error(accepted.error())}));
  }
  if (auto cleared = accepted->socket().set_read_timeout(std::nullopt); !cleared) {
    return std::unexpected(LinkFault(LinkFault::Socket{socket_error(cleared.error())}));
  }
  return std::move(*accepted);
}

void fail(ws::Writer& writer_socket, outbound::Outbound& queue) {
  queue.close();
  writer_socket.socket().shutdown_both();
}

void write_loop(outbound::Outbound& queue, ws::Writer& writer_socket) {
  writer_socket.set_frame_time(kFrameTime);
  for (;;) {
    std::vector<outbound::Outgoing> batch = queue.take_blocking();
    if (batch.empty()) {
      // Closed and drained. One close per side: skipped when a Close went out already.
      (void)writer_socket.send_close_without_status();
      return;
    }
    for (outbound::Outgoing& item : batch) {
      // Nothing may follow a close frame on the wire; what the queue still held after
      // one is dropped.
      if (writer_socket.close_sent()) break;
      if (!send_item(writer_socket, item)) {
        fail(writer_socket, queue);
        return;
      }
    }
    // Every send above wrote its whole frame to the socket: nothing is left to flush.
    batch.clear();
    queue.batch_done();
  }
}

LinkFault serve_driven_connection_full(ws::Socket stream, std::shared_ptr<const clock::MonotonicClock> clock,
                                       std::shared_ptr<driven::Driven> driven, const link::ConnectionConfig& config) {
  (void)stream.set_no_delay(true);
  // The write half exists before the handshake, so a socket that cannot be duplicated
  // is refused before anything is read from it.
  auto write_half = stream.duplicate();
  if (!write_half) {
    stream.close_gracefully();
    return LinkFault::Socket{socket_error(write_half.error())};
  }
  (void)write_half->set_write_timeout(kWriteTimeout);
  auto connection = accept_with_deadline(std::move(stream), kHandshakeTimeout);
  if (!connection) return std::move(connection.error());  // the write half closes on return
  // The writer's side keeps the layer's default settings in the server role: it only writes.
  ws::Writer writer_socket = ws::Writer::server_side(std::move(*write_half));

  const std::shared_ptr<outbound::Outbound> queue = driven->outbound;
  auto thread = tarvik_common::named_thread::start(
      std::string(kWriterThreadName), [queue, out = std::make_shared<ws::Writer>(std::move(writer_socket))] {
        try {
          write_loop(*queue, *out);
        } catch (const std::exception& e) {
          writer_failed(*out, *queue, e.what());
        } catch (...) {
          writer_failed(*out, *queue, "an exception of unknown type");
        }
        out->socket().reset();  // the write half ends with the thread
      });
  if (!thread) {
    connection->socket().close_gracefully();
    return socket_fault(thread.error().message());
  }
  // However serving ends (an exception included), the queue closes and the writer is
  // joined before the thread object goes.
  struct JoinWriter {
    outbound::Outbound& queue;
    std::thread& thread;
    ~JoinWriter() {
      queue.close();
      if (thread.joinable()) thread.join();
    }
  } join_writer{*queue, *thread};

  std::optional<LinkFault> fault;
  try {
    ReaderSocket reader(*connection);
    auto timeline = std::make_shared<driven::DrivenTimeline>(driven);
    // Serves until the connection ends; a protocol fault queues the close 4000; the
    // connection's state is dropped on return.
    fault = link::serve_connection_full(reader, std::move(clock), link::TimelineMode::driven(std::move(timeline), queue),
                                        config);
  } catch (const std::exception& e) {
    // Memory exhausted while serving, most likely: this connection ends, the host goes on.
    fault = socket_fault(std::string("the connection failed: ") + e.what());
  } catch (...) {
    fault = socket_fault("the connection failed");
  }
  queue->close();
  thread->join();
  connection->socket().close_gracefully();
  return std::move(*fault);
}

}  // namespace tarvik_engine_host::writer
