/*
 * Writes a payload tree as one canonical JSON text and hashes that text with 64-bit FNV-1a, so
 * documents that differ only in the order of distinct keys get the same sum. The text is completed
 * in a string first and hashed afterwards, so a refused document never yields a partial sum. The
 * writer opens each value in turn and keeps the open containers on its own stack, closing each one
 * when its children run out.
 */
#include "session_checksum.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarvik_engine_host::session_checksum {

using payload::Payload;

namespace {

// Iterative walk: a document may nest deeper than the call stack would allow for a
// recursive writer (the wire reader caps nesting, in-process documents do not).
struct Frame {
  // Borrowed from the caller's tree, which has to stay alive and unchanged during the walk.
  const Payload* value;
  // Objects: member indices in canonical order. Arrays: unused.
  std::vector<std::size_t> order;
  // Position of the next child. Zero also means that nothing has been written yet, so no comma is
  // due.
  std::size_t next = 0;
};

// JSON has no spelling for NaN or infinity, so both become null and hash like a real null.
void append_number(double number, std::string& output) {
  if (!std::isfinite(number)) {
    output += "null";
    return;
  }
  output += payload::ecmascript_number(number);
}

}  // namespace

void append_json_string(std::string_view text, std::string& output) {
  static constexpr char kHex[] = "0123456789abcdef";
  output.push_back('"');
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
    // control characters below. The unsigned copy keeps it out of the escape branch.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        output += "\\\"";
        break;
      case '\\':
        output += "\\\\";
        break;
      case '\b':
        output += "\\b";
        break;
      case '\f':
        output += "\\f";
        break;
      case '\n':
        output += "\\n";
        break;
      case '\r':
        output += "\\r";
        break;
      case '\t':
        output += "\\t";
        break;
      default:
        if (byte < 0x20) {
          output += "\\u00";
          output.push_back(kHex[byte >> 4]);
          output.push_back(kHex[byte & 0xf]);
        } else {
          output.push_back(c);
        }
    }
  }
  output.push_back('"');
}

std::string json_string(std::string_view text) {
  std::string out;
  // Room for the text and its two quotation marks; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  append_json_string(text, out);
  return out;
}

std::expected<void, HostError> stable_stringify(const Payload& value, std::string& output) {
  std::vector<Frame> stack;
  // Writes a scalar, or opens a container by pushing its frame.
  auto begin = [&](const Payload& v) -> bool {
    // For a container this writes only the opening bracket. The loop below writes the children and
    // the closing bracket.
    return std::visit(
        [&](const auto& alt) -> bool {
          using T = std::decay_t<decltype(alt)>;
          // An undefined member keeps its key and reads as null, unlike in JSON.stringify, which
          // drops such members from objects.
          if constexpr (std::is_same_v<T, payload::Undefined> || std::is_same_v<T, payload::Null>) {
            output += "null";
          } else if constexpr (std::is_same_v<T, bool>) {
            output += alt ? "true" : "false";
          } else if constexpr (std::is_same_v<T, double>) {
            append_number(alt, output);
          } else if constexpr (std::is_same_v<T, std::string>) {
            append_json_string(alt, output);
          } else if constexpr (std::is_same_v<T, payload::Array>) {
            output.push_back('[');
            stack.push_back(Frame{&v, {}, 0});
          } else if constexpr (std::is_same_v<T, payload::Object>) {
            output.push_back('{');
            Frame frame{&v, {}, 0};
            frame.order.resize(alt.size());
            // Indices are sorted instead of members, so the document stays untouched. Keys b, a, b
            // give the order 1, 0, 2: the two equal keys keep their document order.
            for (std::size_t i = 0; i < alt.size(); ++i) frame.order[i] = i;
            // std::string's comparison is that of char_traits<char>, which compares as
            // unsigned char: UTF-8 byte order, a prefix before its extensions.
            std::stable_sort(frame.order.begin(), frame.order.end(),
                             [&alt](std::size_t a, std::size_t b) { return alt[a].key < alt[b].key; });
            stack.push_back(std::move(frame));
          } else {
            return false;  // bytes or 32-bit float array
          }
          return true;
        },
        v.value());
  };

  // A scalar root leaves the stack empty, so the loop is skipped and the text is already complete.
  if (!begin(value)) return std::unexpected(HostError::message(std::string(kBinaryRefusal)));
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Payload* child = nullptr;
    if (const auto* array = top.value->as_array()) {
      // An empty array meets this test on its first visit and comes out as [].
      if (top.next == array->size()) {
        output.push_back(']');
        stack.pop_back();
        continue;
      }
      if (top.next > 0) output.push_back(',');
      // The index moves on before the child is opened, so the parent resumes at the following
      // element once the child's frame is popped.
      child = &(*array)[top.next++];
    } else {
      const auto& object = *top.value->as_object();
      if (top.next == top.order.size()) {
        output.push_back('}');
        stack.pop_back();
        continue;
      }
      if (top.next > 0) output.push_back(',');
      const auto& member = object[top.order[top.next++]];
      append_json_string(member.key, output);
      output.push_back(':');
      child = &member.value;
    }
    // `top` may dangle once begin() pushes; it is not used after this point.
    if (!begin(*child)) return std::unexpected(HostError::message(std::string(kBinaryRefusal)));
  }
  return {};
}

std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  std::uint64_t hash = kFnvOffsetBasis;
  for (const char c : bytes) {
    // Without the cast, a signed byte of 0x80 or more would be sign-extended and flip the upper 56
    // bits of the hash too.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;  // unsigned arithmetic: modulo 2^64
  }
  return hash;
}

std::expected<std::uint64_t, HostError> session_checksum(const Payload& value) {
  std::string text;
  auto written = stable_stringify(value, text);
  if (!written) return std::unexpected(std::move(written.error()));
  return fnv1a64(text);
}

std::array<std::uint8_t, 8> checksum_bytes(std::uint64_t checksum) noexcept {
  std::array<std::uint8_t, 8> out{};
  // The shift runs from 56 down to 0, so 0x0102030405060708 gives 01 first and 08 last on a
  // machine of either byte order.
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(checksum >> (56 - 8 * i));
  return out;
}

}  // namespace tarvik_engine_host::session_checksum
