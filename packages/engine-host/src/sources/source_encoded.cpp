/*
 * Forwards the id check to the audio cache's key test, and turns a one-shot OpenSSL SHA-256 into
 * hexadecimal text, high nibble first, so a byte 0xaf becomes "af".
 */
#include "source_encoded.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include "audio_cache.hpp"

namespace tarvik_engine_host::source_encoded {

bool is_canonical_id(std::string_view id) noexcept { return audio_cache::is_cache_key(id); }

std::string container_hash(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // EVP_Digest returns 1 on success; any other result throws, so a caller never receives a partial
  // digest.
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 0x0f]);
  }
  return out;
}

}  // namespace tarvik_engine_host::source_encoded
