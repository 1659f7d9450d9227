// A raw TCP client for tests that need exact bytes on the wire (pipelining, framing
// faults, held-open bodies), and a small runner for independent client programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http_test {

class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes);
  // Reads one answer: the head up to the blank line, then Content-Length body bytes
  // (none when `head_only`). Empty when the stream ended first.
  std::string read_answer(bool head_only = false);
  // Whatever arrives within `wait` (empty when nothing came).
  std::string read_available(std::chrono::milliseconds wait);
  // True when the peer closed the stream (reads until EOF, at most `wait`).
  bool closed_within(std::chrono::milliseconds wait);
  void shutdown_write();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffered_;
};

// Runs a shell command; returns its standard output, and its exit status in `status`.
std::string run_command(const std::string& command, int* status = nullptr);

}  // namespace http_test
