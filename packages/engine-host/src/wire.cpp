/*
 * Translates between the text words used on the wire and small value types for the stream, the
 * engine channel and the frame type. Each parse accepts exactly the words that its type's word()
 * returns, so a parsed value turns back into the same text. An unknown word becomes a protocol
 * error that quotes it, never a default value. The debug() names are capitalised and are not valid
 * input to parse.
 */
#include "wire.hpp"

#include <nlohmann/json.hpp>

namespace tarvik_engine_host::wire {

std::expected<WireStream, WireError> WireStream::parse(std::string_view word) {
  if (word == "engine") return WireStream(Engine);
  if (word == "control") return WireStream(Control);
  return std::unexpected(WireError::protocol("unknown wire stream: " + std::string(word)));
}
std::string_view WireStream::word() const { return value_ == Engine ? "engine" : "control"; }
std::string_view WireStream::debug() const { return value_ == Engine ? "Engine" : "Control"; }

std::expected<EngineChannel, WireError> EngineChannel::parse(std::string_view word) {
  if (word == "sync") return EngineChannel(Sync);
  if (word == "events") return EngineChannel(Events);
  return std::unexpected(WireError::protocol("unknown engine channel: " + std::string(word)));
}
std::string_view EngineChannel::word() const { return value_ == Sync ? "sync" : "events"; }
std::string_view EngineChannel::debug() const { return value_ == Sync ? "Sync" : "Events"; }

// Matching is exact and case-sensitive: "req" gives Req, while "Req" or an empty word gives an
// error. A new frame type needs a branch here and a case in both switches below.
std::expected<WireFrameType, WireError> WireFrameType::parse(std::string_view word) {
  if (word == "post") return WireFrameType(Post);
  if (word == "req") return WireFrameType(Req);
  if (word == "res") return WireFrameType(Res);
  if (word == "err") return WireFrameType(Err);
  return std::unexpected(WireError::protocol("unknown frame type: " + std::string(word)));
}
std::string_view WireFrameType::word() const {
  switch (value_) {
    case Post: return "post";
    case Req: return "req";
    case Res: return "res";
    case Err: return "err";
  }
  // Reached only if value_ matches none of the cases; without it the function would end without
  // returning a value.
  return "post";
}
std::string_view WireFrameType::debug() const {
  switch (value_) {
    case Post: return "Post";
    case Req: return "Req";
    case Res: return "Res";
    case Err: return "Err";
  }
  return "Post";
}

// The codec itself lands in the next change; these keep the library linking meanwhile.
std::expected<WireFrame, WireError> decode_frame(std::span<const std::uint8_t>) {
  return std::unexpected(WireError::truncated());
}
std::vector<std::uint8_t> encode_frame(const WireFrame&) { return {}; }
void write_json(const Json&, std::vector<std::uint8_t>&) {}
void write_json(const Json&, std::string&) {}
std::string json_text(const Json&) { return {}; }
std::expected<Json, std::string> parse_json(std::string_view) { return std::unexpected(std::string("unavailable")); }

}  // namespace tarvik_engine_host::wire
