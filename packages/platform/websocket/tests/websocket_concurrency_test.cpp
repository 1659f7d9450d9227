// A passive reader on one thread and the write-only side on another, on one socket.
#include <gtest/gtest.h>

#include <thread>

#include "support/ws_support.hpp"
#include "websocket.hpp"

namespace {

namespace ws = tarvik_platform::websocket;

// The client sends one request and reads one event per round, while the server's writer emits
// events without waiting for requests. Reads and writes on the server can therefore overlap.
TEST(WebSocketConcurrency, PassiveReaderAndWriterRunOnSeparateThreads) {
  constexpr int kMessages = 200;
  ws::Settings passive;
  passive.passive = true;
  int received = 0;
  ws_test::OneShotServer server(passive, [&](std::expected<ws::Connection, ws::Error> c) {
    ASSERT_TRUE(c.has_value());
    auto w = c->writer();
    ASSERT_TRUE(w.has_value());
    std::thread writer([&] {
      for (int i = 0; i < kMessages; ++i) {
        const std::string text = "event " + std::to_string(i);
        if (!w->send_binary(ws_test::bytes(text))) return;
      }
    });
    for (;;) {
      auto m = c->read();
      if (!m) break;
      if (m->kind == ws::MessageKind::Close) {
        // Joining first puts the close behind all the events. The passive reader doesn't answer
        // the close itself, so the writer has to.
        writer.join();
        (void)w->send_close(1000);
        break;
      }
      ++received;
    }
    // Covers a loop left through a read error. The thread uses w by reference, and destroying a
    // std::thread that is still joinable terminates the process.
    if (writer.joinable()) writer.join();
    c->socket().close_gracefully();
  });
  auto client = ws::Connection::connect(*ws::Socket::connect_loopback(server.port()), ws::Settings{});
  ASSERT_TRUE(client.has_value());
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(client->send_binary(ws_test::bytes("request")));
    auto m = client->read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->text(), "event " + std::to_string(i));
  }
  ASSERT_TRUE(client->send_close(1000));
  auto close = client->read();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->kind, ws::MessageKind::Close);
  server.join();
  // Safe to read only after the join, since the server thread increments it.
  EXPECT_EQ(received, kMessages);
}

}  // namespace
