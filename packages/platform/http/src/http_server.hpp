// HTTP/1.1 server over blocking POSIX sockets, for the desktop shell's local services.
//
// Boost.Beast parses request heads and body framing and serialises answer heads; the
// sockets, threads and queues are ours. An acceptor thread starts one connection thread
// per client, up to the settings' cap of live connections; a client beyond the cap, or
// whose thread cannot start, is closed unanswered, with a "tar.vik: " line on standard
// error (at most one a second for each of the two causes), and the server goes on. Every wait on a peer
// is bounded: a head has a whole-head deadline, a body read a no-progress timeout, an
// answer a whole-write deadline. The connection thread reads
// a request head, queues the request for the one consumer of `Server::next` and waits
// until the request is answered, abandoned or taken for an upgrade; then it writes the
// answer and reads the next head only when the body was read to its end and keep-alive
// allows it. So:
// - a request's body is unread when it is delivered; whoever holds the request may read
//   it, from any thread ("100 Continue" goes out on the first read, only when asked);
// - every request is answered once; the answer is written by the connection's thread,
//   so a slow reader never blocks the thread that answered;
// - an answer given before the body was read to its end closes the connection (an unread
//   body is never parsed as the next request), as does a request with both
//   Transfer-Encoding and Content-Length or a Content-Length the parser refuses (400);
// - a HEAD answer carries the head of the full answer and never body bytes;
// - a request dropped without an answer closes its connection, except one destroyed by
//   an exception thrown while it was served (unwinding past its holder): that one is
//   answered 500, and only it.
// Descriptors are close-on-exec and sends use MSG_NOSIGNAL.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik_platform::http {

// Largest request head (request line and header fields) in bytes; a larger head is
// answered 400 and the connection closed.
inline constexpr std::size_t kMaxHeadBytes = 65'536;

struct Header {
  std::string name;
  std::string value;
};

class Error {
 public:
  enum class Kind {
    Timeout,    // no progress within the connection's receive timeout
    Closed,     // the peer ended the stream (possibly before the body's end)
    Protocol,   // the body's framing is broken (chunk syntax, length)
    Io,         // an operating-system error
    State,      // the request was already answered or taken
  };
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static Error io(int os_error, std::string_view what);
  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

// An answer. The library adds only its framing headers: "Content-Length" (except for
// 1xx, 204 and 304) and "Connection: close" when the connection ends after it. A header
// whose name is not an HTTP token or whose value holds CR, LF or NUL is left out.
struct Response {
  std::uint16_t status = 200;
  std::vector<Header> headers;
  std::string body;

  // The library's text answer: "Content-Type: text/plain; charset=UTF-8",
  // "Cache-Control: no-store", then the body.
  static Response text(std::uint16_t status, std::string body);
};

// Any thread: the standard reason phrase of a status ("Range Not Satisfiable" for 416),
// empty for an unknown status.
std::string_view reason_phrase(std::uint16_t status);

// A raw stream taken from a request for an upgrade: the socket and the bytes the reader
// had already received after the request head.
class Stream {
 public:
  Stream() = default;
  Stream(int fd, std::string pending) : fd_(fd), pending_(std::move(pending)) {}
  ~Stream();
  Stream(Stream&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int fd() const { return fd_; }
  const std::string& pending() const { return pending_; }
  // Gives up ownership of the descriptor.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Any thread: writes all bytes (MSG_NOSIGNAL); a Timeout error when they are not all
  // written within `limit`.
  std::expected<void, Error> write_all(std::string_view bytes,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  int fd_ = -1;
  std::string pending_;
};

// What the connection thread decides about a request head, for tests and fuzzing: the
// head as delivered, or the library's own refusal (400 and close). `bytes` holds the head
// and possibly more; `consumed` is the head's length.
struct HeadCheck {
  bool refused = false;          // answered 400 by the library
  bool incomplete = false;       // more bytes are needed
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::size_t consumed = 0;
};
HeadCheck check_request_head(std::string_view bytes);

struct ConnectionState;

// One request as received. Movable to any thread; answered at most once.
class Request {
 public:
  Request() = default;
  explicit Request(std::shared_ptr<ConnectionState> state);
  ~Request();
  Request(Request&& other) noexcept
      : state_(std::move(other.state_)), exceptions_at_start_(std::uncaught_exceptions()) {}
  Request& operator=(Request&&) noexcept;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  explicit operator bool() const { return state_ != nullptr; }
  // The method exactly as received ("GET", "HEAD", ...).
  const std::string& method() const;
  bool is_head() const { return method() == "HEAD"; }
  // The request target exactly as received (not decoded; a "#" is kept).
  const std::string& target() const;
  // Every header field in arrival order, duplicates kept.
  const std::vector<Header>& headers() const;
  // The values of every header named `name` (ASCII case ignored), in arrival order.
  std::vector<std::string_view> header_values(std::string_view name) const;
  // True when the request has a body whose length is not known in advance or is not 0.
  bool has_body() const;

  // Holder's thread: takes the body for reading: sends "HTTP/1.1 100 Continue" now when
  // the request asked for it (at most once; `read_body` does it otherwise).
  std::expected<void, Error> start_body();
  // Holder's thread: reads up to out.size() body bytes (0 at the body's end). The first
  // read sends "HTTP/1.1 100 Continue" when the request asked for it.
  std::expected<std::size_t, Error> read_body(std::span<char> out);
  // True once the body has been read to its end (also for a request without body).
  bool body_done() const;

  // Holder's thread: hands the answer to the connection's thread and returns at once.
  // The request is spent afterwards.
  void respond(Response response);
  // Holder's thread: as `respond`, then waits until the answer has been written (or the
  // connection has failed); returns the outcome of the write.
  std::expected<void, Error> respond_and_wait(Response response);
  // Holder's thread: takes the connection for an upgrade. Nothing more is written or read
  // by the library on it. The request is spent afterwards.
  std::expected<Stream, Error> take_stream();

 private:
  std::shared_ptr<ConnectionState> state_;
  // Exceptions in flight when this holder got the request: more at its destruction means
  // an exception is unwinding past it.
  int exceptions_at_start_ = 0;
};

struct Settings {
  // Receive timeout of a connection: a head or body read without progress for this long
  // fails (an idle keep-alive connection is closed).
  std::chrono::milliseconds receive_timeout{120'000};
  // A request head must be whole within this time of its first byte, however it trickles
  // in; otherwise the connection is closed unanswered.
  std::chrono::milliseconds head_deadline{30'000};
  // An answer (head and body, or "100 Continue", or the library's own 400) must be
  // written whole within this time; otherwise the connection is closed.
  std::chrono::milliseconds send_deadline{60'000};
  // Live connections at most (those whose thread runs: upgraded streams no longer
  // count). A connection accepted beyond it is closed at once, unanswered, with the
  // line "tar.vik: connection refused: N connections already open" at most once a
  // second.
  std::size_t max_connections = 128;
  // After an answer that ends the connection with unread input, what the peer still
  // sends is read and dropped for at most this long before the socket closes (closing
  // with unread input would reset the connection and could destroy the answer).
  std::chrono::milliseconds close_drain{250};
};

struct ServerCore;

// Why a listening socket could not be made: the system's error number (0 for an address
// that is not numeric) and its text.
struct ListenError {
  int os_error = 0;
  std::string text;
};

class Server {
 public:
  // Any thread: binds address:port (a numeric IPv4 or IPv6 address; an IPv6 socket is
  // IPV6_V6ONLY; port 0 = chosen by the system), listens and starts accepting. The error
  // text is the system's text.
  static std::expected<Server, std::string> bind(std::string_view address, std::uint16_t port,
                                                 Settings settings = {});
  // Any thread: listens on one more address at the server's port; its connections join
  // the same queue (one consumer of `next` serves every address). Fails on a stopped
  // server.
  std::expected<void, ListenError> listen_also(std::string_view address);
  Server() = default;
  ~Server();
  Server(Server&&) noexcept = default;
  Server& operator=(Server&&) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Consumer thread: the next request in arrival order; waits while there is none. None
  // once the server has stopped.
  std::optional<Request> next();
  // As `next`, waiting at most `timeout`.
  std::optional<Request> next_for(std::chrono::milliseconds timeout);
  // Any thread: stops accepting, ends every connection and wakes `next`. Called by the
  // destructor; waits for the library's threads to end.
  void stop();

 private:
  std::shared_ptr<ServerCore> core_;
};

}  // namespace tarvik_platform::http
