// Read-only access to the shell's content-addressed audio cache.
//
// An entry is a regular file directly inside the cache root, named by the 64 lower-case
// hexadecimal digits of the SHA-256 of its bytes. Only such a file, whose bytes hash to
// its key, is ever handed to a decoder or installed. Nothing in the cache is written,
// renamed or deleted here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik_engine_host::audio_cache {

// Largest cache entry read for a source (bytes).
inline constexpr std::uint64_t source_read_limit = 268'435'456;
// Largest cache entry read for a resident asset (bytes).
inline constexpr std::uint64_t residency_read_limit = 33'554'432;

// An open read-only file descriptor; closed when the owner goes.
class CacheFile {
 public:
  CacheFile() = default;
  explicit CacheFile(int fd) noexcept : fd_(fd) {}
  CacheFile(CacheFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  CacheFile& operator=(CacheFile&& other) noexcept;
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;
  ~CacheFile();

  int fd() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }

  // Connection thread: reads up to out.size() bytes (retrying on EINTR). Returns the
  // count (0 at the end) or the error number.
  std::expected<std::size_t, int> read(std::span<std::byte> out) const noexcept;
  // Connection thread: moves to an absolute byte offset; the error number on failure.
  std::expected<std::uint64_t, int> seek(std::uint64_t offset) const noexcept;

 private:
  int fd_ = -1;
};

// The result of a successful open: the file's digest, its size when opened and the bytes
// that were hashed. Those bytes are what a caller decodes or installs: the file itself may
// be rewritten in place after it was hashed, so it is never read a second time.
struct VerifiedCacheFile {
  std::string digest;  // 64 lower-case hexadecimal digits
  std::uint64_t byte_length = 0;
  std::vector<std::uint8_t> bytes;  // byte_length bytes whose SHA-256 is `digest`
};

enum class CacheFailureKind {
  MalformedKey,
  Unavailable,
  NotRegularFile,
  TooLarge,
  Mismatch,
  InputOutput,
};

struct CacheFailure {
  CacheFailureKind kind;
  std::string text;  // empty for TooLarge: the caller words that one
  const std::string& message() const { return text; }
};

// The four outcomes the source store turns into reason codes.
enum class SourceCacheFailureKind { Malformed, Unavailable, TooLarge, Mismatch };

struct SourceCacheFailure {
  SourceCacheFailureKind kind;
  std::string text;
  const std::string& message() const { return text; }
  // "malformed-data", "source-unavailable", "resource-limit" or "content-id-mismatch".
  std::string_view reason_code() const;
};

// Any thread: true for exactly 71 bytes of "sha256:" and 64 characters of 0-9, a-f.
bool is_cache_key(std::string_view key) noexcept;

// Start-up: checks the "--audio-cache-dir" value and gives its canonical form (all links
// resolved), or the refusal text that ends start-up.
std::expected<std::filesystem::path, std::string> canonical_cache_root(
    const std::filesystem::path& path);

// Connection thread: opens the entry named by `key` inside the canonical `root`, checks
// it is a regular file of at most `limit` bytes, reads exactly the size it had when checked
// (a file that shrank since fails as an I/O error, bytes it grew by are never read) and
// gives those bytes back when their SHA-256 matches the key.
std::expected<VerifiedCacheFile, CacheFailure> verify_opened(const std::filesystem::path& root,
                                                             std::string_view key,
                                                             std::uint64_t limit);

// Connection thread: `verify_opened` with the source read limit, its failures mapped onto
// the source store's four kinds.
std::expected<VerifiedCacheFile, SourceCacheFailure> open_verified(
    const std::filesystem::path& root, std::string_view key);

}  // namespace tarvik_engine_host::audio_cache
