// Interoperability with an independent implementation (python3-websockets), which
// catches faults that a test of our client against our server would mirror.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/ws_support.hpp"
#include "websocket.hpp"

namespace {

namespace ws = tarvik_platform::websocket;
// Debian's interpreter, which has python3-websockets (another python3 may come first on PATH).
const std::string kPeer =
    "/usr/bin/python3 " + std::string(TARVIK_SOURCE_DIR) + "/packages/platform/websocket/tests/peer.py";

// Both std::system and pclose return a wait status, not an exit code. A peer that exits with 3
// gives 3, while one killed by a signal gives -1, so it can't pass for success.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(WebSocketInterop, IndependentClientAgainstOurServer) {
  std::optional<std::uint16_t> close_code;
  int pings = 0;
  // The body runs on the server's thread and captures the locals by reference, so they are
  // declared before the server and outlive it.
  ws_test::OneShotServer server(ws::engine_host_settings(), [&](std::expected<ws::Connection, ws::Error> c) {
    if (!c) return;
    for (;;) {
      auto m = c->read();
      if (!m) break;
      switch (m->kind) {
        case ws::MessageKind::Binary: ASSERT_TRUE(c->send_binary(m->data)); break;
        case ws::MessageKind::Text: ASSERT_TRUE(c->send_text(m->text())); break;
        case ws::MessageKind::Ping: ++pings; break;
        case ws::MessageKind::Close: close_code = m->close_code; break;
        case ws::MessageKind::Pong: break;
      }
    }
    c->socket().close_gracefully();
  });
  const std::string command = kPeer + " client " + std::to_string(server.port());
  const int status = std::system(command.c_str());
  // If the peer stopped before connecting, the server thread would still sit in accept and the
  // join would never return. The result of this throwaway connection doesn't matter.
  if (exit_status(status) != 0) {
    (void)ws::Socket::connect_loopback(server.port());  // the peer failed early: end the accept
  }
  // The server thread writes close_code and pings without a lock, so they may be read only after
  // the join.
  server.join();
  EXPECT_EQ(exit_status(status), 0);
  EXPECT_EQ(close_code, 1000);
  EXPECT_EQ(pings, 1);
}

TEST(WebSocketInterop, OurClientAgainstAnIndependentServer) {
  const std::string command = kPeer + " server";
  FILE* peer = ::popen(command.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[32] = {};
  // Blocks until the peer prints its port, so the connection isn't tried earlier. stoi stops at
  // the newline that fgets keeps.
  ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
  const auto port = static_cast<std::uint16_t>(std::stoi(line));
  auto c = ws::Connection::connect(*ws::Socket::connect_loopback(port), ws::Settings{});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // 125 is the last length that fits the 7-bit field, 126 the first in the 16-bit form, 70000
  // needs the 64-bit form, and 2u << 20 is 2 MiB.
  for (std::size_t n : {0u, 125u, 126u, 70000u, 2u << 20}) {
    std::vector<std::uint8_t> data(n);
    // The shifted term changes every 512 bytes: byte 0 is 0 but byte 512 is 1, so swapped or
    // repeated blocks would show.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
    ASSERT_TRUE(c->send_binary(data));
    auto back = c->read();
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->data, data);
  }
  ASSERT_TRUE(c->send_ping(ws_test::bytes("p")));
  auto pong = c->read();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->kind, ws::MessageKind::Pong);
  ASSERT_TRUE(c->send_close(1000, "done"));
  auto close = c->read();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->kind, ws::MessageKind::Close);
  EXPECT_EQ(close->close_code, 1000);
  c->socket().close_gracefully();
  // pclose waits for the peer to exit, so our side of the connection is closed first.
  EXPECT_EQ(exit_status(::pclose(peer)), 0);
}

}  // namespace
