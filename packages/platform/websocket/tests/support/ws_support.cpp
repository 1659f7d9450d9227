/*
 * Provides the far ends that the WebSocket tests talk to. The server binds its port in the
 * constructor and then accepts a single connection on its own thread, handing the result, good or
 * bad, to the test's body. The raw client works below the library's framing: it writes bytes built
 * by the frame builder, valid or deliberately broken, and decodes replies itself. Its handshake
 * must finish before frames are read, because both take bytes from the same socket in order.
 */
#include "support/ws_support.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace ws_test {

OneShotServer::OneShotServer(ws::Settings settings, Body body, ws::RequestCallback inspect) {
  auto listener = ws::Listener::bind_loopback();
  if (!listener) throw std::runtime_error(listener.error().message());
  port_ = *listener->port();
  // The port is read before the listener moves into the lambda. The lambda owns all it uses and
  // doesn't capture this, so the thread touches no member of the object.
  thread_ = std::thread([l = std::move(*listener), settings, body = std::move(body), inspect = std::move(inspect)]() {
    auto stream = l.accept();
    if (!stream) {
      // The body is called on a failed accept too, so a test that waits for the body to report
      // isn't left hanging.
      body(std::unexpected(stream.error()));
      return;
    }
    body(ws::Connection::accept(std::move(*stream), settings, inspect));
  });
}

// Blocks until the body returns, which keeps test locals captured by reference alive for as long
// as the thread uses them.
OneShotServer::~OneShotServer() { join(); }

void OneShotServer::join() {
  if (thread_.joinable()) thread_.join();
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The first byte goes out as given, so callers can set any mix of final bit, reserved bits and
// opcode. A claimed length changes only the header; the payload that follows keeps its real size.
std::vector<std::uint8_t> frame_bytes(std::uint8_t first_byte, std::vector<std::uint8_t> payload, bool masked,
                                      std::optional<std::uint64_t> claimed_length) {
  std::vector<std::uint8_t> out{first_byte};
  const std::uint64_t len = claimed_length.value_or(payload.size());
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  // Length 125 takes one byte. 126 becomes 126, 0x00, 0x7E, and 70000 becomes 127 followed by 00
  // 00 00 00 00 01 11 70, high byte first; masking adds 0x80 to the first of these bytes.
  if (len < 126) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | len));
  } else if (len <= 0xFFFF) {
    out.push_back(mask_bit | 126);
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    out.push_back(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  }
  const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) {
    out.insert(out.end(), key, key + 4);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

RawClient::RawClient(std::uint16_t port, bool handshake) {
  auto s = ws::Socket::connect_loopback(port);
  if (!s) throw std::runtime_error(s.error().message());
  socket_ = std::move(*s);
  if (!handshake) return;
  send_raw(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // Reads single bytes so that nothing after the blank line is consumed; a frame sent right behind
  // the head stays in the socket for read_frame. If the stream ends early, the head is left
  // partial.
  while (head_.find("\r\n\r\n") == std::string::npos) {
    char c;
    if (::recv(socket_.fd(), &c, 1, 0) != 1) break;
    head_ += c;
  }
}

void RawClient::send(const std::vector<std::uint8_t>& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process. A partial send just advances the offset.
    ssize_t n = ::send(socket_.fd(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may have closed already
    off += static_cast<std::size_t>(n);
  }
}

void RawClient::send_raw(std::string_view text) { send(bytes(text)); }

// Loops because recv may return less than asked. False means the stream ended or failed, even if
// some bytes had already been stored.
bool RawClient::read_exact(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(socket_.fd(), out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A frame cut off partway also gives none, so an empty result doesn't prove that the stream ended
// on a frame boundary.
std::optional<Frame> RawClient::read_frame() {
  std::uint8_t h[2];
  if (!read_exact(h, 2)) return std::nullopt;
  Frame f;
  f.fin = (h[0] & 0x80) != 0;
  f.opcode = h[0] & 0x0F;
  if (h[1] & 0x80) throw std::runtime_error("server frame is masked");
  std::uint64_t len = h[1] & 0x7F;
  if (len == 126) {
    std::uint8_t e[2];
    if (!read_exact(e, 2)) return std::nullopt;
    len = (e[0] << 8) | e[1];
  } else if (len == 127) {
    std::uint8_t e[8];
    if (!read_exact(e, 8)) return std::nullopt;
    len = 0;
    // Folds the bytes high first: 01 then 11 then 70 gives 1, 273, 70000.
    for (auto b : e) len = (len << 8) | b;
  }
  f.payload.resize(len);
  if (!read_exact(f.payload.data(), len)) return std::nullopt;
  return f;
}

std::string RawClient::read_all() {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The iterator's own descriptor on the directory is counted as well. It adds the same amount to
// each call, so comparing two counts still works.
int open_descriptor_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace ws_test
