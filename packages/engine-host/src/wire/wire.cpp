/*
 * Encodes and decodes the engine's binary frames: an 8-byte header with magic, version and text
 * length, a JSON envelope, zero padding to a multiple of 4, then the binary section. decode_frame
 * checks the header, reads the envelope onto a JsonTape and lets TapePayloadDecoder build the
 * payload from it. encode_frame writes the envelope directly as text; PayloadTextWriter assigns
 * array offsets on the way, and the bytes are copied in once the text length is known. Both paths
 * must follow the same payload rules as payload.cpp, because neither goes through its JSON tree.
 */
#include "wire.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "diag.hpp"
#include "json_tape.hpp"
#include "saturate.hpp"

namespace tarvik_engine_host::wire {

using tarvik_common::json::JsonTape;
using tarvik_common::json::for_each_kept;
using tarvik_common::json::tape_json;

// Accepts exactly the words that word() returns, case included, so a parsed stream writes back the
// same text. The channel and frame type parsers below follow the same pattern.
std::expected<WireStream, WireError> WireStream::parse(std::string_view word) {
  if (word == "engine") return WireStream(Engine);
  if (word == "control") return WireStream(Control);
  return std::unexpected(WireError::protocol("unknown wire stream: " + tarvik_common::diag::peer_text(word)));
}
std::string_view WireStream::word() const { return value_ == Engine ? "engine" : "control"; }
std::string_view WireStream::debug() const { return value_ == Engine ? "Engine" : "Control"; }

std::expected<EngineChannel, WireError> EngineChannel::parse(std::string_view word) {
  if (word == "sync") return EngineChannel(Sync);
  if (word == "events") return EngineChannel(Events);
  return std::unexpected(
      WireError::protocol("unknown engine channel: " + tarvik_common::diag::peer_text(word)));
}
std::string_view EngineChannel::word() const { return value_ == Sync ? "sync" : "events"; }
std::string_view EngineChannel::debug() const { return value_ == Sync ? "Sync" : "Events"; }

std::expected<WireFrameType, WireError> WireFrameType::parse(std::string_view word) {
  if (word == "post") return WireFrameType(Post);
  if (word == "req") return WireFrameType(Req);
  if (word == "res") return WireFrameType(Res);
  if (word == "err") return WireFrameType(Err);
  return std::unexpected(WireError::protocol("unknown frame type: " + tarvik_common::diag::peer_text(word)));
}
std::string_view WireFrameType::word() const {
  switch (value_) {
    case Post:
      return "post";
    case Req:
      return "req";
    case Res:
      return "res";
    case Err:
      return "err";
  }
  // The four cases above all return; this line gives a defined result for a value outside them.
  return "post";
}
std::string_view WireFrameType::debug() const {
  switch (value_) {
    case Post:
      return "Post";
    case Req:
      return "Req";
    case Res:
      return "Res";
    case Err:
      return "Err";
  }
  return "Post";
}

namespace {

using payload::Payload;

// Appends text to either kind of output buffer.
template <typename Out>
void put(Out& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Writes a JSON string: quotation mark, backslash and control characters escaped,
// everything else (solidus, U+007F, non-ASCII) as its bytes.
template <typename Out>
void put_string(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of 0x80 and above must compare as large numbers. As a signed char they would be
    // negative, fall below 0x20 and be escaped as control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain bytes gathered since the last escape in one go. For a"b the loop stops at
    // index 1, writes a, moves run to 2 and writes the escaped quote; the b follows after the
    // loop.
    put(out, s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        put(out, "\\\"");
        break;
      case '\\':
        put(out, "\\\\");
        break;
      case 0x08:
        put(out, "\\b");
        break;
      case 0x0C:
        put(out, "\\f");
        break;
      case 0x0A:
        put(out, "\\n");
        break;
      case 0x0D:
        put(out, "\\r");
        break;
      case 0x09:
        put(out, "\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(out, std::string_view(esc, 6));
      }
    }
  }
  put(out, s.substr(run));
  out.push_back('"');
}

template <typename Out, typename Int>
void put_integer(Out& out, Int value) {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  put(out, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

template <typename Out>
void put_float(Out& out, double value) {
  if (!std::isfinite(value)) {
    put(out, "null");
    return;
  }
  // A whole double is written without a fraction, so 5.0 goes out as 5 and is read back as an
  // integer kind. The payload decoders turn integers into doubles again, which restores the value.
  put(out, payload::ecmascript_number(value));
}

template <typename Out>
void put_json(Out& out, const Json& value) {
  // Recurses through arrays and objects and writes members in stored order, without looking for
  // repeated keys.
  switch (value.type()) {
    case Json::value_t::null:
      put(out, "null");
      return;
    case Json::value_t::boolean:
      put(out, value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      put_integer(out, value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      put_integer(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      put_float(out, value.get<double>());
      return;
    case Json::value_t::string:
      put_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& e : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        put_json(out, e);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        put_string(out, k);
        out.push_back(':');
        put_json(out, v);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      put(out, "null");
      return;  // not JSON; never built here
  }
}

// Builds a payload straight from the tape by the rules of payload::decode_payload.
struct TapePayloadDecoder {
  using Kind = JsonTape::Kind;
  // The decoder only borrows the tape, section and claims, so it must not outlive them. The
  // methods are const yet still add to claims through the reference.
  const JsonTape& tape;
  std::span<const std::uint8_t> section;
  payload::SectionClaims& claims;

  std::optional<std::uint64_t> whole_u64(std::uint32_t i) const {
    // Index 0 is the root of the tape, which cannot be a member of anything, so tape.find uses 0
    // to say that a key is missing.
    if (i == 0) return std::nullopt;
    const auto& n = tape[i];
    switch (n.kind) {
      case Kind::Unsigned:
        return n.unsigned_integer;
      case Kind::Integer:
        if (n.integer < 0) return std::nullopt;
        return static_cast<std::uint64_t>(n.integer);
      case Kind::Float:
        if (!tarvik_common::saturate::is_whole_u64(n.number)) return std::nullopt;
        return tarvik_common::saturate::to_int<std::uint64_t>(n.number);
      default:
        return std::nullopt;
    }
  }

  std::expected<Payload, WireError> value(std::uint32_t i) const {
    const auto& n = tape[i];
    switch (n.kind) {
      case Kind::Null:
        return Payload(payload::Null{});
      case Kind::False:
        return Payload(false);
      case Kind::True:
        return Payload(true);
      case Kind::Integer:
        return Payload(static_cast<double>(n.integer));
      case Kind::Unsigned:
        return Payload(static_cast<double>(n.unsigned_integer));
      case Kind::Float:
        return Payload(n.number);
      case Kind::String:
        return Payload(std::string(tape.text(n)));
      case Kind::Array: {
        payload::Array out;
        out.reserve(n.count);
        // Elements begin right after the array's own node and stop before n.end. tape.next steps
        // to the following element, past whatever is nested in the current one; a plain increment
        // would visit nested nodes as if they were elements.
        for (std::uint32_t e = i + 1; e < n.end; e = tape.next(e)) {
          auto element = value(e);
          if (!element) return std::unexpected(std::move(element.error()));
          out.push_back(std::move(*element));
        }
        return Payload(std::move(out));
      }
      case Kind::Object: {
        // The markers are tested in the same order as in payload::decode_value, so an object
        // carrying several of them decodes alike on both paths.
        if (tape.find(i, "$u") != 0) return Payload(payload::Undefined{});
        if (const std::uint32_t ref = tape.find(i, "$b"); ref != 0) return binary(ref);
        if (const std::uint32_t inner = tape.find(i, "$esc"); inner != 0) {
          if (tape[inner].kind != Kind::Object)
            return std::unexpected(WireError::protocol("$esc is not an object"));
          // Calling members here instead of value makes marker keys inside the escaped object
          // count as ordinary keys.
          return members(inner);
        }
        return members(i);
      }
    }
    return Payload(payload::Null{});
  }

  std::expected<Payload, WireError> binary(std::uint32_t ref) const {
    // A reference that is no object, or has no text under "k", is reported as truncated, the same
    // error that binary_array gives for an unusable "o" or "n".
    if (tape[ref].kind != Kind::Object) return std::unexpected(WireError::truncated());
    const std::uint32_t kind = tape.find(ref, "k");
    if (kind == 0 || tape[kind].kind != Kind::String) return std::unexpected(WireError::truncated());
    return payload::binary_array(tape.text(tape[kind]), whole_u64(tape.find(ref, "o")),
                                 whole_u64(tape.find(ref, "n")), section, claims);
  }

  std::expected<Payload, WireError> members(std::uint32_t object) const {
    payload::Object out;
    out.reserve(tape[object].count);
    // The callback can only answer whether to go on, so an error is parked here and returned after
    // the walk.
    std::optional<WireError> failure;
    // k is the node of a key; value_of leads from it to the node of its value. The key text is
    // copied into the member, so the payload does not depend on the tape.
    for_each_kept(tape, object, [&](std::uint32_t k) {
      auto member = value(JsonTape::value_of(k));
      if (!member) {
        failure = std::move(member.error());
        return false;
      }
      out.push_back(payload::Member{std::string(tape.text(tape[k])), std::move(*member)});
      return true;
    });
    if (failure) return std::unexpected(std::move(*failure));
    return Payload(std::move(out));
  }
};

// Assembled byte by byte, low byte first, so the pointer needs no alignment and the host's byte
// order plays no part.
std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t read_u32(const std::uint8_t* p) {
  // Each byte is widened to unsigned 32 bits before the shift, so a top byte of 0x80 or more does
  // not land in the sign bit of an int. Bytes 10 01 00 00 give 0x110, which is 272.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// 5 becomes 8, while 0 and 8 stay as they are. Decoder and encoder both use it to find where the
// section starts, so they agree on the padding.
std::uint64_t round_up4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// Writes a payload's JSON form straight into the envelope text and plans its binary
// section without copying any array: each block remembers where its bytes live and the
// offset they get. Gives the same text and section as encode_payload + write_json.
class PayloadTextWriter {
 public:
  // data points into the payload being written, so that payload must stay alive and unchanged
  // until the blocks have been copied. offset counts from the start of the section, not of the
  // frame.
  struct Block {
    const std::uint8_t* data;
    std::size_t size;
    std::uint64_t offset;
  };

  explicit PayloadTextWriter(std::string& text) : text_(text) {}

  void write(const Payload& p) {
    // The visit picks the overload of value() for the kind held; arrays and objects come back to
    // write() for their children.
    std::visit([this](const auto& v) { this->value(v); }, p.value());
  }

  const std::vector<Block>& blocks() const { return blocks_; }
  std::uint64_t section_size() const { return section_size_; }

 private:
  void value(const payload::Undefined&) { put(text_, "{\"$u\":1}"); }
  void value(const payload::Null&) { put(text_, "null"); }
  void value(bool b) { put(text_, b ? "true" : "false"); }
  void value(double d) { put_float(text_, d); }
  void value(const std::string& s) { put_string(text_, s); }
  void value(const payload::Array& a) {
    text_.push_back('[');
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i != 0) text_.push_back(',');
      write(a[i]);
    }
    text_.push_back(']');
  }
  void value(const payload::Object& o) {
    std::vector<std::size_t> slots;
    const bool repeated = payload::distinct_members(o, slots);
    const std::size_t count = repeated ? slots.size() : o.size();
    // Hides whether keys repeat. Members a:1, b:2, a:3 give slots {2, 1}, so at(0) is the last a
    // and the text becomes {"a":3,"b":2}.
    auto at = [&](std::size_t i) -> const payload::Member& { return o[repeated ? slots[i] : i]; };
    bool marker = false;
    // The text is written front to back, so whether an "$esc" wrapper is needed must be known
    // before the first brace; encode_payload can wrap the finished object instead. The scan covers
    // only the kept members, which have the same keys as the full list.
    for (std::size_t i = 0; i < count && !marker; ++i) {
      const std::string& k = at(i).key;
      marker = k == "$b" || k == "$u" || k == "$esc";
    }
    if (marker) put(text_, "{\"$esc\":");
    text_.push_back('{');
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) text_.push_back(',');
      put_string(text_, at(i).key);
      text_.push_back(':');
      write(at(i).value);
    }
    text_.push_back('}');
    if (marker) text_.push_back('}');
  }
  void value(const payload::Bytes& b) { block("u8", b.data(), b.size()); }
  void value(const payload::F32Array& f) {
    block("f32", reinterpret_cast<const std::uint8_t*>(f.data()), f.size() * sizeof(float));
  }

  void block(std::string_view kind, const std::uint8_t* data, std::size_t size) {
    // Has to give the offset that append_block in payload.cpp would give. After 5 bytes, an array
    // of three floats starts at 8, section_size_ becomes 20, and the text reads
    // {"$b":{"k":"f32","o":8,"n":12}}.
    const std::uint64_t offset = round_up4(section_size_);
    section_size_ = offset + size;
    blocks_.push_back(Block{data, size, offset});
    put(text_, "{\"$b\":{\"k\":\"");
    put(text_, kind);
    put(text_, "\",\"o\":");
    put_integer(text_, offset);
    put(text_, ",\"n\":");
    put_integer(text_, static_cast<std::uint64_t>(size));
    put(text_, "}}");
  }

  std::string& text_;
  std::vector<Block> blocks_;
  // End of the last block without padding; the next block, or encode_frame at the very end, rounds
  // it up.
  std::uint64_t section_size_ = 0;
};

}  // namespace

void write_json(const Json& value, std::vector<std::uint8_t>& out) { put_json(out, value); }
void write_json(const Json& value, std::string& out) { put_json(out, value); }

std::string json_text(const Json& value) {
  std::string out;
  put_json(out, value);
  return out;
}

// Checks run in a fixed order: header, JSON, then "c", "id", "s", "t" and "p". A frame with
// several faults reports the first of these.
std::expected<WireFrame, WireError> decode_frame(std::span<const std::uint8_t> message) {
  if (message.size() < 8) return std::unexpected(WireError::truncated());
  if (message[0] != kWireMagic[0] || message[1] != kWireMagic[1]) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "Engine wire frame does not carry the engine wire magic: 0x";
    for (int i = 0; i < 2; ++i) {
      text.push_back(kHex[message[i] >> 4]);
      text.push_back(kHex[message[i] & 0xF]);
    }
    return std::unexpected(WireError::protocol(std::move(text)));
  }
  const std::uint16_t version = read_u16(message.data() + 2);
  if (version != kWireVersion) {
    return std::unexpected(WireError::protocol("Engine wire frame version " + std::to_string(version) +
                                               " is not supported (this build speaks " +
                                               std::to_string(kWireVersion) + ")"));
  }
  // Held in 64 bits so that adding 8 to the largest 32-bit length cannot wrap in the size check
  // that follows.
  const std::uint64_t length = read_u32(message.data() + 4);
  if (8 + length > message.size()) return std::unexpected(WireError::truncated());
  const std::string_view text(reinterpret_cast<const char*>(message.data() + 8),
                              static_cast<std::size_t>(length));
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(
        WireError::protocol("envelope is not valid JSON: byte order mark before the value"));
  }
  // One tape per thread is reused from call to call. The next read replaces its contents, so text
  // taken from it has to be copied into the frame before this function returns.
  thread_local JsonTape tape;
  // The destructor trims the tape on every way out, including the error returns below, after the
  // returned message has been built from it.
  struct Trim {
    JsonTape& tape;
    ~Trim() { tape.trim(); }
  } trim{tape};
  if (!tape.read(text))
    return std::unexpected(WireError::protocol("envelope is not valid JSON: " + tape.error()));
  // With 13 bytes of text the envelope ends at 21 and the section starts at 24. A message without
  // arrays may stop at 21, without padding; it then gets an empty section, since subspan past the
  // end would be undefined.
  const std::uint64_t section_start = round_up4(8 + length);
  const std::span<const std::uint8_t> section = section_start <= message.size()
                                                    ? message.subspan(static_cast<std::size_t>(section_start))
                                                    : std::span<const std::uint8_t>();
  using Kind = JsonTape::Kind;
  // For the optional fields an explicit null counts the same as a missing key.
  auto present = [&](std::uint32_t i) { return i != 0 && tape[i].kind != Kind::Null; };

  WireFrame frame;
  if (const std::uint32_t c = tape.find(0, "c"); present(c)) {
    if (tape[c].kind != Kind::String) {
      return std::unexpected(WireError::protocol(
          "unknown engine channel: " + tarvik_common::diag::peer_text(json_text(tape_json(tape, c)))));
    }
    auto channel = EngineChannel::parse(tape.text(tape[c]));
    if (!channel) return std::unexpected(std::move(channel.error()));
    frame.channel = *channel;
  }
  if (const std::uint32_t id = tape.find(0, "id"); present(id)) {
    // Only integer kinds pass: an id of 7 is accepted, while 7.0, -7 and "7" are rejected with the
    // offending JSON in the message.
    if (tape[id].kind == Kind::Unsigned) {
      frame.id = tape[id].unsigned_integer;
    } else if (tape[id].kind == Kind::Integer && tape[id].integer >= 0) {
      frame.id = static_cast<std::uint64_t>(tape[id].integer);  // "-0"
    } else {
      return std::unexpected(WireError::protocol(
          "frame id is not an integer: " + tarvik_common::diag::peer_text(json_text(tape_json(tape, id)))));
    }
  }
  const std::uint32_t s = tape.find(0, "s");
  // A null or otherwise non-string "s" is also reported as missing; the same holds for "t" below.
  if (s == 0 || tape[s].kind != Kind::String) {
    return std::unexpected(WireError::protocol("envelope field `s` is missing"));
  }
  auto stream = WireStream::parse(tape.text(tape[s]));
  if (!stream) return std::unexpected(std::move(stream.error()));
  frame.stream = *stream;
  const std::uint32_t t = tape.find(0, "t");
  if (t == 0 || tape[t].kind != Kind::String) {
    return std::unexpected(WireError::protocol("envelope field `t` is missing"));
  }
  auto type = WireFrameType::parse(tape.text(tape[t]));
  if (!type) return std::unexpected(std::move(type.error()));
  frame.frame_type = *type;
  if (const std::uint32_t p = tape.find(0, "p"); present(p)) {
    // One set of claims covers the whole payload, so two arrays anywhere in the frame cannot name
    // the same byte.
    payload::SectionClaims claims;
    auto value = TapePayloadDecoder{tape, section, claims}.value(p);
    if (!value) return std::unexpected(std::move(value.error()));
    frame.payload = std::move(*value);
  }
  return frame;
}

std::vector<std::uint8_t> encode_frame(const WireFrame& frame) {
  std::string text;
  text.reserve(128);
  // The fields are written by hand and without escaping, which works because word() returns one of
  // a few fixed lowercase words.
  put(text, "{\"s\":\"");
  put(text, frame.stream.word());
  text.push_back('"');
  if (frame.channel) {
    put(text, ",\"c\":\"");
    put(text, frame.channel->word());
    text.push_back('"');
  }
  put(text, ",\"t\":\"");
  put(text, frame.frame_type.word());
  text.push_back('"');
  if (frame.id) {
    put(text, ",\"id\":");
    put_integer(text, *frame.id);
  }
  // "p" is written even when the payload is null, and it comes last so that the writer can append
  // straight to the envelope text.
  put(text, ",\"p\":");
  // The writer appends to text while walking the payload. Its blocks point into frame.payload,
  // which the caller keeps alive until they are copied below.
  PayloadTextWriter writer(text);
  writer.write(frame.payload);
  text.push_back('}');

  // The section can be placed only now that the text length is final; this is why block offsets
  // are relative to the section. With 45 bytes of text it starts at 56, and a 5-byte section ends
  // at 61, which makes a total of 64.
  const std::uint64_t section_start = round_up4(8 + text.size());
  const std::uint64_t total = round_up4(section_start + writer.section_size());
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(total));
  const auto length = static_cast<std::uint32_t>(text.size());
  // Version and length go out low byte first, matching read_u16 and read_u32.
  const std::uint8_t header[8] = {kWireMagic[0],
                                  kWireMagic[1],
                                  static_cast<std::uint8_t>(kWireVersion & 0xFF),
                                  static_cast<std::uint8_t>(kWireVersion >> 8),
                                  static_cast<std::uint8_t>(length),
                                  static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 24)};
  // Growing to the section start first fills the padding after the text with zeros; header and
  // text are then copied over the front.
  out.resize(static_cast<std::size_t>(section_start), 0);
  std::memcpy(out.data(), header, sizeof header);
  std::memcpy(out.data() + sizeof header, text.data(), text.size());
  for (const auto& block : writer.blocks()) {
    // Offsets ascend, so this resize only grows the buffer and zero-fills the gap before the
    // block. The insert then starts exactly at the offset named in the envelope.
    out.resize(static_cast<std::size_t>(section_start + block.offset), 0);
    out.insert(out.end(), block.data, block.data + block.size);
  }
  // Pads the end to a multiple of 4. The total was reserved earlier, so the buffer has not been
  // reallocated on the way.
  out.resize(static_cast<std::size_t>(total), 0);
  return out;
}

}  // namespace tarvik_engine_host::wire
