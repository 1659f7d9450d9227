// The value of every call argument, call result and event that crosses the engine
// WebSocket: JSON-like, plus an undefined value and typed binary arrays (bytes and
// 32-bit floats) that travel in the frame's binary section.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wire_error.hpp"

namespace tarvik_engine_host::payload {

class Payload;
struct Member;

struct Undefined {
  bool operator==(const Undefined&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};
using Array = std::vector<Payload>;
using Object = std::vector<Member>;  // insertion order kept; duplicate keys possible
using Bytes = std::vector<std::uint8_t>;
using F32Array = std::vector<float>;

// The JSON value type between the codec steps: nlohmann's ordered_json (member order
// kept; integers and floats are distinct number kinds).
using Json = nlohmann::ordered_json;

class Payload {
 public:
  using Value = std::variant<Undefined, Null, bool, double, std::string, Array, Object, Bytes, F32Array>;

  // Special members and the container constructors are defined below, once `Member`
  // is complete (an object's members hold payloads).
  Payload();
  Payload(Undefined v);
  Payload(Null v);
  Payload(std::nullptr_t);
  Payload(bool v);
  Payload(double v);
  Payload(int v);
  Payload(std::int64_t v);
  Payload(std::uint64_t v);
  Payload(std::string v);
  Payload(std::string_view v);
  Payload(const char* v);
  Payload(Array v);
  Payload(Object v);
  Payload(Bytes v);
  Payload(F32Array v);
  Payload(const Payload&);
  Payload(Payload&&) noexcept;
  Payload& operator=(const Payload&);
  Payload& operator=(Payload&&) noexcept;
  ~Payload();

  // Builds an object from key/value pairs in the given order.
  static Payload object(std::initializer_list<std::pair<std::string_view, Payload>> members);
  static Payload array(std::initializer_list<Payload> elements);

  const Value& value() const { return value_; }
  Value& value() { return value_; }

  bool is_undefined() const { return std::holds_alternative<Undefined>(value_); }
  bool is_null() const { return std::holds_alternative<Null>(value_); }
  bool is_bool() const { return std::holds_alternative<bool>(value_); }
  bool is_number() const { return std::holds_alternative<double>(value_); }
  bool is_string() const { return std::holds_alternative<std::string>(value_); }
  bool is_array() const { return std::holds_alternative<Array>(value_); }
  bool is_object() const { return std::holds_alternative<Object>(value_); }
  bool is_bytes() const { return std::holds_alternative<Bytes>(value_); }
  bool is_f32() const { return std::holds_alternative<F32Array>(value_); }

  // nullptr when the value is not of that kind.
  const bool* as_bool() const { return std::get_if<bool>(&value_); }
  const double* as_number() const { return std::get_if<double>(&value_); }
  const std::string* as_string() const { return std::get_if<std::string>(&value_); }
  const Array* as_array() const { return std::get_if<Array>(&value_); }
  Array* as_array() { return std::get_if<Array>(&value_); }
  const Object* as_object() const { return std::get_if<Object>(&value_); }
  Object* as_object() { return std::get_if<Object>(&value_); }
  const Bytes* as_bytes() const { return std::get_if<Bytes>(&value_); }
  Bytes* as_bytes() { return std::get_if<Bytes>(&value_); }
  const F32Array* as_f32() const { return std::get_if<F32Array>(&value_); }
  F32Array* as_f32() { return std::get_if<F32Array>(&value_); }

  // Any thread: the value of the first member whose key equals `key` byte for byte;
  // nullptr when this is not an object or has no such member.
  const Payload* get(std::string_view key) const;
  Payload* get_mut(std::string_view key);

  // Appends a member (objects only; no effect on other kinds).
  void push(std::string key, Payload value);

  bool operator==(const Payload& other) const;

 private:
  Value value_;
};

struct Member {
  std::string key;
  Payload value;
  bool operator==(const Member&) const = default;
};

inline Payload::Payload() : value_(Null{}) {}
inline Payload::Payload(Undefined v) : value_(v) {}
inline Payload::Payload(Null v) : value_(v) {}
inline Payload::Payload(std::nullptr_t) : value_(Null{}) {}
inline Payload::Payload(bool v) : value_(v) {}
inline Payload::Payload(double v) : value_(v) {}
inline Payload::Payload(int v) : value_(static_cast<double>(v)) {}
inline Payload::Payload(std::int64_t v) : value_(static_cast<double>(v)) {}
inline Payload::Payload(std::uint64_t v) : value_(static_cast<double>(v)) {}
inline Payload::Payload(std::string v) : value_(std::move(v)) {}
inline Payload::Payload(std::string_view v) : value_(std::string(v)) {}
inline Payload::Payload(const char* v) : value_(std::string(v)) {}
inline Payload::Payload(Array v) : value_(std::move(v)) {}
inline Payload::Payload(Object v) : value_(std::move(v)) {}
inline Payload::Payload(Bytes v) : value_(std::move(v)) {}
inline Payload::Payload(F32Array v) : value_(std::move(v)) {}
inline Payload::Payload(const Payload&) = default;
inline Payload::Payload(Payload&&) noexcept = default;
inline Payload& Payload::operator=(const Payload&) = default;
inline Payload& Payload::operator=(Payload&&) noexcept = default;
inline Payload::~Payload() = default;

// The bytes of one frame's binary section that its references have named so far. No
// byte may be named twice (the encoder writes every array once, in order, disjoint), so
// the arrays a frame decodes to never hold more than its section: a message cannot be
// multiplied by naming one block many times.
class SectionClaims {
 public:
  // Any thread: names [offset, offset + length) (in the section, checked by the
  // caller). Protocol "binary references overlap: a byte of the binary section is named
  // twice" when one of its bytes was named before; an empty range names nothing.
  std::expected<void, wire::WireError> claim(std::uint64_t offset, std::uint64_t length);

 private:
  static wire::WireError overlap();
  std::map<std::uint64_t, std::uint64_t> claimed_;  // start -> end, disjoint
};

// Any thread: decodes the JSON form of a payload against the frame's binary section
// ("$u" before "$b" before "$esc"); the first failing element or member fails it all,
// as does a reference naming bytes an earlier one named (SectionClaims).
std::expected<Payload, wire::WireError> decode_payload(const Json& json,
                                                       std::span<const std::uint8_t> section);

// Any thread: encodes `payload` into its JSON form, appending its binary arrays to
// `section` (each padded to a 4-byte offset). Cannot fail: non-finite numbers become null.
// Byte and float arrays are appended to `section` as whole blocks.
Json encode_payload(const Payload& payload, std::vector<std::uint8_t>& section);

// Any thread: the JSON object of a binary reference: {"$b":{"k":kind,"o":offset,"n":length}}.
Json binary_ref(std::string_view kind, std::uint64_t offset, std::uint64_t length);

// Any thread: the array a binary reference names, once its members are read: `kind`
// is the "k" text ("u8" or "f32", else Protocol "unknown binary kind: {kind}"),
// `offset` and `length` the "o" and "n" values when they are whole, non-negative
// numbers (none otherwise, giving Truncated). The range is claimed in `claims`, the
// frame's, before its bytes are copied (once).
std::expected<Payload, wire::WireError> binary_array(std::string_view kind,
                                                     std::optional<std::uint64_t> offset,
                                                     std::optional<std::uint64_t> length,
                                                     std::span<const std::uint8_t> section,
                                                     SectionClaims& claims);

// Any thread: ECMAScript Number::prototype.toString (radix 10) of a finite double:
// shortest round-trip digits, plain form from 1e-6 up to below 1e21, exponent form
// otherwise; -0 gives "0". A non-finite value (outside the contract) gives "null".
std::string ecmascript_number(double value);

// Any thread: the members an object keeps once encoded as JSON: a key that occurs more
// than once counts once, at its first position, with its last value. `slots` receives,
// per distinct key in first-position order, the index of the member whose value is
// kept. Returns false (and leaves `slots` untouched) when all keys are distinct, the
// usual case, so callers then take the members as they are.
bool distinct_members(const Object& object, std::vector<std::size_t>& slots);

}  // namespace tarvik_engine_host::payload
