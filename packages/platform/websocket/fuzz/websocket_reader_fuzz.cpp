// Fuzzes the WebSocket reader of the server side fed a byte stream (after a valid
// upgrade request), as the engine host reads a page: the engine host's settings with the
// message and frame limits lowered to 1 MiB, so inputs reach them. The first input byte
// chooses passive (bit 0 set) or active mode and the size of the chunks of the second
// run (1 to 128 bytes); the rest is the stream. Every input must:
// - read the same messages, and end with the same error, whether the stream arrives
//   whole or in chunks with a read timing out between them (a read resumes inside a
//   frame after a timeout);
// - never give more message bytes than the stream carried, no data message over the
//   message limit and no control payload over 125 bytes;
// - end (at the end of the stream every read fails).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "websocket.hpp"

namespace ws = tarvik_platform::websocket;

namespace {

constexpr std::size_t kLimit = 1u << 20;
constexpr std::string_view kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

struct Read {
  std::vector<ws::Message> messages;
  ws::Error::Kind end = ws::Error::Kind::Timeout;
  std::string end_text;
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ws::Settings settings(bool passive) {
  ws::Settings s = ws::engine_host_settings();
  s.max_message_size = kLimit;
  s.max_frame_size = kLimit;
  s.passive = passive;
  return s;
}

// Reads until a read fails with anything but a timeout; records that end. With `chunk`,
// the stream is written `chunk` bytes at a time, each followed by reads until one finds
// no data (the socket is non-blocking meanwhile, so such a read ends as a timed-out one
// does); without, it is written whole first.
std::optional<Read> run(std::span<const std::uint8_t> stream, bool passive,
                        std::optional<std::size_t> chunk) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  const int peer = fds[1];
  // Room for everything an active reader answers (pongs, a close), never read here.
  const int big = 4 << 20;
  (void)::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  (void)::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  (void)::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ws::Socket server(fds[0]);
  // What an active reader answers (pongs, a close) is read and dropped as it comes: a
  // peer that never read would fill the socket, and each answer would then wait out its
  // frame's write deadline. The drain ends when the reader's side closes.
  std::thread drain([peer] {
    char buf[1 << 16];
    while (::recv(peer, buf, sizeof buf, 0) > 0) {
    }
  });
  struct Joined {
    std::thread& t;
    ~Joined() { t.join(); }
  };
  if (!write_all(peer, reinterpret_cast<const std::uint8_t*>(kUpgrade.data()), kUpgrade.size())) std::abort();
  if (!chunk) {
    if (!write_all(peer, stream.data(), stream.size())) std::abort();
    ::shutdown(peer, SHUT_WR);
  }
  auto accepted = ws::Connection::accept(std::move(server), settings(passive));
  if (!accepted) {
    std::fprintf(stderr, "the upgrade was refused: %s\n", accepted.error().message().c_str());
    std::abort();
  }
  std::optional<ws::Connection> connection(std::move(*accepted));
  Read out;
  bool ended = false;  // a read failed with anything but a timeout: the reader reads no more
  auto read_until = [&](bool stop_at_timeout) {
    for (;;) {
      auto m = connection->read();
      if (m) {
        out.messages.push_back(std::move(*m));
        continue;
      }
      if (m.error().kind() == ws::Error::Kind::Timeout && stop_at_timeout) return;
      out.end = m.error().kind();
      out.end_text = m.error().message();
      ended = true;
      return;
    }
  };
  if (chunk) {
    // A read that finds no data returns at once, as a timed-out read does.
    const int flags = ::fcntl(connection->socket().fd(), F_GETFL);
    (void)::fcntl(connection->socket().fd(), F_SETFL, flags | O_NONBLOCK);
    // Once the reader has ended, the rest of the stream is not written (nothing would read
    // it, and the socket would fill).
    for (std::size_t at = 0; at < stream.size() && !ended; at += *chunk) {
      const std::size_t n = std::min(*chunk, stream.size() - at);
      if (!write_all(peer, stream.data() + at, n)) std::abort();
      read_until(true);
    }
    ::shutdown(peer, SHUT_WR);
    (void)::fcntl(connection->socket().fd(), F_SETFL, flags);
  }
  if (!ended) read_until(false);
  {
    const Joined joined{drain};
    connection.reset();  // closes the reader's side: the drain sees the end
  }
  ::close(peer);
  return out;
}

bool same(const ws::Message& a, const ws::Message& b) {
  return a.kind == b.kind && a.data == b.data && a.close_code == b.close_code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > (64u << 10)) return 0;
  const bool passive = (data[0] & 1) != 0;
  const std::size_t chunk = 1 + (data[0] >> 1);
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  const std::optional<Read> whole = run(stream, passive, std::nullopt);
  const std::optional<Read> chunked = run(stream, passive, chunk);
  if (!whole || !chunked) return 0;  // no socket pair: nothing was tested

  std::size_t bytes = 0;
  for (const ws::Message& m : whole->messages) {
    bytes += m.data.size();
    const bool control = m.kind == ws::MessageKind::Ping || m.kind == ws::MessageKind::Pong ||
                         m.kind == ws::MessageKind::Close;
    if (control ? m.data.size() > 125 : m.data.size() > kLimit) {
      std::fprintf(stderr, "a message of %zu bytes passed the limits\n", m.data.size());
      std::abort();
    }
  }
  if (bytes > stream.size()) {
    std::fprintf(stderr, "%zu message bytes from a stream of %zu\n", bytes, stream.size());
    std::abort();
  }
  if (whole->end == ws::Error::Kind::Timeout) {
    std::fprintf(stderr, "the whole stream ended in a timeout\n");
    std::abort();
  }
  bool agree = whole->messages.size() == chunked->messages.size() && whole->end == chunked->end &&
               whole->end_text == chunked->end_text;
  for (std::size_t i = 0; agree && i < whole->messages.size(); ++i) {
    agree = same(whole->messages[i], chunked->messages[i]);
  }
  if (!agree) {
    std::fprintf(stderr, "chunks of %zu read differently: %zu vs %zu messages, \"%s\" vs \"%s\"\n", chunk,
                 whole->messages.size(), chunked->messages.size(), whole->end_text.c_str(),
                 chunked->end_text.c_str());
    std::abort();
  }
  return 0;
}
