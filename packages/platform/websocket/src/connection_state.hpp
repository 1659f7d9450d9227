// Internal: the state of one connection, shared by the handshake and the frame reader.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "frame_writer.hpp"
#include "websocket.hpp"

namespace tarvik_platform::websocket {

struct Connection::State {
  State(Socket socket, Role r, const Settings& s)
      : role(r),
        settings(s),
        out(std::move(socket), r == Role::Client, s.write_buffer_size, std::make_shared<std::atomic<bool>>(false)),
        rbuf(std::max<std::size_t>(s.read_buffer_size, 256)) {}

  Role role;
  Settings settings;
  detail::FrameWriter out;  // owns the socket

  // Bytes received and not yet consumed: rbuf[rpos, rend).
  std::vector<std::uint8_t> rbuf;
  std::size_t rpos = 0;
  std::size_t rend = 0;

  // The frame being read (its header is consumed).
  bool in_frame = false;
  bool fin = false;
  Opcode opcode = Opcode::Binary;
  bool masked = false;
  std::uint8_t key[4] = {};
  std::uint64_t length = 0;
  std::uint64_t done = 0;
  std::size_t phase = 0;
  // Where the frame's payload starts in its destination (the message or `control`).
  // The destination may run past frame_base + done by a step received only in part.
  std::size_t frame_base = 0;

  // The data message being assembled.
  bool in_message = false;
  Opcode message_opcode = Opcode::Binary;
  std::vector<std::uint8_t> message;
  std::vector<std::uint8_t> control;

  bool close_received = false;
  // Set once reading is over (close handshake done, a protocol fault or end of stream):
  // every later read returns it again.
  std::optional<Error> finished;
};

}  // namespace tarvik_platform::websocket
