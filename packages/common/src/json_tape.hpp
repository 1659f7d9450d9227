// The project's JSON reader. It reads a JSON text into a flat tape of nodes (one
// allocation, reused by the calling thread) from which the wire decoder builds payloads
// directly and `parse_json` builds JSON values (nlohmann ordered_json).
//
// Rules: strict RFC 8259 grammar; whitespace is space, tab, line feed and carriage return
// only; nothing but whitespace after the value; strings must be well-formed UTF-8 (no
// encoded or escaped lone surrogates); nesting deeper than 128 arrays and objects is
// refused; integers without fraction or exponent are kept apart from floats (negative
// ones as signed 64-bit, others as unsigned 64-bit, a float when out of range); a float
// literal whose value overflows a double is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_common::json {

// Arrays and objects nest at most this deep.
inline constexpr std::size_t kJsonMaxDepth = 128;

class JsonTape {
 public:
  enum class Kind : std::uint8_t { Null, False, True, Integer, Unsigned, Float, String, Array, Object };

  struct Node {
    Kind kind;
    bool in_arena;        // String: the text was unescaped into the arena
    std::uint32_t end;    // index one past this node's subtree
    std::uint32_t count;  // Array: elements; Object: members; String: length in bytes
    union {
      std::int64_t integer;
      std::uint64_t unsigned_integer;
      double number;
      std::uint64_t text_offset;  // String: into the source text or the arena
    };
  };

  // Any thread: reads `text`; false with `error()` set when it is not accepted. The tape
  // refers to `text`, which must outlive every use of the nodes.
  bool read(std::string_view text);

  const std::string& error() const { return error_; }
  const Node& operator[](std::uint32_t i) const { return nodes_[i]; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(nodes_.size()); }

  // The text of a String node (object keys are String nodes too).
  std::string_view text(const Node& n) const {
    const char* base = n.in_arena ? arena_.data() : source_.data();
    return {base + n.text_offset, n.count};
  }

  // Objects: members sit right after their object as key node, value subtree, ...
  // Index of the value of the member whose key node is at `key`.
  static std::uint32_t value_of(std::uint32_t key) { return key + 1; }
  std::uint32_t next(std::uint32_t i) const { return nodes_[i].end; }

  // The value of the last member with this key (the one a repeated key keeps), or 0
  // (never a value index) when `object` is not an Object or has no such member.
  std::uint32_t find(std::uint32_t object, std::string_view key) const;

  // Drops memory kept for reuse above a bound, after reading a very large text.
  void trim();

 private:
  bool fail(std::string message);

  std::vector<Node> nodes_;
  std::string arena_;
  std::string_view source_;
  std::string error_;
};

// The members an object keeps: per distinct key in first-position order, the index of the
// key node of its last occurrence. Empty when all keys are distinct.
std::vector<std::uint32_t> kept_members(const JsonTape& tape, std::uint32_t object);

// Calls `f(key_index)` for each member an object keeps (a repeated key keeps its last
// value, at its first position), in order; stops when `f` returns false.
template <typename F>
bool for_each_kept(const JsonTape& tape, std::uint32_t object, F&& f) {
  const std::vector<std::uint32_t> kept = kept_members(tape, object);
  if (kept.empty()) {
    for (std::uint32_t k = object + 1; k < tape[object].end; k = tape.next(JsonTape::value_of(k))) {
      if (!f(k)) return false;
    }
  } else {
    for (std::uint32_t k : kept) {
      if (!f(k)) return false;
    }
  }
  return true;
}

// The JSON value of the subtree at node `i`.
nlohmann::ordered_json tape_json(const JsonTape& tape, std::uint32_t i);

// Any thread: reads a whole JSON text by the rules above (a byte-order mark is refused)
// into a JSON value; the error text says why it was refused.
std::expected<nlohmann::ordered_json, std::string> parse_json(std::string_view text);

}  // namespace tarvik_common::json
