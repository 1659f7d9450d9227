// Fuzzes the frame decoder. Every input must:
// - decode exactly as the reference route (nlohmann's parser + decode_payload) does;
// - when it decodes, re-encode to a frame that decodes back to the same frame (numbers
//   NaN cannot occur in JSON; -0 comes back as 0; float arrays are compared bit for bit);
// - read as JSON text (the envelope bytes alone) exactly as nlohmann's parser does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "../tests/support/reference_codec.hpp"
#include "wire.hpp"

namespace wire = tarvik_engine_host::wire;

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
