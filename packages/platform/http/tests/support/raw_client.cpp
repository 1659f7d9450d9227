/*
 * Drives one loopback IPv4 connection for tests with plain blocking sockets. Bytes received past
 * the end of one answer stay in a shared buffer, so several answers arriving together come out one
 * call at a time. The closing check looks only at the socket and not at that buffer. A separate
 * helper runs a shell command and collects its output.
 */
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace http_test {

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
}

RawClient::~RawClient() { ::close(fd_); }

// Loops because a send may take only part of the bytes; a failure ends it silently. MSG_NOSIGNAL
// keeps a peer that has closed from killing the test process with SIGPIPE.
void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string RawClient::read_answer(bool head_only) {
  auto fill = [&]() -> bool {
    pollfd p{fd_, POLLIN, 0};
    // The ten seconds bound each wait for more data, not the whole answer.
    if (::poll(&p, 1, 10'000) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return {};
  }
  std::string head = buffered_.substr(0, end + 4);
  std::size_t length = 0;
  if (!head_only) {
    const auto at = head.find("Content-Length: ");
    // The 16 skips "Content-Length: "; stoull then stops at the carriage return.
    if (at != std::string::npos) length = std::stoull(head.substr(at + 16));
  }
  while (buffered_.size() < end + 4 + length) {
    if (!fill()) break;
  }
  // With a 40-byte head and length 5, 45 bytes are returned; if 100 were buffered, 55 stay for the
  // next call. A body cut short is returned as far as it came.
  std::string answer = buffered_.substr(0, std::min(buffered_.size(), end + 4 + length));
  buffered_.erase(0, answer.size());
  return answer;
}

std::string RawClient::read_available(std::chrono::milliseconds wait) {
  std::string out = std::move(buffered_);
  buffered_.clear();
  pollfd p{fd_, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // After the first data, 20 ms of silence ends the read.
    wait = std::chrono::milliseconds(20);
  }
  return out;
}

bool RawClient::closed_within(std::chrono::milliseconds wait) {
  // A fixed deadline, so a peer that keeps sending cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

void RawClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::string run_command(const std::string& command, int* status) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace http_test
