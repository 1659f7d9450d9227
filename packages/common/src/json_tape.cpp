/*
 * Turns JSON text into a flat vector of nodes in document order, then answers lookups on it or
 * converts it to nlohmann values. The reader appends a container's node before its children and
 * fills in its count and end index once they are read, so a walk can jump over a whole subtree.
 * Strings without escapes stay as offsets into the source text, and strings with escapes are
 * decoded into a shared arena. Duplicate keys stay on the tape and are resolved by the code that
 * walks it. Reading must succeed before nodes are used, and trimming must come after their last
 * use.
 */
#include "json_tape.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>


namespace tarvik_common::json {

namespace {

// Length of the well-formed UTF-8 sequence at `p` (which starts with a byte >= 0x80),
// or 0 when it is ill-formed or cut off.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  // Tests the bound before loading the byte, so a sequence cut off at the end of the text gives 0
  // without reading past it.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  // 0xC0 and 0xC1 could only start overlong two-byte forms, so they fall through to 0, as do stray
  // continuation bytes and leads above 0xF4.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  // After 0xE0 a second byte below 0xA0 would encode a code point that fits in two bytes. The 0x90
  // bound after 0xF0 plays the same part for four-byte forms.
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // Capping the second byte at 0x9F keeps out U+D800..U+DFFF, the surrogates.
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // The 0x8F cap stops at U+10FFFF, the last Unicode code point.
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the shortest form by size and emits six bits per trailing byte: 0x20AC gives E2 82 AC. It
// does not check `cp`; `escape` has already refused lone surrogates, and a combined pair cannot
// exceed 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Recursive descent over the text; recursion is bounded by the nesting limit.
class JsonTapeReader {
 public:
  JsonTapeReader(std::string_view text, std::vector<JsonTape::Node>& nodes, std::string& arena,
                 std::string& error)
      : p_(text.data()),
        begin_(text.data()),
        end_(text.data() + text.size()),
        nodes_(nodes),
        arena_(arena),
        error_(error) {}

  // The first node pushed is the root, so a successful read has the whole value at index 0. Depth
  // starts at 0 and grows by one on entering a container, so 128 nested arrays pass and the 129th
  // is refused.
  bool run() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    if (p_ != end_) return fail("unexpected text after the value");
    return true;
  }

 private:
  using Node = JsonTape::Node;
  using Kind = JsonTape::Kind;

  // Reports the offset of `p_` at the time of the call, so whether a caller advances before or
  // after its check decides the byte named. Callers pass the false straight up, so the first error
  // is the one kept.
  bool fail(std::string_view what) {
    error_ = "syntax error at byte " + std::to_string(p_ - begin_) + ": " + std::string(what);
    return false;
  }

  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  std::uint32_t push(Kind kind) {
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    Node& n = nodes_.emplace_back();
    n.kind = kind;
    n.in_arena = false;
    // Already right for scalars and keys, whose subtree is the node itself. Arrays and objects
    // overwrite it after their last child.
    n.end = index + 1;
    n.count = 0;
    n.unsigned_integer = 0;
    return index;
  }

  // Looks only at the word itself. For `truex` it pushes True, and the caller then refuses the `x`
  // where it expects a separator, a closing bracket or the end of the text.
  bool literal(std::string_view word, Kind kind) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return fail("invalid literal");
    }
    p_ += word.size();
    push(kind);
    return true;
  }

  bool value(std::size_t depth) {
    if (p_ == end_) return fail("unexpected end of input");
    switch (*p_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        return literal("true", Kind::True);
      case 'f':
        return literal("false", Kind::False);
      case 'n':
        return literal("null", Kind::Null);
      default:
        if (*p_ == '-' || is_digit(*p_)) return number();
        return fail("unexpected character");
    }
  }

  // Runs before the container's node is pushed or its children are read, which bounds the call
  // stack however many brackets the text opens.
  bool enter(std::size_t depth) {
    if (depth > kJsonMaxDepth) return fail("nesting deeper than 128 levels");
    return true;
  }

  bool array(std::size_t depth) {
    if (!enter(depth)) return false;
    // Kept as an index, not a reference, because pushing the children can reallocate `nodes_`.
    const std::uint32_t index = push(Kind::Array);
    ++p_;
    skip_space();
    std::uint32_t count = 0;
    // An empty array is accepted only here. After a comma the loop demands another value, so
    // `[1,]` fails on the `]`.
    if (p_ != end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        skip_space();
        if (!value(depth)) return false;
        ++count;
        skip_space();
        if (p_ == end_) return fail("unexpected end of input in an array");
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ == ']') {
          ++p_;
          break;
        }
        return fail("expected ',' or ']'");
      }
    }
    nodes_[index].count = count;
    // For `[1,[2]]` the nodes are outer array, 1, inner array, 2. The inner array at index 2 and
    // the outer one at 0 both get end 4, while the outer count is 2 because it covers direct
    // elements only.
    nodes_[index].end = static_cast<std::uint32_t>(nodes_.size());
    return true;
  }

  bool object(std::size_t depth) {
    if (!enter(depth)) return false;
    const std::uint32_t index = push(Kind::Object);
    ++p_;
    skip_space();
    std::uint32_t count = 0;
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        skip_space();
        // Also catches a trailing comma: in `{"a":1,}` the loop comes back here and finds `}`.
        if (p_ == end_ || *p_ != '"') return fail("expected a member name");
        // Pushes exactly one node for the key, so the value that follows lands at the key's index
        // plus one. `value_of` depends on that adjacency.
        if (!string()) return false;
        skip_space();
        if (p_ == end_ || *p_ != ':') return fail("expected ':'");
        ++p_;
        skip_space();
        if (!value(depth)) return false;
        ++count;
        skip_space();
        if (p_ == end_) return fail("unexpected end of input in an object");
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ == '}') {
          ++p_;
          break;
        }
        return fail("expected ',' or '}'");
      }
    }
    nodes_[index].count = count;
    nodes_[index].end = static_cast<std::uint32_t>(nodes_.size());
    return true;
  }

  // Scans in place until the closing quote or the first backslash. Only in the second case are
  // bytes copied, and the scan then goes on from the same position. The node is pushed once the
  // closing quote is found, so its length is known by then.
  bool string() {
    ++p_;  // opening quotation mark
    const char* start = p_;
    // Fast path: no escapes; the text stays in the source.
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        const std::uint32_t index = push(Kind::String);
        nodes_[index].text_offset = static_cast<std::uint64_t>(start - begin_);
        nodes_[index].count = static_cast<std::uint32_t>(p_ - start);
        ++p_;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return fail("control character in a string");
      if (c < 0x80) {
        ++p_;
        continue;
      }
      const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return fail("invalid UTF-8 in a string");
      p_ += n;
    }
    if (p_ == end_) return fail("unterminated string");
    // Slow path: unescape into the arena.
    const std::size_t offset = arena_.size();
    // The part already checked goes in first, so the decoded string is contiguous: for `ab\n` the
    // arena gains `ab`, then a line feed, and the count is 3. An offset is stored because the
    // arena can move as it grows.
    arena_.append(start, static_cast<std::size_t>(p_ - start));
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        const std::uint32_t index = push(Kind::String);
        nodes_[index].in_arena = true;
        nodes_[index].text_offset = offset;
        nodes_[index].count = static_cast<std::uint32_t>(arena_.size() - offset);
        ++p_;
        return true;
      }
      if (c == '\\') {
        // Consumes the whole escape, so an escaped quotation mark never reaches the closing-quote
        // test above.
        if (!escape()) return false;
        continue;
      }
      if (c < 0x20) return fail("control character in a string");
      if (c < 0x80) {
        arena_.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return fail("invalid UTF-8 in a string");
      arena_.append(p_, n);
      p_ += n;
    }
    return fail("unterminated string");
  }

  bool hex4(std::uint32_t& out) {
    // Checked up front, since the loop below indexes four bytes without testing the end.
    if (end_ - p_ < 4) return fail("incomplete \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return fail("invalid \\u escape");
      out = (out << 4) | static_cast<std::uint32_t>(d);
    }
    p_ += 4;
    return true;
  }

  bool escape() {
    ++p_;  // backslash
    if (p_ == end_) return fail("unterminated string");
    const char c = *p_++;
    switch (c) {
      case '"':
        arena_.push_back('"');
        return true;
      case '\\':
        arena_.push_back('\\');
        return true;
      case '/':
        arena_.push_back('/');
        return true;
      case 'b':
        arena_.push_back('\b');
        return true;
      case 'f':
        arena_.push_back('\f');
        return true;
      case 'n':
        arena_.push_back('\n');
        return true;
      case 'r':
        arena_.push_back('\r');
        return true;
      case 't':
        arena_.push_back('\t');
        return true;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        // A low surrogate is valid only as the second half of a pair, and the branch below
        // consumes that half itself. One met here therefore has no partner.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
            return fail("high surrogate escape without a low one");
          p_ += 2;
          std::uint32_t low = 0;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("high surrogate escape without a low one");
          // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(arena_, cp);
        return true;
      }
      default:
        return fail("invalid escape");
    }
  }

  // Checks the JSON grammar by hand before converting, because `from_chars` is more lenient, for
  // example about leading zeros. A leading 0 ends the integer part, so in `01` the `1` is left
  // over and the caller refuses it.
  bool number() {
    const char* start = p_;
    bool integral = true;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return fail("invalid number");
    if (*p_ == '0') {
      ++p_;
    } else if (is_digit(*p_)) {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return fail("invalid number");
    }
    if (p_ != end_ && *p_ == '.') {
      // A fraction or an exponent makes the number a Float even when its value is whole, as in
      // `1.0` or `1e2`.
      integral = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail("invalid number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail("invalid number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (integral) {
      // The sign picks the kind: `-5` becomes Integer and `5` becomes Unsigned. When the
      // conversion reports out of range, as for 18446744073709551616, control falls through to the
      // double below.
      if (*start == '-') {
        std::int64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          nodes_[push(Kind::Integer)].integer = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          nodes_[push(Kind::Unsigned)].unsigned_integer = v;
          return true;
        }
      }
    }
    // A float, or an integer out of the 64-bit ranges.
    double v = 0;
    const auto res = std::from_chars(start, p_, v);
    if (res.ec == std::errc::result_out_of_range) {
      // Underflow reads as the nearest double (zero or subnormal); overflow is refused.
      const std::string copy(start, p_);
      // `from_chars` leaves `v` at 0 for both overflow and underflow, so `strtod` tells them
      // apart: `1e-400` gives 0, while `1e400` gives infinity and is refused below. The copy
      // supplies the terminating null that `strtod` needs.
      v = std::strtod(copy.c_str(), nullptr);
    } else if (res.ec != std::errc() || res.ptr != p_) {
      return fail("invalid number");
    }
    if (!std::isfinite(v)) return fail("number overflow");
    nodes_[push(Kind::Float)].number = v;
    return true;
  }

  const char* p_;
  const char* begin_;
  const char* end_;
  std::vector<JsonTape::Node>& nodes_;
  std::string& arena_;
  std::string& error_;
};

bool JsonTape::read(std::string_view text) {
  // Clearing normally keeps the capacity, which lets a reused tape read without allocating again.
  // It also invalidates the nodes and arena text of the previous read.
  nodes_.clear();
  arena_.clear();
  error_.clear();
  source_ = text;
  // Each node consumes at least one byte of text, so this bound keeps node indexes, end indexes
  // and string lengths within 32 bits.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return fail("text too long");
  JsonTapeReader reader(text, nodes_, arena_, error_);
  return reader.run();
}

bool JsonTape::fail(std::string message) {
  error_ = std::move(message);
  return false;
}

// Does not stop at the first match, so with repeated keys the last one wins. Each call is a linear
// walk over the object's direct members.
std::uint32_t JsonTape::find(std::uint32_t object, std::string_view key) const {
  const Node& o = nodes_[object];
  if (o.kind != Kind::Object) return 0;
  std::uint32_t found = 0;
  // Steps from the key to the end of its value, passing over nested members. In
  // `{"a":{"b":1},"c":2}` the walk goes from key 1 directly to key 5.
  for (std::uint32_t k = object + 1; k < o.end; k = nodes_[value_of(k)].end) {
    if (text(nodes_[k]) == key) found = value_of(k);
  }
  return found;
}

void JsonTape::trim() {
  constexpr std::size_t kKeepNodes = 1 << 16;
  constexpr std::size_t kKeepArena = 1 << 20;
  // Swapping with an empty vector releases the memory, which `clear` would not. The nodes are gone
  // afterwards, so callers must have finished with them.
  if (nodes_.capacity() > kKeepNodes) std::vector<Node>().swap(nodes_);
  if (arena_.capacity() > kKeepArena) std::string().swap(arena_);
}

std::vector<std::uint32_t> kept_members(const JsonTape& tape, std::uint32_t object) {
  const auto& o = tape[object];
  constexpr std::uint32_t kPairwiseLimit = 16;
  // Small objects are checked with at most 120 key comparisons on a stack array, so the usual case
  // of distinct keys needs no heap allocation. A repeat sends them to the map below, which starts
  // again from the first member.
  if (o.count <= kPairwiseLimit) {
    std::uint32_t keys[kPairwiseLimit];
    std::uint32_t n = 0;
    bool repeated = false;
    for (std::uint32_t k = object + 1; k < o.end && !repeated; k = tape.next(JsonTape::value_of(k))) {
      for (std::uint32_t j = 0; j < n; ++j) {
        if (tape.text(tape[keys[j]]) == tape.text(tape[k])) {
          repeated = true;
          break;
        }
      }
      keys[n++] = k;
    }
    if (!repeated) return {};
  }
  std::unordered_map<std::string_view, std::size_t> seen;
  seen.reserve(o.count);
  std::vector<std::uint32_t> kept;
  kept.reserve(o.count);
  for (std::uint32_t k = object + 1; k < o.end; k = tape.next(JsonTape::value_of(k))) {
    // Maps each key to its slot in `kept`. A repeat replaces the index in that slot, holding the
    // first position but taking the last value: `{"a":1,"b":2,"a":3}` gives key nodes 5 and 3. The
    // views point into the tape's text, so the tape must not change meanwhile.
    auto [it, inserted] = seen.try_emplace(tape.text(tape[k]), kept.size());
    if (inserted) {
      kept.push_back(k);
    } else {
      kept[it->second] = k;
    }
  }
  if (kept.size() == o.count) return {};
  return kept;
}

// Recurses once per nesting level, which the reader's depth limit bounds. Strings are copied, so
// the result does not depend on the tape or the source text.
nlohmann::ordered_json tape_json(const JsonTape& tape, std::uint32_t i) {
  using Json = nlohmann::ordered_json;
  using Kind = JsonTape::Kind;
  const auto& n = tape[i];
  switch (n.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::False:
      return false;
    case Kind::True:
      return true;
    case Kind::Integer:
      return Json(static_cast<Json::number_integer_t>(n.integer));
    case Kind::Unsigned:
      return Json(static_cast<Json::number_unsigned_t>(n.unsigned_integer));
    case Kind::Float:
      return Json(n.number);
    case Kind::String:
      return Json(std::string(tape.text(n)));
    case Kind::Array: {
      Json arr = Json::array();
      auto& elements = arr.get_ref<Json::array_t&>();
      elements.reserve(n.count);
      for (std::uint32_t e = i + 1; e < n.end; e = tape.next(e)) elements.push_back(tape_json(tape, e));
      return arr;
    }
    case Kind::Object: {
      Json obj = Json::object();
      // Appends to the underlying vector, avoiding the linear key search that `ordered_map` does
      // on each insertion. This is correct only because `for_each_kept` yields each key once.
      auto& members = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
      members.reserve(n.count);
      for_each_kept(tape, i, [&](std::uint32_t k) {
        members.emplace_back(std::string(tape.text(tape[k])), tape_json(tape, JsonTape::value_of(k)));
        return true;
      });
      return obj;
    }
  }
  // Reached only for a value outside the enumeration, since each enumerator returns in the switch.
  return nullptr;
}

std::expected<nlohmann::ordered_json, std::string> parse_json(std::string_view text) {
  // Gives this case its own message; the reader would otherwise report just an unexpected
  // character at byte 0.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("byte order mark before the value"));
  // One tape per thread reuses its buffers across calls without locking.
  thread_local JsonTape tape;
  if (!tape.read(text)) {
    std::string error = tape.error();
    tape.trim();
    return std::unexpected(std::move(error));
  }
  // Must be built before `trim`, which may free the nodes it reads.
  nlohmann::ordered_json result = tape_json(tape, 0);
  tape.trim();
  return result;
}

}  // namespace tarvik_common::json
