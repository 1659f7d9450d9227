/*
 * Serves HTTP over blocking sockets with one thread per connection, while the consumer pulls
 * requests from a shared queue. An accepting thread creates a ConnectionState for each client and
 * starts run_connection, which parses a head, queues a Request holding that state and sleeps until
 * the request is answered, abandoned or taken over as a raw stream. During that sleep the
 * Request's holder reads the body itself; an answer travels back through the state and the
 * connection thread writes it. ServerCore carries the queue, the live connections and the thread
 * count, and stop marks it stopped before waking the threads and waiting for that count to reach
 * zero.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "diag.hpp"
#include "named_thread.hpp"
#include "text.hpp"

namespace tarvik_platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// A SyncReadStream/SyncWriteStream over a borrowed descriptor, for Beast's algorithms
// (each connection's state holds one).
class FdStream {
 public:
  using Clock = std::chrono::steady_clock;
  // Copies the number only; closing it stays with ConnectionState or the Stream that took it.
  explicit FdStream(int fd) : fd_(fd) {}

  // Connection thread: the head about to be read must be whole within `budget` of its
  // first byte (now, when `started`: bytes of it are already buffered). Until that byte
  // the socket's receive timeout alone applies (an idle keep-alive connection).
  void arm_head_deadline(std::chrono::milliseconds budget, bool started) {
    head_budget_ = budget;
    // A deadline left from the previous head must not cut this one short.
    head_deadline_.reset();
    if (started) head_deadline_ = Clock::now() + budget;
  }
  void disarm_head_deadline() {
    head_budget_.reset();
    head_deadline_.reset();
  }

  // Makes one successful receive into the first buffer that has room and returns its count, so a
  // short read is normal. Zero comes with an error, or means that no buffer had room.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        // The socket's receive timeout restarts with each receive, so a peer sending one byte
        // every two seconds would never meet a five-second timeout. This deadline is fixed for the
        // whole head and is checked before every receive.
        if (head_deadline_ && !wait_readable_until(*head_deadline_)) {
          ec = boost::asio::error::timed_out;
          return 0;
        }
        const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) {
          // The first byte of a head starts the clock; later bytes do not move it.
          if (head_budget_ && !head_deadline_) head_deadline_ = Clock::now() + *head_budget_;
          return static_cast<std::size_t>(n);
        }
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        // On a blocking socket this is how an expired SO_RCVTIMEO shows up. It becomes timed_out,
        // the same code as a missed head deadline, which read_body reports as a Timeout.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          ec = boost::asio::error::timed_out;
        } else {
          ec = error_code(errno, boost::system::system_category());
        }
        return 0;
      }
    }
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // False once `deadline` has passed with nothing to read (an error or the peer's end
  // counts as readable: the receive reports it).
  bool wait_readable_until(Clock::time_point deadline) const {
    for (;;) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of counting as already expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // The cap keeps the count within poll's int; a longer wait goes round the loop again with
      // the time left recomputed.
      const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return true;
    }
  }

  int fd_;
  std::optional<std::chrono::milliseconds> head_budget_;
  std::optional<Clock::time_point> head_deadline_;
};

namespace {

// A SyncWriteStream that appends to a string (Beast serialises answer heads into it).
class StringSink {
 public:
  // Keeps a reference, so the string must outlive the sink.
  explicit StringSink(std::string& out) : out_(out) {}
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b = *it;
      out_.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    return write_some(buffers, ec);
  }

 private:
  std::string& out_;
};

// Folds only A to Z and leaves other bytes alone, so the result does not depend on the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Decides whether a header name may be written into an answer: control characters, space, bytes
// from 127 up and the separators are refused, so a name cannot contain its own colon or line end.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool is_carriable_value(std::string_view value) {
  // The length 3 is given because the literal contains a NUL, at which a plain conversion would
  // stop and leave only CR and LF in the set.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Answers with these statuses get neither body bytes nor a Content-Length.
bool status_without_body(std::uint16_t status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Writes every byte of the iovecs (MSG_NOSIGNAL), resuming after partial sends; fails
// with a Timeout error when they are not all written within `limit` (a peer that stops
// reading never holds the writing thread longer).
std::expected<void, Error> send_all(int fd, std::string_view head, std::string_view body,
                                    std::chrono::milliseconds limit) {
  // One deadline covers head and body together; it is not renewed after a partial send.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // sendmsg only reads these bytes; iovec simply has no const form.
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  int first = 0;
  while (first < 2) {
    // Empty parts are stepped over first, so two empty views succeed without a system call.
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = parts + first;
    msg.msg_iovlen = static_cast<std::size_t>(2 - first);
    // MSG_DONTWAIT makes a full socket return EAGAIN at once, so the waiting happens in poll
    // below, where the deadline applies. MSG_NOSIGNAL turns a vanished peer into an error instead
    // of a SIGPIPE that could end the process.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(Error(Error::Kind::Timeout, "send timed out"));
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (r < 0 && errno != EINTR) return std::unexpected(Error::io(errno, "poll"));
        continue;
      }
      return std::unexpected(Error::io(errno, "send"));
    }
    // Takes the sent bytes off the parts in order. With a head of 100 and a body of 500 bytes, a
    // send of 250 finishes the head, leaves 150 for the body, moves its start forward by 150 and
    // leaves 350 to send.
    auto left = static_cast<std::size_t>(n);
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      parts[first].iov_len = 0;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return {};
}

// The head of an answer, serialised by Beast.
std::string answer_head(const Response& response, std::size_t declared, bool close) {
  bhttp::response<bhttp::empty_body> res;
  res.version(11);
  res.result(response.status);
  const auto reason = reason_phrase(response.status);
  res.reason(beast::string_view(reason.data(), reason.size()));
  for (const auto& h : response.headers) {
    // A header that cannot be carried is left out and the rest of the answer still goes. A line
    // end inside a value would otherwise start a header of its own.
    if (!is_token(h.name) || !is_carriable_value(h.value)) continue;
    // Framing belongs to the library.
    if (ascii_iequal(h.name, "Content-Length") || ascii_iequal(h.name, "Transfer-Encoding") ||
        ascii_iequal(h.name, "Connection")) {
      continue;
    }
    // insert keeps repeated names, so several Set-Cookie headers all reach the peer; the framing
    // fields below use set, which leaves one of each.
    res.insert(beast::string_view(h.name), beast::string_view(h.value));
  }
  // The declared length is the full body's size even for HEAD, where run_connection sends the head
  // alone.
  if (!status_without_body(response.status)) res.set(bhttp::field::content_length, std::to_string(declared));
  if (close) res.set(bhttp::field::connection, "close");
  std::string out;
  StringSink sink(out);
  bhttp::response_serializer<bhttp::empty_body> serializer(res);
  error_code ec;
  bhttp::write_header(sink, serializer, ec);
  return out;
}

}  // namespace

Error Error::io(int os_error, std::string_view what) {
  return Error(Kind::Io, std::string(what) + ": " + std::strerror(os_error));
}

Response Response::text(std::uint16_t status, std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-store"}};
  r.body = std::move(body);
  return r;
}

// Gives an empty view for a code Beast has no text for, in place of Beast's own placeholder.
std::string_view reason_phrase(std::uint16_t status) {
  const auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

// A descriptor of -1 marks a stream that owns nothing, such as one that was moved from.
Stream::~Stream() {
  if (fd_ >= 0) ::close(fd_);
}

Stream& Stream::operator=(Stream&& other) noexcept {
  // Without this test a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

// The limit covers the whole of `bytes`; after a failure a part of them may already have been
// sent.
std::expected<void, Error> Stream::write_all(std::string_view bytes, std::chrono::milliseconds limit) const {
  if (fd_ < 0) return std::unexpected(Error(Error::Kind::State, "stream is closed"));
  return send_all(fd_, bytes, {}, limit);
}

// What a connection thread and the holder of its current request share. The holder
// uses the parser and the socket's receiving side only while the connection thread
// waits for the outcome; the mutex hands them over.
struct ConnectionState {
  // Each request starts as Pending and leaves that value at most once, under the mutex: respond,
  // take_stream and the Request's destructor all act only while it is Pending, so the first of
  // them wins.
  enum class Outcome { Pending, Answered, Abandoned, Taken };

  explicit ConnectionState(int socket, Settings s) : fd(socket), settings(s), stream(socket) {
    // Beast reads at most the buffer's free capacity per receive: room for 64 KiB keeps
    // bodies at one system call per piece.
    buffer.reserve(65'536);
  }
  // A connection whose request is still held when the server stops keeps its descriptor
  // until the last holder lets go, so a read of its body never meets a reused number.
  ~ConnectionState() {
    if (fd >= 0) ::close(fd);
  }

  // Becomes -1 once closed or handed to a Stream, so that no later path closes the number again.
  int fd;  // guarded by `mutex` once the server knows the connection
  Settings settings;
  FdStream stream;
  // Outlives a single request: bytes received beyond the current one stay here and are the start
  // of the next head, or go along with a taken stream.
  beast::flat_buffer buffer;
  // Rebuilt for each request, since a Beast parser handles one message only.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;

  // The current request, fixed before it is queued.
  std::string method;
  std::string target;
  std::vector<Header> headers;
  // Set only for HTTP/1.1 clients that sent "Expect: 100-continue"; continue_sent then limits the
  // interim answer to one per request.
  bool expect_continue = false;
  bool continue_sent = false;
  bool body_done = false;
  // Set when reading the body or inviting it has failed. The position in the input is then
  // unknown, so later reads are refused and the connection closes after the answer.
  bool body_broken = false;
  bool keep_alive = false;

  std::mutex mutex;
  // Serves both directions: the connection thread waits on it for an outcome or a stop, and
  // respond_and_wait waits on it for the end of the write.
  std::condition_variable changed;
  Outcome outcome = Outcome::Pending;
  Response response;
  bool written = false;          // the answer's write has ended (ok or not)
  std::optional<Error> write_error;
  bool stopping = false;         // the server is stopping
  bool finished = false;         // the connection thread has ended
};

// What the Server and its threads share through a shared_ptr, so a detached thread can still use
// it after the Server is gone. Its mutex and a connection's mutex are never held together here,
// which leaves no lock order to get wrong; keep it so.
struct ServerCore {
  Settings settings;
  std::uint16_t port = 0;
  // One listening socket and accepting thread per address; added under `mutex` while
  // the server runs, taken by `stop`.
  std::vector<int> listen_fds;
  std::vector<std::thread> acceptors;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Request> queue;
  // A list, because each connection thread keeps an iterator to its own entry and that must stay
  // valid while others come and go.
  std::list<std::shared_ptr<ConnectionState>> live;
  // Raised before a thread is started and lowered as its last change to the core; stop waits for
  // zero.
  std::size_t active_threads = 0;
  // Set once by stop and never cleared.
  bool stopped = false;
};

namespace {

// The caller holds c.mutex. The -1 makes a second call do nothing, where closing twice could hit a
// number already reused.
void close_fd_locked(ConnectionState& c) {
  if (c.fd >= 0) {
    ::close(c.fd);
    c.fd = -1;
  }
}

// Ends a connection that may still have unread input without resetting it.
void close_gracefully(ConnectionState& c) {
  int fd;
  {
    std::lock_guard lock(c.mutex);
    fd = c.fd;
  }
  // Closing a TCP socket with unread input sends a reset, which can destroy an answer the peer has
  // not read yet. So only the sending side ends first, and input is read and thrown away until the
  // peer closes or close_drain has passed.
  if (fd >= 0) {
    ::shutdown(fd, SHUT_WR);
    // Fixed before the loop, so a peer that keeps sending cannot prolong the drain.
    const auto deadline = std::chrono::steady_clock::now() + c.settings.close_drain;
    char sink[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r <= 0) break;
      // Zero is the peer's own end, after which nothing is left to drain.
      const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) break;
    }
  }
  std::lock_guard lock(c.mutex);
  close_fd_locked(c);
}

// Runs on the connection thread before the head is queued, so no Request exists that could take
// the descriptor meanwhile. The result of the send is ignored because the connection closes either
// way.
void send_head_refusal(ConnectionState& c) {
  Response r;
  r.status = 400;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
  r.body = "Bad Request";
  (void)send_all(c.fd, answer_head(r, r.body.size(), true), r.body, c.settings.send_deadline);
}

// Tells malformed input, which earns a 400, from a peer that left. bad_method serves only to get
// hold of Beast's HTTP category; the two excluded codes belong to it too but mean that the input
// ended, between requests or inside a head.
bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// A parser as every connection uses it: head limit, body limit lifted.
void prepare_parser(std::optional<bhttp::request_parser<bhttp::buffer_body>>& parser) {
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  // Lifted: the routes count bodies themselves. (Beast 1.74 compares a length with an
  // empty optional as "greater", so the limit is the largest value, not none.)
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
}

// Two framings for one body: the next request would start where one of them says.
bool ambiguous_framing(const bhttp::request<bhttp::buffer_body>& msg) {
  return msg.count(bhttp::field::transfer_encoding) > 0 && msg.count(bhttp::field::content_length) > 0;
}

// Each turn of the loop handles one request of a keep-alive connection, and the next head is not
// read until the current request has its outcome and its answer is written. Requests sent ahead
// therefore wait in the buffer and are answered in order.
void run_connection(const std::shared_ptr<ServerCore>& core, const std::shared_ptr<ConnectionState>& c) {
  for (;;) {
    prepare_parser(c->parser);
    error_code ec;
    // Bytes left over from the previous read already belong to this head, so its clock starts at
    // once instead of waiting for a receive.
    c->stream.arm_head_deadline(c->settings.head_deadline, c->buffer.size() > 0);
    bhttp::read_header(c->stream, c->buffer, *c->parser, ec);
    // From here on body reads are bound only by the socket's receive timeout.
    c->stream.disarm_head_deadline();
    if (ec) {
      if (is_parse_error(ec)) {
        send_head_refusal(*c);
        close_gracefully(*c);
      } else {
        // A timeout, the peer's end or a socket error: closed without an answer.
        std::lock_guard lock(c->mutex);
        close_fd_locked(*c);
      }
      return;
    }
    const auto& msg = c->parser->get();
    if (ambiguous_framing(msg)) {
      send_head_refusal(*c);
      close_gracefully(*c);
      return;
    }
    // Copied out of the parser, so the method, target and headers a Request hands out stay put
    // while the parser goes on to read the body.
    c->method = std::string(msg.method_string());
    c->target = std::string(msg.target());
    c->headers.clear();
    c->expect_continue = false;
    for (const auto& f : msg) {
      c->headers.push_back({std::string(f.name_string()), std::string(f.value())});
      const std::string_view name(f.name_string().data(), f.name_string().size());
      const std::string_view value(f.value().data(), f.value().size());
      if (ascii_iequal(name, "Expect") && ascii_iequal(value, "100-continue")) {
        // HTTP/1.0 has no interim answers, so the expectation is ignored there.
        c->expect_continue = msg.version() >= 11;
      }
    }
    c->continue_sent = false;
    // Already true after the head when there is no body to come, as with a GET without a length or
    // "Content-Length: 0".
    c->body_done = c->parser->is_done();
    c->body_broken = false;
    c->keep_alive = msg.keep_alive();
    {
      // The reset has to come before the request is queued: a consumer may answer it at once, and
      // a later reset would wipe that outcome and leave this thread waiting.
      std::lock_guard lock(c->mutex);
      c->outcome = ConnectionState::Outcome::Pending;
      c->response = Response{};
      c->written = false;
      c->write_error.reset();
    }
    {
      std::lock_guard lock(core->mutex);
      // Tested under the lock that stop uses to empty the queue. Either the request is in the
      // queue when stop drains it, or this thread sees the flag; it cannot be stranded in between.
      if (core->stopped) break;
      core->queue.emplace_back(c);
    }
    core->changed.notify_all();

    std::unique_lock lock(c->mutex);
    c->changed.wait(lock, [&] { return c->outcome != ConnectionState::Outcome::Pending || c->stopping; });
    // Taken means that a Stream now owns the descriptor. Pending means that the server is stopping
    // while someone still holds the request, perhaps reading its body, so the descriptor is left
    // for ConnectionState's destructor.
    if (c->outcome == ConnectionState::Outcome::Taken || c->outcome == ConnectionState::Outcome::Pending) return;
    // Abandoned: the request was destroyed without an answer, and the peer just sees the
    // connection end.
    if (c->outcome != ConnectionState::Outcome::Answered) {
      close_fd_locked(*c);
      return;
    }
    // Body bytes nobody read would be parsed as the next request's head. If a 1000-byte upload is
    // answered before it is read to its end, the connection therefore cannot be used again.
    const bool unread = !c->body_done || c->body_broken;
    const bool close = unread || !c->keep_alive || c->stopping;
    const Response& r = c->response;
    const std::string_view body = (c->method == "HEAD" || status_without_body(r.status)) ? std::string_view{}
                                                                                            : std::string_view(r.body);
    const int fd = c->fd;
    const std::string head = answer_head(r, r.body.size(), close);
    // The send can take as long as send_deadline, so it runs unlocked; stop needs this mutex to
    // shut the socket down, which also breaks off a stalled send. The response may be read without
    // the lock because nobody changes it once it is Answered.
    lock.unlock();
    auto sent = send_all(fd, head, body, c->settings.send_deadline);
    lock.lock();
    // Set on failure as well, with the error beside it, so that respond_and_wait learns of both
    // results.
    c->written = true;
    if (!sent) c->write_error = sent.error();
    c->changed.notify_all();
    lock.unlock();
    if (!sent) {
      std::lock_guard relock(c->mutex);
      close_fd_locked(*c);
      return;
    }
    if (close) {
      if (unread) {
        close_gracefully(*c);
      } else {
        ::shutdown(fd, SHUT_WR);
        close_gracefully(*c);
      }
      return;
    }
  }
  // Reached only by the break above, when the server stopped before this request could be queued.
  std::lock_guard lock(c->mutex);
  close_fd_locked(*c);
}

// Runs on one thread per listening socket. Everything slow, from reading the head on, happens on
// the connection's own thread, so one client cannot hold up the next accept.
void accept_loop(const std::shared_ptr<ServerCore>& core, int listen_fd) {
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // stop sets the flag first and then shuts the listening socket down, which makes the blocked
    // accept fail; the flag tells that failure from an ordinary one.
    if (fd < 0) {
      {
        std::lock_guard lock(core->mutex);
        if (core->stopped) return;
      }
      // A signal, or a client that gave up before it was accepted: try again at once.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: wait a little and go on accepting.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const auto timeout = core->settings.receive_timeout;
    // Split into seconds and microseconds: 1500 ms becomes 1 s and 500,000 us. To the kernel a
    // zero timeval means waiting without limit.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Without it a small answer could be held back until the peer acknowledges earlier data.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto state = std::make_shared<ConnectionState>(fd, core->settings);
    std::list<std::shared_ptr<ConnectionState>>::iterator where;
    {
      std::unique_lock lock(core->mutex);
      if (core->stopped) {
        ::close(fd);
        return;
      }
      // A connection counts until its thread has ended, so one that is idle or still draining
      // takes up a place too.
      if (core->live.size() >= core->settings.max_connections) {
        lock.unlock();
        // Closed before anything is read: the peer sees the stream end at once.
        ::close(std::exchange(state->fd, -1));
        tarvik_common::diag::write_line_limited(
            tarvik_common::diag::kShell, "connection refused: connections already open",
            "connection refused: " + std::to_string(core->settings.max_connections) + " connections already open");
        continue;
      }
      // Listed and counted before its thread exists, so a stop that comes in between still finds
      // the connection and waits for it.
      core->live.push_front(state);
      where = core->live.begin();
      ++core->active_threads;
    }
    // The captured pointers keep the core and the state alive for the detached thread, whatever
    // happens to the Server.
    auto body = [core, state, where] {
      run_connection(core, state);
      {
        std::lock_guard lock(state->mutex);
        // Wakes a respond_and_wait whose answer will never be written, for instance because the
        // server stopped.
        state->finished = true;
      }
      state->changed.notify_all();
      {
        std::lock_guard lock(core->mutex);
        core->live.erase(where);
        --core->active_threads;
      }
      // May run after stop has seen the count reach zero and returned; the captured core keeps the
      // condition variable alive.
      core->changed.notify_all();
    };
    try {
      // Nobody joins this thread; active_threads stands in for the join.
      std::thread(body).detach();
    } catch (const std::system_error& e) {
      // No thread for this client: drop the connection, keep serving the others.
      tarvik_common::diag::write_line_limited(
          tarvik_common::diag::kShell, "connection refused: cannot start its thread",
          "connection refused: cannot start its thread: " + tarvik_common::text::os_error(e.code().value()));
      {
        // Undoes the listing above. If the count stayed raised, stop would wait forever.
        std::lock_guard lock(core->mutex);
        core->live.erase(where);
        --core->active_threads;
      }
      std::lock_guard lock(state->mutex);
      close_fd_locked(*state);
    }
  }
}

}  // namespace

// Applies the parser setup and framing test of run_connection to bytes in memory, so a head can be
// checked without a socket. The result is incomplete, refused, or filled in; the other fields are
// set only in the last case.
HeadCheck check_request_head(std::string_view bytes) {
  HeadCheck out;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  prepare_parser(parser);
  // Not eager: the parser stops after the head and leaves body bytes unconsumed.
  parser->eager(false);
  // Beast parses a head only when all of it is in the buffer.
  error_code ec;
  const std::size_t used = parser->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  if (ec == bhttp::error::need_more) {
    out.incomplete = true;
    return out;
  }
  if (ec || !parser->is_header_done()) {
    out.refused = true;
    return out;
  }
  const auto& msg = parser->get();
  if (ambiguous_framing(msg)) {
    out.refused = true;
    return out;
  }
  out.method = std::string(msg.method_string());
  out.target = std::string(msg.target());
  for (const auto& f : msg) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  // Counts the head alone. "GET / HTTP/1.1", "Host: a" and the empty line make 27 bytes with their
  // line ends, so with three more bytes behind them the input is 30 long and this is still 27.
  out.consumed = used;
  return out;
}

// Remembers how many exceptions were in flight, so the destructor can recognise a new one. A
// request made during the unwinding of an older exception is not taken for a failed one.
Request::Request(std::shared_ptr<ConnectionState> state)
    : state_(std::move(state)), exceptions_at_start_(std::uncaught_exceptions()) {}

// Guarantees that the connection thread is not left waiting for a request dropped without an
// answer. Once answered, taken or moved from, the request has no state and nothing happens.
Request::~Request() {
  if (!state_) return;
  // Destroyed by an exception thrown while it was being served: that request alone fails.
  if (std::uncaught_exceptions() > exceptions_at_start_) {
    respond(Response::text(500, std::string(reason_phrase(500))));
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (state_->outcome == ConnectionState::Outcome::Pending) state_->outcome = ConnectionState::Outcome::Abandoned;
  }
  state_->changed.notify_all();
}

Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    Request old(std::move(*this));
    state_ = std::move(other.state_);
    exceptions_at_start_ = other.exceptions_at_start_;
  }
  return *this;
}

// These three need an unanswered request: respond and take_stream empty the pointer they read
// through.
const std::string& Request::method() const { return state_->method; }
const std::string& Request::target() const { return state_->target; }
const std::vector<Header>& Request::headers() const { return state_->headers; }

// Keeps the order and the duplicates of the head. The views point into the connection's state, so
// use them before answering.
std::vector<std::string_view> Request::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : state_->headers) {
    if (ascii_iequal(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

// Tells whether body is still to be read, not whether one was sent: it turns false when read_body
// reaches the end, and is false after an answer too.
bool Request::has_body() const { return state_ && !state_->body_done; }

bool Request::body_done() const { return state_ && state_->body_done; }

// Invites the body of a client that waits for permission to send it. read_body calls this itself,
// so calling it first is optional and repeating it sends nothing more.
std::expected<void, Error> Request::start_body() {
  if (!state_) return std::unexpected(Error(Error::Kind::State, "request already answered"));
  ConnectionState& c = *state_;
  if (c.body_broken) return std::unexpected(Error(Error::Kind::Protocol, "body already failed"));
  if (c.expect_continue && !c.continue_sent && !c.body_done) {
    c.continue_sent = true;
    // Sent from the holder's thread directly; the connection thread is waiting for the outcome, so
    // the two cannot write at the same time.
    if (auto sent = send_all(c.fd, "HTTP/1.1 100 Continue\r\n\r\n", {}, c.settings.send_deadline); !sent) {
      c.body_broken = true;
      return std::unexpected(sent.error());
    }
  }
  return {};
}

// Returns as soon as it has some bytes, not when `out` is full. Zero means the end of the body, or
// an empty `out`, so callers loop until zero with a non-empty span.
std::expected<std::size_t, Error> Request::read_body(std::span<char> out) {
  if (!state_) return std::unexpected(Error(Error::Kind::State, "request already answered"));
  ConnectionState& c = *state_;
  if (c.body_broken) return std::unexpected(Error(Error::Kind::Protocol, "body already failed"));
  if (c.body_done || out.empty()) return 0;
  if (auto started = start_body(); !started) return std::unexpected(started.error());
  auto& parser = *c.parser;
  for (;;) {
    // Beast writes the decoded body straight into `out` and lowers size to the room still left.
    parser.get().body().data = out.data();
    parser.get().body().size = out.size();
    parser.get().body().more = true;
    error_code ec;
    bhttp::read_some(c.stream, c.buffer, parser, ec);
    // Beast's way of saying that `out` is full, which is no failure here.
    if (ec == bhttp::error::need_buffer) ec = {};
    // With room for 4096 bytes and 1096 left over, 3000 were read.
    const std::size_t n = out.size() - parser.get().body().size;
    if (ec) {
      c.body_broken = true;
      if (ec == boost::asio::error::timed_out) return std::unexpected(Error(Error::Kind::Timeout, "body read timed out"));
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == boost::asio::error::eof) {
        return std::unexpected(Error(Error::Kind::Closed, "connection ended before the body's end"));
      }
      if (ec.category() == boost::system::system_category()) {
        return std::unexpected(Error::io(ec.value(), "receive"));
      }
      return std::unexpected(Error(Error::Kind::Protocol, "bad body framing: " + ec.message()));
    }
    if (parser.is_done()) c.body_done = true;
    // A pass may consume only framing, such as a chunk's size line, and yield no body. Returning
    // zero for that would look like the end, so the loop goes on.
    if (n > 0 || c.body_done) return n;
  }
}

// Hands the answer to the connection thread and returns without waiting for the write. The state
// is moved out first, so a second call or the destructor does nothing.
void Request::respond(Response response) {
  if (!state_) return;
  auto state = std::move(state_);
  {
    std::lock_guard lock(state->mutex);
    if (state->outcome != ConnectionState::Outcome::Pending) return;
    state->response = std::move(response);
    state->outcome = ConnectionState::Outcome::Answered;
  }
  state->changed.notify_all();
}

std::expected<void, Error> Request::respond_and_wait(Response response) {
  if (!state_) return std::unexpected(Error(Error::Kind::State, "request already answered"));
  // A copy, because respond empties state_ and the wait below still needs the mutex and the
  // result.
  auto state = state_;
  respond(std::move(response));
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return state->written || state->finished; });
  if (!state->written) return std::unexpected(Error(Error::Kind::Closed, "connection ended before the answer"));
  if (state->write_error) return std::unexpected(*state->write_error);
  return {};
}

// Hands the raw connection to the caller and ends its HTTP life. The request is spent even when
// this fails, since its state is moved out before the checks.
std::expected<Stream, Error> Request::take_stream() {
  if (!state_) return std::unexpected(Error(Error::Kind::State, "request already answered"));
  auto state = std::move(state_);
  std::unique_lock lock(state->mutex);
  if (state->outcome != ConnectionState::Outcome::Pending || state->fd < 0 || state->stopping) {
    return std::unexpected(Error(Error::Kind::State, "connection is not available"));
  }
  state->outcome = ConnectionState::Outcome::Taken;
  // Bytes that arrived together with the head already sit in the buffer and would be lost to
  // someone reading the socket; they travel with the stream as its pending input.
  const auto data = state->buffer.data();
  std::string pending(static_cast<const char*>(data.data()), data.size());
  // Leaves -1 behind, so the state's destructor does not close what the Stream now owns.
  Stream stream(std::exchange(state->fd, -1), std::move(pending));
  lock.unlock();
  state->changed.notify_all();
  return stream;
}

namespace {

// A listening socket on address:port: IPv4 or IPv6 (then IPV6_V6ONLY, so it never takes
// IPv4 connections), close-on-exec.
std::expected<int, ListenError> open_listener(std::string_view address, std::uint16_t port) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(address);
  sockaddr_storage storage{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // Tried as IPv4 and then as IPv6, both over the same zeroed storage. Host names are not
  // resolved; they fail with error number 0, as no system call is to blame.
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof *v6;
  } else {
    return std::unexpected(ListenError{0, "invalid IP address"});
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ListenError{errno, std::strerror(errno)});
  // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // IPV6_V6ONLY has to be set before bind. It lets an IPv4 and an IPv6 listener share one port
  // number.
  if ((storage.ss_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, as close may change errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(ListenError{err, std::strerror(err)});
  }
  return fd;
}

// Asks the socket itself, because binding to port 0 lets the system choose. Returns 0 when the
// query fails.
std::uint16_t bound_port(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

// Starts the accepting thread of a listening socket the server now owns; the socket is
// closed when no thread can start.
std::expected<void, ListenError> start_accepting(const std::shared_ptr<ServerCore>& core, int fd) {
  // Held until the thread is recorded: either stop finds it in acceptors and joins it, or this
  // call sees the stopped flag and starts nothing.
  std::lock_guard lock(core->mutex);
  if (core->stopped) {
    ::close(fd);
    return std::unexpected(ListenError{0, "the server has stopped"});
  }
  auto started =
      tarvik_common::named_thread::start("tarvik-http-accept", [core, fd] { accept_loop(core, fd); });
  if (!started) {
    ::close(fd);
    return std::unexpected(ListenError{0, "cannot start the accepting thread: " + started.error().message()});
  }
  core->listen_fds.push_back(fd);
  core->acceptors.push_back(std::move(*started));
  return {};
}

}  // namespace

std::expected<Server, std::string> Server::bind(std::string_view address, std::uint16_t port,
                                                Settings settings) {
  auto fd = open_listener(address, port);
  if (!fd) return std::unexpected(std::move(fd.error().text));
  Server server;
  server.core_ = std::make_shared<ServerCore>();
  server.core_->settings = settings;
  // Recorded before accepting starts, so listen_also can open further addresses on the same port.
  server.core_->port = bound_port(*fd);
  if (auto started = start_accepting(server.core_, *fd); !started) {
    // start_accepting has closed the socket already; with no core, the Server's destructor has
    // nothing to stop.
    server.core_.reset();
    return std::unexpected(std::move(started.error().text));
  }
  return server;
}

// Adds an address under the port bind obtained, even a system-chosen one. It fails if that port is
// taken on the new address, and the existing listeners carry on.
std::expected<void, ListenError> Server::listen_also(std::string_view address) {
  if (!core_) return std::unexpected(ListenError{0, "the server has stopped"});
  auto fd = open_listener(address, core_->port);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return start_accepting(core_, *fd);
}

Server::~Server() { stop(); }

Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    // Stops the server held so far and waits for its threads before the other one moves in.
    stop();
    core_ = std::move(other.core_);
    other.core_.reset();
  }
  return *this;
}

std::uint16_t Server::port() const { return core_ ? core_->port : 0; }

// Blocks until a request arrives. None means that the server has stopped, because stop empties the
// queue and nothing is queued afterwards.
std::optional<Request> Server::next() {
  if (!core_) return std::nullopt;
  std::unique_lock lock(core_->mutex);
  core_->changed.wait(lock, [&] { return !core_->queue.empty() || core_->stopped; });
  if (core_->queue.empty()) return std::nullopt;
  Request r = std::move(core_->queue.front());
  core_->queue.pop_front();
  return r;
}

// None can mean a timeout or a stopped server; the result does not tell which.
std::optional<Request> Server::next_for(std::chrono::milliseconds timeout) {
  if (!core_) return std::nullopt;
  std::unique_lock lock(core_->mutex);
  core_->changed.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->stopped; });
  if (core_->queue.empty()) return std::nullopt;
  Request r = std::move(core_->queue.front());
  core_->queue.pop_front();
  return r;
}

// Ends accepting first, so that no connection can join, then wakes the existing ones and waits for
// their threads. A repeated call returns at once, even while the first is still waiting.
void Server::stop() {
  // core_ stays set: the consumer may be inside next() on another thread.
  if (!core_) return;
  const auto core = core_;
  // Filled under the lock but destroyed outside it, since a Request's destructor locks its
  // connection's mutex.
  std::deque<Request> dropped;
  std::list<std::shared_ptr<ConnectionState>> live;
  {
    std::lock_guard lock(core->mutex);
    if (core->stopped) return;
    core->stopped = true;
    dropped.swap(core->queue);
    // Copied, because each connection thread still erases its own entry from the original.
    live = core->live;
  }
  core->changed.notify_all();
  std::vector<int> listen_fds;
  std::vector<std::thread> acceptors;
  {
    std::lock_guard lock(core->mutex);
    listen_fds.swap(core->listen_fds);
    acceptors.swap(core->acceptors);
  }
  // Wakes the threads blocked in accept. The close waits until after the join, so no accepting
  // thread can touch a number that has been reused.
  for (const int fd : listen_fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& acceptor : acceptors) {
    if (acceptor.joinable()) acceptor.join();
  }
  for (const int fd : listen_fds) ::close(fd);
  // Destroying the queued requests marks them abandoned, which wakes their connection threads.
  dropped.clear();
  for (const auto& c : live) {
    {
      std::lock_guard lock(c->mutex);
      // Set under the connection's mutex, so its thread cannot miss it between testing the
      // condition and going to sleep. The shutdown ends receives and sends in progress.
      c->stopping = true;
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    c->changed.notify_all();
  }
  std::unique_lock lock(core->mutex);
  // Requests a consumer still holds do not delay this: their connection threads leave on the
  // stopping flag.
  core->changed.wait(lock, [&] { return core->active_threads == 0; });
}

}  // namespace tarvik_platform::http
