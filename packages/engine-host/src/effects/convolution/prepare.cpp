/*
 * Turns impulse-response samples into an immutable kernel. An FftPlan holds only the byte sizes of
 * the two transform states; FftScratch::make builds those states, and forward and inverse pass
 * their bins through one shared member buffer, so a scratch serves one caller at a time.
 * PreparedConvolution::prepare checks its input before any allocation, keeps each channel's head
 * as time samples and has prepare_tail turn the rest into spectra. A failure on the way is
 * returned as a PrepareFailure and the half-built kernel is dropped.
 */
#include "convolution/prepare.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <new>

namespace tarvik_engine_host::convolution {

std::uint64_t length_limit(std::uint32_t rate) noexcept {
  // Widening before the multiplication keeps a high rate from wrapping in 32 bits. At 44100 Hz,
  // 22579200 / 1000 truncates to 22579.
  return static_cast<std::uint64_t>(rate) * 512U / 1000U;
}

std::uint64_t tail_partitions(std::uint32_t rate) noexcept {
  const std::uint64_t limit = length_limit(rate);
  // Counts the 128-tap pieces after the head, rounded up: at 48000 Hz the limit is 24576 and 24575
  // >> 7 gives 191. The short branch gives 0 and keeps a limit of 0 from wrapping.
  return (limit < kBlock ? kBlock - 1 : limit - 1) >> 7U;
}

}  // namespace tarvik_engine_host::convolution

namespace tarvik_engine_host::convolution::prepare {

namespace {

std::size_t state_bytes(int inverse) noexcept {
  std::size_t bytes = 0;
  // With no memory given, KissFFT only reports how much it needs.
  kiss_fftr_alloc(static_cast<int>(kFftSize), inverse, nullptr, &bytes);
  return bytes;
}

}  // namespace

std::shared_ptr<const FftPlan> FftPlan::new_plan() {
  const std::size_t forward = state_bytes(0);
  const std::size_t inverse = state_bytes(1);
  if (forward == 0 || inverse == 0) return nullptr;
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<const FftPlan>(new FftPlan(forward, inverse));
}

std::unique_ptr<FftScratch> FftScratch::make(const FftPlan& plan) {
  std::unique_ptr<FftScratch> scratch(new FftScratch());
  // KissFFT takes the length by pointer and writes the needed size back, so it gets local copies
  // and the const plan stays untouched.
  std::size_t forward_bytes = plan.forward_bytes();
  std::size_t inverse_bytes = plan.inverse_bytes();
  scratch->forward_mem_ = std::make_unique<std::byte[]>(forward_bytes);
  scratch->inverse_mem_ = std::make_unique<std::byte[]>(inverse_bytes);
  scratch->forward_ =
      kiss_fftr_alloc(static_cast<int>(kFftSize), 0, scratch->forward_mem_.get(), &forward_bytes);
  scratch->inverse_ =
      kiss_fftr_alloc(static_cast<int>(kFftSize), 1, scratch->inverse_mem_.get(), &inverse_bytes);
  if (scratch->forward_ == nullptr || scratch->inverse_ == nullptr) return nullptr;
  return scratch;
}

// The states live in the byte arrays; KissFFT has nothing of its own to free.
FftScratch::~FftScratch() = default;

bool FftScratch::forward(std::span<const float, kFftSize> in, Spectrum& out) noexcept {
  if (forward_ == nullptr) return false;
  kiss_fftr(forward_, in.data(), bins_.data());
  for (std::size_t b = 0; b < kBins; ++b) {
    out.re[b] = bins_[b].r;
    out.im[b] = bins_[b].i;
  }
  // Written on each call because callers reuse `out`, and the multiply-accumulate loops run over
  // all 132 bins.
  for (std::size_t b = kBins; b < kBinsPadded; ++b) {
    out.re[b] = 0.0F;
    out.im[b] = 0.0F;
  }
  return true;
}

bool FftScratch::inverse(const Spectrum& in, std::span<float, kFftSize> out) noexcept {
  if (inverse_ == nullptr) return false;
  for (std::size_t b = 0; b < kBins; ++b) {
    bins_[b].r = in.re[b];
    bins_[b].i = in.im[b];
  }
  // The result is 256 times the signal; evaluate_kernel scales it by 1 / 256.
  kiss_fftri(inverse_, bins_.data(), out.data());
  return true;
}

std::string PrepareFailure::message() const {
  struct Visit {
    std::string operator()(NoFrames) const { return "impulse response has no frames"; }
    std::string operator()(UnequalLengths) const {
      return "impulse response channels differ in length";
    }
    std::string operator()(ChannelCount c) const {
      return "impulse response has " + std::to_string(c.count) + " channels; only 1 or 2 are supported";
    }
    std::string operator()(TooLong t) const {
      return "impulse response is " + std::to_string(t.length) + " frames long; the maximum is " +
             std::to_string(t.limit);
    }
    std::string operator()(Transform) const { return "impulse response tail transform failed"; }
  };
  return std::visit(Visit{}, kind_);
}

std::expected<Tail, PrepareFailure> prepare_tail(const FftPlan& plan,
                                                 std::span<const float> samples) {
  Tail tail;
  // Such a response lies wholly in the head. Returning here also keeps the subtraction below from
  // wrapping.
  if (samples.size() <= kBlock) return tail;
  const std::unique_ptr<FftScratch> scratch = FftScratch::make(plan);
  if (!scratch) return std::unexpected(PrepareFailure{PrepareFailure::Transform{}});
  const std::size_t taps = samples.size() - kBlock;
  // Rounds up so a partial last partition is kept: 300 samples leave 172 taps, and 299 / 128 gives
  // 2.
  tail.resize((taps + kBlock - 1) / kBlock);
  std::array<float, kFftSize> buffer{};
  for (std::size_t p = 0; p < tail.size(); ++p) {
    // Clears what the previous partition left, since the last one may be short: with 300 samples,
    // p = 1 starts at 256 and copies 44. The zero upper half leaves room for a block's convolution
    // to spill over without wrapping round.
    buffer.fill(0.0F);
    const std::size_t start = kBlock + p * kBlock;
    const std::size_t n = std::min(kBlock, samples.size() - start);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), n, buffer.begin());
    if (!scratch->forward(buffer, tail[p])) {
      return std::unexpected(PrepareFailure{PrepareFailure::Transform{}});
    }
  }
  return tail;
}

std::expected<std::shared_ptr<const PreparedConvolution>, PrepareFailure>
PreparedConvolution::prepare(const FftPlan& plan, std::uint32_t rate,
                             std::span<const std::span<const float>> channels) {
  // Must come first, as channels[0] is read next.
  if (channels.size() != 1 && channels.size() != 2) {
    return std::unexpected(PrepareFailure{PrepareFailure::ChannelCount{channels.size()}});
  }
  const std::size_t frames = channels[0].size();
  if (channels.size() == 2 && channels[1].size() != frames) {
    return std::unexpected(PrepareFailure{PrepareFailure::UnequalLengths{}});
  }
  if (frames == 0) return std::unexpected(PrepareFailure{PrepareFailure::NoFrames{}});
  const std::uint64_t limit = length_limit(rate);
  // A response of exactly `limit` frames passes. This bound also keeps each tail within
  // tail_partitions(rate), which sizes the convolver's delay line.
  if (frames > limit) {
    return std::unexpected(PrepareFailure{PrepareFailure::TooLong{frames, limit}});
  }

  std::shared_ptr<PreparedConvolution> prepared(new PreparedConvolution());
  for (const std::span<const float> channel : channels) {
    const std::size_t head_taps = std::min(kBlock, channel.size());
    prepared->heads_.emplace_back(channel.begin(),
                                  channel.begin() + static_cast<std::ptrdiff_t>(head_taps));
    std::array<float, kBlock> reversed{};
    // Tap 0 lands at index 127, opposite the newest sample. A 3-tap head fills 127, 126 and 125,
    // and the zeros before them meet the older samples.
    for (std::size_t i = 0; i < head_taps; ++i) reversed[kBlock - 1 - i] = channel[i];
    prepared->heads_reversed_.push_back(reversed);
    auto tail = prepare_tail(plan, channel);
    if (!tail) return std::unexpected(tail.error());
    for (const Spectrum& partition : *tail) {
      for (std::size_t b = 0; b < kBinsPadded; ++b) {
        // One flag covers both channels and never returns to true. It matters because zero times
        // an infinity or NaN is NaN, so silence cannot be skipped for such a tail.
        if (!std::isfinite(partition.re[b]) || !std::isfinite(partition.im[b])) prepared->finite_tails_ = false;
      }
    }
    prepared->tails_.push_back(std::move(*tail));
  }
  prepared->rate_ = rate;
  prepared->stereo_ = channels.size() == 2;
  prepared->frames_ = frames;
  return prepared;
}

}  // namespace tarvik_engine_host::convolution::prepare
