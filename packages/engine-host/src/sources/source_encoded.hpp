// Content ids and digests of encoded source files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvik_engine_host::source_encoded {

// Largest encoded file accepted in one "registerEncoded" (bytes).
inline constexpr std::uint64_t encoded_registration_limit = 134'217'728;

// Any thread: true exactly for "sha256:" followed by 64 characters of 0-9, a-f.
bool is_canonical_id(std::string_view id) noexcept;

// Any thread: the SHA-256 of `bytes` as 64 lower-case hexadecimal digits, no prefix.
std::string container_hash(std::span<const std::uint8_t> bytes);

}  // namespace tarvik_engine_host::source_encoded
