/*
 * Turns a payload into one WebSocket frame and pushes it whole into the socket. Data, ping and
 * pong frames enter through send_frame and close frames through send_close; both end in
 * write_frame, which builds the header, masks the payload if the writer was set up to mask, and
 * leaves short sends and waiting to send_all. The shared close_sent flag decides whether a frame
 * may still start, while `broken` records that the stream was cut inside one. Calls on one
 * FrameWriter must not overlap, since `buffer` and `broken` have no lock.
 */
#include "frame_writer.hpp"

#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace tarvik_platform::websocket {
namespace {
std::atomic<testing::FrameWriteProbe> frame_write_probe{nullptr};
}  // namespace

void testing::set_frame_write_probe(FrameWriteProbe probe) noexcept {
  frame_write_probe.store(probe, std::memory_order_release);
}
// With a base of 2 s and 1,000,000 bytes per second, a payload of 500,000 bytes may take 2.5 s.
// The rate is a divisor and must be positive.
std::chrono::nanoseconds FrameTime::for_bytes(std::size_t payload_bytes) const {
  return base + std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double>(static_cast<double>(payload_bytes) / bytes_per_second));
}

}  // namespace tarvik_platform::websocket

namespace tarvik_platform::websocket::detail {
namespace {

// Masked payloads are written through a buffer of at least this many bytes: large
// enough that a big message takes few system calls, small enough to stay in cache.
constexpr std::size_t kMinMaskChunk = 1u << 20;

// Returns the header's size, at most 14 bytes (2 fixed, 8 of length, 4 of key), which `out` must
// have room for. Lengths go out high byte first: 300 with a key gives 0xFE, 0x01, 0x2C after the
// opcode byte, then the key.
std::size_t put_header(std::uint8_t* out, Opcode opcode, std::uint64_t length, const std::uint8_t* key) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  const std::uint8_t mask_bit = key != nullptr ? 0x80 : 0x00;
  if (length < 126) {
    out[n++] = static_cast<std::uint8_t>(mask_bit | length);
  } else if (length <= 0xFFFF) {
    out[n++] = static_cast<std::uint8_t>(mask_bit | 126);
    out[n++] = static_cast<std::uint8_t>(length >> 8);
    out[n++] = static_cast<std::uint8_t>(length);
  } else {
    out[n++] = static_cast<std::uint8_t>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) {
      out[n++] = static_cast<std::uint8_t>(length >> (8 * i));
    }
  }
  if (key != nullptr) {
    std::memcpy(out + n, key, 4);
    n += 4;
  }
  return n;
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

// A failure does not tell how many bytes had already gone out, so a caller cannot resume after
// one.
std::expected<void, Error> send_bytes(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(would_block(errno) ? Error::timeout() : Error::io(errno, "send"));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, Error> FrameWriter::send_all(
    const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size,
    const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  bool started = false;
  while (a_size + b_size > 0) {
    iovec iov[2];
    int count = 0;
    if (a_size > 0) {
      iov[count++] = {const_cast<std::uint8_t*>(a), a_size};
    }
    if (b_size > 0) {
      iov[count++] = {const_cast<std::uint8_t*>(b), b_size};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    // With a deadline the send must not block, or the kernel's wait could outlast it; without one
    // it blocks up to the socket's send timeout.
    ssize_t n = ::sendmsg(socket.fd(), &msg, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) {
        continue;
      }
      if (deadline && would_block(e)) {
        // Waits for room in the socket until the frame's deadline, then gives up.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        // The remaining time was rounded up, so 0.3 ms still waits 1 ms and does not spin. The 60
        // s cap keeps the value within poll's int; a longer wait goes round the loop again.
        if (left.count() > 0) {
          pollfd p{socket.fd(), POLLOUT, 0};
          const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
          if (ready >= 0 || errno == EINTR) continue;
        }
      }
      // If no byte went out, the peer has seen nothing of this call's data, and `broken` is left
      // as it was.
      if (started) {
        broken = true;
      }
      return std::unexpected(would_block(e) ? Error::timeout() : Error::io(e, "send"));
    }
    if (n > 0) {
      started = true;
    }
    auto sent = static_cast<std::size_t>(n);
    // A short send may end in either part: with 4 bytes in `a` and 100 in `b`, 10 sent bytes
    // finish `a` and leave 94 of `b`.
    const std::size_t from_a = std::min(sent, a_size);
    a += from_a;
    a_size -= from_a;
    sent -= from_a;
    b += sent;
    b_size -= sent;
  }
  return {};
}

std::expected<void, Error> FrameWriter::write_frame(Opcode opcode, std::span<const std::uint8_t> payload) {
  if (const testing::FrameWriteProbe probe = frame_write_probe.load(std::memory_order_acquire); probe != nullptr) {
    probe();
  }
  if (broken) {
    return std::unexpected(Error::io(EPIPE, "send"));
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (frame_time) deadline = std::chrono::steady_clock::now() + frame_time->for_bytes(payload.size());
  std::uint8_t header[14];
  if (!mask) {
    const std::size_t h = put_header(header, opcode, payload.size(), nullptr);
    return send_all(header, h, payload.data(), payload.size(), deadline);
  }
  std::uint8_t key[4];
  if (RAND_bytes(key, sizeof key) != 1) {
    return std::unexpected(Error::io(EIO, "masking key"));
  }
  const std::size_t h = put_header(header, opcode, payload.size(), key);
  const std::size_t chunk = std::max<std::size_t>(write_buffer_size, kMinMaskChunk);
  buffer.resize(chunk);
  // The header goes out with the first chunk; the payload is masked chunk by chunk.
  std::size_t offset = 0;
  // The key position carries over between chunks, because the peer unmasks the payload as one run
  // whatever the chunk size.
  std::size_t phase = 0;
  bool first = true;
  // The body runs once even for an empty payload, so that the header is still sent.
  do {
    const std::size_t n = std::min(chunk, payload.size() - offset);
    if (n > 0) {
      phase = copy_masked(buffer.data(), payload.data() + offset, n, key, phase);
    }
    auto r = first ? send_all(header, h, buffer.data(), n, deadline)
                   : send_all(buffer.data(), n, nullptr, 0, deadline);
    if (!r) {
      // Earlier chunks are out, so the frame is cut even if this send_all call wrote nothing and
      // left `broken` unset.
      if (!first) {
        broken = true;
      }
      return r;
    }
    first = false;
    offset += n;
  } while (offset < payload.size());
  return {};
}

std::expected<void, Error> FrameWriter::send_frame(Opcode opcode, std::span<const std::uint8_t> payload) {
  if (close_sent->load(std::memory_order_acquire)) {
    return std::unexpected(Error::closed());
  }
  if (opcode >= Opcode::Close && payload.size() > 125) {
    return std::unexpected(Error::protocol(close_code::kProtocolError, "control frame payload over 125 bytes"));
  }
  return write_frame(opcode, payload);
}

std::expected<void, Error> FrameWriter::send_close(std::optional<std::uint16_t> code, std::string_view reason) {
  // The flag is set before the write, so of two threads closing at once only one sends; a failed
  // write still counts as the one close frame.
  if (close_sent->exchange(true, std::memory_order_acq_rel)) {
    return {};
  }
  std::uint8_t body[125];
  std::size_t n = 0;
  if (code) {
    body[n++] = static_cast<std::uint8_t>(*code >> 8);
    body[n++] = static_cast<std::uint8_t>(*code);
    // Two code bytes plus 123 reason bytes fill the 125 a control frame may carry; a longer reason
    // is cut. Without a code the reason is ignored.
    const std::size_t r = std::min<std::size_t>(reason.size(), 123);
    if (r > 0) {
      std::memcpy(body + n, reason.data(), r);
    }
    n += r;
  }
  return write_frame(Opcode::Close, {body, n});
}

}  // namespace tarvik_platform::websocket::detail
