/*
 * Wraps POSIX socket calls so that each descriptor has one owner and each failure becomes an Error
 * holding errno. Streams come from connect_loopback or from a Listener's accept, and a Socket
 * closes its descriptor when it is destroyed, reassigned or reset. Timeouts are kernel socket
 * options, which blocking calls elsewhere see as EAGAIN. close_gracefully is the orderly end of a
 * stream, while reset closes at once.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "websocket.hpp"

namespace tarvik_platform::websocket {
namespace {

// An empty timeout leaves `tv` at zero, which the kernel takes as waiting for ever. Otherwise the
// time is split: 1,500,000 µs becomes 1 s and 500,000 µs. Negative times are raised to 1 µs as
// well.
std::expected<void, Error> set_timeout(int fd, int option, std::optional<std::chrono::microseconds> timeout) {
  timeval tv{};
  if (timeout) {
    auto us = timeout->count();
    if (us < 1) {
      us = 1;  // zero would mean "no timeout"
    }
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  }
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return std::unexpected(Error::io(errno, "setsockopt"));
  }
  return {};
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Error Error::io(int os_error, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += std::strerror(os_error);
  text += " (os error " + std::to_string(os_error) + ")";
  return Error(Kind::Io, os_error, std::move(text));
}

// The old descriptor is closed before the new one is taken over. Without the self check, assigning
// a socket to itself would close it.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// Gives up ownership without closing: the caller must now close the descriptor, and this object is
// empty.
int Socket::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::reset() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<Socket, Error> Socket::connect_loopback(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) {
    return std::unexpected(Error::io(errno, "socket"));
  }
  sockaddr_in addr = loopback(port);
  int rc;
  do {
    rc = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The error is built before `s` is destroyed, so errno is still the one from connect and not
    // from close.
    return std::unexpected(Error::io(errno, "connect"));
  }
  return s;
}

// Both descriptors refer to the same kernel socket: timeouts and shutdowns made through one affect
// the other, but closing one leaves the stream open.
std::expected<Socket, Error> Socket::duplicate() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(Error::io(errno, "dup"));
  }
  return Socket(fd);
}

std::expected<void, Error> Socket::set_read_timeout(std::optional<std::chrono::microseconds> timeout) {
  return set_timeout(fd_, SO_RCVTIMEO, timeout);
}

std::expected<void, Error> Socket::set_write_timeout(std::optional<std::chrono::microseconds> timeout) {
  return set_timeout(fd_, SO_SNDTIMEO, timeout);
}

std::expected<void, Error> Socket::set_no_delay(bool on) {
  int v = on ? 1 : 0;
  if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return std::unexpected(Error::io(errno, "setsockopt TCP_NODELAY"));
  }
  return {};
}

void Socket::shutdown_write() noexcept {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_WR);
  }
}

// Unlike closing, this affects duplicates of the descriptor too, and the number stays owned, so it
// cannot be reused while another thread still works with it.
void Socket::shutdown_both() noexcept {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
  }
}

void Socket::close_gracefully(std::chrono::milliseconds drain) noexcept {
  if (fd_ < 0) {
    return;
  }
  ::shutdown(fd_, SHUT_WR);
  const auto end = std::chrono::steady_clock::now() + drain;
  char sink[4096];
  for (;;) {
    // The end time is fixed, so a peer that keeps sending cannot prolong the drain. Less than 1 ms
    // left is truncated to zero and ends the loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    if (rc <= 0) {
      break;
    }
    // MSG_DONTWAIT keeps a false readiness report from blocking here beyond the drain time.
    ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;  // the peer has closed too (or the socket failed)
    }
  }
  reset();
}

std::expected<Listener, Error> Listener::bind_loopback(std::uint16_t port) {
  Listener l;
  l.socket_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.socket_) {
    return std::unexpected(Error::io(errno, "socket"));
  }
  sockaddr_in addr = loopback(port);
  if (::bind(l.socket_.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(Error::io(errno, "bind"));
  }
  if (::listen(l.socket_.fd(), SOMAXCONN) != 0) {
    return std::unexpected(Error::io(errno, "listen"));
  }
  return l;
}

// Asks the kernel, so it also yields the port the system chose when bind_loopback was given 0.
std::expected<std::uint16_t, Error> Listener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(Error::io(errno, "getsockname"));
  }
  return ntohs(addr.sin_port);
}

std::expected<Socket, Error> Listener::accept() const {
  for (;;) {
    // The new descriptor does not inherit close-on-exec from the listener, so the flag is
    // requested here, in the same call, leaving no gap in which another thread's fork and exec
    // could leak it.
    int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      return Socket(fd);
    }
    if (errno != EINTR) {
      return std::unexpected(Error::io(errno, "accept"));
    }
  }
}

}  // namespace tarvik_platform::websocket
