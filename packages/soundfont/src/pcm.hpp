// Decoded sample set: every sample of a parsed bank decoded once (start-up) into a shared,
// immutable mono 32-bit float plane, with a SHA-256 digest per plane. 16-bit samples are
// scaled by 2^-15; SoundFont 3 samples are Ogg Vorbis streams decoded at packet level so
// the last page's granule position can trim the final packet.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model.hpp"
#include "sf3.hpp"

namespace tarvik_soundfont::pcm {

struct PcmError {
  // Io, Json and HashMismatch are declared for the set's other readers; nothing here
  // produces them.
  enum class Kind : std::uint8_t { Io, Json, HashMismatch, Invalid, Decode };
  Kind kind = Kind::Invalid;
  std::string text;

  static PcmError invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }
  static PcmError decode(std::string t) { return {Kind::Decode, std::move(t)}; }
  bool operator==(const PcmError&) const = default;

  // Any thread: the debug form, for example Invalid("plane count").
  std::string message() const;
};

using Plane = std::shared_ptr<const std::vector<float>>;

struct PcmArtifact {
  std::string name;
  std::string digest;
  std::string file;
  std::uint64_t frames = 0;
  std::uint32_t number = 0;
  std::uint32_t index = 0;
  std::uint32_t sample_rate = 0;
  Plane plane;
};

// (sample header index, plane)
using IndexedPlane = std::pair<std::uint32_t, Plane>;

// Decoded samples of a whole bank are refused above this many frames (4 GiB of floats).
inline constexpr std::uint64_t kMaxTotalFrames = (std::uint64_t{4} << 30) / sizeof(float);
// One Ogg stream stops here (sample arithmetic of the voices assumes shorter planes).
inline constexpr std::uint64_t kMaxOggFrames = 0x7FFFFFFF;

// The frames a bank's decoding may still produce, shared by every thread decoding it. Frames
// are taken as each packet is decoded (before the cut to the last page's granule), so a
// stream whose last page understates its length is stopped when the bank's budget runs out
// rather than after the whole stream has been held in memory.
class FrameBudget {
 public:
  explicit FrameBudget(std::uint64_t frames) noexcept : left_(frames) {}
  // Any thread: takes `frames`; false, taking nothing, when fewer are left. Once a take has
  // failed every later take fails too, so whether a bank runs out does not depend on the
  // order in which its samples are decoded.
  bool take(std::uint64_t frames) noexcept;
  // Any thread: whether a take has failed.
  bool exhausted() const noexcept { return exhausted_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> left_;
  std::atomic<bool> exhausted_{false};
};

// How decoding runs: worker threads (1 = the calling thread only) and the total frame
// budget of the bank.
struct DecodeOptions {
  unsigned workers = 1;
  std::uint64_t max_total_frames = kMaxTotalFrames;
};

// Any thread: the worker count the bank path uses: the processors the process may run on
// (at least 1).
unsigned default_workers() noexcept;

class PcmSetLoader {
 public:
  model::PcmSet set;
  std::vector<PcmArtifact> artifacts;

  // Start-up thread: decodes every sample (except "EOS") and digests the planes, on
  // `default_workers()` threads unless options say otherwise; results and the reported
  // failure are those of a sequential run.
  static std::expected<PcmSetLoader, PcmError> from_bank(const sf3::SoundFont& bank);
  static std::expected<PcmSetLoader, PcmError> from_bank(const sf3::SoundFont& bank,
                                                         const DecodeOptions& options);

  // Any thread: pairs the selected headers with the planes, digesting each plane unless
  // `skip_digest` (then 64 "0" characters). `workers` threads share the digests.
  static std::expected<PcmSetLoader, PcmError> from_planes_with(std::span<const sf3::RawSampleHeader> headers,
                                                                std::vector<IndexedPlane> planes,
                                                                bool skip_digest, unsigned workers = 1);

  // Control thread: copies every string and record; planes are shared, never copied.
  PcmSetLoader clone() const { return *this; }
};

// Any thread: whether a header takes part in decoding (its name is not exactly "EOS").
bool is_decoded(const sf3::RawSampleHeader& header) noexcept;

// Start-up thread: every selected sample decoded, in header order, all of them sharing one
// `FrameBudget` of `options.max_total_frames`. The failure reported is the budget's when it
// ran out, else the first in header order (also when `options.workers` decode in parallel).
std::expected<std::vector<IndexedPlane>, PcmError> decode_bank_planes(const sf3::SoundFont& bank);
std::expected<std::vector<IndexedPlane>, PcmError> decode_bank_planes(const sf3::SoundFont& bank,
                                                                      const DecodeOptions& options);

// Any thread: one sample decoded, its frames taken from `budget` (a budget of its own,
// `kMaxTotalFrames`, without one); Invalid("decoded samples exceed 4 GiB") when it runs out.
std::expected<Plane, PcmError> decode_bank_sample(const sf3::SoundFont& bank, std::size_t index);
std::expected<Plane, PcmError> decode_bank_sample(const sf3::SoundFont& bank, std::size_t index,
                                                  FrameBudget& budget);

// Any thread: an Ogg Vorbis stream held in sample_bytes[start, end) decoded into a mono
// plane; `channels` and `sample_rate` are what the stream must declare. Each packet's
// frames are taken from `budget` (a budget of its own, `kMaxTotalFrames`, without one)
// before they are stored: Invalid("decoded samples exceed 4 GiB") when it runs out.
std::expected<std::vector<float>, PcmError> decode_ogg(std::span<const std::uint8_t> sample_bytes,
                                                       std::uint32_t sample_index, std::uint64_t start,
                                                       std::uint64_t end, std::uint32_t channels,
                                                       std::uint32_t sample_rate);
std::expected<std::vector<float>, PcmError> decode_ogg(std::span<const std::uint8_t> sample_bytes,
                                                       std::uint32_t sample_index, std::uint64_t start,
                                                       std::uint64_t end, std::uint32_t channels,
                                                       std::uint32_t sample_rate, FrameBudget& budget);

// Any thread: frames the bank's selected samples will decode to, as far as the bytes tell
// before decoding (16-bit: end - start; Ogg: the granule of the range's last page).
std::uint64_t expected_frames(const sf3::SoundFont& bank);

// Any thread: SHA-256 of `bytes`, 64 lower-case hexadecimal characters.
std::string hash(std::span<const std::uint8_t> bytes);

// Any thread: SHA-256 of a plane's samples as little-endian IEEE 754 binary32.
std::string plane_digest(std::span<const float> plane);

}  // namespace tarvik_soundfont::pcm
