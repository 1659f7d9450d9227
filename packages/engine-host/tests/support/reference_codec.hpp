// A second, independent route through the JSON reader and the frame decoder, for
// differential tests and fuzzing: nlohmann's own parser (through its SAX interface with
// a nesting limit) builds the JSON value and payload::decode_payload turns it into a
// payload. The production decoder reads a tape of its own and must agree with this one
// on every input: the same frame, or the same error kind (and message outside the JSON
// reader's own wording).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "diag.hpp"
#include "payload.hpp"
#include "wire.hpp"

namespace tarvik_engine_host::wire::reference {

// Forwards the reader's events to nlohmann's DOM builder, refusing nesting deeper than
// kJsonMaxDepth. The DOM builder's object slot lookup reuses an existing member, which
// gives a repeated key its first position and its last value.
class DepthLimitedDom {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit DepthLimitedDom(Json& result) : dom_(result, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the "[json.exception.parse_error.101] " tag; keep the reader's own wording.
    if (!what.empty() && what.front() == '[') {
      if (const auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error_ = what;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > kJsonMaxDepth) {
      error_ = "nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  std::string error_;
};

inline std::expected<Json, std::string> reference_parse_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("byte order mark before the value"));
  // nlohmann's lexer takes a NUL byte for the end of the input, so "{}\0junk" would pass;
  // a NUL byte is never valid JSON (raw control characters are refused inside strings).
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("NUL byte"));
  Json result;
  DepthLimitedDom handler(result);
  const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &handler,
                                  nlohmann::detail::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (!ok) return std::unexpected(handler.error().empty() ? std::string("malformed JSON") : handler.error());
  return result;
}

inline const Json* reference_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (const auto& [k, v] : obj.get_ref<const Json::object_t&>()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Same value, same number kinds, same member order.
inline bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_json(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto ia = a.items().begin();
      auto ib = b.items().begin();
      for (; ia != a.items().end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !same_json(ia.value(), ib.value())) return false;
      }
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default:
      return a == b;
  }
}

inline std::expected<WireFrame, WireError> reference_decode_frame(std::span<const std::uint8_t> message) {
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
  const std::uint16_t version = static_cast<std::uint16_t>(message[2] | (message[3] << 8));
  if (version != kWireVersion) {
    return std::unexpected(WireError::protocol("Engine wire frame version " + std::to_string(version) +
                                               " is not supported (this build speaks " +
                                               std::to_string(kWireVersion) + ")"));
  }
  const std::uint64_t length = static_cast<std::uint32_t>(
      message[4] | (message[5] << 8) | (message[6] << 16) | (std::uint32_t{message[7]} << 24));
  if (8 + length > message.size()) return std::unexpected(WireError::truncated());
  const std::string_view text(reinterpret_cast<const char*>(message.data() + 8),
                              static_cast<std::size_t>(length));
  auto envelope = reference_parse_json(text);
  if (!envelope)
    return std::unexpected(WireError::protocol("envelope is not valid JSON: " + envelope.error()));
  const std::uint64_t section_start = ((8 + length + 3) & ~std::uint64_t{3});
  const std::span<const std::uint8_t> section = section_start <= message.size()
                                                    ? message.subspan(static_cast<std::size_t>(section_start))
                                                    : std::span<const std::uint8_t>();

  WireFrame frame;
  if (const Json* c = reference_member(*envelope, "c"); c != nullptr && !c->is_null()) {
    if (!c->is_string())
      return std::unexpected(
          WireError::protocol("unknown engine channel: " + tarvik_common::diag::peer_text(json_text(*c))));
    auto channel = EngineChannel::parse(c->get_ref<const std::string&>());
    if (!channel) return std::unexpected(std::move(channel.error()));
    frame.channel = *channel;
  }
  if (const Json* id = reference_member(*envelope, "id"); id != nullptr && !id->is_null()) {
    if (id->is_number_unsigned()) {
      frame.id = id->get<std::uint64_t>();
    } else if (id->is_number_integer() && id->get<std::int64_t>() >= 0) {
      frame.id = static_cast<std::uint64_t>(id->get<std::int64_t>());  // "-0"
    } else {
      return std::unexpected(WireError::protocol("frame id is not an integer: " +
                                                 tarvik_common::diag::peer_text(json_text(*id))));
    }
  }
  const Json* s = reference_member(*envelope, "s");
  if (s == nullptr || !s->is_string())
    return std::unexpected(WireError::protocol("envelope field `s` is missing"));
  auto stream = WireStream::parse(s->get_ref<const std::string&>());
  if (!stream) return std::unexpected(std::move(stream.error()));
  frame.stream = *stream;
  const Json* t = reference_member(*envelope, "t");
  if (t == nullptr || !t->is_string())
    return std::unexpected(WireError::protocol("envelope field `t` is missing"));
  auto type = WireFrameType::parse(t->get_ref<const std::string&>());
  if (!type) return std::unexpected(std::move(type.error()));
  frame.frame_type = *type;
  if (const Json* p = reference_member(*envelope, "p"); p != nullptr && !p->is_null()) {
    auto value = payload::decode_payload(*p, section);
    if (!value) return std::unexpected(std::move(value.error()));
    frame.payload = std::move(*value);
  }
  return frame;
}

// Same payload, float arrays compared bit for bit (they may hold NaN), numbers with
// their sign of zero unless `zero_sign` is false (the encoder writes -0 as 0, so a
// re-encoded frame comes back with +0).
inline bool same_payload(const payload::Payload& a, const payload::Payload& b, bool zero_sign = true) {
  if (a.value().index() != b.value().index()) return false;
  if (const auto* x = a.as_number()) {
    const double y = *b.as_number();
    return (*x == y && (!zero_sign || std::signbit(*x) == std::signbit(y))) || (std::isnan(*x) && std::isnan(y));
  }
  if (const auto* x = a.as_f32()) {
    const auto* y = b.as_f32();
    // Empty arrays may have no storage: memcmp with a null pointer is undefined.
    return x->size() == y->size() &&
           (x->empty() || std::memcmp(x->data(), y->data(), x->size() * sizeof(float)) == 0);
  }
  if (const auto* x = a.as_array()) {
    const auto* y = b.as_array();
    if (x->size() != y->size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!same_payload((*x)[i], (*y)[i], zero_sign)) return false;
    }
    return true;
  }
  if (const auto* x = a.as_object()) {
    const auto* y = b.as_object();
    if (x->size() != y->size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if ((*x)[i].key != (*y)[i].key || !same_payload((*x)[i].value, (*y)[i].value, zero_sign)) return false;
    }
    return true;
  }
  return a == b;
}

inline bool same_frame(const WireFrame& a, const WireFrame& b, bool zero_sign = true) {
  return a.id == b.id && a.stream == b.stream && a.channel == b.channel && a.frame_type == b.frame_type &&
         same_payload(a.payload, b.payload, zero_sign);
}

// Empty when both routes agree on `message`; else what differs.
inline std::string disagreement(std::span<const std::uint8_t> message) {
  const auto fast = decode_frame(message);
  const auto slow = reference_decode_frame(message);
  if (fast.has_value() != slow.has_value()) {
    return fast ? "only the reference refuses: " + slow.error().debug()
                : "only the decoder refuses: " + fast.error().debug();
  }
  if (fast) return same_frame(*fast, *slow) ? std::string() : std::string("decoded frames differ");
  if (fast.error().kind() != slow.error().kind())
    return "error kinds differ: " + fast.error().debug() + " vs " + slow.error().debug();
  constexpr std::string_view kJson = "envelope is not valid JSON: ";
  const bool json_a = fast.error().message().starts_with(kJson),
             json_b = slow.error().message().starts_with(kJson);
  if (json_a != json_b || (!json_a && fast.error().message() != slow.error().message())) {
    return "messages differ: " + fast.error().debug() + " vs " + slow.error().debug();
  }
  return {};
}

// Empty when both JSON readers agree on `text`.
inline std::string json_disagreement(std::string_view text) {
  const auto fast = parse_json(text);
  const auto slow = reference_parse_json(text);
  if (fast.has_value() != slow.has_value()) {
    return fast ? "only the reference refuses: " + slow.error() : "only the reader refuses: " + fast.error();
  }
  if (fast && !same_json(*fast, *slow))
    return "values differ: " + json_text(*fast) + " vs " + json_text(*slow);
  return {};
}

}  // namespace tarvik_engine_host::wire::reference
