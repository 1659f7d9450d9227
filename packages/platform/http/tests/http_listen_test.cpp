// One server on several addresses: an IPv6 listener at the server's port feeds the same
// queue, is IPv6 only, and reports a taken address with the system's error.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "http_server.hpp"
#include "support/raw_client.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace http = tarvik_platform::http;
using http_test::run_command;

// A listening socket on [::1]:port (IPv6 only), or -1 with errno set.
int listen_v6_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// A server on 127.0.0.1 and [::1] at one port the system chose (another port when the
// chosen one is taken on ::1 by someone else).
std::optional<http::Server> dual_server() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto server = http::Server::bind("127.0.0.1", 0);
    if (!server) return std::nullopt;
    auto also = server->listen_also("::1");
    if (also) return std::move(*server);
    if (also.error().os_error != EADDRINUSE) {
      ADD_FAILURE() << "listening on ::1: " << also.error().text;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

TEST(HttpListen, BothLoopbacksFeedTheOneQueue) {
  auto server = dual_server();
  ASSERT_TRUE(server);
  const std::string port = std::to_string(server->port());
  std::thread consumer([&] {
    for (int i = 0; i < 2; ++i) {
      auto request = server->next();
      if (!request) return;
      request->respond(http::Response::text(200, "served " + request->target()));
    }
  });
  EXPECT_EQ(run_command("curl -s --max-time 60 'http://127.0.0.1:" + port + "/four'"), "served /four");
  EXPECT_EQ(run_command("curl -s --max-time 60 -g 'http://[::1]:" + port + "/six'"), "served /six");
  consumer.join();
}

TEST(HttpListen, ATakenAddressIsTheSystemsError) {
  auto server = http::Server::bind("127.0.0.1", 0);
  ASSERT_TRUE(server);
  const int holder = listen_v6_loopback(server->port());
  ASSERT_GE(holder, 0) << std::strerror(errno);
  const auto also = server->listen_also("::1");
  ::close(holder);
  ASSERT_FALSE(also);
  EXPECT_EQ(also.error().os_error, EADDRINUSE);
  EXPECT_EQ(also.error().text, std::strerror(EADDRINUSE));
}

TEST(HttpListen, AnIpv6ListenerIsIpv6Only) {
  // "::" with IPV6_V6ONLY leaves the IPv4 side of the port to others: a plain IPv4
  // socket binds 0.0.0.0 at the same port.
  auto server = http::Server::bind("::", 0);
  ASSERT_TRUE(server) << server.error();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server->port());
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int err = errno;
  ::close(fd);
  EXPECT_EQ(bound, 0) << std::strerror(err);
}

TEST(HttpListen, AStoppedServerTakesNoMoreAddresses) {
  auto server = http::Server::bind("127.0.0.1", 0);
  ASSERT_TRUE(server);
  server->stop();
  EXPECT_FALSE(server->listen_also("::1"));
  EXPECT_EQ(http::Server::bind("not-an-address", 0).error(), "invalid IP address");
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
