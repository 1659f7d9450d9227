/*
 * Converts payload values to and from their JSON form, with byte and float arrays held outside the
 * JSON in a separate binary section. encode_payload walks a value recursively, appends its arrays
 * to the section and leaves a "$b" reference in place of each; decode_payload walks the JSON back
 * and copies the referenced ranges out through binary_array. Both directions depend on the same
 * marker keys, "$b", "$u" and "$esc", so they have to change together. One SectionClaims object
 * accompanies a whole decode and rejects overlapping references. distinct_members and
 * ecmascript_number also serve the text writer in wire.cpp.
 */
#include "payload.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "diag.hpp"
#include "saturate.hpp"

namespace tarvik_engine_host::payload {

static_assert(std::endian::native == std::endian::little,
              "float arrays travel as little-endian bytes and are copied as whole blocks");
// The length check in binary_array uses a literal 4 while the copies use sizeof(float); the two
// agree only under this condition.
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4);

Payload Payload::object(std::initializer_list<std::pair<std::string_view, Payload>> members) {
  Object obj;
  obj.reserve(members.size());
  // Keys and values are copied, since an initializer_list gives const access only. A repeated key
  // is kept here as a second member and is resolved later by distinct_members.
  for (const auto& [k, v] : members) obj.push_back(Member{std::string(k), v});
  return Payload(std::move(obj));
}

Payload Payload::array(std::initializer_list<Payload> elements) { return Payload(Array(elements)); }

const Payload* Payload::get(std::string_view key) const {
  const Object* obj = as_object();
  if (!obj) return nullptr;
  for (const Member& m : *obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Payload* Payload::get_mut(std::string_view key) {
  // The cast is sound because this overload runs on a non-const object, so the member found is not
  // const either.
  return const_cast<Payload*>(static_cast<const Payload*>(this)->get(key));
}

void Payload::push(std::string key, Payload value) {
  if (Object* obj = as_object()) obj->push_back(Member{std::move(key), std::move(value)});
}

// Compares the held kind first, then the value. Objects are equal only with the same members in
// the same order, repeated keys included, and a NaN makes a payload unequal to itself.
bool Payload::operator==(const Payload& other) const { return value_ == other.value_; }

bool distinct_members(const Object& object, std::vector<std::size_t>& slots) {
  const std::size_t n = object.size();
  // Small objects (nearly all of them) are checked pairwise without allocating.
  constexpr std::size_t kPairwiseLimit = 16;
  if (n <= kPairwiseLimit) {
    bool repeated = false;
    for (std::size_t i = 1; i < n && !repeated; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (object[i].key == object[j].key) {
          repeated = true;
          break;
        }
      }
    }
    // A small object with a repeated key falls through to the map below, which works out the
    // slots; the pairwise pass only answers whether that is needed.
    if (!repeated) return false;
  }
  // key -> position in `slots`
  std::unordered_map<std::string_view, std::size_t> seen;
  // The map's keys are views into the object's own strings, so the object must stay unchanged
  // while this runs.
  seen.reserve(n);
  std::vector<std::size_t> result;
  result.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, inserted] = seen.try_emplace(object[i].key, result.size());
    if (inserted) {
      result.push_back(i);
    } else {
      // The key keeps its first position but now points at the later member. Keys a, b, a give
      // result {0, 1} after two steps and {2, 1} after the third: a comes first, with its last
      // value.
      result[it->second] = i;
    }
  }
  // Reached without repeats when the object is larger than the pairwise limit; returning before
  // the move leaves the caller's slots as they were.
  if (result.size() == n) return false;
  slots = std::move(result);
  return true;
}

std::string ecmascript_number(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0.0) return "0";  // +0 and -0
  // Shortest round-trip digits in scientific form: "[-]d[.ddd]e(+|-)xx".
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  const bool negative = text.front() == '-';
  const std::size_t e_pos = text.find('e');
  // Shortest round-trip output of a double has at most 17 significant digits, so 20 places are
  // enough.
  char digits[20];
  int k = 0;
  for (std::size_t i = negative ? 1 : 0; i < e_pos; ++i) {
    if (text[i] != '.') digits[k++] = text[i];
  }
  int exponent = 0;
  {
    std::size_t i = e_pos + 1;
    // from_chars accepts a leading minus but not a plus, so the plus is stepped over. Without this
    // the parse would fail and leave exponent at 0.
    if (text[i] == '+') ++i;
    std::from_chars(text.data() + i, text.data() + text.size(), exponent);
  }
  // The magnitude is 0.digits x 10^n.
  const int n = exponent + 1;
  std::string out;
  out.reserve(32);
  if (negative) out.push_back('-');
  // Whole numbers: 1500 has digits 15, k = 2 and n = 4, so two zeros are appended.
  if (k <= n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(n));
    out.push_back('.');
    // The point falls inside the digits: with 12345 and n = 3 this completes 123.45.
    out.append(digits + n, static_cast<std::size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    // Small fractions: 0.000001 has exponent -6 and n = -5, so five zeros go between the point and
    // the digit 1.
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    // Exponent form for the rest. 1e21 has n = 22 and gives 1e+21; 1e-7 has n = -6 and gives 1e-7.
    // The exponent is written without the leading zero that to_chars puts in.
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out.push_back('e');
    out.push_back(n - 1 > 0 ? '+' : '-');
    out.append(std::to_string(n - 1 > 0 ? n - 1 : 1 - n));
  }
  return out;
}

Json binary_ref(std::string_view kind, std::uint64_t offset, std::uint64_t length) {
  Json inner = Json::object();
  inner["k"] = std::string(kind);
  inner["o"] = offset;
  inner["n"] = length;
  Json outer = Json::object();
  outer["$b"] = std::move(inner);
  return outer;
}

namespace {

// Pads the section with zero bytes to a multiple of 4 and appends one block.
std::uint64_t append_block(std::vector<std::uint8_t>& section, const std::uint8_t* data, std::size_t size) {
  // Adding 3 and clearing the two low bits rounds up: a section of 5 bytes grows to 8, one of 8
  // stays. The offset is taken after this, so it names the block and not the padding.
  section.resize((section.size() + 3) & ~std::size_t{3}, 0);
  const std::uint64_t offset = section.size();
  section.insert(section.end(), data, data + size);
  return offset;
}

// These keys carry meaning for the decoder. PayloadTextWriter in wire.cpp tests for the same three
// and must stay in step.
bool is_marker_key(std::string_view key) { return key == "$b" || key == "$u" || key == "$esc"; }

}  // namespace

Json encode_payload(const Payload& payload, std::vector<std::uint8_t>& section) {
  // Nested values share the one section by reference, so blocks are laid down in the order the
  // walk meets them and offsets count from the start of the section.
  struct Visitor {
    std::vector<std::uint8_t>& section;
    Json operator()(const Undefined&) const {
      Json obj = Json::object();
      obj["$u"] = 1;
      return obj;
    }
    Json operator()(const Null&) const { return nullptr; }
    Json operator()(bool b) const { return b; }
    Json operator()(double d) const { return std::isfinite(d) ? Json(d) : Json(nullptr); }
    Json operator()(const std::string& s) const { return s; }
    Json operator()(const Array& a) const {
      Json arr = Json::array();
      arr.get_ref<Json::array_t&>().reserve(a.size());
      for (const Payload& e : a) arr.push_back(encode_payload(e, section));
      return arr;
    }
    Json operator()(const Object& o) const {
      Json obj = Json::object();
      // Keys are distinct here, so members go straight to the end of the member list
      // (the map's own emplace would search it first).
      auto& members = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
      members.reserve(o.size());
      bool marker = false;
      auto add = [&](const Member& m) {
        marker = marker || is_marker_key(m.key);
        members.emplace_back(m.key, encode_payload(m.value, section));
      };
      std::vector<std::size_t> slots;
      // Only the kept members are encoded, so arrays under an overwritten duplicate key add no
      // bytes to the section.
      if (distinct_members(o, slots)) {
        for (std::size_t i : slots) add(o[i]);
      } else {
        for (const Member& m : o) add(m);
      }
      // An ordinary object that happens to use a marker key is wrapped so that the decoder does
      // not take it for a marker: a member "$u" with value 5 becomes {"$esc":{"$u":5}}.
      if (!marker) return obj;
      Json outer = Json::object();
      outer["$esc"] = std::move(obj);
      return outer;
    }
    Json operator()(const Bytes& b) const {
      const std::uint64_t offset = append_block(section, b.data(), b.size());
      return binary_ref("u8", offset, b.size());
    }
    Json operator()(const F32Array& f) const {
      // The reference carries a length in bytes, not in elements: three floats give "n" = 12.
      const std::size_t size = f.size() * sizeof(float);
      const std::uint64_t offset =
          append_block(section, reinterpret_cast<const std::uint8_t*>(f.data()), size);
      return binary_ref("f32", offset, size);
    }
  };
  return std::visit(Visitor{section}, payload.value());
}

namespace {

// "o" and "n" of a binary reference: a JSON number whose value is finite, not negative
// and whole; integers are taken exactly.
std::optional<std::uint64_t> whole_u64(const Json* j) {
  if (j == nullptr) return std::nullopt;
  switch (j->type()) {
    case Json::value_t::number_unsigned:
      return j->get<std::uint64_t>();
    case Json::value_t::number_integer: {
      const std::int64_t v = j->get<std::int64_t>();
      if (v < 0) return std::nullopt;
      return static_cast<std::uint64_t>(v);
    }
    case Json::value_t::number_float: {
      // A whole number written as a float is accepted, such as 12.0 for 12, while 1.5 gives no
      // value.
      const double v = j->get<double>();
      if (!tarvik_common::saturate::is_whole_u64(v)) return std::nullopt;
      return tarvik_common::saturate::to_int<std::uint64_t>(v);
    }
    default:
      return std::nullopt;
  }
}

// Linear search that returns the first match, or nullptr both for a missing key and for a value
// that is not an object, so callers need no type check beforehand.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (const auto& [k, v] : obj.get_ref<const Json::object_t&>()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Declared ahead because decode_members and decode_value call each other.
std::expected<Payload, wire::WireError> decode_value(const Json& json, std::span<const std::uint8_t> section,
                                                     SectionClaims& claims);

std::expected<Payload, wire::WireError> decode_binary(const Json& ref, std::span<const std::uint8_t> section,
                                                      SectionClaims& claims) {
  if (!ref.is_object()) return std::unexpected(wire::WireError::truncated());
  const Json* kind = member(ref, "k");
  if (kind == nullptr || !kind->is_string()) return std::unexpected(wire::WireError::truncated());
  return binary_array(kind->get_ref<const std::string&>(), whole_u64(member(ref, "o")),
                      whole_u64(member(ref, "n")), section, claims);
}

std::expected<Payload, wire::WireError> decode_members(const Json& obj, std::span<const std::uint8_t> section,
                                                       SectionClaims& claims) {
  const auto& members = obj.get_ref<const Json::object_t&>();
  Object out;
  out.reserve(members.size());
  for (const auto& [k, v] : members) {
    auto value = decode_value(v, section, claims);
    // The first failure ends the whole decode; the members gathered so far are dropped with the
    // local object.
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(Member{k, std::move(*value)});
  }
  return Payload(std::move(out));
}

std::expected<Payload, wire::WireError> decode_value(const Json& json, std::span<const std::uint8_t> section,
                                                     SectionClaims& claims) {
  switch (json.type()) {
    case Json::value_t::null:
      return Payload(Null{});
    case Json::value_t::boolean:
      return Payload(json.get<bool>());
    case Json::value_t::string:
      return Payload(json.get_ref<const std::string&>());
    case Json::value_t::number_float:
      return Payload(json.get<double>());
    case Json::value_t::number_integer:
      // Payload numbers are doubles, so integers beyond 2^53 can lose their lowest bits:
      // 9007199254740993 becomes 9007199254740992.
      return Payload(static_cast<double>(json.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
      return Payload(static_cast<double>(json.get<std::uint64_t>()));
    case Json::value_t::array: {
      const auto& elements = json.get_ref<const Json::array_t&>();
      Array out;
      out.reserve(elements.size());
      for (const Json& e : elements) {
        auto value = decode_value(e, section, claims);
        if (!value) return std::unexpected(std::move(value.error()));
        out.push_back(std::move(*value));
      }
      return Payload(std::move(out));
    }
    case Json::value_t::object: {
      // The mere presence of "$u" decides; its value and any other members are ignored.
      if (member(json, "$u") != nullptr) return Payload(Undefined{});
      if (const Json* ref = member(json, "$b")) return decode_binary(*ref, section, claims);
      if (const Json* inner = member(json, "$esc")) {
        if (!inner->is_object()) return std::unexpected(wire::WireError::protocol("$esc is not an object"));
        // The wrapped object goes to decode_members and not to decode_value, so its own marker
        // keys are read as plain keys. The values below it still go through decode_value and may
        // hold markers of their own.
        return decode_members(*inner, section, claims);
      }
      return decode_members(json, section, claims);
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;  // never produced by the reader
  }
  return Payload(Null{});
}

}  // namespace

// Keeps the claimed ranges disjoint, which is what lets a new range be checked against its two
// neighbours alone. The end is computed without an overflow check, so the caller must have bounded
// the range first, as binary_array does.
std::expected<void, wire::WireError> SectionClaims::claim(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return {};
  const std::uint64_t end = offset + length;
  // The encoder writes its blocks in order: the usual claim lies past every earlier one.
  if (claimed_.empty() || claimed_.rbegin()->second <= offset) {
    claimed_.emplace_hint(claimed_.end(), offset, end);
    return {};
  }
  auto next = claimed_.lower_bound(offset);  // the first claim starting at or after `offset`
  if (next != claimed_.end() && next->first < end) return std::unexpected(overlap());
  // The range that starts before offset may still reach into the new one: with [0, 8) and [12, 16)
  // claimed, a claim of [4, 6) clears the next range but fails here, as 8 > 4.
  if (next != claimed_.begin() && std::prev(next)->second > offset) return std::unexpected(overlap());
  claimed_.emplace_hint(next, offset, end);
  return {};
}

wire::WireError SectionClaims::overlap() {
  return wire::WireError::protocol("binary references overlap: a byte of the binary section is named twice");
}

std::expected<Payload, wire::WireError> binary_array(std::string_view kind,
                                                     std::optional<std::uint64_t> offset,
                                                     std::optional<std::uint64_t> length,
                                                     std::span<const std::uint8_t> section,
                                                     SectionClaims& claims) {
  using wire::WireError;
  const bool is_f32 = kind == "f32";
  if (!is_f32 && kind != "u8")
    return std::unexpected(
        WireError::protocol("unknown binary kind: " + tarvik_common::diag::peer_text(kind)));
  if (!offset || !length) return std::unexpected(WireError::truncated());
  // Tested by subtraction because the sum in the next check could wrap around to a small number
  // and pass.
  if (*length > std::numeric_limits<std::uint64_t>::max() - *offset)
    return std::unexpected(WireError::truncated());
  if (*offset + *length > section.size()) return std::unexpected(WireError::truncated());
  if (is_f32 && *length % 4 != 0) return std::unexpected(WireError::truncated());
  // Claimed after the kind and range checks, which establish that the sum inside claim cannot
  // wrap, and before the copy, so an overlapping reference allocates nothing.
  if (auto claimed = claims.claim(*offset, *length); !claimed)
    return std::unexpected(std::move(claimed.error()));
  const std::uint8_t* data = section.data() + *offset;
  const auto size = static_cast<std::size_t>(*length);
  if (!is_f32) return Payload(Bytes(data, data + size));
  F32Array floats;
  // The section may start at any address and a sender may choose any offset, so alignment is
  // tested on the actual pointer; a misaligned block is copied with memcpy instead of being read
  // as floats.
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
    // One block copy, without first zeroing the new array.
    const auto* first = reinterpret_cast<const float*>(data);
    floats.assign(first, first + size / sizeof(float));
  } else {
    floats.resize(size / sizeof(float));
    // An empty array has no storage: memcpy with a null destination is undefined.
    if (size != 0) std::memcpy(floats.data(), data, size);
  }
  return Payload(std::move(floats));
}

std::expected<Payload, wire::WireError> decode_payload(const Json& json,
                                                       std::span<const std::uint8_t> section) {
  // Claims last for one call, so all references of a frame have to be decoded in the same call to
  // be checked against each other.
  SectionClaims claims;
  return decode_value(json, section, claims);
}

}  // namespace tarvik_engine_host::payload
