// Many connections at once: request heads, bodies read on worker threads, answers written
// by connection threads, and a stop while connections are open (run under
// ThreadSanitizer too).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http_server.hpp"

namespace {

namespace http = tarvik_platform::http;

// Opens a blocking IPv4 loopback connection and returns a descriptor the caller must close, or -1
// when the connect fails.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one answer with a Content-Length body; returns its body.
std::string read_answer(int fd, std::string& buffered) {
  // `buffered` belongs to the caller because one `recv` may bring more than one answer: bytes past
  // the current answer stay in it for the next call on the same connection.
  for (;;) {
    const auto end = buffered.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto at = buffered.find("Content-Length: ");
      // "Content-Length: " is 16 characters, so the number starts at `at + 16`; `stoul` stops at
      // the CR after it.
      const std::size_t length = std::stoul(buffered.substr(at + 16));
      if (buffered.size() >= end + 4 + length) {
        std::string body = buffered.substr(end + 4, length);
        buffered.erase(0, end + 4 + length);
        return body;
      }
    }
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An ended stream gives a text no expected answer equals, since those all start with "/".
    if (n <= 0) return "<closed>";
    buffered.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(HttpConcurrency, ManyClientsWithBodiesReadOnWorkers) {
  auto server = http::Server::bind("127.0.0.1", 0);
  ASSERT_TRUE(server.has_value());
  std::vector<std::thread> workers;
  std::mutex workers_mutex;
  std::thread consumer([&] {
    // Ends when `next` returns none, which happens only once the server is stopped.
    while (auto r = server->next()) {
      std::lock_guard lock(workers_mutex);
      workers.emplace_back([r = std::move(*r)]() mutable {
        std::string body;
        char buf[100];
        // Ends on a read error as well as at the body's end, so a worker whose connection is cut
        // by the stop does not hang.
        while (auto n = r.read_body(buf)) {
          if (*n == 0) break;
          body.append(buf, *n);
        }
        r.respond(http::Response::text(200, r.target() + ":" + std::to_string(body.size())));
      });
    }
  });
  constexpr int kClients = 8;
  constexpr int kRequests = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const int fd = connect_to(server->port());
      std::string buffered;
      for (int i = 0; i < kRequests; ++i) {
        // Sizes run from 0 (client 0, request 0) to 719 (client 7, request 19); that last one
        // takes at least eight reads of 100 bytes and is answered "/7/19:719".
        const std::string body(static_cast<std::size_t>(c * 100 + i), 'b');
        const std::string req = "PUT /" + std::to_string(c) + "/" + std::to_string(i) +
                                " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body;
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        if (read_answer(fd, buffered) == "/" + std::to_string(c) + "/" + std::to_string(i) + ":" +
                                              std::to_string(body.size())) {
          ++good;
        }
      }
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);

  // Open connections, one with a head in the queue, then stop.
  const int idle = connect_to(server->port());
  const int pending = connect_to(server->port());
  // Two of the 100 declared bytes are sent, so whoever reads this body can only be released by the
  // stop.
  const std::string partial = "PUT /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nab";
  (void)::send(pending, partial.data(), partial.size(), MSG_NOSIGNAL);
  server->stop();
  // The consumer is joined before the workers because until then it may still add to `workers`.
  consumer.join();
  {
    std::lock_guard lock(workers_mutex);
    for (auto& t : workers) t.join();
  }
  ::close(idle);
  ::close(pending);
}

}  // namespace
