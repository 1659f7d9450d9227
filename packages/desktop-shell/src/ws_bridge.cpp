/*
 * Accepts WebSocket upgrades and feeds each accepted page from its own detached writer thread.
 * handle_ws checks the request, reserves a place in the shared ClientList and hands the stream to
 * writer_loop, which sends the 101 answer, the devices message and then whatever broadcast puts in
 * that page's ClientQueue. The list's mutex guards the entries and the writer count; it is taken
 * before devices_mutex_ or a queue's mutex, never after them. The JSON builders and the synthetic
 * source make texts to broadcast.
 */
#include "ws_bridge.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include "diag.hpp"
#include "saturate.hpp"
#include "shell_text.hpp"
#include "text.hpp"
#include "worker_queue.hpp"

namespace tarvik_desktop_lib::ws_bridge {

namespace {

// The first match decides and later repeats are ignored; null means the header is absent. The
// pointer refers into `headers` and must not outlive them.
const std::string* first_header(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (shell_text::ascii_iequal(h.name, name)) return &h.value;
  }
  return nullptr;
}

// The value is a comma-separated list whose elements are trimmed and compared whole: "h2c,
// websocket" matches, "websocket/13" does not.
bool upgrade_names_websocket(std::string_view value) {
  while (true) {
    const auto comma = value.find(',');
    if (shell_text::ascii_iequal(shell_text::trim_unicode(value.substr(0, comma)), "websocket")) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// Writes `head` then `payload` whole (MSG_NOSIGNAL) before `deadline`; false on any
// failure or when the deadline passes first.
bool send_before(int fd, std::string_view head, std::string_view payload,
                 std::chrono::steady_clock::time_point deadline) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(payload.data()), payload.size()}};
  int first = 0;
  while (first < 2) {
    // An empty part, such as the payload behind the 101 answer, is stepped over, so sendmsg is not
    // called with nothing to send.
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = parts + first;
    msg.msg_iovlen = static_cast<std::size_t>(2 - first);
    // MSG_DONTWAIT keeps the call from blocking whatever the socket's mode, so that waiting
    // happens only in the poll below, where the deadline counts.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // Rounded up, so that a remaining 0.4 ms becomes a wait of 1 ms and is not taken for a
      // passed deadline.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      // The cap keeps the cast to int in range for long limits. A timeout or a signal just leads
      // back to sendmsg, which decides again.
      if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 60'000))) < 0 && errno != EINTR) return false;
      continue;
    }
    // The kernel may take only part of the bytes. With a 4-byte head, a 300-byte payload and n =
    // 104, the head is used up, done falls to 100, and the payload moves on by 100 with 200 left.
    auto done = static_cast<std::size_t>(n);
    while (first < 2 && done >= parts[first].iov_len) {
      done -= parts[first].iov_len;
      parts[first].iov_len = 0;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
      parts[first].iov_len -= done;
    }
  }
  return true;
}

// One server text frame (FIN, unmasked) holding `text`, written whole within `limit`.
bool send_text_frame(int fd, std::string_view text, std::chrono::milliseconds limit) {
  std::array<char, 10> head{};
  std::size_t head_size = 2;
  // The FIN bit (0x80) with opcode 1, text.
  head[0] = static_cast<char>(0x81);
  const std::uint64_t size = text.size();
  if (size < 126) {
    head[1] = static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    // Lengths from 126 to 65535 follow as two bytes, high byte first: 300 gives 126, 1, 44.
    head[1] = 126;
    head[2] = static_cast<char>(size >> 8);
    head[3] = static_cast<char>(size & 0xFF);
    head_size = 4;
  } else {
    head[1] = 127;
    // Eight bytes, highest first: i = 0 shifts by 56, i = 7 by 0.
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<char>((size >> (8 * (7 - i))) & 0xFF);
    head_size = 10;
  }
  // The limit starts anew for each frame, so time spent on earlier ones does not count against
  // this one.
  return send_before(fd, std::string_view(head.data(), head_size), text, std::chrono::steady_clock::now() + limit);
}

// Drops the writer's entry (when the broadcaster has not) and its place among the
// writers, however the writer ends.
void release_writer(ClientList& list, const ClientQueue* queue) {
  // Finding no entry is normal here, since a broadcast may have removed it. The count must fall
  // exactly once for each increment in handle_ws: a missed call would hold a place for good, a
  // second one would free a place still in use.
  std::lock_guard lock(list.mutex);
  std::erase_if(list.clients, [&](const ClientSender& c) { return c.queue() == queue; });
  --list.writers;
}

// The client's writer thread: the 101 answer, the devices message, then the queue. It
// waits on the queue's event descriptor and on the socket's hang-up together, so a page
// that goes away ends its writer at once, broadcast or not.
void writer_loop(http::Stream stream, std::string answer, std::shared_ptr<ClientQueue> queue, std::string first,
                 std::shared_ptr<ClientList> list, std::chrono::milliseconds limit) noexcept {
  try {
    const int fd = stream.fd();
    // The first message goes straight to the socket, not through the queue, so it precedes every
    // text broadcast since the client joined.
    bool open = send_before(fd, answer, {}, std::chrono::steady_clock::now() + limit) &&
                send_text_frame(fd, first, limit);
    while (open) {
      // Cleared before the queue is looked at: a text offered after the look still wakes
      // the poll below.
      queue->clear_wake();
      while (open) {
        // try_pop releases the queue's mutex before the frame is sent, so a slow page does not
        // hold up the broadcaster.
        auto text = queue->try_pop();
        if (!text) break;
        open = send_text_frame(fd, *text, limit);
      }
      // ended() needs an empty queue as well as a gone sender, so a client dropped for falling
      // behind still gets the texts that were waiting.
      if (!open || queue->ended()) break;
      // Whatever the page sends stays unread: only its end of the stream is watched.
      std::array<pollfd, 2> p{pollfd{fd, POLLRDHUP, 0}, pollfd{queue->wake_fd(), POLLIN, 0}};
      if (::poll(p.data(), p.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The wake descriptor's result needs no test: the loop goes back to clear it and drain the
      // queue in any case.
      if ((p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) break;
    }
  } catch (...) {
    // Only memory can run out here; the client's connection ends, the bridge goes on.
  }
  // The page went away, the deadline passed or no more will come: drop the stream
  // without a closing handshake.
  queue->close_receiver();
  // Dropped before the place is given back, so that the writer count does not fall while this
  // thread still holds its stream.
  stream = http::Stream();
  release_writer(*list, queue.get());
}

}  // namespace

// Non-blocking, so that clearing a count of zero returns at once instead of stalling the writer.
ClientQueue::ClientQueue() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ClientQueue::~ClientQueue() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ClientQueue::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter is already readable: nothing is lost when the write fails.
  (void)!::write(wake_fd_, &one, sizeof one);
}

// One read takes the whole count and resets it to zero, so many pushes cost the writer a single
// wake-up.
void ClientQueue::clear_wake() {
  if (wake_fd_ < 0) return;
  std::uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof count);
}

std::optional<std::string> ClientQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (texts_.empty()) return std::nullopt;
  std::string text = std::move(texts_.front());
  texts_.pop_front();
  return text;
}

bool ClientQueue::ended() {
  std::lock_guard lock(mutex_);
  return !sender_open_ && texts_.empty();
}

// A full queue refuses the new text and keeps the old ones: with 256 waiting, the next push fails
// and the broadcaster removes the client.
bool ClientQueue::try_push(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (!receiver_open_ || texts_.size() >= kClientQueueCapacity) return false;
    texts_.push_back(std::move(text));
  }
  // The wake must follow the push. The other way round, the writer could clear it, find the queue
  // empty and sleep with a text waiting.
  wake();
  return true;
}

// Waiting texts stay for the writer; the wake lets a writer asleep in poll notice that no more
// will come.
void ClientQueue::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_open_ = false;
  }
  wake();
}

// Later pushes fail, which is how a broadcast learns that the writer is gone. Waiting texts are
// freed now, as a sender in the list may keep the queue alive for longer.
void ClientQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_open_ = false;
  texts_.clear();
}

ClientSender::~ClientSender() {
  // A moved-from sender holds no queue, so only the last holder closes the sending end.
  if (queue_) queue_->close_sender();
}

// Erasing from the client list shifts later entries down through this operator, so the overwritten
// sender has to close its queue first. With A, B, C and B removed, C is moved over B: B's queue is
// closed, and the emptied last entry closes nothing when destroyed.
ClientSender& ClientSender::operator=(ClientSender&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close_sender();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

namespace {

// Under the list's lock.
void broadcast_locked(ClientList& clients, std::string_view text) {
  // Removing an entry destroys its sender, which closes that queue's sending end.
  std::erase_if(clients.clients, [&](ClientSender& c) { return !c.try_push(std::string(text)); });
}

}  // namespace

void broadcast(ClientList& clients, std::string_view text) {
  std::lock_guard lock(clients.mutex);
  broadcast_locked(clients, text);
}

BridgeState::BridgeState(BridgeSettings settings)
    : settings_(settings), clients_(std::make_shared<ClientList>()), devices_(devices_message({})) {}

std::shared_ptr<BridgeState> BridgeState::create(BridgeSettings settings) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<BridgeState>(new BridgeState(settings));
}

void BridgeState::set_devices(std::string message) {
  // Under the list's lock, so that a client joining meanwhile either starts from this
  // message or from the one before and then receives this one: never this one twice, or
  // the one before after it.
  std::lock_guard list_lock(clients_->mutex);
  {
    // devices() can be called without the list's lock, so the text has a mutex of its own.
    std::lock_guard lock(devices_mutex_);
    devices_ = message;
  }
  broadcast_locked(*clients_, message);
}

std::string BridgeState::devices() const {
  std::lock_guard lock(devices_mutex_);
  return devices_;
}

// Adds the entry but leaves `writers` alone, while handle_ws changes both in one locked step.
// Calling release_writer for a client added here would lower a count that was never raised.
void BridgeState::add_client(ClientSender sender) {
  std::lock_guard lock(clients_->mutex);
  clients_->clients.push_back(std::move(sender));
}

// May be lower than writer_count: a client removed by a broadcast has left the list while its
// writer is still draining the queue.
std::size_t BridgeState::client_count() const {
  std::lock_guard lock(clients_->mutex);
  return clients_->clients.size();
}

std::size_t BridgeState::writer_count() const {
  std::lock_guard lock(clients_->mutex);
  return clients_->writers;
}

void respond_status(http::Request request, std::uint16_t status) {
  request.respond(http::Response{.status = status, .headers = {}, .body = {}});
}

std::string accept_value(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += kGuid;
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  // Base64 of the 20-byte digest takes 4 * ((20 + 2) / 3) = 28 characters; the extra one holds the
  // NUL that EVP_EncodeBlock appends, and the resize below cuts it off.
  std::string out(4 * ((digest.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest.data(),
                                static_cast<int>(digest.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Checks that need no clean-up come first. Once a place among the writers is taken, every way out
// has to give it back, either here or at the end of writer_loop.
void handle_ws(http::Request request, BridgeState& state) {
  if (request.method() != "GET") return respond_status(std::move(request), 400);
  const std::string& target = request.target();
  // Only the part before a query or fragment is compared: "/ws/midi?x=1" passes, "/ws/midi/" does
  // not.
  if (std::string_view(target).substr(0, target.find_first_of("?#")) != kRoutePath) {
    return respond_status(std::move(request), 400);
  }
  const auto& headers = request.headers();
  const std::string* upgrade = first_header(headers, "Upgrade");
  if (!upgrade || !upgrade_names_websocket(*upgrade)) return respond_status(std::move(request), 400);
  const std::string* origin = first_header(headers, "Origin");
  // Browsers let a page of any origin open a WebSocket to a local server, so the origin has to be
  // checked here. The match is exact, and a missing header is refused too.
  if (!origin || *origin != kAcceptedOrigin) return respond_status(std::move(request), 403);
  const std::string* key = first_header(headers, "Sec-WebSocket-Key");
  const std::string* version = first_header(headers, "Sec-WebSocket-Version");
  if (!key || !version || shell_text::trim_unicode(*version) != kWebSocketVersion) {
    return respond_status(std::move(request), 400);
  }

  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + accept_value(*key) +
                       "\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n";
  namespace diag = tarvik_common::diag;
  auto queue = std::make_shared<ClientQueue>();
  if (queue->wake_fd() < 0) {
    // Read at once, before other calls can overwrite the errno that eventfd left.
    const int err = errno;
    diag::write_line_limited(diag::kShell, "MIDI bridge client refused: no event descriptor",
                             "MIDI bridge client refused: cannot make its event descriptor: " +
                                 tarvik_common::text::os_error(err));
    return respond_status(std::move(request), 503);
  }
  // The client takes its place among the writers before anything is answered, so the
  // cap holds however fast clients come.
  const auto& list = state.clients();
  std::string first;
  {
    std::lock_guard lock(list->mutex);
    // The cap counts writers, not list entries, because a client already dropped from the list
    // still uses a thread and a connection until its writer ends.
    if (list->writers >= state.settings().max_clients) {
      diag::write_line_limited(diag::kShell, "MIDI bridge client refused: clients already connected",
                               "MIDI bridge client refused: " + std::to_string(state.settings().max_clients) +
                                   " clients already connected");
      return respond_status(std::move(request), 503);
    }
    ++list->writers;
    list->clients.push_back(ClientSender(queue));
    // The devices message the client starts from, read with its place among the clients
    // (the list's lock orders it against every devices change).
    first = state.devices();
  }
  auto stream = request.take_stream();
  // Without a stream no writer will run to give the place back, so it is given back here.
  if (!stream) return release_writer(*list, queue.get());
  // The writer sends the 101 answer itself, so a client whose thread cannot start has been
  // told nothing: its connection closes with the stream.
  try {
    // The thread owns its arguments, including a share of the list, so it does not depend on
    // `state` or on this call's locals.
    std::thread(writer_loop, std::move(*stream), std::move(answer), queue, std::move(first), list,
                state.settings().write_deadline)
        .detach();
  } catch (const std::system_error& e) {
    // writer_loop never ran, so its closing steps are done here.
    queue->close_receiver();
    release_writer(*list, queue.get());
    diag::write_line_limited(diag::kShell, "MIDI bridge client refused: cannot start its thread",
                             "MIDI bridge client refused: cannot start its thread: " +
                                 tarvik_common::text::os_error(e.code().value()));
  }
}

std::function<void(http::Request)> handler(std::shared_ptr<BridgeState> state) {
  // The handler's share keeps the state alive for as long as the handler exists; handle_ws itself
  // gets only a reference.
  return [state = std::move(state)](http::Request request) { handle_ws(std::move(request), *state); };
}

std::string escape_json(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20;
    // unsigned, they are copied unchanged, which keeps UTF-8 whole.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string devices_message(const std::vector<Device>& devices) {
  std::string out = R"({"type":"devices","devices":[)";
  bool first = true;
  for (const auto& d : devices) {
    if (!first) out += ',';
    first = false;
    out += R"({"id":")" + escape_json(d.id) + R"(","name":")" + escape_json(d.name) + R"(","state":"connected"})";
  }
  out += "]}";
  return out;
}

// One event with bytes 144, 60, 100 at 500 gives
// {"type":"midi","deviceId":"synthetic","events":[{"tUs":500,"data":[144,60,100]}]} for the device
// "synthetic".
std::string midi_message(std::string_view device_id, const std::vector<MidiEvent>& events) {
  std::string out = R"({"type":"midi","deviceId":")" + escape_json(device_id) + R"(","events":[)";
  bool first_event = true;
  for (const auto& e : events) {
    if (!first_event) out += ',';
    first_event = false;
    out += R"({"tUs":)" + std::to_string(e.t_us) + R"(,"data":[)";
    bool first_byte = true;
    for (const auto b : e.bytes) {
      if (!first_byte) out += ',';
      first_byte = false;
      out += std::to_string(b);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

std::optional<std::uint32_t> synthetic_rate(const char* value) {
  if (!value) return std::nullopt;
  std::string_view s = shell_text::trim_unicode(value);
  // from_chars accepts no plus sign, so one is removed; a second one fails the digit test.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t rate = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), rate);
  // 4294967296 does not fit and is refused by from_chars. Zero is refused because run_synthetic
  // divides by the rate.
  if (ec != std::errc() || end != s.data() + s.size() || rate == 0) return std::nullopt;
  return rate;
}

void spawn_synthetic_source(std::shared_ptr<BridgeState> state) {
  // The environment is read on the setup thread before other threads touch it.
  const auto rate = synthetic_rate(std::getenv("TARVIK_MIDI_SYNTH"));  // NOLINT(concurrency-mt-unsafe)
  if (!rate) return;
  try {
    std::thread(run_synthetic, state->clients(), *rate).detach();
  } catch (const std::system_error&) {
    worker_queue::spawn_failed();
  }
}

void run_synthetic(std::shared_ptr<ClientList> clients, std::uint32_t rate) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t i = 0;
  while (true) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    const double seconds = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
    // The total due since the start, not since the last pass, so late wake-ups do not add up: at
    // rate 100 after 2.5 s, 250 are due, and with i at 247 the events 247 to 249 are sent now.
    const auto due = tarvik_common::saturate::to_int<std::uint64_t>(seconds * static_cast<double>(rate));
    while (i < due) {
      MidiEvent event;
      // A note-on for even i and the note-off of the same note for odd i.
      event.bytes = i % 2 == 0 ? std::vector<std::uint8_t>{144, 60, 100} : std::vector<std::uint8_t>{128, 60, 0};
      std::uint64_t product = 0;
      // Past the 64-bit range the product stays at the maximum, so the time stops growing instead
      // of wrapping back.
      if (__builtin_mul_overflow(i, std::uint64_t{1'000'000}, &product)) product = std::numeric_limits<std::uint64_t>::max();
      // The time comes from the event's index, not the clock, so events sent in one burst stay
      // evenly spaced: i = 3 at rate 4 gives 750000.
      event.t_us = product / rate;
      broadcast(*clients, midi_message(kSyntheticDevice, {std::move(event)}));
      ++i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tarvik_desktop_lib::ws_bridge
