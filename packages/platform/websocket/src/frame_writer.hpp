// Internal: the writing half shared by `Connection` and `Writer`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "websocket.hpp"

namespace tarvik_platform::websocket::detail {

struct FrameWriter {
  FrameWriter(Socket s, bool mask_frames, std::size_t buffer_size, std::shared_ptr<std::atomic<bool>> close_flag)
      : socket(std::move(s)), mask(mask_frames), write_buffer_size(buffer_size), close_sent(std::move(close_flag)) {}

  // One whole frame (FIN set). Fails with Closed once a close frame has gone out.
  std::expected<void, Error> send_frame(Opcode opcode, std::span<const std::uint8_t> payload);
  // At most one close frame per connection: later calls write nothing and succeed.
  std::expected<void, Error> send_close(std::optional<std::uint16_t> code, std::string_view reason);

  Socket socket;
  bool mask;
  std::size_t write_buffer_size;
  std::shared_ptr<std::atomic<bool>> close_sent;
  std::vector<std::uint8_t> buffer;
  // A write failed part-way through a frame: the stream can carry no further frame.
  bool broken = false;
  // When set, each frame is written whole within its time (waits use poll, sends do
  // not block).
  std::optional<FrameTime> frame_time;

 private:
  std::expected<void, Error> write_frame(Opcode opcode, std::span<const std::uint8_t> payload);
  // `deadline`: the frame's, when it has one.
  std::expected<void, Error> send_all(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b,
                                      std::size_t b_size,
                                      const std::optional<std::chrono::steady_clock::time_point>& deadline);
};

// Writes `data` fully (MSG_NOSIGNAL); EAGAIN becomes a Timeout error.
std::expected<void, Error> send_bytes(int fd, const std::uint8_t* data, std::size_t size);

}  // namespace tarvik_platform::websocket::detail
