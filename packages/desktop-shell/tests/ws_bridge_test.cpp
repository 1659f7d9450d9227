// The MIDI bridge over real sockets: handshake checks and their order, the 101 answer,
// fan-out to an independent client (Python's websockets), escaping, the synthetic
// source and the removal of a page that stops reading.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asset_server.hpp"
#include "diag.hpp"
#include "ws_bridge.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace wb = tarvik_desktop_lib::ws_bridge;
namespace as = tarvik_desktop_lib::asset_server;
namespace http = tarvik_platform::http;
using namespace std::chrono_literals;

// Opens a blocking connection to the loopback address; the caller closes the descriptor. A failed
// connect is recorded as a test failure, but the descriptor is still returned. Close-on-exec keeps
// a Python child started by run_python from inheriting the socket and holding the stream open.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Reads until `want` bytes are buffered or the peer ends; false on timeout or end.
bool fill(int fd, std::string& buf, std::size_t want, int timeout_ms = 5000) {
  // Returns at once when `buf` already holds enough. The timeout applies to each wait and not to
  // the whole call, so a peer that trickles bytes can take longer.
  pollfd p{fd, POLLIN, 0};
  while (buf.size() < want) {
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char tmp[65536];
    // May read past `want`. The surplus stays in `buf`, so later reads on this socket must be
    // given the same buffer or they lose the start of the next frame.
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the answer head; what follows stays in `buf`.
std::string read_head(int fd, std::string& buf) {
  while (buf.find("\r\n\r\n") == std::string::npos) {
    // Asking for one byte more than is buffered waits for the next arrival, however small it is.
    if (!fill(fd, buf, buf.size() + 1)) break;
  }
  const auto end = buf.find("\r\n\r\n");
  // Without a complete head, what did arrive is returned, so the caller's failure message can show
  // it.
  if (end == std::string::npos) return buf;
  std::string head = buf.substr(0, end + 4);
  buf.erase(0, end + 4);
  return head;
}

// One unmasked server frame: (opcode, payload), or none at the stream's end.
std::optional<std::pair<int, std::string>> read_frame(int fd, std::string& buf, int timeout_ms = 5000) {
  // The two fixed bytes come first, as the second one decides how long the rest of the header is.
  // A timeout also gives none, so callers cannot tell it from the end of the stream.
  if (!fill(fd, buf, 2, timeout_ms)) return std::nullopt;
  const auto b1 = static_cast<unsigned char>(buf[1]);
  EXPECT_EQ(b1 & 0x80, 0) << "server frames are not masked";
  std::size_t header = 2;
  std::uint64_t len = b1 & 0x7F;
  // Lengths up to 125 sit in the second byte itself. The value 126 announces a 2-byte length and
  // 127 an 8-byte one, so the header grows to 4 or 10 bytes.
  if (len == 126) header = 4;
  if (len == 127) header = 10;
  if (!fill(fd, buf, header, timeout_ms)) return std::nullopt;
  if (header > 2) {
    len = 0;
    // The extended length is big-endian. For a payload of 65536 the eight bytes are 00 00 00 00 00
    // 01 00 00, and the shifts rebuild 65536 from them.
    for (std::size_t i = 2; i < header; ++i) len = (len << 8) | static_cast<unsigned char>(buf[i]);
  }
  if (!fill(fd, buf, header + len, timeout_ms)) return std::nullopt;
  // The whole first byte is kept, FIN bit included, so a complete text message reads as 0x81 and
  // not as 1.
  const int opcode = static_cast<unsigned char>(buf[0]);
  std::string payload = buf.substr(header, len);
  // Drops this frame alone; bytes of a following frame stay at the front of `buf` for the next
  // call.
  buf.erase(0, header + len);
  return std::pair{opcode, payload};
}

// Each line in `headers` must bring its own CRLF, since the one added here is the blank line that
// ends the head. The Host is fixed at localhost:44631, whatever port the test server listens on.
std::string upgrade_request(const std::string& method, const std::string& target, const std::string& headers) {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost:44631\r\n" + headers + "\r\n";
}

// The handshake that must succeed. The refusal and variant tables are mostly made by replacing one
// piece of it, so changing its wording means changing the search texts there too.
const std::string kGood =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nOrigin: http://localhost:44631\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

// Blocks until the script has ended and returns what it printed. Tests that must act while the
// client is connected therefore call it from a thread of their own.
std::string run_python(const std::string& script) {
  // One script file per test process: tests run side by side, each with its own port.
  const std::string path = ::testing::TempDir() + "ws_bridge_client." + std::to_string(::getpid()) + ".py";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  // Standard error is joined to the output, so a Python traceback appears in the failed
  // comparison.
  FILE* p = ::popen(("/usr/bin/python3 " + path + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  std::remove(path.c_str());
  return out;
}

// Builds a client that sends one text, prints exactly `messages` received texts and leaves. Each
// is parsed and written again as compact ASCII JSON, so the output shows the content of the
// messages and not their exact bytes. A message that takes over 10 seconds raises an exception,
// which ends up in the output.
std::string python_client(std::uint16_t port, int messages, const std::string& extra = "") {
  // The shell's Host name over a socket connected to the test port.
  return "import asyncio, json, socket, websockets\n"
         "async def main():\n"
         "    s = socket.create_connection(('127.0.0.1', " + std::to_string(port) + "))\n"
         "    async with websockets.connect('ws://localhost:44631/ws/midi', sock=s, origin='http://localhost:44631',"
         " compression=None, close_timeout=0.2) as ws:\n"
         "        await ws.send('the bridge never reads this')\n" + extra +
         "        for _ in range(" + std::to_string(messages) + "):\n"
         "            m = await asyncio.wait_for(ws.recv(), 10)\n"
         "            assert isinstance(m, str)\n"
         "            print(json.dumps(json.loads(m), ensure_ascii=True, separators=(',', ':')))\n"
         "asyncio.run(main())\n";
}

// Runs a real server whose requests a thread of the fixture takes one by one and hands to the
// bridge. The test body plays the clients and drives the shared bridge state directly.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so tests can run side by side; clients ask
    // server_.port() for it.
    auto s = as::create_http_server_on("127.0.0.1", 0);
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    state_ = wb::BridgeState::create();
    services_.handle_ws = wb::handler(state_);
    // Every request goes to the bridge directly, so its own path check is reachable.
    dispatcher_ = std::thread([this] {
      // Ends when next() gives no more requests, which TearDown brings about by stopping the
      // server.
      while (auto r = server_.next()) {
        if (through_dispatcher_) {
          as::route_request(std::move(*r), assets_, services_);
        } else {
          // The state is looked up for each request, so one put in place by use_settings is seen
          // by the first connection.
          wb::handle_ws(std::move(*r), *state_);
        }
      }
    });
  }
  void TearDown() override {
    // Stopping comes before joining: the thread may be waiting in next() and would otherwise never
    // return. The joinable check covers a SetUp that failed before the thread was started.
    server_.stop();
    if (dispatcher_.joinable()) dispatcher_.join();
  }
  // Before any request: a bridge of other settings in place of the default one.
  void use_settings(wb::BridgeSettings settings) {
    // The dispatcher thread reads this pointer without a lock while it handles a request, so the
    // swap must happen before the first client connects. The handler was built on the old state
    // and has to be made anew with it.
    state_ = wb::BridgeState::create(settings);
    services_.handle_ws = wb::handler(state_);
  }
  // Waits up to 60 s for the bridge's writer threads to number `n`.
  void wait_for_writers(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (state_->writer_count() != n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(state_->writer_count(), n) << "writer threads after 60 s";
  }
  // Waits about 5 seconds at least before giving up. Clients and writers are counted apart,
  // because a dropped client leaves the list while its writer may still be sending what was
  // queued.
  void wait_for_clients(std::size_t n) {
    for (int i = 0; i < 5000 && state_->client_count() != n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(state_->client_count(), n);
  }

  http::Server server_;
  std::shared_ptr<wb::BridgeState> state_;
  as::AssetLookup assets_ = as::AssetLookup::embedded();
  as::Services services_;
  // Atomic because the test body sets it while the dispatcher thread is already running.
  std::atomic<bool> through_dispatcher_ = false;
  std::thread dispatcher_;
};

TEST_F(Bridge, RefusalsAreBareStatusesInCheckOrder) {
  struct Case {
    const char* what;
    std::string method, target, headers;
    const char* status;
  };
  const std::string no_origin =
      "Upgrade: websocket\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n";
  // Replaces the first occurrence. `from` must be present: a failed find would make replace throw.
  const auto with = [](std::string h, const std::string& from, const std::string& to) {
    h.replace(h.find(from), from.size(), to);
    return h;
  };
  const std::vector<Case> cases = {
      {"POST with every right header", "POST", "/ws/midi", kGood, "400"},
      {"other path", "GET", "/ws/midix", kGood, "400"},
      {"no Upgrade", "GET", "/ws/midi", with(kGood, "Upgrade: websocket\r\n", ""), "400"},
      {"Upgrade of another protocol", "GET", "/ws/midi", with(kGood, "Upgrade: websocket", "Upgrade: h2c"), "400"},
      {"bad Upgrade before bad Origin", "GET", "/ws/midi",
       with(with(kGood, "Upgrade: websocket", "Upgrade: h2c"), "localhost:44631\r\nSec", "x\r\nSec"), "400"},
      {"no Origin", "GET", "/ws/midi", no_origin, "403"},
      {"loopback address Origin", "GET", "/ws/midi", with(kGood, "http://localhost", "http://127.0.0.1"), "403"},
      {"Origin with a slash", "GET", "/ws/midi", with(kGood, "localhost:44631\r\nSec", "localhost:44631/\r\nSec"),
       "403"},
      {"Origin in capitals", "GET", "/ws/midi", with(kGood, "http://localhost", "HTTP://localhost"), "403"},
      {"bad Origin before bad version", "GET", "/ws/midi",
       with(with(kGood, "Version: 13", "Version: 12"), "http://localhost", "http://127.0.0.1"), "403"},
      {"version 12", "GET", "/ws/midi", with(kGood, "Version: 13", "Version: 12"), "400"},
      {"no version", "GET", "/ws/midi", with(kGood, "Sec-WebSocket-Version: 13\r\n", ""), "400"},
      {"no key", "GET", "/ws/midi", with(kGood, "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", ""), "400"},
  };
  for (const auto& c : cases) {
    const int fd = connect_to(server_.port());
    const std::string req = upgrade_request(c.method, c.target, c.headers);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string buf;
    const std::string head = read_head(fd, buf);
    ::close(fd);
    // The first 12 characters are "HTTP/1.1 " and the three digits of the status, so the reason
    // phrase is left open.
    EXPECT_EQ(head.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.what << "\n" << head;
    EXPECT_NE(head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << c.what << "\n" << head;
    EXPECT_EQ(head.find("Content-Type"), std::string::npos) << c.what;
    EXPECT_EQ(head.find("Content-Security-Policy"), std::string::npos) << c.what;
  }
  // A refused handshake must not leave an entry in the client list.
  EXPECT_EQ(state_->client_count(), 0u);
}

TEST_F(Bridge, AcceptedVariantsAnswer101AndSendTheDevicesMessageFirst) {
  const auto with = [](std::string h, const std::string& from, const std::string& to) {
    h.replace(h.find(from), from.size(), to);
    return h;
  };
  // The Upgrade header is read as a comma-separated list in which websocket may stand anywhere and
  // in any case. Blanks around a value are trimmed, and a missing Connection header is tolerated.
  const std::vector<std::string> variants = {
      kGood,
      with(kGood, "Upgrade: websocket", "Upgrade: WebSocket"),
      with(kGood, "Upgrade: websocket", "Upgrade: h2c,  wEbSoCkEt "),
      with(kGood, "Version: 13", "Version:  13 \t"),
      with(kGood, "Connection: Upgrade\r\n", ""),
      // White space is the shell's: Unicode's, not only ASCII blanks (no-break space,
      // ideographic space, em space, next line).
      with(kGood, "Version: 13",
           "Version: \xC2\xA0"
           "13\xE3\x80\x80"),
      with(kGood, "Upgrade: websocket", "Upgrade: h2c,\xE2\x80\x83websocket\xC2\x85"),
  };
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const int fd = connect_to(server_.port());
    // The first variant also carries a query and a fragment, which must not count as part of the
    // path.
    const std::string req = upgrade_request("GET", i == 0 ? "/ws/midi?x=1#y" : "/ws/midi", variants[i]);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string buf;
    const std::string head = read_head(fd, buf);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 101") << head;
    // The RFC 6455 example key and its accept value.
    EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nConnection: upgrade\r\n"), std::string::npos) << head;
    // Nothing has been broadcast, so this frame is the greeting a new client gets. Its list is
    // empty because no devices were set.
    const auto frame = read_frame(fd, buf);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->first, 0x81);
    EXPECT_EQ(frame->second, R"({"type":"devices","devices":[]})");
    ::close(fd);
  }
  EXPECT_EQ(wb::accept_value(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
  // An empty key is a key: accepted, with the accept value of the empty text.
  const int fd = connect_to(server_.port());
  // Differs from the refused "no key" case: there the header is missing, here it is present with
  // an empty value.
  const std::string req = upgrade_request(
      "GET", "/ws/midi", with(kGood, "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Key:"));
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string buf;
  const std::string head = read_head(fd, buf);
  ::close(fd);
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 101") << head;
  EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=\r\n"), std::string::npos) << head;
}

TEST_F(Bridge, ThroughTheDispatcherAPythonClientGetsDevicesAndMidiEscaped) {
  through_dispatcher_ = true;
  // Set before the client connects, so this list arrives as its greeting. The name mixes quotes, a
  // backslash, control characters and non-ASCII letters to exercise the escaping end to end.
  state_->set_devices(wb::devices_message({{"7", "Keys \"88\" \\ \x01\x1f\x7f\n\r\t caf\xc3\xa9 / \xe2\x99\xab"}}));
  std::string out;
  std::thread client([&] { out = run_python(python_client(server_.port(), 3)); });
  // The client must be listed before the next two calls, or it would miss them. Together with the
  // greeting they make up the 3 messages it waits for.
  wait_for_clients(1);
  state_->set_devices(wb::devices_message({{"1:0", "A"}, {"2:0", "B"}}));
  // The second event has no data bytes and the largest 64-bit time, which must arrive with every
  // digit intact.
  state_->broadcast(wb::midi_message("7", {{{144, 60, 100}, 1500}, {{}, 18446744073709551615ull}}));
  client.join();
  EXPECT_EQ(out,
            "{\"type\":\"devices\",\"devices\":[{\"id\":\"7\",\"name\":\"Keys \\\"88\\\" \\\\ \\u0001\\u001f\\u007f\\n\\r\\t "
            "caf\\u00e9 / \\u266b\",\"state\":\"connected\"}]}\n"
            "{\"type\":\"devices\",\"devices\":[{\"id\":\"1:0\",\"name\":\"A\",\"state\":\"connected\"},"
            "{\"id\":\"2:0\",\"name\":\"B\",\"state\":\"connected\"}]}\n"
            "{\"type\":\"midi\",\"deviceId\":\"7\",\"events\":[{\"tUs\":1500,\"data\":[144,60,100]},"
            "{\"tUs\":18446744073709551615,\"data\":[]}]}\n");
}

TEST(BridgeMessages, EscapingIsByteExact) {
  // Quotes, backslashes and control characters are escaped, with short forms for newline, return
  // and tab. The byte 7f, the slash and UTF-8 text pass through unchanged.
  EXPECT_EQ(wb::escape_json("a\"b\\c\n\r\t\x01\x1f\x7f/\xc3\xa9"), "a\\\"b\\\\c\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9");
  EXPECT_EQ(wb::devices_message({}), R"({"type":"devices","devices":[]})");
  EXPECT_EQ(wb::midi_message("synthetic", {}), R"({"type":"midi","deviceId":"synthetic","events":[]})");
}

TEST(BridgeSynthetic, RateSetting) {
  // Blanks around the number and one leading plus are accepted, as are leading zeros. Zero,
  // negative numbers, inner blanks and trailing letters give no rate. The largest 32-bit value,
  // 4294967295, still counts, and one more is refused instead of wrapping round to 0.
  const std::vector<std::pair<const char*, std::optional<std::uint32_t>>> table = {
      {nullptr, std::nullopt}, {"", std::nullopt},        {"4", 4u},           {" +4\t\n", 4u},
      {"0", std::nullopt},     {"-4", std::nullopt},      {"+", std::nullopt}, {"-", std::nullopt},
      {"4x", std::nullopt},    {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"++4", std::nullopt},   {"4 4", std::nullopt},     {"0004", 4u},
  };
  for (const auto& [text, want] : table) EXPECT_EQ(wb::synthetic_rate(text), want) << (text ? text : "(unset)");
}

TEST_F(Bridge, SyntheticSourceAlternatesNotesAtItsRate) {
  ::setenv("TARVIK_MIDI_SYNTH", " 40 ", 1);  // NOLINT(concurrency-mt-unsafe)
  // Connect first, so the first events reach this client.
  std::string out;
  // Seven messages: the devices greeting and six notes.
  std::thread client([&] { out = run_python(python_client(server_.port(), 7)); });
  wait_for_clients(1);
  // The variable is removed right after this call, so the rate has to be read before the call
  // returns and not later on the source's own thread.
  wb::spawn_synthetic_source(state_);
  ::unsetenv("TARVIK_MIDI_SYNTH");  // NOLINT(concurrency-mt-unsafe)
  client.join();
  std::string want = "{\"type\":\"devices\",\"devices\":[]}\n";
  for (int i = 0; i < 6; ++i) {
    // At 40 events a second the times are 1000000 / 40 = 25000 microseconds apart, running from 0
    // to 125000. Even steps are note-on messages (144) and odd ones the matching note-off (128),
    // both for note 60.
    want += "{\"type\":\"midi\",\"deviceId\":\"synthetic\",\"events\":[{\"tUs\":" + std::to_string(i * 25000) +
            (i % 2 == 0 ? ",\"data\":[144,60,100]}]}\n" : ",\"data\":[128,60,0]}]}\n");
  }
  EXPECT_EQ(out, want);
}

TEST_F(Bridge, APageThatStopsReadingIsDroppedAfterItsQueueIsSent) {
  // The stalled page resumes reading only after the broadcasts: no write deadline here.
  use_settings({.write_deadline = std::chrono::hours(1)});
  // This client sends its handshake and then reads nothing until the broadcasts are over.
  const int fd = connect_to(server_.port());
  const std::string req = upgrade_request("GET", "/ws/midi", kGood);
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  wait_for_clients(1);
  // A second page that keeps reading misses nothing, before or after the drop.
  const int reader_fd = connect_to(server_.port());
  ASSERT_EQ(::send(reader_fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  wait_for_clients(2);
  // Filled by the reader thread and compared only after the join, so it needs no lock.
  std::vector<std::size_t> read_sizes;
  std::thread reader([&] {
    std::string rbuf;
    read_head(reader_fd, rbuf);
    while (auto frame = read_frame(reader_fd, rbuf)) {
      read_sizes.push_back(frame->second.size());
      if (frame->second == "last") break;
    }
  });
  // Texts of 64 KiB fill the socket buffers; the writer then blocks and the queue fills.
  const std::string big(65536, 'x');
  int sent = 0;
  // The count is checked after every broadcast, so `sent` includes the one that found the queue
  // full and dropped the client. The cap of 4000 keeps the loop from running forever if no drop
  // happens.
  while (state_->client_count() == 2 && sent < 4000) {
    state_->broadcast(big);
    ++sent;
  }
  ASSERT_EQ(state_->client_count(), 1u) << "a stalled client stays listed";
  state_->broadcast(big);
  state_->broadcast("last");
  reader.join();
  ::close(reader_fd);
  // The reader gets the greeting, all `sent` big texts, the one sent after the drop and the 4
  // bytes of "last". Losing the stalled client must cost it nothing.
  std::vector<std::size_t> want_sizes(static_cast<std::size_t>(sent) + 1, big.size());
  want_sizes.insert(want_sizes.begin(), wb::devices_message({}).size());
  want_sizes.push_back(4);
  EXPECT_EQ(read_sizes, want_sizes);
  // The writer still delivers what was queued, then ends the stream.
  std::string buf;
  // The stalled page starts reading here, which lets its blocked writer go on and empty the queue.
  read_head(fd, buf);
  int texts = 0;
  while (auto frame = read_frame(fd, buf)) {
    EXPECT_EQ(frame->first, 0x81);
    ++texts;
  }
  ::close(fd);
  // The devices message and every accepted text (the last offer was refused).
  EXPECT_EQ(texts, sent);
  EXPECT_GE(texts, 257);
}

// For /proc/self/fd the descriptor opened by the iterator itself is counted too. It is there in
// every reading, so two counts can still be compared.
std::size_t entries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// An upgraded client whose 101 answer and devices message have arrived.
int open_client(std::uint16_t port) {
  // Having read the greeting, the caller knows the bridge has accepted this client. The buffer is
  // dropped on return, so call this before anything is broadcast; otherwise bytes that arrived
  // early would be lost. The caller closes the descriptor.
  const int fd = connect_to(port);
  const std::string req = upgrade_request("GET", "/ws/midi", kGood);
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string buf;
  EXPECT_EQ(read_head(fd, buf).substr(0, 12), "HTTP/1.1 101");
  EXPECT_TRUE(read_frame(fd, buf).has_value());
  return fd;
}

TEST_F(Bridge, ClosedClientsLeaveNoThreadOrDescriptorWithoutABroadcast) {
  // Taken after SetUp, so the server and the dispatcher thread are part of the baseline.
  const std::size_t threads = entries("/proc/self/task");
  const std::size_t descriptors = entries("/proc/self/fd");
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) fds.push_back(open_client(server_.port()));
  // Each connected client has a writer thread of its own, hence at least 20 more.
  EXPECT_GE(entries("/proc/self/task"), threads + 20);
  for (const int fd : fds) ::close(fd);
  // No broadcast: each writer sees its page hang up.
  const auto end = std::chrono::steady_clock::now() + 60s;
  // Threads and descriptors are released in the background, so both are polled until they are back
  // at the baseline or the time is up.
  while ((entries("/proc/self/task") > threads || entries("/proc/self/fd") > descriptors) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(entries("/proc/self/task"), threads) << "threads 60 s after 20 clients closed";
  EXPECT_EQ(entries("/proc/self/fd"), descriptors) << "descriptors 60 s after 20 clients closed";
  EXPECT_EQ(state_->client_count(), 0u);
  EXPECT_EQ(state_->writer_count(), 0u);
}

TEST_F(Bridge, APageThatStopsReadingLosesItsConnectionAtTheWriteDeadline) {
  // Short, and still exact: the only message that can wait is one the page never reads.
  use_settings({.write_deadline = 200ms});
  const int fd = open_client(server_.port());
  wait_for_writers(1);
  // A text far larger than the socket buffers on both sides (a few MiB on loopback): its
  // send cannot end while the page does not read.
  const std::string big(32u << 20, 'x');
  state_->broadcast(big);
  // The writer can end here in one way: its send runs past the 200 ms deadline, as the page
  // neither reads nor closes.
  wait_for_writers(0);
  EXPECT_EQ(state_->client_count(), 0u);
  // The stalled page finds its stream ended part-way through the text.
  std::size_t received = 0;
  // Drains what had reached the socket buffers. An orderly end and a reset both finish the loop,
  // since either can follow a connection that was cut.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) break;
    char tmp[65536];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Receiving less than the full 33554432 bytes shows that the send was cut short and not
  // completed late.
  EXPECT_LT(received, big.size());
  // The bridge goes on serving.
  const int next = open_client(server_.port());
  // open_client has already taken the greeting, so this text must be the very next frame.
  state_->broadcast("next");
  std::string buf;
  const auto frame = read_frame(next, buf, 60'000);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->second, "next");
  ::close(next);
}

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
// The sink is a plain function, so the lines it collects live in globals. The mutex is needed
// because the bridge reports from another thread than the one reading them, and the text is copied
// because it is passed as a view.
void keep_line(std::string_view line) {
  std::lock_guard lock(g_lines_mutex);
  g_lines.emplace_back(line);
}

TEST_F(Bridge, ClientsPastTheCapAreAnswered503) {
  use_settings({.max_clients = 2});
  tarvik_common::diag::set_sink_for_tests(keep_line);
  // open_client returns after the greeting, so both places are taken before the third client asks.
  const int a = open_client(server_.port());
  const int b = open_client(server_.port());
  const int c = connect_to(server_.port());
  const std::string req = upgrade_request("GET", "/ws/midi", kGood);
  ASSERT_EQ(::send(c, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string buf;
  const std::string head = read_head(c, buf);
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 503") << head;
  EXPECT_NE(head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << head;
  ::close(c);
  // Removed before the lines are examined, so later diagnostics do not end up in this list.
  tarvik_common::diag::set_sink_for_tests(nullptr);
  {
    std::lock_guard lock(g_lines_mutex);
    // One refusal gives one line, and the number in it is the cap set above.
    EXPECT_EQ(g_lines, std::vector<std::string>{"tar.vik: MIDI bridge client refused: 2 clients already connected\n"});
  }
  // A place freed by a page that left is taken by the next.
  ::close(a);
  // The place is freed in the background once the writer notices the hang-up. Connecting before
  // that could still meet a full bridge and get 503.
  wait_for_writers(1);
  const int d = open_client(server_.port());
  EXPECT_EQ(state_->writer_count(), 2u);
  ::close(b);
  ::close(d);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
