// RFC 6455 WebSocket over blocking POSIX sockets, for the engine host and the desktop
// shell (server side) and for tests and benchmarks (client side).
//
// One `Connection` is used by one thread at a time. A connection in passive mode never
// writes: pings and closes are handed to the caller, who answers them through a
// `Writer` (a write-only side on a duplicated descriptor, usable from another thread).
// The connection and every writer made from it share one "close sent" flag, so each
// side sends at most one close frame; later close requests are skipped silently.
//
// Reads resume after a receive timeout (SO_RCVTIMEO) in the middle of a frame: a
// timeout returns an error of kind `Timeout` and the next `read` goes on with the same
// frame and message.
//
// Descriptors are created close-on-exec; writes use MSG_NOSIGNAL, so a vanished peer
// gives an error and never SIGPIPE.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_platform::websocket {

// Close status codes (RFC 6455 section 7.4.1).
namespace close_code {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kUnsupportedData = 1003;
inline constexpr std::uint16_t kInvalidPayload = 1007;
inline constexpr std::uint16_t kPolicy = 1008;
inline constexpr std::uint16_t kTooBig = 1009;
inline constexpr std::uint16_t kInternal = 1011;
}  // namespace close_code

inline constexpr std::size_t kDefaultBufferSize = 131'072;

struct Settings {
  // Largest message (all fragments together) and largest single frame, in bytes.
  // Larger input is refused with close 1009.
  std::size_t max_message_size = 64u << 20;
  std::size_t max_frame_size = 64u << 20;
  // Bytes read from the socket per receive, and the chunk size of masked writes.
  std::size_t read_buffer_size = kDefaultBufferSize;
  std::size_t write_buffer_size = kDefaultBufferSize;
  // Server side: unmasked client frames are refused with close 1002 (RFC 6455 5.1).
  bool require_masked_client_frames = true;
  // Text messages (and close reasons) must be UTF-8, else close 1007.
  bool check_utf8 = true;
  // Passive: the connection never writes. Pings and closes are reported, not answered;
  // protocol faults are reported with the close code the caller should send.
  bool passive = false;
};

// Any thread: the engine host's settings: message and frame limits of 269,484,032
// bytes, buffers of 131,072 bytes, masked client frames only, no UTF-8 check of text
// (the link refuses every text message itself), active mode.
Settings engine_host_settings();

class Error {
 public:
  enum class Kind {
    Timeout,    // the socket's receive or send timeout expired; a read may be retried
    Closed,     // the close handshake is over (or this side is finished); nothing more to read
    Eof,        // the peer ended the stream without a close frame (possibly mid-frame)
    Protocol,   // the peer broke the protocol; close_code() is the code for the close frame
    Io,         // an operating-system error; os_error() is its number
    Handshake,  // the opening handshake failed or was refused; http_status() when known
  };

  static Error timeout() { return Error(Kind::Timeout, 0, "timed out"); }
  static Error closed() { return Error(Kind::Closed, 0, "connection closed"); }
  static Error eof() { return Error(Kind::Eof, 0, "connection reset without closing handshake"); }
  static Error protocol(std::uint16_t close_code, std::string text) {
    return Error(Kind::Protocol, close_code, std::move(text));
  }
  static Error io(int os_error, std::string_view what);
  static Error handshake(std::string text, unsigned http_status = 0, std::string body = {}) {
    Error e(Kind::Handshake, http_status, std::move(text));
    e.body_ = std::move(body);
    return e;
  }

  Kind kind() const { return kind_; }
  // Protocol: the close code. Io: the errno value. Handshake: the HTTP status (0 when
  // no response was seen).
  int os_error() const { return kind_ == Kind::Io ? code_ : 0; }
  std::uint16_t close_code() const { return kind_ == Kind::Protocol ? static_cast<std::uint16_t>(code_) : 0; }
  unsigned http_status() const { return kind_ == Kind::Handshake ? static_cast<unsigned>(code_) : 0; }
  // Handshake refused: the body of the refusal response.
  const std::string& body() const { return body_; }
  // The one-line text of the error.
  const std::string& message() const { return text_; }

 private:
  Error(Kind kind, int code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}
  Kind kind_;
  int code_;
  std::string text_;
  std::string body_;
};

// An owned socket descriptor (closed on destruction).
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Any thread: a TCP stream to 127.0.0.1:port.
  static std::expected<Socket, Error> connect_loopback(std::uint16_t port);

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() noexcept;
  void reset() noexcept;

  // A second descriptor of the same socket, close-on-exec.
  std::expected<Socket, Error> duplicate() const;
  // Receive/send timeout; none = block for ever. A positive time under 1 µs counts as
  // 1 µs (a zero timeout means "no timeout" to the kernel).
  std::expected<void, Error> set_read_timeout(std::optional<std::chrono::microseconds> timeout);
  std::expected<void, Error> set_write_timeout(std::optional<std::chrono::microseconds> timeout);
  std::expected<void, Error> set_no_delay(bool on);
  void shutdown_write() noexcept;
  void shutdown_both() noexcept;
  // Ends the stream without losing what was written: shuts down the sending half, reads
  // and drops what the peer still sends for at most `drain`, then closes. (Closing with
  // unread input would reset the connection and could destroy a close frame in flight.)
  void close_gracefully(std::chrono::milliseconds drain = std::chrono::milliseconds(20)) noexcept;

 private:
  int fd_ = -1;
};

// A TCP listener on the IPv4 loopback.
class Listener {
 public:
  // Any thread: binds 127.0.0.1:port (0 = chosen by the system) and listens.
  static std::expected<Listener, Error> bind_loopback(std::uint16_t port = 0);
  // The bound port.
  std::expected<std::uint16_t, Error> port() const;
  // Blocks until a connection arrives; the stream is close-on-exec.
  std::expected<Socket, Error> accept() const;
  int fd() const { return socket_.fd(); }

 private:
  Socket socket_;
};

struct Header {
  std::string name;
  std::string value;
};

// The HTTP upgrade request as the server saw it.
struct Request {
  std::string method;
  std::string target;
  std::vector<Header> headers;
  // The value of the first header of that name (compared without letter case).
  const std::string* header(std::string_view name) const;
};

// An HTTP response: the prepared 101 response, or a refusal.
struct Response {
  unsigned status = 101;
  std::vector<Header> headers;
  std::string body;
};

// Connection thread: inspects the upgrade request during the server handshake; returns
// the prepared response (possibly with added headers) to accept, or a refusal response
// (status and body) that is sent before the stream is given up.
using RequestCallback = std::function<std::expected<Response, Response>(const Request&, Response)>;

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

enum class MessageKind { Text, Binary, Ping, Pong, Close };

struct Message {
  MessageKind kind = MessageKind::Binary;
  // The payload; for a close frame, the reason bytes.
  std::vector<std::uint8_t> data;
  // Close only: the status code, none when the frame had no payload.
  std::optional<std::uint16_t> close_code;

  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// How long one frame may take to be written whole: `base` plus its payload at
// `bytes_per_second`, counted from the frame's first byte. A frame that takes longer
// fails with `Timeout`, and the stream, cut inside a frame, can carry no further frame.
// Waits for room in the socket use poll; sends never block.
struct FrameTime {
  std::chrono::nanoseconds base{};
  double bytes_per_second = 1.0;
  // Any thread: the time allowed for a frame with `payload_bytes` bytes of payload.
  std::chrono::nanoseconds for_bytes(std::size_t payload_bytes) const;
};

namespace detail {
struct FrameWriter;
}

// The write-only side of a connection on a duplicated descriptor. Never reads, never
// handshakes; shares the connection's "close sent" flag.
class Writer {
 public:
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // Writer thread: one whole message or control frame per call.
  std::expected<void, Error> send_binary(std::span<const std::uint8_t> data);
  std::expected<void, Error> send_text(std::string_view text);
  std::expected<void, Error> send_ping(std::span<const std::uint8_t> data = {});
  std::expected<void, Error> send_pong(std::span<const std::uint8_t> data = {});
  // Sends a close frame with a status code (reason at most 123 bytes), unless this
  // connection already sent one; then nothing is written and the call succeeds.
  std::expected<void, Error> send_close(std::uint16_t code, std::string_view reason = {});
  // The same, for a close frame without a status code.
  std::expected<void, Error> send_close_without_status();
  bool close_sent() const;
  Socket& socket();
  // Writer thread: from now on every frame must be written whole within its
  // `FrameTime` (none: no limit beyond the socket's write timeout).
  void set_frame_time(std::optional<FrameTime> time);

  // Any thread: the server's write-only side of a stream whose upgrade was answered
  // elsewhere (frames unmasked, the settings' write buffer size).
  static Writer server_side(Socket socket, const Settings& settings = {});

 private:
  friend class Connection;
  explicit Writer(std::unique_ptr<detail::FrameWriter> impl);
  std::unique_ptr<detail::FrameWriter> impl_;
};

class Connection {
 public:
  enum class Role { Server, Client };

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Connection thread: performs the server handshake on `socket`: reads the HTTP
  // upgrade request, validates it (RFC 6455 4.2.1), lets `inspect` accept or refuse it
  // and answers 101 or the refusal. With a deadline, the handshake fails with a
  // `Timeout` error once it has passed (the socket's read timeout is used for that and
  // cleared afterwards). On failure the socket is gone (closed).
  static std::expected<Connection, Error> accept(Socket socket, const Settings& settings,
                                                 const RequestCallback& inspect = {},
                                                 std::optional<std::chrono::steady_clock::time_point> deadline = {});

  // Any thread: performs the client handshake on `socket` for `target` (e.g. "/")
  // with the extra request headers given (e.g. Origin). A refusal is a `Handshake`
  // error with the response's status and body.
  static std::expected<Connection, Error> connect(Socket socket, const Settings& settings,
                                                  std::string_view target = "/",
                                                  const std::vector<Header>& extra_headers = {});

  // Connection thread: the next message or control frame. Active mode answers a ping
  // with a pong and the peer's close with a close (unless one was sent) before it
  // returns them; after a close frame was returned, reads give `Closed`. On a protocol
  // fault an active connection sends its close frame first. A `Timeout` keeps the
  // partial frame and message; the next read continues them.
  std::expected<Message, Error> read();

  std::expected<void, Error> send_binary(std::span<const std::uint8_t> data);
  std::expected<void, Error> send_text(std::string_view text);
  std::expected<void, Error> send_ping(std::span<const std::uint8_t> data = {});
  std::expected<void, Error> send_pong(std::span<const std::uint8_t> data = {});
  std::expected<void, Error> send_close(std::uint16_t code, std::string_view reason = {});
  std::expected<void, Error> send_close_without_status();

  // A write-only side on a duplicate of this connection's descriptor.
  std::expected<Writer, Error> writer();
  // Connection thread: as Writer::set_frame_time, for this connection's own writes
  // (its answers to pings and closes too).
  void set_frame_time(std::optional<FrameTime> time);

  bool close_sent() const;
  bool close_received() const;
  Role role() const;
  const Settings& settings() const;
  Socket& socket();

 // Internal state (defined inside the library).
  struct State;

 private:
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

namespace testing {
// Called before every frame that any connection or writer of the process writes.
using FrameWriteProbe = void (*)();
// Any thread: installs `probe` (nullptr: none). For tests that check which thread
// writes to a socket.
void set_frame_write_probe(FrameWriteProbe probe) noexcept;
}  // namespace testing

// Any thread: base64(SHA-1(key + the RFC 6455 GUID)).
std::string accept_key(std::string_view client_key);

// Any thread: true when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool is_utf8(std::span<const std::uint8_t> bytes) noexcept;

// Any thread: XORs `data` with the 4-byte masking `key`, starting at key byte `phase`
// (0-3); 8 bytes per step. Returns the phase after the last byte.
std::size_t apply_mask(std::uint8_t* data, std::size_t size, const std::uint8_t key[4], std::size_t phase) noexcept;

// Any thread: the same, writing the masked bytes of `src` to `dst` in one pass.
std::size_t copy_masked(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, const std::uint8_t key[4],
                        std::size_t phase) noexcept;

}  // namespace tarvik_platform::websocket
