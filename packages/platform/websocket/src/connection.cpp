/*
 * Turns a socket's byte stream into whole WebSocket messages and passes outgoing messages to a
 * frame writer. read() parses a header, checks it against the settings, gathers the payload and
 * returns a message once its final frame is complete. Its progress lives in the connection's
 * state, so a read that times out resumes at the same byte. Sending goes through the connection's
 * own frame writer or through a separate Writer, and a Writer made from a connection shares its
 * close-sent flag. Any read error but a timeout is final and is returned again by later reads.
 */
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "connection_state.hpp"
#include "websocket.hpp"

namespace tarvik_platform::websocket {
namespace {

// Codes a peer may put in a close frame. The gap from 1004 to 1006 is deliberate: 1005 and 1006
// describe a close locally and must not be sent. Codes from 1012 to 2999 are refused too.
bool valid_close_code(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) {
    return true;
  }
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011);
}

// Control opcodes have bit 3 set: close is 0x8, ping 0x9 and pong 0xA.
bool is_control(Opcode op) { return static_cast<std::uint8_t>(op) >= 0x8; }

}  // namespace

Settings engine_host_settings() {
  Settings s;
  // Both limits are 257 MiB, so a single frame may fill a whole message.
  s.max_message_size = 269'484'032;
  s.max_frame_size = 269'484'032;
  s.read_buffer_size = 131'072;
  s.write_buffer_size = 131'072;
  s.require_masked_client_frames = true;
  // With this off, read() passes on text and close reasons unchecked. A caller that needs valid
  // UTF-8 has to call is_utf8() itself.
  s.check_utf8 = false;
  s.passive = false;
  return s;
}

namespace {

// XORs `size` bytes of `src` with the mask into `dst` (which may equal `src`), 32 bytes
// per step (two SSE registers), then 8, then single bytes. Returns the phase after the
// last byte.
std::size_t mask_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, const std::uint8_t key[4],
                      std::size_t phase) noexcept {
  using Wide = std::uint64_t __attribute__((vector_size(32)));
  phase &= 3;
  std::uint8_t rotated[32];
  // Lays the key out from the current phase, so byte i of a block meets its right key byte. Phase
  // 3 gives key[3], key[0], key[1], key[2] and so on. Both block sizes are multiples of 4, so the
  // same pattern fits every block.
  for (std::size_t i = 0; i < 32; ++i) {
    rotated[i] = key[(phase + i) & 3];
  }
  Wide wide;
  std::memcpy(&wide, rotated, sizeof wide);
  std::uint64_t narrow;
  std::memcpy(&narrow, rotated, 8);
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    Wide v;
    // memcpy allows unaligned pointers. The whole block is loaded before it is stored, which makes
    // `dst` equal to `src` work; ranges that overlap partly would not.
    std::memcpy(&v, src + i, 32);
    v ^= wide;
    std::memcpy(dst + i, &v, 32);
  }
  for (; i + 8 <= size; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= narrow;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < size; ++i) {
    // Here i starts at a multiple of 8, so i & 7 runs from 0 through at most 6 and stays in step
    // with the pattern.
    dst[i] = src[i] ^ rotated[i & 7];
  }
  // Lets the next piece of the same frame continue the key: phase 3 and 6 bytes give 9 & 3 = 1.
  return (phase + size) & 3;
}

}  // namespace

// Unmasks in place, as read() needs for payload received directly into the message.
std::size_t apply_mask(std::uint8_t* data, std::size_t size, const std::uint8_t key[4], std::size_t phase) noexcept {
  return mask_into(data, data, size, key, phase);
}

// Copies and unmasks in one pass, for payload that read() takes from its buffer.
std::size_t copy_masked(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, const std::uint8_t key[4],
                        std::size_t phase) noexcept {
  return mask_into(dst, src, size, key, phase);
}

bool is_utf8(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // ASCII fast path, 8 bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t v;
      std::memcpy(&v, bytes.data() + i, 8);
      // One set high bit among the eight bytes means a non-ASCII byte is present. The code below
      // then goes byte by byte until it has passed it.
      if ((v & 0x8080808080808080ULL) != 0) {
        break;
      }
      i += 8;
    }
    if (i >= n) {
      break;
    }
    const std::uint8_t c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // C0 and C1 are left out because they could only begin overlong forms. The smallest lead byte,
    // C2, already gives 0x80, so two-byte characters need no range check later.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A character cut off by the end of the input is invalid, so callers must pass complete text
    // and not a fragment.
    if (i + len > n) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const std::uint8_t cc = bytes[i + k];
      if ((cc & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses what the lead byte cannot rule out: overlong forms (E0 80 80 gives 0), surrogates
    // (ED A0 80 gives 0xD800) and values past Unicode's end (F4 90 80 80 gives 0x110000).
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

// The special members are defined here, where State is a complete type, as destroying it through
// unique_ptr requires. A moved-from connection has no state, so it may only be destroyed or
// assigned to.
Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// The flag is shared with the Writers made by writer(), so it can turn true through a close this
// connection did not send itself.
bool Connection::close_sent() const { return state_->out.close_sent->load(std::memory_order_acquire); }
bool Connection::close_received() const { return state_->close_received; }
Connection::Role Connection::role() const { return state_->role; }
const Settings& Connection::settings() const { return state_->settings; }
Socket& Connection::socket() { return state_->out.socket; }

std::expected<void, Error> Connection::send_binary(std::span<const std::uint8_t> data) {
  return state_->out.send_frame(Opcode::Binary, data);
}
std::expected<void, Error> Connection::send_text(std::string_view text) {
  return state_->out.send_frame(Opcode::Text, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}
std::expected<void, Error> Connection::send_ping(std::span<const std::uint8_t> data) {
  return state_->out.send_frame(Opcode::Ping, data);
}
std::expected<void, Error> Connection::send_pong(std::span<const std::uint8_t> data) {
  return state_->out.send_frame(Opcode::Pong, data);
}
std::expected<void, Error> Connection::send_close(std::uint16_t code, std::string_view reason) {
  return state_->out.send_close(code, reason);
}
// No code means a close frame without a status, unlike send_close(), which takes one.
std::expected<void, Error> Connection::send_close_without_status() { return state_->out.send_close(std::nullopt, {}); }

// Applies to this connection's own frames. writer() does not hand the value on, so a Writer needs
// its own call.
void Connection::set_frame_time(std::optional<FrameTime> time) { state_->out.frame_time = time; }

// The new Writer owns a duplicate of the socket and takes over the masking choice and buffer size.
// Sharing `close_sent` lets each side see a close sent by the other. If duplicating fails, the
// connection is left as it was.
std::expected<Writer, Error> Connection::writer() {
  auto dup = state_->out.socket.duplicate();
  if (!dup) {
    return std::unexpected(dup.error());
  }
  auto impl = std::make_unique<detail::FrameWriter>(std::move(*dup), state_->out.mask, state_->out.write_buffer_size,
                                                    state_->out.close_sent);
  return Writer(std::move(impl));
}

namespace {

// A frame's payload goes past the read buffer, straight into the message, while at
// least this many of its bytes are outstanding, in steps of at most kDirectReadStep
// (well inside a core's cache, so the bytes are unmasked before they leave it).
constexpr std::size_t kDirectReadMin = 16u << 10;
constexpr std::size_t kDirectReadStep = 64u << 10;

// Receives up to `size` bytes (at least one) into `dst`.
std::expected<std::size_t, Error> recv_some(Connection::State& s, std::uint8_t* dst, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(s.out.socket.fd(), dst, size, 0);
    if (n > 0) {
      return static_cast<std::size_t>(n);
    }
    // Zero means the peer ended its side. recv also returns zero for a zero `size`, so callers
    // must ask for at least one byte or they would see a false end of stream.
    if (n == 0) {
      return std::unexpected(Error::eof());
    }
    if (errno == EINTR) {
      continue;
    }
    // A receive timeout and an empty non-blocking socket report the same errno, and both become a
    // timeout that read() can resume from.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected(Error::timeout());
    }
    return std::unexpected(Error::io(errno, "recv"));
  }
}

// Receives into rbuf after its unread bytes (moved to the front first).
std::expected<void, Error> fill(Connection::State& s) {
  // Makes room behind the unread bytes: with rpos 100 and rend 110, ten bytes move to the front
  // and rend becomes 10. The ranges may overlap, hence memmove. Pointers into `rbuf` taken before
  // this call no longer point at the same data.
  if (s.rpos > 0) {
    std::memmove(s.rbuf.data(), s.rbuf.data() + s.rpos, s.rend - s.rpos);
    s.rend -= s.rpos;
    s.rpos = 0;
  }
  // The buffer must have free space here. read() calls this with an incomplete header, at most 13
  // bytes, or with an empty buffer, so a buffer of 14 bytes or more suffices.
  auto n = recv_some(s, s.rbuf.data() + s.rend, s.rbuf.size() - s.rend);
  if (!n) {
    return std::unexpected(n.error());
  }
  s.rend += *n;
  return {};
}

}  // namespace

std::expected<Message, Error> Connection::read() {
  State& s = *state_;
  // Repeats the stored error without touching the socket.
  if (s.finished) {
    return std::unexpected(*s.finished);
  }
  const bool active = !s.settings.passive;
  // Ends reading with a protocol fault; an active connection sends its close first.
  auto fault = [&](std::uint16_t code, std::string text) -> std::unexpected<Error> {
    // The result of sending the close is ignored, so the caller gets the protocol error and not a
    // failure to report it.
    Error e = Error::protocol(code, std::move(text));
    if (active && !s.out.broken) {
      (void)s.out.send_close(code, {});
    }
    s.finished = e;
    return std::unexpected(e);
  };
  auto stream_end = [&](const Error& e) -> std::unexpected<Error> {
    // A timeout is not stored, which is what allows the next read() to carry on.
    if (e.kind() != Error::Kind::Timeout) {
      s.finished = e;
    }
    return std::unexpected(e);
  };

  for (;;) {
    // Skipped when a timeout interrupted a payload: the header was consumed then, and its fields
    // are still in the state.
    if (!s.in_frame) {
      const std::size_t avail = s.rend - s.rpos;
      const std::uint8_t* p = s.rbuf.data() + s.rpos;
      std::size_t header = 2;
      if (avail >= 2) {
        const std::uint8_t len7 = p[1] & 0x7F;
        // The second byte tells the full header size. For 0xFE, masked with length marker 126, it
        // is 2 + 2 + 4 = 8 bytes.
        header += (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((p[1] & 0x80) ? 4 : 0);
      }
      // Nothing is consumed until the header is complete, so a timeout here loses no bytes. After
      // a fill the loop computes `p` again, because the bytes may have moved.
      if (avail < header) {
        if (auto r = fill(s); !r) {
          return stream_end(r.error());
        }
        continue;
      }
      const bool fin = (p[0] & 0x80) != 0;
      const std::uint8_t rsv = p[0] & 0x70;
      const std::uint8_t op = p[0] & 0x0F;
      const bool masked = (p[1] & 0x80) != 0;
      std::uint64_t length = p[1] & 0x7F;
      std::size_t at = 2;
      if (length == 126) {
        // Extended lengths are big-endian: 0x01 0x00 is 256. `at` ends up as the offset of the
        // mask key.
        length = (std::uint64_t{p[2]} << 8) | p[3];
        at = 4;
      } else if (length == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) {
          length = (length << 8) | p[2 + i];
        }
        at = 10;
      }
      // The checks from here on come before any frame state changes and before memory is reserved
      // for the length the peer claims.
      if (rsv != 0) {
        return fault(close_code::kProtocolError, "reserved bits set");
      }
      if (op != 0x0 && op != 0x1 && op != 0x2 && op != 0x8 && op != 0x9 && op != 0xA) {
        return fault(close_code::kProtocolError, "unknown opcode " + std::to_string(op));
      }
      const auto opcode = static_cast<Opcode>(op);
      if (is_control(opcode) && (!fin || length > 125)) {
        return fault(close_code::kProtocolError, "fragmented or oversized control frame");
      }
      // With this bit excluded, adding the length to the message size below cannot wrap around.
      if (length >> 63) {
        return fault(close_code::kProtocolError, "frame length with the high bit set");
      }
      if (s.role == Role::Server && !masked && s.settings.require_masked_client_frames) {
        return fault(close_code::kProtocolError, "unmasked client frame");
      }
      if (s.role == Role::Client && masked) {
        return fault(close_code::kProtocolError, "masked server frame");
      }
      if (length > s.settings.max_frame_size) {
        return fault(close_code::kTooBig, "frame of " + std::to_string(length) + " bytes is too large");
      }
      // Control frames may arrive between fragments without ending the message, so these two
      // checks look at `in_message` and not at the previous frame's opcode.
      if (opcode == Opcode::Continuation && !s.in_message) {
        return fault(close_code::kProtocolError, "continuation frame without a message");
      }
      if ((opcode == Opcode::Text || opcode == Opcode::Binary) && s.in_message) {
        return fault(close_code::kProtocolError, "new message before the last one ended");
      }
      // Counts the fragments gathered so far. With a limit of 1,000 and 900 bytes held, a
      // continuation of 200 is refused although the frame alone would fit.
      if (!is_control(opcode) && s.message.size() + length > s.settings.max_message_size) {
        return fault(close_code::kTooBig, "message is too large");
      }
      s.in_frame = true;
      s.fin = fin;
      s.opcode = opcode;
      s.masked = masked;
      if (masked) {
        std::memcpy(s.key, p + at, 4);
      }
      s.length = length;
      s.done = 0;
      // Every frame starts again at the first key byte, including continuations.
      s.phase = 0;
      s.rpos += header;
      if (opcode == Opcode::Text || opcode == Opcode::Binary) {
        s.in_message = true;
        // Continuations do not reach this, so the message keeps the kind given by its first frame.
        s.message_opcode = opcode;
      }
      if (is_control(opcode)) {
        // Control payloads go to a buffer of their own, starting at 0, so a ping between two
        // fragments leaves the partial message untouched.
        s.frame_base = 0;
      } else {
        // Capacity for the whole frame, reserved once from its header (already held to
        // the frame and message limits; address space only until data arrives);
        // geometric for later fragments, so many small fragments stay linear, but never
        // past the message limit.
        s.frame_base = s.message.size();
        const std::size_t need = s.frame_base + static_cast<std::size_t>(length);
        try {
          if (need > s.message.capacity()) {
            // A continuation that needs 1,100 bytes with a capacity of 1,000 reserves 2,000, or
            // the message limit if that is lower but still enough.
            const std::size_t grown =
                opcode == Opcode::Continuation
                    ? std::max(need, std::min(2 * s.message.capacity(), s.settings.max_message_size))
                    : need;
            s.message.reserve(grown);
          }
        } catch (const std::bad_alloc&) {
          return fault(close_code::kTooBig, "no memory for a frame of " + std::to_string(length) + " bytes");
        }
      }
      if (is_control(opcode)) {
        s.control.clear();
      }
    }

    // The frame's payload, written straight to its place at the end of the message (or
    // of the control payload) and unmasked there while the bytes are still in cache.
    // Bytes already in the read buffer are copied and unmasked in one pass; the bulk of
    // a large frame is received directly into the message, bypassing the read buffer.
    const bool control = is_control(s.opcode);
    std::vector<std::uint8_t>& dest = control ? s.control : s.message;
    // An empty payload skips the loop, and the frame is complete at once.
    while (s.done < s.length) {
      const std::size_t at = s.frame_base + static_cast<std::size_t>(s.done);
      const std::size_t left = static_cast<std::size_t>(s.length - s.done);
      if (s.rpos == s.rend) {
        s.rpos = s.rend = 0;
        // A buffered receive may pick up following frames in the same call. The direct one below
        // asks for no more than `left`, so it cannot run into the next header.
        if (control || left < kDirectReadMin) {
          if (auto r = fill(s); !r) {
            return stream_end(r.error());
          }
          continue;
        }
        // Grows the message a cache-sized step at a time, so the step's value
        // initialisation leaves its lines hot for the receive that follows. A step
        // received only in part stays in the message beyond `at` until the next pass.
        if (dest.size() <= at) {
          dest.resize(at + std::min(left, kDirectReadStep));
        }
        auto n = recv_some(s, dest.data() + at, dest.size() - at);
        if (!n) {
          return stream_end(n.error());
        }
        if (s.masked) {
          // The returned phase carries the key position over a partial receive: after 5 bytes from
          // phase 0, the next piece starts at 1.
          s.phase = apply_mask(dest.data() + at, *n, s.key, s.phase);
        }
        s.done += *n;
        continue;
      }
      const std::size_t got = std::min(left, s.rend - s.rpos);
      // The message may already reach further after a partial direct step, so it is only grown
      // here. In a 70,000-byte frame, a step sized to 65,536 that receives 60,000 leaves 10,000
      // for the buffer; a first 2,000 of them fit without resizing.
      if (dest.size() < at + got) {
        dest.resize(at + got);
      }
      const std::uint8_t* src = s.rbuf.data() + s.rpos;
      if (s.masked) {
        s.phase = copy_masked(dest.data() + at, src, got, s.key, s.phase);
      } else {
        std::memcpy(dest.data() + at, src, got);
      }
      s.rpos += got;
      s.done += got;
    }
    s.in_frame = false;

    if (!control) {
      // The message stays open, and the loop goes on to the next header.
      if (!s.fin) {
        continue;
      }
      s.in_message = false;
      Message m;
      m.kind = s.message_opcode == Opcode::Text ? MessageKind::Text : MessageKind::Binary;
      m.data = std::move(s.message);
      // A moved-from vector has no guaranteed contents, and the next message relies on starting at
      // size zero.
      s.message = {};
      // Checked on the joined message because a character may be split between two fragments.
      if (m.kind == MessageKind::Text && s.settings.check_utf8 && !is_utf8(m.data)) {
        return fault(close_code::kInvalidPayload, "text message is not UTF-8");
      }
      return m;
    }

    Message m;
    m.data = std::move(s.control);
    s.control = {};
    switch (s.opcode) {
      case Opcode::Ping:
        m.kind = MessageKind::Ping;
        if (active && !close_sent()) {
          // The pong returns the ping's payload. A Writer may send a close between the check above
          // and this call, so a Closed error is tolerated and the ping is still returned. Other
          // errors end reading.
          if (auto r = s.out.send_frame(Opcode::Pong, m.data); !r && r.error().kind() != Error::Kind::Closed) {
            s.finished = r.error();
            return std::unexpected(r.error());
          }
        }
        return m;
      case Opcode::Pong:
        m.kind = MessageKind::Pong;
        return m;
      // Only a close gets here: unknown opcodes were refused at the header and data messages have
      // already returned.
      default: {
        m.kind = MessageKind::Close;
        if (m.data.size() == 1) {
          return fault(close_code::kProtocolError, "close frame with a one-byte payload");
        }
        if (m.data.size() >= 2) {
          // The code is big-endian: 0x03 0xE8 is 1000. Once it is erased, `data` holds just the
          // reason.
          const auto code = static_cast<std::uint16_t>((m.data[0] << 8) | m.data[1]);
          if (!valid_close_code(code)) {
            return fault(close_code::kProtocolError, "invalid close code " + std::to_string(code));
          }
          m.close_code = code;
          m.data.erase(m.data.begin(), m.data.begin() + 2);
          if (s.settings.check_utf8 && !is_utf8(m.data)) {
            return fault(close_code::kInvalidPayload, "close reason is not UTF-8");
          }
        }
        s.close_received = true;
        // This call still returns the close message; the next one gets the closed error. A passive
        // connection sends no echo and leaves the answer to its caller.
        s.finished = Error::closed();
        if (active && !s.out.broken) {
          // Echo the peer's status code (RFC 6455 5.5.1); skipped when we closed first.
          if (m.close_code) {
            (void)s.out.send_close(*m.close_code, {});
          } else {
            (void)s.out.send_close(std::nullopt, {});
          }
        }
        return m;
      }
    }
  }
}

Writer::Writer(std::unique_ptr<detail::FrameWriter> impl) : impl_(std::move(impl)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

// These mirror the connection's send methods but use this Writer's own socket and frame writer.
std::expected<void, Error> Writer::send_binary(std::span<const std::uint8_t> data) {
  return impl_->send_frame(Opcode::Binary, data);
}
std::expected<void, Error> Writer::send_text(std::string_view text) {
  return impl_->send_frame(Opcode::Text, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}
std::expected<void, Error> Writer::send_ping(std::span<const std::uint8_t> data) {
  return impl_->send_frame(Opcode::Ping, data);
}
std::expected<void, Error> Writer::send_pong(std::span<const std::uint8_t> data) {
  return impl_->send_frame(Opcode::Pong, data);
}
std::expected<void, Error> Writer::send_close(std::uint16_t code, std::string_view reason) {
  return impl_->send_close(code, reason);
}
std::expected<void, Error> Writer::send_close_without_status() { return impl_->send_close(std::nullopt, {}); }
void Writer::set_frame_time(std::optional<FrameTime> time) { impl_->frame_time = time; }
// Also true when the connection this Writer came from, or another Writer of it, has sent the
// close.
bool Writer::close_sent() const { return impl_->close_sent->load(std::memory_order_acquire); }
Socket& Writer::socket() { return impl_->socket; }

// Builds a Writer straight from a socket it takes over, without any handshake here. Masking is
// off, as server frames require, and the close flag is new, so it knows nothing of closes sent by
// other objects on the same stream.
Writer Writer::server_side(Socket socket, const Settings& settings) {
  return Writer(std::make_unique<detail::FrameWriter>(std::move(socket), false, settings.write_buffer_size,
                                                      std::make_shared<std::atomic<bool>>(false)));
}

}  // namespace tarvik_platform::websocket
