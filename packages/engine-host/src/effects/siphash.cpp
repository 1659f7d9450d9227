/*
 * Both hash variants run through one template, sip, and differ only in their round counts. It
 * mixes the key into four words, absorbs the message eight bytes at a time, adds a closing word
 * with the leftover bytes and the length, and folds the state into 64 bits. The state is local to
 * each call.
 */
#include "siphash.hpp"

#include <bit>

namespace tarvik_engine_host::siphash {

namespace {

struct State {
  std::uint64_t v0;
  std::uint64_t v1;
  std::uint64_t v2;
  std::uint64_t v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // The word enters v3 before the rounds and v0 after them; both steps are part of the hash value.
  template <int Rounds>
  void compress(std::uint64_t m) noexcept {
    v3 ^= m;
    for (int r = 0; r < Rounds; ++r) {
      round();
    }
    v0 ^= m;
  }
};

template <int CompressionRounds, int FinalRounds>
std::uint64_t sip(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) noexcept {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = bytes.size() - bytes.size() % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    // Assembling by shifts gives the same word on any byte order and needs no alignment.
    for (std::size_t j = 0; j < 8; ++j) {
      m |= static_cast<std::uint64_t>(bytes[i + j]) << (8 * j);
    }
    s.template compress<CompressionRounds>(m);
  }
  // The last word: the remaining bytes, and the length's low byte in the top byte.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  // At most seven bytes remain, so they stay below the length byte; 15 bytes leave seven, while
  // empty input still compresses a zero word.
  for (std::size_t j = 0; whole + j < bytes.size(); ++j) {
    last |= static_cast<std::uint64_t>(bytes[whole + j]) << (8 * j);
  }
  s.template compress<CompressionRounds>(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < FinalRounds; ++r) {
    s.round();
  }
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) noexcept {
  return sip<1, 3>(bytes, k0, k1);
}

std::uint64_t siphash24(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) noexcept {
  return sip<2, 4>(bytes, k0, k1);
}

// Views the text's bytes without copying; a terminator is not hashed.
std::uint64_t siphash13(std::string_view text, std::uint64_t k0, std::uint64_t k1) noexcept {
  return siphash13(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), k0, k1);
}

}  // namespace tarvik_engine_host::siphash
