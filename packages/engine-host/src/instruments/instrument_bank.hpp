// The instrument bank prepared at start-up in audio mode: the SoundFont bank read,
// parsed and every sample decoded once, then shared by every connection that mounts it.
//
// The built-in bank manifest (generated at configure time, data/bank_manifest.cmake) pins
// the shipped bank by its byte length and lower-case SHA-256; a pinned bank is checked
// against it before it is parsed, an unpinned bank of any size or digest is accepted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pcm.hpp"
#include "sf3.hpp"

namespace tarvik_engine_host::instrument_bank {

// A refusal of the bank: the text printed as it is.
class BankRefusal {
 public:
  explicit BankRefusal(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

// The bank prepared at start-up. Copies share the parsed bank and the decoded planes.
struct PreparedBank {
  // The decoded sample set (planes shared by every copy).
  tarvik_soundfont::pcm::PcmSetLoader samples;
  // The bank file's path as displayed.
  std::string label;
  // The parsed bank.
  std::shared_ptr<const tarvik_soundfont::sf3::SoundFont> bank;

  // Any thread: a copy sharing the bank and every plane; strings and records are copied.
  PreparedBank clone() const { return *this; }
};

// Start-up thread: reads the bank at `path` ("instrument bank unavailable: reading
// {path}: {error}" when it cannot) and prepares it with `prepare_bytes`; the file's bytes
// are released before it returns.
std::expected<PreparedBank, BankRefusal> prepare(const std::filesystem::path& path, bool pinned);

// Start-up thread, in this order: parses the built-in manifest ("bank manifest: {error}")
// and requires its "size" as an unsigned integer ("bank manifest has no size"); when
// `pinned`, checks the length ("instrument bank unavailable: {actual} bytes, expected
// {size}") and then the lower-case SHA-256 against "sha256" ("instrument bank
// unavailable: SHA-256 pin mismatch"); parses the bank ("instrument bank unavailable:
// parse failed: {error}") and decodes every sample ("instrument bank unavailable: decode
// failed: {error}"), the errors in their debug form, for example Truncated("chunk data").
std::expected<PreparedBank, BankRefusal> prepare_bytes(std::span<const std::uint8_t> bytes, std::string label,
                                                       bool pinned);

// The same against the manifest text `manifest` (tests; `prepare_bytes` passes the
// built-in one, parsed anew on every call).
std::expected<PreparedBank, BankRefusal> prepare_bytes_with_manifest(std::string_view manifest,
                                                                     std::span<const std::uint8_t> bytes,
                                                                     std::string label, bool pinned);

// Any thread: the lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace tarvik_engine_host::instrument_bank
