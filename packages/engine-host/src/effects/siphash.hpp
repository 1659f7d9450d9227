// SipHash-1-3 (one compression round per 8-byte word, three finalisation rounds), the
// 64-bit keyed hash of Aumasson and Bernstein. The effect planner uses it with both keys
// zero as a deterministic identity of stages and buses, so the values are the same in
// every program and on every run; the keys are not a secret.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tarvik_engine_host::siphash {

// Any thread: SipHash-1-3 of `bytes` under the 128-bit key (k0, k1), k0 and k1 read as
// little-endian 64-bit words.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

// Any thread: SipHash-2-4, the variant the reference test vectors are published for; it
// shares the round function and the message layout with SipHash-1-3.
std::uint64_t siphash24(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) noexcept;

// Any thread: SipHash-1-3 over the bytes of a text.
std::uint64_t siphash13(std::string_view text, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

}  // namespace tarvik_engine_host::siphash
