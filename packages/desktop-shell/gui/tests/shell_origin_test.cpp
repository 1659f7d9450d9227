// The shell's origin belongs to the shell alone: another local user's socket on the IPv6
// loopback stops the start-up (it would otherwise serve the main window), and a service
// worker left from an earlier run never controls the main window.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/gui_harness.hpp"
#include "support/shell_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using gui_test::EngineHost;
using gui_test::ShellLayout;
using gui_test::ShellProcess;

// A plain listening socket on [::1]:port (IPv6 only), as another local user can make
// without privilege; -1 with errno set on a failure.
int listen_v6_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // As the shell's own server does: connections an earlier shell closed on this port may
  // still be in TIME_WAIT, which must not keep the port from being held (another socket
  // listening on it still does).
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

TEST(ShellOrigin, ATakenIpv6LoopbackIsTheBusyPortAndItsHolderSeesNoRequest) {
  ShellLayout layout("v6-squatter", EngineHost::Real);
  const fs::path box = layout.dir() / "message-box.txt";
  const int squatter = listen_v6_loopback(44631);
  ASSERT_GE(squatter, 0) << "holding [::1]:44631: " << std::strerror(errno);
  std::optional<int> status;
  {
    ShellProcess shell(layout, {{"TARVIK_FW_MESSAGE_BOX_LOG", box.string()}});
    status = shell.wait_exit();
  }
  // Whatever the shell did is over: a connection it (or its window) made waits here.
  pollfd pending{squatter, POLLIN, 0};
  const int ready = ::poll(&pending, 1, 0);
  ::close(squatter);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(ready, 0) << "the holder of [::1]:44631 was connected to";
  EXPECT_EQ(gui_test::read_all(box),
            "tar.vik\ntar.vik could not start its local server on port 44631.\n\n"
            "cannot start HTTP asset server on [::1]:44631: " +
                std::string(std::strerror(EADDRINUSE)) +
                "\n\nClose the application using the port and relaunch.");
  EXPECT_EQ(layout.engine_starts(), 0);
  EXPECT_FALSE(fs::exists(layout.data_dir()));
}

TEST(ShellOrigin, AServiceWorkerOfOneRunDoesNotControlTheMainWindowInTheNext) {
  ShellLayout layout("service-worker", EngineHost::Real);
  {
    ShellProcess shell(layout);
    ASSERT_TRUE(shell.wait_out("tarvik-page: service-worker active")) << shell.out() << shell.err();
    shell.key("ctrl+q");
    ASSERT_EQ(shell.wait_exit(), 0) << shell.err();
  }
  // The same home, so the same stored registrations.
  ShellProcess shell(layout);
  ASSERT_TRUE(shell.wait_out("tarvik-page: service-worker active")) << shell.out() << shell.err();
  const std::string console = shell.out() + shell.err();
  EXPECT_NE(console.find("tarvik-page: service-worker controller none"), std::string::npos) << console;
  EXPECT_EQ(console.find("tarvik-page: service-worker controller http"), std::string::npos) << console;
  shell.key("ctrl+q");
  EXPECT_EQ(shell.wait_exit(), 0) << shell.err();
}

}  // namespace
