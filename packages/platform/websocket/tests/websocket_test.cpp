/*
 * Tests the WebSocket library from its helper functions up to whole connections. Most cases start
 * a one-connection server whose body runs on another thread, then drive it with the library's
 * client or, where exact bytes matter, with the raw client. Results come back through promises, or
 * through captured locals that are read after a join. A body must therefore reach its set_value,
 * or the test thread waits on the future. Faults are checked from both ends: the error that the
 * server's read returns and the frames that the client receives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <string>
#include <vector>

#include "support/ws_support.hpp"
#include "websocket.hpp"

namespace {

namespace ws = tarvik_platform::websocket;
using ws_test::bytes;
using ws_test::frame_bytes;
using ws_test::OneShotServer;
using ws_test::RawClient;

using Accepted = std::expected<ws::Connection, ws::Error>;

// Multiplying by 7 runs through all 256 byte values in each block of 256, and the shifted term
// moves the next block on by one: v[0] is 0, v[256] is 1. Data displaced by a whole block thus
// doesn't compare equal.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  return v;
}

// The message limit lies above the frame limit but below twice it, so two frames that are each
// allowed can still add up to a message that is not.
ws::Settings small_limits() {
  ws::Settings s;
  s.max_frame_size = 1000;
  s.max_message_size = 1500;
  return s;
}

TEST(WebSocketPrimitives, AcceptKeyMatchesTheRfcExample) {
  EXPECT_EQ(ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketPrimitives, MaskingInChunksEqualsBytewiseMasking) {
  const std::uint8_t key[4] = {0xA1, 0x02, 0xF3, 0x44};
  // The sizes lie on and around multiples of 8, and the splits start the second call at different
  // key positions, so both full chunks and odd tails are covered.
  for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 31u, 64u, 1001u}) {
    for (std::size_t split : {0u, 1u, 3u, 5u, 13u}) {
      if (split > size) continue;
      auto data = pattern(size);
      auto expected = data;
      for (std::size_t i = 0; i < size; ++i) expected[i] ^= key[i % 4];
      // The returned phase is the key index for the next byte. With size 9 and split 5 the first
      // call returns 1, the second starts at key[1], and after four more bytes it returns 1 again,
      // which is 9 % 4.
      const std::size_t phase = ws::apply_mask(data.data(), split, key, 0);
      EXPECT_EQ(ws::apply_mask(data.data() + split, size - split, key, phase), size % 4);
      EXPECT_EQ(data, expected) << size << " split " << split;
    }
  }
}

TEST(WebSocketPrimitives, Utf8CheckRefusesMalformedSequences) {
  EXPECT_TRUE(ws::is_utf8(bytes("plain ascii text, long enough for the fast path")));
  // Covers valid sequences of two, three and four bytes, mixed with ASCII.
  EXPECT_TRUE(ws::is_utf8(bytes("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5")));
  // In order: an overlong two-byte form, an overlong three-byte form, the surrogate U+D800,
  // U+110000 just past the last code point, a sequence cut short, a lone continuation byte, and a
  // byte that UTF-8 doesn't use.
  for (std::string bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\x80", "\xFF"}) {
    EXPECT_FALSE(ws::is_utf8(bytes(bad))) << ws_test::bytes(bad).size();
  }
}

// Our client against our server: every length boundary of the frame header, both kinds.
TEST(WebSocketConnection, EchoesMessagesAcrossLengthBoundaries) {
  // 125 and 126 straddle the switch to a 16-bit length, 65535 and 65536 the switch to a 64-bit
  // one.
  const std::vector<std::size_t> sizes = {0, 1, 125, 126, 127, 65535, 65536, 1 << 20};
  OneShotServer server(ws::Settings{}, [&](Accepted c) {
    ASSERT_TRUE(c.has_value());
    for (;;) {
      auto m = c->read();
      // The only way out of the loop. A close message matches neither branch below, so it takes
      // the failing read after it to end the body and let the server be joined.
      if (!m) return;
      if (m->kind == ws::MessageKind::Binary) {
        ASSERT_TRUE(c->send_binary(m->data));
      }
      if (m->kind == ws::MessageKind::Text) {
        ASSERT_TRUE(c->send_text(m->text()));
      }
    }
  });
  auto client = ws::Connection::connect(*ws::Socket::connect_loopback(server.port()), ws::Settings{});
  ASSERT_TRUE(client.has_value()) << client.error().message();
  for (std::size_t n : sizes) {
    const auto data = pattern(n);
    ASSERT_TRUE(client->send_binary(data));
    auto back = client->read();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->kind, ws::MessageKind::Binary);
    EXPECT_EQ(back->data, data) << n;
  }
  ASSERT_TRUE(client->send_text("h\xC3\xA9llo"));
  auto text = client->read();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->kind, ws::MessageKind::Text);
  EXPECT_EQ(text->text(), "h\xC3\xA9llo");
  // The body above ignores pings, so the pong can come only from the server's own read call.
  ASSERT_TRUE(client->send_ping(bytes("p1")));
  auto pong = client->read();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->kind, ws::MessageKind::Pong);
  EXPECT_EQ(pong->text(), "p1");
  ASSERT_TRUE(client->send_close(ws::close_code::kNormal, "bye"));
  auto close = client->read();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->kind, ws::MessageKind::Close);
  EXPECT_EQ(close->close_code, ws::close_code::kNormal);
  // Once the close has been delivered, a further read reports Closed rather than waiting on the
  // socket.
  EXPECT_EQ(client->read().error().kind(), ws::Error::Kind::Closed);
}

TEST(WebSocketConnection, AssemblesFragmentsAroundAnInterleavedPing) {
  std::promise<std::vector<ws::Message>> seen;
  OneShotServer server(ws::Settings{}, [&](Accepted c) {
    std::vector<ws::Message> got;
    // Two reads are enough for four frames: the ping is returned as soon as it arrives, and the
    // three fragments come back as one message.
    for (int i = 0; i < 2; ++i) {
      auto m = c->read();
      if (!m) break;
      got.push_back(std::move(*m));
    }
    seen.set_value(std::move(got));
  });
  RawClient client(server.port());
  ASSERT_NE(client.response_head().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  // 0x02 opens a binary message without the final bit, 0x89 is a complete ping, 0x00 continues the
  // message and 0x80 ends it. The ping is reported first although the message started before it.
  client.send(frame_bytes(0x02, bytes("abc")));
  client.send(frame_bytes(0x89, bytes("ping!")));
  client.send(frame_bytes(0x00, bytes("def")));
  client.send(frame_bytes(0x80, bytes("ghi")));
  auto got = seen.get_future().get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, ws::MessageKind::Ping);
  EXPECT_EQ(got[1].kind, ws::MessageKind::Binary);
  EXPECT_EQ(got[1].text(), "abcdefghi");
  auto pong = client.read_frame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(std::string(pong->payload.begin(), pong->payload.end()), "ping!");
}

TEST(WebSocketConnection, AssemblesAMessageOfManySmallFragments) {
  constexpr int kFragments = 3000;
  std::promise<std::vector<std::uint8_t>> got;
  OneShotServer server(ws::Settings{}, [&](Accepted c) { got.set_value(c->read()->data); });
  RawClient client(server.port());
  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> stream;
  // Each fragment is 100 bytes behind a 6-byte masked header, so 300,000 bytes of data travel as
  // 318,000. They are sent from one buffer, which lets many frames reach the server's read
  // together.
  for (int i = 0; i < kFragments; ++i) {
    std::vector<std::uint8_t> chunk(100, static_cast<std::uint8_t>(i));
    all.insert(all.end(), chunk.begin(), chunk.end());
    // Fragment 0 gets 0x02 (binary, not final), the middle ones 0x00, and fragment 2999 gets 0x80
    // (continuation, final).
    const std::uint8_t first = static_cast<std::uint8_t>((i == kFragments - 1 ? 0x80 : 0x00) | (i == 0 ? 0x02 : 0x00));
    auto f = frame_bytes(first, chunk);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  client.send(stream);
  EXPECT_EQ(got.get_future().get(), all);
}

// One row of the fault table: the frames are sent in order, and the code is expected both in the
// server's error and in the close frame. PrintTo makes a failure show the row's name.
struct BadInput {
  const char* name;
  std::vector<std::vector<std::uint8_t>> frames;
  std::uint16_t code;
  bool check_utf8 = false;
  friend void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }
};

class WebSocketBadInput : public testing::TestWithParam<BadInput> {};

// Each protocol fault: the server's read reports it, the client gets one close frame
// with the code and then the end of the stream; no descriptor is left behind.
TEST_P(WebSocketBadInput, ClosesWithTheProtocolCode) {
  const BadInput& c = GetParam();
  // Counted before either end exists. The inner block destroys the client and then the server,
  // which joins its thread, so the second count is taken after both ends are gone.
  const int fds_before = ws_test::open_descriptor_count();
  {
    std::promise<ws::Error> fault;
    ws::Settings settings = small_limits();
    settings.check_utf8 = c.check_utf8;
    OneShotServer server(settings, [&](Accepted conn) {
      for (;;) {
        auto m = conn->read();
        if (!m) {
          // The error is handed over before the graceful close, so the test thread can go on to
          // read the close frame while the server is shutting down.
          fault.set_value(m.error());
          conn->socket().close_gracefully();
          return;
        }
      }
    });
    RawClient client(server.port());
    for (const auto& f : c.frames) client.send(f);
    // Waits for the server to meet the fault; a row that the library accepted would leave the test
    // waiting here.
    const ws::Error e = fault.get_future().get();
    EXPECT_EQ(e.kind(), ws::Error::Kind::Protocol) << e.message();
    EXPECT_EQ(e.close_code(), c.code) << e.message();
    auto close = client.read_frame();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->opcode, 0x8);
    EXPECT_EQ(close->close_code(), c.code);
    // No second frame may follow: the stream must end after the one close.
    EXPECT_FALSE(client.read_frame().has_value());
  }
  EXPECT_EQ(ws_test::open_descriptor_count(), fds_before);
}

// A valid final binary frame starts with 0x82; 0xC2 adds a reserved bit, 0x83 uses an undefined
// opcode, and 0x09 is a ping lacking the final bit. A ping may carry 125 bytes, so 126 fails. The
// huge length comes with no payload, so it must be refused from the header alone. 1000 + 501 is
// 1501, one over the message limit, though each frame is within its own. 0x03 0xED is 1005, a code
// that may not be sent.
INSTANTIATE_TEST_SUITE_P(
    Table, WebSocketBadInput,
    testing::Values(
        BadInput{"unmasked", {frame_bytes(0x82, bytes("x"), false)}, 1002},
        BadInput{"reserved_bit", {frame_bytes(0xC2, bytes("x"))}, 1002},
        BadInput{"unknown_opcode", {frame_bytes(0x83, bytes("x"))}, 1002},
        BadInput{"fragmented_ping", {frame_bytes(0x09, bytes("x"))}, 1002},
        BadInput{"long_ping", {frame_bytes(0x89, std::vector<std::uint8_t>(126, 1))}, 1002},
        BadInput{"continuation_first", {frame_bytes(0x80, bytes("x"))}, 1002},
        BadInput{"message_inside_message", {frame_bytes(0x02, bytes("a")), frame_bytes(0x82, bytes("b"))}, 1002},
        BadInput{"frame_too_big", {frame_bytes(0x82, std::vector<std::uint8_t>(1001, 1))}, 1009},
        BadInput{"huge_claimed_length", {frame_bytes(0x82, {}, true, 1ull << 62)}, 1009},
        BadInput{"message_too_big",
                 {frame_bytes(0x02, std::vector<std::uint8_t>(1000, 1)), frame_bytes(0x80, std::vector<std::uint8_t>(501, 1))},
                 1009},
        BadInput{"close_one_byte", {frame_bytes(0x88, {0x03})}, 1002},
        BadInput{"close_reserved_code", {frame_bytes(0x88, {0x03, 0xED})}, 1002},
        BadInput{"text_not_utf8", {frame_bytes(0x81, {0xC0, 0xAF})}, 1007, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends the same bytes as the text_not_utf8 row. With these settings they must arrive unchanged as
// a text message instead of closing the connection.
TEST(WebSocketConnection, TextIsNotCheckedWhenTheCheckIsOff) {
  std::promise<ws::Message> got;
  OneShotServer server(ws::engine_host_settings(), [&](Accepted c) { got.set_value(*c->read()); });
  RawClient client(server.port());
  client.send(frame_bytes(0x81, {0xC0, 0xAF}));
  auto m = got.get_future().get();
  EXPECT_EQ(m.kind, ws::MessageKind::Text);
  EXPECT_EQ(m.data, (std::vector<std::uint8_t>{0xC0, 0xAF}));
}

TEST(WebSocketHandshake, GarbageGetsBadRequestAndNoConnection) {
  // The first request isn't HTTP at all, the second is valid HTTP without an upgrade, and the
  // third asks for the upgrade with a malformed key.
  for (std::string request :
       {std::string("hello there\r\n\r\n"), std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
        std::string("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: short\r\n\r\n")}) {
    std::promise<ws::Error> failed;
    OneShotServer server(ws::Settings{}, [&](Accepted c) { failed.set_value(c.error()); });
    RawClient client(server.port(), false);
    client.send_raw(request);
    EXPECT_EQ(failed.get_future().get().kind(), ws::Error::Kind::Handshake);
    // read_all returns only when the stream ends, so this also needs the server to close after its
    // reply. rfind with position 0 tests for a prefix.
    EXPECT_EQ(client.read_all().rfind("HTTP/1.1 400 ", 0), 0u) << request;
  }
}

TEST(WebSocketHandshake, CallbackSeesTheRequestAndCanRefuse) {
  std::string seen_origin;
  OneShotServer server(ws::Settings{}, [](Accepted c) { EXPECT_FALSE(c.has_value()); },
                       [&](const ws::Request& r, ws::Response) -> std::expected<ws::Response, ws::Response> {
                         seen_origin = *r.header("origin");
                         // The refusal goes two ways: the client gets the status and body in its
                         // error, and the server's body is called with a failed connection.
                         return std::unexpected(ws::Response{403, {}, "go away"});
                       });
  auto c = ws::Connection::connect(*ws::Socket::connect_loopback(server.port()), ws::Settings{}, "/x",
                                   {{"Origin", "http://example"}});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().http_status(), 403u);
  EXPECT_EQ(c.error().body(), "go away");
  // The callback sets seen_origin on the server thread, so the join has to come before the read.
  server.join();
  EXPECT_EQ(seen_origin, "http://example");
}

TEST(WebSocketConnection, VanishingClientMidFrameEndsTheReadCleanly) {
  std::promise<ws::Error> ended;
  OneShotServer server(ws::Settings{}, [&](Accepted c) { ended.set_value(c->read().error()); });
  {
    RawClient client(server.port());
    auto f = frame_bytes(0x82, std::vector<std::uint8_t>(1000, 5));
    // The whole frame is 1008 bytes: 8 of header and 1000 of payload. Cutting it at 300 delivers
    // the full header but only 292 payload bytes.
    f.resize(300);
    client.send(f);
  }
  // The client left without a close frame, so the error is Eof, not the Closed that follows a
  // proper close.
  EXPECT_EQ(ended.get_future().get().kind(), ws::Error::Kind::Eof);
}

// A read timeout in the header or anywhere in the payload keeps the frame: the next
// read goes on. The cuts land in the header, in bytes taken through the read buffer,
// inside a step received straight into the message, and in a short tail after it.
TEST(WebSocketConnection, ReadResumesAfterTimeoutsInsideAFrame) {
  const auto data = pattern(600'003);
  const auto f = frame_bytes(0x82, data);
  // With a 14-byte header the frame is 600,017 bytes long. The first cut splits the header after
  // one byte, and the last part sent is the remaining 9,000 bytes.
  const std::vector<std::size_t> cuts = {1, 30'001, 300'007, f.size() - 9'000, f.size()};
  std::atomic<std::size_t> writes_done{0};
  // One promise per write lets the client hold back the next part until the server has reported a
  // timeout for the current one.
  std::vector<std::promise<void>> timed_out(cuts.size());
  std::promise<std::expected<ws::Message, ws::Error>> result;
  OneShotServer server(ws::Settings{}, [&](Accepted c) {
    ASSERT_TRUE(c->socket().set_read_timeout(std::chrono::milliseconds(10)));
    std::size_t signalled = 0;
    for (;;) {
      auto m = c->read();
      // Only a timeout keeps the loop going; a message or any other error is the final result and
      // ends the body.
      if (m || m.error().kind() != ws::Error::Kind::Timeout) {
        result.set_value(std::move(m));
        return;
      }
      // A timeout after write k was in the socket came after every byte of it was read.
      const std::size_t sent = writes_done.load();
      // Several timeouts can pass between two writes, and setting a promise twice throws. The
      // count rises by one at most between signals, because the client waits for each before it
      // sends again.
      if (sent > signalled) {
        timed_out[sent - 1].set_value();
        signalled = sent;
      }
    }
  });
  RawClient client(server.port());
  std::size_t from = 0;
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    client.send({f.begin() + static_cast<std::ptrdiff_t>(from), f.begin() + static_cast<std::ptrdiff_t>(cuts[k])});
    from = cuts[k];
    // Stores a count rather than an index, so 0 means that nothing has been written, and write k
    // is matched by timed_out[sent - 1].
    writes_done = k + 1;
    timed_out[k].get_future().wait();
  }
  // The last part is sent outside the loop, since it completes the frame and no timeout is awaited
  // after it.
  client.send({f.begin() + static_cast<std::ptrdiff_t>(from), f.end()});
  auto m = result.get_future().get();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_TRUE(m->data == data);
}

// Large fragments (received past the read buffer) around a ping and a small fragment
// assemble in order.
TEST(WebSocketConnection, AssemblesLargeFragmentsAroundAPing) {
  std::promise<std::vector<ws::Message>> seen;
  OneShotServer server(ws::Settings{}, [&](Accepted c) {
    std::vector<ws::Message> got;
    for (int i = 0; i < 2; ++i) {
      auto m = c->read();
      if (!m) break;
      got.push_back(std::move(*m));
    }
    seen.set_value(std::move(got));
  });
  RawClient client(server.port());
  const auto data = pattern(1'000'000);
  // These are end offsets, which give fragments of 40,001, 9, 659,993 and 299,997 bytes.
  const std::vector<std::size_t> ends = {40'001, 40'010, 700'003, data.size()};
  std::vector<std::uint8_t> stream;
  std::size_t from = 0;
  for (std::size_t k = 0; k < ends.size(); ++k) {
    const std::uint8_t first = static_cast<std::uint8_t>((k + 1 == ends.size() ? 0x80 : 0x00) | (k == 0 ? 0x02 : 0x00));
    auto frame = frame_bytes(first, {data.begin() + static_cast<std::ptrdiff_t>(from),
                                     data.begin() + static_cast<std::ptrdiff_t>(ends[k])});
    stream.insert(stream.end(), frame.begin(), frame.end());
    from = ends[k];
    // Puts the ping straight after the 9-byte fragment, so the message resumes with a large
    // fragment once the ping has been reported.
    if (k == 1) {
      auto ping = frame_bytes(0x89, bytes("mid"));
      stream.insert(stream.end(), ping.begin(), ping.end());
    }
  }
  client.send(stream);
  auto got = seen.get_future().get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, ws::MessageKind::Ping);
  EXPECT_EQ(got[0].text(), "mid");
  EXPECT_EQ(got[1].kind, ws::MessageKind::Binary);
  EXPECT_TRUE(got[1].data == data);
}

// A passive reader reports pings and closes without answering; the write-only side on
// the duplicated descriptor answers, and only one close frame ever goes out.
TEST(WebSocketConnection, PassiveReaderNeverWritesAndOneCloseGoesOut) {
  ws::Settings passive;
  passive.passive = true;
  std::promise<std::vector<ws::Message>> seen;
  OneShotServer server(passive, [&](Accepted c) {
    std::vector<ws::Message> got;
    // The first read returns the ping and the second the close. Neither is answered, which the
    // client checks through the frames it gets.
    got.push_back(*c->read());
    got.push_back(*c->read());
    auto w = c->writer();
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->send_binary(bytes("done")));
    ASSERT_TRUE(w->send_close(4000, "protocol-fault"));
    // The writer sent the close, yet the connection knows of it: the two share that state. The
    // later close calls succeed without sending anything, while data after the close is refused.
    EXPECT_TRUE(c->close_sent());
    EXPECT_TRUE(c->send_close(1000).has_value());
    EXPECT_TRUE(w->send_close_without_status().has_value());
    EXPECT_EQ(w->send_binary(bytes("late")).error().kind(), ws::Error::Kind::Closed);
    seen.set_value(std::move(got));
    c->socket().close_gracefully();
  });
  RawClient client(server.port());
  client.send(frame_bytes(0x89, bytes("are you there")));
  // 0x03 0xE8 is 1000, and the two bytes after the code are the reason text.
  client.send(frame_bytes(0x88, {0x03, 0xE8, 'o', 'k'}));
  auto got = seen.get_future().get();
  EXPECT_EQ(got[0].kind, ws::MessageKind::Ping);
  EXPECT_EQ(got[1].kind, ws::MessageKind::Close);
  EXPECT_EQ(got[1].close_code, 1000);
  EXPECT_EQ(got[1].text(), "ok");
  auto first = client.read_frame();
  ASSERT_TRUE(first.has_value());
  // A pong sent by the passive reader would have come before this data frame, so a binary opcode
  // here shows that the ping went unanswered.
  EXPECT_EQ(first->opcode, 0x2);
  auto close = client.read_frame();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->opcode, 0x8);
  EXPECT_EQ(close->close_code(), 4000);
  // The end of the stream right after the first close proves that the two later close calls wrote
  // no frame.
  EXPECT_FALSE(client.read_frame().has_value());
}

// An active side that closed first does not echo the peer's close.
TEST(WebSocketConnection, ActiveSideThatClosedFirstSendsNoSecondClose) {
  OneShotServer server(ws::Settings{}, [&](Accepted c) {
    ASSERT_TRUE(c->send_close(4000, "protocol-fault"));
    // The server has already sent its close, so this read must report the peer's close without
    // writing a reply.
    auto m = c->read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->kind, ws::MessageKind::Close);
    c->socket().close_gracefully();
  });
  RawClient client(server.port());
  auto close = client.read_frame();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->close_code(), 4000);
  // 0x0F 0xA0 is 4000, the server's own code sent back. An echo from the server would show up as a
  // frame in the next read, which expects none.
  client.send(frame_bytes(0x88, {0x0F, 0xA0}));
  EXPECT_FALSE(client.read_frame().has_value());
}

}  // namespace
