// Cabinet convolution, control side: the shared 256-point real FFT plan and the
// preparation of an impulse response into a kernel (head taps plus partitioned tail
// spectra) for the zero-latency partitioned convolver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <kiss_fftr.h>

namespace tarvik_engine_host::convolution {

inline constexpr std::size_t kBlock = 128;       // samples per partition and input block
inline constexpr std::size_t kFftSize = 256;     // real transform length
inline constexpr std::size_t kBins = 129;        // complex bins of a 256-point real spectrum
inline constexpr std::size_t kBinsPadded = 132;  // bins stored, so loops run in whole vectors

// A 129-bin spectrum in split form; bins 129..131 stay zero.
struct Spectrum {
  alignas(16) std::array<float, kBinsPadded> re{};
  alignas(16) std::array<float, kBinsPadded> im{};
};

// The longest accepted response at `rate` Hz: floor(rate * 512 / 1000) frames (0.512 s).
std::uint64_t length_limit(std::uint32_t rate) noexcept;

// The number of tail partitions the frequency-domain delay line must cover at `rate`:
// ((limit < 128 ? 127 : limit - 1) >> 7).
std::uint64_t tail_partitions(std::uint32_t rate) noexcept;

}  // namespace tarvik_engine_host::convolution

namespace tarvik_engine_host::convolution::prepare {

// The forward and inverse real FFT of length 256 (KissFFT's kiss_fftr; the inverse is
// unnormalised). The plan itself is immutable and shared by everyone who convolves;
// KissFFT keeps its work area inside a configuration, so every user holds an `FftScratch`
// made from the plan, with that work area in memory of its own.
class FftPlan {
 public:
  // Connection thread: the plan, or none when the transform cannot be set up.
  static std::shared_ptr<const FftPlan> new_plan();

  std::size_t forward_bytes() const noexcept { return forward_bytes_; }
  std::size_t inverse_bytes() const noexcept { return inverse_bytes_; }

 private:
  FftPlan(std::size_t forward_bytes, std::size_t inverse_bytes) noexcept
      : forward_bytes_(forward_bytes), inverse_bytes_(inverse_bytes) {}
  std::size_t forward_bytes_;
  std::size_t inverse_bytes_;
};

// One user's forward and inverse transform states, built in memory of its own.
class FftScratch {
 public:
  // Connection thread (allocates): the scratch for `plan`, or none when KissFFT refuses.
  static std::unique_ptr<FftScratch> make(const FftPlan& plan);

  // Any thread, never allocates: the spectrum of 256 real samples (bins 129..131 zero).
  bool forward(std::span<const float, kFftSize> in, Spectrum& out) noexcept;
  // Any thread, never allocates: the unnormalised inverse of a spectrum.
  bool inverse(const Spectrum& in, std::span<float, kFftSize> out) noexcept;

  FftScratch(const FftScratch&) = delete;
  FftScratch& operator=(const FftScratch&) = delete;
  ~FftScratch();

 private:
  FftScratch() = default;
  std::unique_ptr<std::byte[]> forward_mem_;
  std::unique_ptr<std::byte[]> inverse_mem_;
  kiss_fftr_state* forward_ = nullptr;
  kiss_fftr_state* inverse_ = nullptr;
  std::array<kiss_fft_cpx, kBins> bins_{};
};

// Why a response cannot be prepared. Failures 0 to 3 carry the numbers the cabinet's
// refusals print; a transform failure has no number.
class PrepareFailure {
 public:
  struct NoFrames {};                                                // 0
  struct UnequalLengths {};                                          // 1
  struct ChannelCount { std::size_t count = 0; };                    // 2
  struct TooLong { std::uint64_t length = 0; std::uint64_t limit = 0; };  // 3
  struct Transform {};
  using Kind = std::variant<NoFrames, UnequalLengths, ChannelCount, TooLong, Transform>;

  PrepareFailure(Kind kind) : kind_(kind) {}
  const Kind& kind() const noexcept { return kind_; }
  // 0 to 3, or 4 for a transform failure.
  int number() const noexcept { return static_cast<int>(kind_.index()); }
  std::string message() const;

 private:
  Kind kind_;
};

// One channel's tail partitions: partition p is the spectrum of taps 128 + 128p ..
// 128 + 128p + 127, zero-padded to 256 samples.
using Tail = std::vector<Spectrum>;

// A prepared impulse response: immutable and shared by the convolvers running it.
class PreparedConvolution {
 public:
  // Connection thread: checks the channel count (1 or 2), equal lengths, that there are
  // frames and the length limit at `rate`, in that order; then cuts each channel into its
  // head (first <= 128 taps) and tail partitions.
  static std::expected<std::shared_ptr<const PreparedConvolution>, PrepareFailure> prepare(
      const FftPlan& plan, std::uint32_t rate, std::span<const std::span<const float>> channels);

  // Per channel, the first min(length, 128) taps.
  const std::vector<std::vector<float>>& heads() const noexcept { return heads_; }
  // Per channel, the tail partitions (empty for responses of at most 128 taps).
  const std::vector<Tail>& tails() const noexcept { return tails_; }
  std::uint32_t rate() const noexcept { return rate_; }
  bool stereo() const noexcept { return stereo_; }
  std::size_t channel_count() const noexcept { return heads_.size(); }
  // Taps per channel.
  std::size_t frames() const noexcept { return frames_; }
  // Whether every tail partition's spectrum is finite: a silent input block then adds
  // nothing to the products, so a convolver may leave out the blocks it has not written.
  bool finite_tails() const noexcept { return finite_tails_; }

  // Per channel, the head reversed and zero-padded to 128 taps: the convolver's dot
  // product reads the history oldest first.
  std::span<const float, kBlock> head_reversed(std::size_t channel) const noexcept {
    return std::span<const float, kBlock>(heads_reversed_[channel]);
  }

 private:
  PreparedConvolution() = default;
  std::vector<std::vector<float>> heads_;
  std::vector<Tail> tails_;
  std::uint32_t rate_ = 0;
  bool stereo_ = false;
  bool finite_tails_ = true;
  std::size_t frames_ = 0;
  std::vector<std::array<float, kBlock>> heads_reversed_;
};

// Connection thread: the tail partitions of one channel (every tap after the first 128),
// or a transform failure.
std::expected<Tail, PrepareFailure> prepare_tail(const FftPlan& plan,
                                                 std::span<const float> samples);

}  // namespace tarvik_engine_host::convolution::prepare
