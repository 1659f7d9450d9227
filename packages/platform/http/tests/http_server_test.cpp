// The HTTP server library against independent clients (curl, Python's http.client) and
// raw bytes for the framing rules an ordinary client never breaks.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "diag.hpp"
#include "http_server.hpp"
#include "support/raw_client.hpp"

namespace {

namespace http = tarvik_platform::http;
using namespace std::chrono_literals;
using http_test::RawClient;
using http_test::run_command;

// A server on an ephemeral port whose one consumer hands each request to `handler`.
class Served {
 public:
  // The consumer thread starts in the constructor's body, after `server_` and `handler_` are both
  // initialised, because it uses them at once. The handler runs on that one thread, so a handler
  // that blocks holds up every later request; those that wait for a body or a write move the
  // request to a thread of their own.
  explicit Served(std::function<void(http::Request)> handler, http::Settings settings = {})
      : server_(*http::Server::bind("127.0.0.1", 0, settings)), handler_(std::move(handler)) {
    consumer_ = std::thread([this] {
      while (auto r = server_.next()) handler_(std::move(*r));
    });
  }
  // The stop must come before the join: it makes `next` return none and so ends the consumer's
  // loop. Joining first would wait forever. After the join no handler is running, so whatever the
  // handler captured by reference need only outlive this object, which is why tests declare such
  // variables before their `Served`.
  ~Served() {
    server_.stop();
    consumer_.join();
  }
  std::uint16_t port() const { return server_.port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

 private:
  http::Server server_;
  std::function<void(http::Request)> handler_;
  std::thread consumer_;
};

// Echoes method, target and headers (one "name=value" line each, arrival order).
void echo(http::Request r) {
  // The text is built before `respond`, since the request is spent afterwards. A HEAD request
  // takes the same path with the full body; leaving the bytes out is the library's work.
  std::string body = r.method() + " " + r.target() + "\n";
  for (const auto& h : r.headers()) body += h.name + "=" + h.value + "\n";
  http::Response res;
  // The repeated name shows whether equal headers are kept apart and in order rather than merged.
  res.headers = {{"Content-Type", "text/plain"}, {"X-Order", "1"}, {"X-Order", "2"}};
  res.body = std::move(body);
  r.respond(std::move(res));
}

// Reads the whole body on a thread of its own and answers with its length and a sum.
void read_on_worker(http::Request r) {
  // The thread owns the request and nothing of the test's, so it can be detached, and the consumer
  // is free for the next request at once.
  std::thread([r = std::move(r)]() mutable {
    std::string body;
    char buf[7000];
    for (;;) {
      auto n = r.read_body(buf);
      // A failed read does not spend the request: it can still be answered, here with the error's
      // text.
      if (!n) {
        r.respond(http::Response::text(400, n.error().message()));
        return;
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
    std::uint64_t sum = 0;
    // A sum that depends on byte order, modulo 2^64 through unsigned wrap-around: "ab" gives 97 *
    // 31 + 98 = 3105. The bytes are taken as unsigned char so that values from 128 up count as
    // positive, as they do in the Python script that computes the expected sum.
    for (const unsigned char c : body) sum = sum * 31 + c;
    // 201 rather than the usual 200, so the caller can tell that this path answered and that the
    // status was passed on.
    r.respond(http::Response::text(201, std::to_string(body.size()) + " " + std::to_string(sum)));
  }).detach();
}

TEST(HttpServer, CurlSeesHeadersInOrderAndTheRawTarget) {
  Served s(echo);
  // `--path-as-is` keeps curl from resolving "/./" itself; without it the target would be changed
  // before the server saw it. "%zz" is no valid escape and must come through untouched.
  const std::string out = run_command("curl -s -i --path-as-is -H 'X-A: 1' -H 'X-A: 2' -H 'x-b: three' '" +
                                      s.url("/a%2e%2e/./b?q=%zz") + "'");
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  // The handler's headers come first, in its order, and the library's "Content-Length" follows
  // them.
  EXPECT_NE(out.find("Content-Type: text/plain\r\nX-Order: 1\r\nX-Order: 2\r\nContent-Length: "), std::string::npos)
      << out;
  EXPECT_NE(out.find("GET /a%2e%2e/./b?q=%zz\n"), std::string::npos) << out;
  // Both X-A fields arrive separately, and "x-b" keeps its lower case.
  EXPECT_NE(out.find("X-A=1\nX-A=2\nx-b=three\n"), std::string::npos) << out;
}

TEST(HttpServer, RawTargetKeepsFragmentAndPipelinedRequestsAnswerInOrder) {
  Served s(echo);
  RawClient c(s.port());
  // All three requests go out in one send, so the second and third are already waiting when the
  // first is answered. None has a body, so the connection may go on to the next head each time.
  c.send("GET /x#frag HTTP/1.1\r\nHost: h\r\n\r\nHEAD /y HTTP/1.1\r\nHost: h\r\n\r\nGET /z HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string a = c.read_answer();
  EXPECT_NE(a.find("GET /x#frag\n"), std::string::npos) << a;
  // HEAD: the full answer's length is declared, no body bytes follow.
  const std::string b = c.read_answer(/*head_only=*/true);
  EXPECT_NE(b.find("Content-Length: 15\r\n"), std::string::npos) << b;  // "HEAD /y\nHost=h\n"
  const std::string z = c.read_answer();
  // The answer must begin right at its status line: body bytes wrongly sent after the HEAD answer
  // would stand in front of it.
  EXPECT_EQ(z.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << z;
  EXPECT_NE(z.find("GET /z\n"), std::string::npos) << z;
}

TEST(HttpServer, PythonClientKeepsAliveAcrossHeadAndGet) {
  Served s(echo);
  const std::string script =
      "import http.client,sys\n"
      "c=http.client.HTTPConnection('127.0.0.1'," + std::to_string(s.port()) + ")\n"
      "for m in ['HEAD','GET','HEAD','POST']:\n"
      "  c.request(m,'/p',body=b'abc' if m=='POST' else None)\n"
      "  r=c.getresponse(); b=r.read()\n"
      "  print(m,r.status,r.getheader('Content-Length'),len(b))\n";
  // Starts at -1 so that a status that was never set cannot pass for success.
  int status = -1;
  const std::string out = run_command("/usr/bin/python3 -c \"" + script + "\"", &status);
  EXPECT_EQ(status, 0);
  // Python sends Host and Accept-Encoding (and Content-Length for the POST).
  const std::size_t common = ("Host=127.0.0.1:" + std::to_string(s.port()) + "\nAccept-Encoding=identity\n").size();
  // Builds the line the script prints for one answer: the declared length is always the full
  // body's, while the bytes read are 0 for HEAD.
  const auto line = [](const std::string& m, std::size_t n, bool head) {
    return m + " 200 " + std::to_string(n) + " " + std::to_string(head ? 0 : n) + "\n";
  };
  // The echoed body is the request line plus the headers: "HEAD /p\n" and "POST /p\n" are 8 bytes,
  // "GET /p\n" is 7, and the POST adds "Content-Length=3\n", 17 bytes. `echo` never reads the
  // POST's body, so that answer ends the connection; no request follows it in the script.
  EXPECT_EQ(out, line("HEAD", 8 + common, true) + line("GET", 7 + common, false) + line("HEAD", 8 + common, true) +
                     line("POST", 8 + common + 17, false));
}

TEST(HttpServer, BodiesAreReadOnAnotherThreadPlainAndChunked) {
  Served s(read_on_worker);
  const std::string file = ::testing::TempDir() + "/http_body.bin";
  run_command("head -c 300000 /dev/urandom > '" + file + "'");
  // Python computes the length and the same sum independently, reducing modulo 2^64 by hand
  // because its integers do not wrap. `end=''` drops the newline so that curl's " 201" can be
  // appended directly.
  const std::string expected = run_command(
      "/usr/bin/python3 -c \"import sys;d=open('" + file +
      "','rb').read();s=0\nfor c in d: s=(s*31+c)%(1<<64)\nprint(len(d),s,end='')\"");
  // Three framings of the same 300,000 bytes: a PUT from a file, a chunked PUT from standard
  // input, and a POST with curl's "Expect" header removed. With a 7,000-byte buffer each needs at
  // least 43 reads.
  for (const std::string& flags : std::vector<std::string>{"-T '" + file + "'", "-T - -H 'Transfer-Encoding: chunked' < '" + file + "'",
                                  "--data-binary @'" + file + "' -H 'Expect:'"}) {
    const std::string out = run_command("curl -s -w ' %{http_code}' " + flags + " '" + s.url("/up") + "'");
    EXPECT_EQ(out, expected + " 201") << flags;
  }
}

TEST(HttpServer, ContinueIsSentOnlyWhenTheBodyIsFirstRead) {
  std::promise<http::Request> held;
  // Handing the request out through the promise lets the test's thread hold it unanswered and
  // choose when the body is first read. A promise takes one value, so this handler serves a single
  // request.
  Served s([&](http::Request r) { held.set_value(std::move(r)); });
  RawClient c(s.port());
  c.send("PUT /u HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  http::Request r = held.get_future().get();
  EXPECT_EQ(c.read_available(100ms), "");  // queued, nobody has asked for the body yet
  std::string got;
  // The read needs its own thread: it sends the "100 Continue" and then blocks until the client
  // sends the body, which this thread does only after seeing that line.
  std::thread reader([&] {
    char buf[16];
    while (auto n = r.read_body(buf)) {
      if (*n == 0) break;
      got.append(buf, *n);
    }
  });
  // Compared whole, so a second "100 Continue" or an early answer arriving in this window would
  // fail the test too.
  EXPECT_EQ(c.read_available(2000ms), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  // `got` is shared without a lock; the join is what makes reading it here valid.
  reader.join();
  EXPECT_EQ(got, "hello");
  r.respond(http::Response::text(204, ""));
  const std::string a = c.read_answer();
  EXPECT_EQ(a.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << a;
  // A 204 has no body, and the library leaves out the length even though the text answer was built
  // the ordinary way.
  EXPECT_EQ(a.find("Content-Length"), std::string::npos) << a;
}

TEST(HttpServer, AnswerBeforeTheBodyEndsClosesTheConnection) {
  // Answers without touching the body, which leaves the declared bytes unread on the connection.
  Served s([](http::Request r) { r.respond(http::Response::text(413, "too-large")); });
  RawClient c(s.port());
  // The unread body holds what looks like a second request; it must never be answered.
  const std::string smuggled = "GET /second HTTP/1.1\r\nHost: h\r\n\r\n";
  // Only the head is sent at first, so the answer is certain to be given before any body byte
  // arrives. The declared length is exactly that of the 33 bytes sent later, so they are body by
  // the framing.
  c.send("PUT /u HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n");
  const std::string a = c.read_answer();
  EXPECT_EQ(a.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << a;
  EXPECT_NE(a.find("Content-Type: text/plain; charset=UTF-8\r\nCache-Control: no-store\r\n"), std::string::npos);
  EXPECT_NE(a.find("Connection: close\r\n"), std::string::npos) << a;
  c.send(smuggled);
  EXPECT_TRUE(c.closed_within(3000ms));
}

TEST(HttpServer, FramingFaultsAreRefusedWith400AndClose) {
  // Atomic because the handler counts on the consumer's thread while the test reads on its own.
  std::atomic<int> delivered{0};
  Served s([&](http::Request r) {
    ++delivered;
    r.respond(http::Response::text(200, "x"));
  });
  // The value alone is as long as the whole head may be, so the request line and field name push
  // the head over the limit.
  const std::string big(http::kMaxHeadBytes, 'a');
  // In the first two heads the body "0\r\n\r\n" is five bytes and also a whole chunked body, so
  // both framings agree on where it ends; the pair is refused all the same, in either order. The
  // others are a signed length, two lengths that differ, an oversized head and a malformed request
  // line.
  for (const std::string& head : std::vector<std::string>{
           "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\nhello",
           "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
           "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n",
           "NOT A REQUEST\r\n\r\n",
       }) {
    // Each head needs a fresh connection, as a refusal closes the one it came on.
    RawClient c(s.port());
    c.send(head);
    const std::string a = c.read_answer();
    EXPECT_EQ(a.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << head.substr(0, 80) << " -> " << a;
    EXPECT_NE(a.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.closed_within(3000ms));
  }
  // The refusals are the connection thread's own: none of these heads may reach the queue.
  EXPECT_EQ(delivered.load(), 0);
}

TEST(HttpServer, DroppedRequestClosesAndUncarriableHeadersAreLeftOut) {
  Served s([](http::Request r) {
    // Returning destroys the request unanswered, which closes its connection.
    if (r.target() == "/drop") return;
    http::Response res;
    // "Bad Name" has a space, so it is no token; X-Split's value holds CR and LF and would
    // otherwise start a header of its own; the handler's length of 99 must give way to the
    // library's count.
    res.headers = {{"Bad Name", "x"}, {"X-Split", "a\r\nInjected: 1"}, {"X-Good", "ok"}, {"Content-Length", "99"}};
    res.body = "body";
    r.respond(std::move(res));
  });
  {
    RawClient c(s.port());
    c.send("GET /drop HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c.closed_within(3000ms));
  }
  RawClient c(s.port());
  c.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string a = c.read_answer();
  // The whole answer is compared: only X-Good survives, the length is 4 for "body", and there is
  // no "Connection: close", since this connection stays open.
  EXPECT_EQ(a, "HTTP/1.1 200 OK\r\nX-Good: ok\r\nContent-Length: 4\r\n\r\nbody");
}

TEST(HttpServer, UpgradeHandsOverTheRawStreamWithBufferedBytes) {
  Served s([](http::Request r) {
    std::thread([r = std::move(r)]() mutable {
      // From here the library neither reads nor writes on the socket. The thread owns the stream
      // and must write the 101 head itself.
      auto stream = r.take_stream();
      ASSERT_TRUE(stream.has_value());
      // The pending bytes are sent back straight after the head, which shows that what arrived
      // together with the request was handed over and not lost.
      ASSERT_TRUE(stream->write_all("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n" +
                                    stream->pending()));
      char buf[64];
      const ssize_t n = ::recv(stream->fd(), buf, sizeof buf, 0);
      if (n > 0) (void)stream->write_all(std::string_view(buf, static_cast<std::size_t>(n)));
    }).detach();
  });
  RawClient c(s.port());
  // "early" goes out in the same send as the head, so the server's reader can take it in along
  // with the head.
  c.send("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\nearly");
  const std::string head = c.read_answer(true);
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
  std::string got = c.read_available(2000ms);
  // The stream may deliver the five bytes in pieces, the first of them perhaps empty-handed, so a
  // short result gets one more wait.
  if (got.size() < 5) got += c.read_available(2000ms);
  EXPECT_EQ(got, "early");
  c.send("later");
  EXPECT_EQ(c.read_available(2000ms), "later");
}

TEST(HttpServer, HeldBodyDoesNotStallOtherConnections) {
  std::promise<http::Request> held;
  // Needs no lock: only the consumer's thread touches it.
  bool first = true;
  Served s([&](http::Request r) {
    if (first) {
      first = false;
      held.set_value(std::move(r));
      return;
    }
    r.respond(http::Response::text(200, "other"));
  });
  RawClient slow(s.port());
  // Three of the 100 declared bytes: the body cannot be finished, and the connection stays
  // occupied while the request is held.
  slow.send("PUT /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc");
  http::Request r = held.get_future().get();
  // curl returns only if a second connection is served while the first request is still
  // unanswered.
  const std::string out = run_command("curl -s '" + s.url("/fast") + "'");
  EXPECT_EQ(out, "other");
  r.respond(http::Response::text(200, "slow"));
  EXPECT_NE(slow.read_answer().find("slow"), std::string::npos);
}

TEST(HttpServer, StalledBodyTimesOut) {
  http::Settings settings;
  // Short enough to expire in the test; the client sends three of ten bytes and then nothing, so a
  // later read waits the full 200 ms without progress.
  settings.receive_timeout = 200ms;
  std::promise<std::string> outcome;
  Served s(
      [&](http::Request r) {
        std::thread([&, r = std::move(r)]() mutable {
          char buf[64];
          for (;;) {
            auto n = r.read_body(buf);
            if (!n) {
              // The outcome is set on this path and on the one after the loop, so the test's wait
              // for it ends either way.
              outcome.set_value(n.error().kind() == http::Error::Kind::Timeout ? "timeout" : n.error().message());
              // A timed-out read leaves the sending side usable, and the client still gets this
              // answer.
              r.respond(http::Response::text(500, "Internal Server Error"));
              return;
            }
            if (*n == 0) break;
          }
          outcome.set_value("complete");
        }).detach();
      },
      settings);
  RawClient c(s.port());
  c.send("PUT /u HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(outcome.get_future().get(), "timeout");
  EXPECT_NE(c.read_answer().find("500"), std::string::npos);
}

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
// Called on whichever thread of the server writes a line, while the test reads on its own; both
// sides take the same mutex.
void keep_line(std::string_view line) {
  std::lock_guard lock(g_lines_mutex);
  g_lines.emplace_back(line);
}
// Returns a copy, so the checks run without holding the lock.
std::vector<std::string> kept_lines() {
  std::lock_guard lock(g_lines_mutex);
  return g_lines;
}

TEST(HttpServer, ConnectionsPastTheCapAreClosedAtOnceWithALine) {
  tarvik_common::diag::set_sink_for_tests(keep_line);
  http::Settings settings;
  settings.max_connections = 3;
  Served s([](http::Request r) { r.respond(http::Response::text(200, "ok")); }, settings);
  // Three kept-alive connections, each answered once, so each holds its thread.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(s.port()));
    held.back()->send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    // Waiting for each answer proves that the connection's thread is running and counted before
    // the next one opens. Without it, the later connections could arrive before the cap is
    // reached.
    EXPECT_NE(held.back()->read_answer().find("200 OK"), std::string::npos) << "connection " << i;
  }
  // Past the cap: the stream ends with nothing written, long before any timeout.
  for (int i = 0; i < 4; ++i) {
    RawClient extra(s.port());
    // The limit is well below the default receive timeout of 120 s, so an ordinary idle close
    // cannot pass for a refusal.
    EXPECT_TRUE(extra.closed_within(60s)) << "connection past the cap " << i << " was not closed within 60 s";
    EXPECT_EQ(extra.read_available(0ms), "");
  }
  // The live connections are still served.
  for (auto& c : held) {
    c->send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(c->read_answer().find("200 OK"), std::string::npos);
  }
  // The sink is taken out before the lines are copied, so later tests do not write into this list.
  tarvik_common::diag::set_sink_for_tests(nullptr);
  const auto lines = kept_lines();
  ASSERT_FALSE(lines.empty());
  // At most one line a second: four refusals give one line, or a few on a slow machine.
  EXPECT_LE(lines.size(), 4u);
  // The number in the line is the cap set above, 3.
  for (const auto& line : lines) EXPECT_EQ(line, "tar.vik: connection refused: 3 connections already open\n");
}

TEST(HttpServer, AHeadTrickledInIsDroppedAtItsDeadline) {
  http::Settings settings;
  // Only the head's deadline is shortened. The receive timeout stays at 120 s, so it cannot be
  // what ends this connection.
  settings.head_deadline = 1s;
  Served s([](http::Request r) { r.respond(http::Response::text(200, "ok")); }, settings);
  RawClient slow(s.port());
  slow.send("GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ");
  // One byte every 20 ms: each comes well within the receive timeout, the head never ends
  // and stays far below the head size limit (60 s of it is 3,000 bytes).
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  bool closed = false;
  std::string received;
  std::size_t trickled = 0;
  while (!closed && std::chrono::steady_clock::now() < give_up) {
    // Once the server has closed, a send may fail before the poll sees the end; that counts as
    // closed too. MSG_NOSIGNAL turns the failure into a return value instead of a SIGPIPE that
    // would end the test program.
    if (::send(slow.fd(), "a", 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    ++trickled;
    pollfd p{slow.fd(), POLLIN, 0};
    // The poll also sets the pace: it waits 20 ms when nothing comes and returns early when the
    // server closes.
    if (::poll(&p, 1, 20) > 0) {
      char buf[4096];
      const ssize_t n = ::recv(slow.fd(), buf, sizeof buf, 0);
      if (n > 0) {
        received.append(buf, static_cast<std::size_t>(n));
      } else {
        // Both an orderly end (0) and a reset (-1) mean the server let go of the connection.
        closed = true;
      }
    }
    // The server goes on serving others meanwhile.
    if (trickled == 10) {
      RawClient other(s.port());
      other.send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_NE(other.read_answer().find("200 OK"), std::string::npos);
    }
  }
  EXPECT_TRUE(closed) << "a head trickled for 60 s was not dropped (" << trickled << " bytes)";
  EXPECT_EQ(received, "") << "the dropped head is not answered";
  // The fixed start of the head is 33 bytes, covered by the 40. The total staying below the limit
  // shows that the time, not the size, ended it.
  EXPECT_LT(trickled + 40, http::kMaxHeadBytes);
}

TEST(HttpServer, AnAnswerThePeerDoesNotReadEndsAtTheSendDeadline) {
  http::Settings settings;
  settings.send_deadline = 500ms;
  std::promise<std::string> outcome;
  Served s(
      [&](http::Request r) {
        // Any other target is answered at once, for the check at the end that the server still
        // works.
        if (r.target() != "/big") return r.respond(http::Response::text(200, "ok"));
        // `respond_and_wait` blocks until the write ends, so on the consumer's thread it would
        // hold up the queue.
        std::thread([&, r = std::move(r)]() mutable {
          // Far more than the socket buffers hold.
          auto sent = r.respond_and_wait(http::Response::text(200, std::string(64u << 20, 'x')));
          outcome.set_value(sent ? "written" : sent.error().kind() == http::Error::Kind::Timeout ? "timeout"
                                                                                               : sent.error().message());
        }).detach();
      },
      settings);
  // Held by pointer so that the connection can be closed before the end of the test.
  auto client = std::make_unique<RawClient>(s.port());
  client->send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  auto done = outcome.get_future();
  const bool ended = done.wait_for(60s) == std::future_status::ready;
  // Closing the client ends a send with no deadline too, so the test never hangs.
  client.reset();
  EXPECT_TRUE(ended) << "the answer's send was still waiting after 60 s";
  // Had the wait above run out, closing the client would still let this return, with an error
  // other than the expected timeout.
  EXPECT_EQ(done.get(), "timeout");
  // Served again afterwards.
  RawClient next(s.port());
  next.send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(next.read_answer(true).find("200 OK"), std::string::npos);
}

TEST(HttpServer, BindReportsAPortInUse) {
  auto first = http::Server::bind("127.0.0.1", 0);
  ASSERT_TRUE(first.has_value());
  // `first` is still alive and holds the port, so the same address and port cannot be bound again.
  auto second = http::Server::bind("127.0.0.1", first->port());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Address already in use");
  EXPECT_EQ(http::reason_phrase(416), "Range Not Satisfiable");
  EXPECT_EQ(http::reason_phrase(421), "Misdirected Request");
}

}  // namespace

namespace {

TEST(HttpHeadCheck, DeliveredIncompleteAndRefusedHeads) {
  namespace http = tarvik_platform::http;
  // The head is followed by four bytes that are not part of it, and holds two fields whose names
  // differ only in case.
  const auto ok = http::check_request_head("GET /a?b#c HTTP/1.1\r\nHost: x\r\nX: 1\r\nx: 2\r\n\r\nrest");
  ASSERT_FALSE(ok.refused);
  ASSERT_FALSE(ok.incomplete);
  EXPECT_EQ(ok.target, "/a?b#c");
  // Host, X and x: fields that differ only in case are neither merged nor dropped.
  EXPECT_EQ(ok.headers.size(), 3u);
  // 44 bytes, up to and including the blank line; "rest" is not consumed.
  EXPECT_EQ(ok.consumed, std::string_view("GET /a?b#c HTTP/1.1\r\nHost: x\r\nX: 1\r\nx: 2\r\n\r\n").size());
  // Without the closing blank line a head is unfinished, not wrong, so more bytes are asked for.
  EXPECT_TRUE(http::check_request_head("GET / HTTP/1.1\r\nHost: x\r\n").incomplete);
  EXPECT_TRUE(http::check_request_head("PUT / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n").refused);
  EXPECT_TRUE(http::check_request_head("PUT / HTTP/1.1\r\nContent-Length: +1\r\n\r\n").refused);
  EXPECT_TRUE(http::check_request_head("GET / HTTP/1.1\r\nX: " + std::string(http::kMaxHeadBytes, 'a') + "\r\n\r\n").refused);
}

}  // namespace
