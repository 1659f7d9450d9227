// Fuzzes the frame decoder. Every input must:
// - decode exactly as the reference route (nlohmann's parser + decode_payload) does;
// - when it decodes, re-encode to a frame that decodes back to the same frame (numbers
//   NaN cannot occur in JSON; -0 comes back as 0; float arrays are compared bit for bit);
// - read as JSON text (the envelope bytes alone) exactly as nlohmann's parser does;
// - when it decodes, hold no more bytes in its texts, keys and arrays than the message
//   carried (texts come from the envelope, arrays from disjoint parts of the section):
//   a message can never be multiplied by decoding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "../tests/support/reference_codec.hpp"
#include "wire.hpp"

namespace wire = tarvik_engine_host::wire;
namespace payload = tarvik_engine_host::payload;

namespace {

// The bytes a payload's texts, member keys and arrays hold.
std::size_t decoded_bytes(const payload::Payload& p) {
  if (const auto* s = p.as_string()) return s->size();
  if (const auto* b = p.as_bytes()) return b->size();
  if (const auto* f = p.as_f32()) return f->size() * sizeof(float);
  std::size_t n = 0;
  if (const auto* a = p.as_array()) {
    for (const auto& e : *a) n += decoded_bytes(e);
  } else if (const auto* o = p.as_object()) {
    for (const auto& m : *o) n += m.key.size() + decoded_bytes(m.value);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  if (const std::string why = wire::reference::disagreement(message); !why.empty()) {
    std::fprintf(stderr, "decoder and reference disagree: %s\n", why.c_str());
    std::abort();
  }
  if (size > 8) {
    const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);
    if (const std::string why = wire::reference::json_disagreement(text); !why.empty()) {
      std::fprintf(stderr, "JSON readers disagree: %s\n", why.c_str());
      std::abort();
    }
  }
  auto frame = wire::decode_frame(message);
  if (!frame) return 0;
  if (const std::size_t held = decoded_bytes(frame->payload); held > size) {
    std::fprintf(stderr, "a message of %zu bytes decoded to %zu bytes\n", size, held);
    std::abort();
  }
  const auto bytes = wire::encode_frame(*frame);
  if (bytes.size() % 4 != 0) std::abort();
  auto again = wire::decode_frame(bytes);
  if (!again || !wire::reference::same_frame(*frame, *again, /*zero_sign=*/false)) {
    std::fprintf(stderr, "re-encoded frame does not decode to the same frame\n");
    std::abort();
  }
  // Encoding is a function of the frame: the same frame gives the same bytes.
  if (wire::encode_frame(*again) != bytes) std::abort();
  return 0;
}
