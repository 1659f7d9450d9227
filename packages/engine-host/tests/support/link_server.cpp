/*
 * Serves stepped link connections inside the test process and gives tests a client for talking to
 * them. One thread accepts sockets and starts a further thread for each, which does the WebSocket
 * handshake, runs the link until it ends and records the resulting fault. The clock and
 * configuration are shared by these threads, while `lock_` guards the thread list and the faults.
 * The client encodes and decodes frames over its own loopback connection.
 */
#include "support/link_server.hpp"

#include <sys/socket.h>

#include <stdexcept>

#include "host_services.hpp"
#include "link_websocket.hpp"

namespace link_test {

using namespace tarvik_engine_host;

SteppedServer::SteppedServer(std::optional<link::ConnectionConfig> config)
    : clock_(std::make_shared<const clock::MonotonicClock>()),
      config_(config ? std::move(*config) : host_services::connection_config(std::nullopt, nullptr)) {
  auto listener = ws::Listener::bind_loopback();
  if (!listener) throw std::runtime_error(listener.error().message());
  port_ = *listener->port();
  // The descriptor is copied out before the listener moves into the thread, because the destructor
  // needs it to wake a blocked accept().
  listen_fd_ = listener->fd();
  acceptor_ = std::thread([this, l = std::move(*listener)]() mutable {
    for (;;) {
      auto socket = l.accept();
      if (!socket) return;  // the listener was shut down
      std::lock_guard guard(lock_);
      connections_.emplace_back([this, s = std::move(*socket)]() mutable {
        auto connection = ws::Connection::accept(std::move(s), ws::engine_host_settings());
        // A failed handshake ends the thread without an entry in `faults_`.
        if (!connection) return;
        const LinkFault fault =
            link::serve_websocket(*connection, clock_, link::TimelineMode::stepped(), config_);
        connection->socket().close_gracefully();
        // The fault is stored after the socket is closed, so a client that has already seen the
        // close may call faults() before it is there.
        std::lock_guard inner(lock_);
        faults_.push_back(fault);
      });
    }
  });
}

SteppedServer::~SteppedServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is joined first because it is what adds to `connections_`; after that the list
  // can no longer grow.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(lock_);
    // The threads are taken out under the lock but joined without it, since each one needs `lock_`
    // to store its fault before it can end. The joins wait for connections that are still being
    // served.
    threads.swap(connections_);
  }
  for (std::thread& t : threads) t.join();
}

std::vector<LinkFault> SteppedServer::faults() {
  std::lock_guard guard(lock_);
  return faults_;
}

FrameClient::FrameClient(std::uint16_t port) {
  auto socket = ws::Socket::connect_loopback(port);
  if (!socket) throw std::runtime_error(socket.error().message());
  auto connection = ws::Connection::connect(std::move(*socket), ws::engine_host_settings(), "/");
  if (!connection) throw std::runtime_error(connection.error().message());
  connection_.emplace(std::move(*connection));
}

FrameClient::FrameClient(std::uint16_t port, std::chrono::seconds read_deadline) {
  auto socket = ws::Socket::connect_loopback(port);
  if (!socket) throw std::runtime_error(socket.error().message());
  // The deadline is set before the socket moves into the connection, so it already covers the
  // handshake.
  if (auto set = socket->set_read_timeout(read_deadline); !set)
    throw std::runtime_error(set.error().message());
  auto connection = ws::Connection::connect(std::move(*socket), ws::engine_host_settings(), "/");
  if (!connection) throw std::runtime_error(connection.error().message());
  connection_.emplace(std::move(*connection));
}

void FrameClient::send(const WireFrame& frame) { (void)connection_->send_binary(wire::encode_frame(frame)); }

void FrameClient::send_text(std::string_view text) { (void)connection_->send_text(text); }

void FrameClient::send_bytes(const std::vector<std::uint8_t>& bytes) { (void)connection_->send_binary(bytes); }

std::optional<WireFrame> FrameClient::receive() {
  for (;;) {
    auto message = connection_->read();
    if (!message) {
      // An empty `last_` tells the caller that the read itself failed, whereas a text or close
      // message is kept there. Pings and pongs are skipped, and returning a frame leaves `last_`
      // as it was.
      last_.reset();
      return std::nullopt;
    }
    if (message->kind == ws::MessageKind::Ping || message->kind == ws::MessageKind::Pong) continue;
    if (message->kind != ws::MessageKind::Binary) {
      last_ = std::move(*message);
      return std::nullopt;
    }
    auto frame = wire::decode_frame(message->data);
    if (!frame) throw std::runtime_error("undecodable frame from the host");
    return std::move(*frame);
  }
}

}  // namespace link_test
