// Engine wire frames: one binary WebSocket message holds one frame, a small compact-JSON
// envelope (stream, channel, frame type, request id, payload) followed by a binary
// section holding the payload's byte and 32-bit float arrays.
//
// Layout (little-endian): "TV", u16 version 1, u32 envelope length L, the envelope text,
// zero bytes up to E (the next multiple of 4), the binary section, zero bytes up to a
// multiple of 4. The page implements the same layout byte for byte.
#pragma once

#include "json_tape.hpp"

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "payload.hpp"
#include "wire_error.hpp"

namespace tarvik_engine_host::wire {

using Json = payload::Json;

// Which conversation a frame belongs to. Wire words "engine", "control".
class WireStream {
 public:
  enum Value : std::uint8_t { Engine, Control };
  constexpr WireStream(Value v) : value_(v) {}         // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

  // Any thread: "engine" or "control"; any other word fails with
  // Protocol "unknown wire stream: {word}".
  static std::expected<WireStream, WireError> parse(std::string_view word);
  // The wire word.
  std::string_view word() const;
  // "Engine" or "Control".
  std::string_view debug() const;

 private:
  Value value_;
};

// Sub-channel of a post. Wire words "sync", "events".
class EngineChannel {
 public:
  enum Value : std::uint8_t { Sync, Events };
  constexpr EngineChannel(Value v) : value_(v) {}      // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

  // Any thread: "sync" or "events"; any other word fails with
  // Protocol "unknown engine channel: {word}".
  static std::expected<EngineChannel, WireError> parse(std::string_view word);
  std::string_view word() const;
  // "Sync" or "Events".
  std::string_view debug() const;

 private:
  Value value_;
};

// Kind of frame. Wire words "post", "req", "res", "err".
class WireFrameType {
 public:
  enum Value : std::uint8_t { Post, Req, Res, Err };
  constexpr WireFrameType(Value v) : value_(v) {}      // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

  // Any thread: "post", "req", "res" or "err"; any other word fails with
  // Protocol "unknown frame type: {word}".
  static std::expected<WireFrameType, WireError> parse(std::string_view word);
  std::string_view word() const;
  // "Post", "Req", "Res" or "Err".
  std::string_view debug() const;

 private:
  Value value_;
};

// One decoded frame.
struct WireFrame {
  std::optional<std::uint64_t> id;  // request id; a reply carries its request's id
  payload::Payload payload;
  WireStream stream = WireStream::Engine;
  std::optional<EngineChannel> channel;
  WireFrameType frame_type = WireFrameType::Post;

  bool operator==(const WireFrame&) const = default;
};

// The version this build writes and accepts.
inline constexpr std::uint16_t kWireVersion = 1;
// The letters "TV".
inline constexpr std::uint8_t kWireMagic[2] = {0x54, 0x56};
using tarvik_common::json::kJsonMaxDepth;

// Any thread: decodes the bytes of one binary message. The first failure ends decoding.
std::expected<WireFrame, WireError> decode_frame(std::span<const std::uint8_t> message);

// Any thread: the bytes of one binary message (length a multiple of 4). Cannot fail:
// non-finite numbers are written as null. The result is allocated once, at its final
// size, and the payload's arrays are copied into it as whole blocks.
std::vector<std::uint8_t> encode_frame(const WireFrame& frame);

// Any thread: appends the compact JSON text of `value` (no whitespace, members in stored
// order, floats through ecmascript_number, non-finite floats as null, minimal escapes).
void write_json(const Json& value, std::vector<std::uint8_t>& out);
void write_json(const Json& value, std::string& out);
// Any thread: the compact JSON text of `value`.
std::string json_text(const Json& value);

// Any thread: the project's JSON reader, used for wire envelopes and documents alike.
// Keeps member order, keeps integers apart from floats, takes a repeated key once at its
// first position with its last value, refuses nesting deeper than kJsonMaxDepth, refuses
// anything but space, tab, line feed and carriage return after the value, refuses
// ill-formed UTF-8 and a byte order mark. The error is the reader's one-line message.
using tarvik_common::json::parse_json;

}  // namespace tarvik_engine_host::wire
