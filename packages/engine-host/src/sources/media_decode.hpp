// Decoding of one encoded audio file (WAV, FLAC, MPEG audio layers I-III) into planar
// 32-bit float PCM at the file's own rate: no resampling, no channel remapping, and for
// MP3 no gapless trimming (encoder delay and padding frames stay in the output).
//
// Every decode is bounded by the caller's `max_samples` (frames x channels): decoding
// stops with a failure as soon as the result would exceed it, and no plane is ever
// reserved beyond it, so hostile input cannot make the host allocate without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_engine_host::media_decode {

// One channel of decoded samples, shared and immutable once decoded.
using Plane = std::shared_ptr<const std::vector<float>>;

struct DecodedAudio {
  std::vector<Plane> planes;  // one per channel, all of length `frames`
  double sample_rate = 0.0;   // Hz, as the file declares it
  std::uint64_t frames = 0;   // at least 1
};

enum class DecodeFailureKind { Malformed, Unsupported, TooLarge };

struct DecodeFailure {
  DecodeFailureKind kind;
  std::string text;
  const std::string& message() const { return text; }
  // "malformed-data", "unsupported-format" or "resource-limit".
  std::string_view reason_code() const;
};

// A seekable stream of encoded bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes at the current position: the count (0 at the end) or
  // the system's error number.
  virtual std::expected<std::size_t, int> read(std::span<std::byte> out) = 0;
  // Moves to an absolute position (clamped to the end); the error number on failure.
  virtual std::expected<void, int> seek(std::uint64_t position) = 0;
  virtual std::uint64_t position() const = 0;
  virtual std::uint64_t size() const = 0;
};

// Bytes held in memory by the caller, read in place (not copied).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, int> read(std::span<std::byte> out) override;
  std::expected<void, int> seek(std::uint64_t position) override;
  std::uint64_t position() const override { return position_; }
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

// An open file descriptor of a known size, read through a 65,536-byte read-ahead buffer.
// The descriptor stays the caller's and must be positioned at its start.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::uint64_t size);
  std::expected<std::size_t, int> read(std::span<std::byte> out) override;
  std::expected<void, int> seek(std::uint64_t position) override;
  std::uint64_t position() const override { return position_; }
  std::uint64_t size() const override { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;     // logical read position
  std::uint64_t file_offset_ = 0;  // where the descriptor stands
  std::vector<std::byte> buffer_;
  std::uint64_t buffer_start_ = 0;  // file offset of buffer_[0]
  std::size_t buffer_len_ = 0;
};

// Connection thread or kit preparation thread: decodes a file held in memory.
// `file_name` only serves as a format hint.
std::expected<DecodedAudio, DecodeFailure> decode_bytes(std::span<const std::uint8_t> bytes,
                                                        std::optional<std::string_view> file_name,
                                                        std::uint64_t max_samples);

// Connection thread: the same over any seekable source positioned at its start.
std::expected<DecodedAudio, DecodeFailure> decode_media_source(
    ByteSource& source, std::optional<std::string_view> file_name, std::uint64_t max_samples);

}  // namespace tarvik_engine_host::media_decode
