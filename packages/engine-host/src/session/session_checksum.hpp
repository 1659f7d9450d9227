// The canonical text of a session document and its 64-bit FNV-1a checksum. The page
// computes the same checksum over its own copy, so a difference proves that the
// engine's mirror has diverged from the page's document.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "host_error.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::session_checksum {

using transport_clock::HostError;

// The failure text for a document that holds a bytes or 32-bit float array anywhere.
inline constexpr std::string_view kBinaryRefusal =
    "session state carries binary; the canonical form is undefined for it";

// FNV-1a 64-bit parameters.
inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Any thread: appends the canonical text of `value` to `output`: compact JSON with
// object members sorted by key (UTF-8 bytes, stable), undefined and non-finite
// numbers written as null. Fails on binary arrays; `output` may then hold a partial
// text.
std::expected<void, HostError> stable_stringify(const payload::Payload& value, std::string& output);

// Any thread: FNV-1a 64 over the canonical text of `value`.
std::expected<std::uint64_t, HostError> session_checksum(const payload::Payload& value);

// Any thread: FNV-1a 64 of `bytes` (the offset basis, then xor and multiply per byte).
std::uint64_t fnv1a64(std::string_view bytes) noexcept;

// Any thread: the checksum as 8 bytes, most significant first.
std::array<std::uint8_t, 8> checksum_bytes(std::uint64_t checksum) noexcept;

// Any thread: `text` as a JSON string, quotation marks included, escaped as the wire's
// JSON writer does (quotation mark, backslash, \b \f \n \r \t, other control
// characters as \u00xx with lower-case hex; every other byte kept as it is).
std::string json_string(std::string_view text);

// Any thread: appends json_string(text) to `output`.
void append_json_string(std::string_view text, std::string& output);

}  // namespace tarvik_engine_host::session_checksum
