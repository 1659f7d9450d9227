// The shell's server listens on both loopback addresses. Each case runs on a thread moved
// into a network namespace of its own (the sockets it makes belong there), so port 44631
// of the machine is never touched: one namespace with an IPv6 loopback, one without.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "asset_server.hpp"
#include "http_server.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace as = tarvik_desktop_lib::asset_server;
namespace http = tarvik_platform::http;

// Runs `body` on a thread in a new network namespace whose loopback is up, with IPv6
// on it or not. Fails the test (without running `body`) when no namespace can be made.
void in_private_network(bool ipv6, const std::function<void()>& body) {
  std::string failure;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    if (!ipv6) {
      const int fd = ::open("/proc/sys/net/ipv6/conf/lo/disable_ipv6", O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "1", 1) != 1)
        failure = std::string("disabling IPv6: ") + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      if (!failure.empty()) return;
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (s < 0 || ::ioctl(s, SIOCSIFFLAGS, &request) != 0)
      failure = std::string("lo up: ") + std::strerror(errno);
    if (s >= 0) ::close(s);
    if (failure.empty()) body();
  }).join();
  ASSERT_EQ(failure, "") << "a private network namespace is needed (root or CAP_SYS_ADMIN)";
}

// Connects to address:44631 (family AF_INET or AF_INET6), sends one GET and returns the
// socket (-1 on a failure).
int request_on(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(as::kPort);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(as::kPort);
    a->sin6_addr = in6addr_loopback;
    size = sizeof *a;
  }
  const std::string head = "GET /" + std::to_string(family) + " HTTP/1.1\r\nHost: localhost:44631\r\n\r\n";
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The target of the next request the server queues (none within 60 s).
std::optional<std::string> next_target(http::Server& server) {
  auto request = server.next_for(std::chrono::seconds(60));
  if (!request) return std::nullopt;
  std::string target = request->target();
  request->respond(http::Response::text(204, ""));
  return target;
}

TEST(ShellListenAddresses, BothLoopbacksReachTheOneQueue) {
  in_private_network(true, [] {
    auto server = as::create_http_server();
    ASSERT_TRUE(server) << server.error();
    const int v4 = request_on(AF_INET);
    ASSERT_GE(v4, 0) << std::strerror(errno);
    EXPECT_EQ(next_target(*server), "/" + std::to_string(AF_INET));
    const int v6 = request_on(AF_INET6);
    ASSERT_GE(v6, 0) << std::strerror(errno);
    EXPECT_EQ(next_target(*server), "/" + std::to_string(AF_INET6));
    ::close(v4);
    ::close(v6);
  });
}

TEST(ShellListenAddresses, ATakenIpv6LoopbackIsTheBusyPort) {
  in_private_network(true, [] {
    // Another user's plain socket on [::1]:44631 (no clash with 127.0.0.1:44631).
    const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(as::kPort);
    address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(holder, 4), 0);
    const auto server = as::create_http_server();
    ::close(holder);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error(),
              "cannot start HTTP asset server on [::1]:44631: " + std::string(std::strerror(EADDRINUSE)));
  });
}

TEST(ShellListenAddresses, WithoutAnIpv6LoopbackTheShellServesIpv4Alone) {
  in_private_network(false, [] {
    auto server = as::create_http_server();
    ASSERT_TRUE(server) << server.error();
    const int v4 = request_on(AF_INET);
    ASSERT_GE(v4, 0) << std::strerror(errno);
    EXPECT_EQ(next_target(*server), "/" + std::to_string(AF_INET));
    ::close(v4);
    EXPECT_EQ(request_on(AF_INET6), -1);
  });
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
