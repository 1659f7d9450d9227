// Audio thread: the partitioned convolver's per-sample and per-block work. Nothing here
// allocates, frees or waits.
#include <algorithm>
#include <utility>

#include "convolution/processor.hpp"
#include "convolution/processor_kernels.hpp"
#include "cpu_form.hpp"

namespace tarvik_engine_host::convolution::kernel {

void KernelState::clear() noexcept {
  accumulator = Spectrum{};
  out.fill(0.0F);
  for (auto& b : block) b.fill(0.0F);
  for (auto& o : overlap) o.fill(0.0F);
}

}  // namespace tarvik_engine_host::convolution::kernel

namespace tarvik_engine_host::convolution::processor {

namespace {

constexpr float kInverseScale = 1.0F / static_cast<float>(kFftSize);
// The spectrum of a silent block: what an FDL entry not written since the reset holds.
constexpr Spectrum kSilence{};

// The 128-tap dot product in eight running sums, so the compiler can keep them in vector
// registers without reassociating anything (the baseline form of kernels::dot128_avx2).
float dot128(const float* a, const float* b) noexcept {
  std::array<float, 8> sums{};
  for (std::size_t j = 0; j < kBlock; j += 8) {
    for (std::size_t k = 0; k < 8; ++k) sums[k] += a[j + k] * b[j + k];
  }
  return ((sums[0] + sums[4]) + (sums[1] + sums[5])) + ((sums[2] + sums[6]) + (sums[3] + sums[7]));
}

// The baseline form of kernels::multiply_accumulate_avx2: acc += x[n] h[n] bin by bin,
// partition after partition.
void multiply_accumulate(const Spectrum* x, const Spectrum* h, std::size_t count, Spectrum& acc) noexcept {
  float* acc_re = acc.re.data();
  float* acc_im = acc.im.data();
  for (std::size_t n = 0; n < count; ++n) {
    const float* xr = x[n].re.data();
    const float* xi = x[n].im.data();
    const float* hr = h[n].re.data();
    const float* hi = h[n].im.data();
    for (std::size_t b = 0; b < kBinsPadded; ++b) {
      acc_re[b] += xr[b] * hr[b] - xi[b] * hi[b];
      acc_im[b] += xr[b] * hi[b] + xi[b] * hr[b];
    }
  }
}

}  // namespace

void PartitionedConvolver::zero_output_blocks() noexcept {
  for (kernel::KernelState& state : kernels_) {
    for (auto& b : state.block) b.fill(0.0F);
  }
}

void PartitionedConvolver::reset() noexcept {
  input_.fill(0.0F);
  fill_ = 0;
  input_spectrum_ = Spectrum{};
  fdl_position_ = 0;
  fdl_written_ = 0;
  ring_.fill(0.0F);
  ring_position_ = 0;
  for (kernel::KernelState& state : kernels_) state.clear();
  crossfade_length_ = 0;
  crossfade_position_ = 0;
  pending_ = false;
  crossfading_ = false;
  switched_ = false;
  fault_ = false;
}

Install PartitionedConvolver::install_incoming(const kernel::Kernel& incoming) noexcept {
  if (pending_ || crossfading_ || switched_) return Install::busy;
  if (!incoming) return Install::busy;
  if (incoming->rate() != rate_) return Install::refused;
  const bool first = kernels_[active_].kernel == nullptr;
  const std::size_t target = first ? active_ : other();
  kernel::KernelState& state = kernels_[target];
  state.kernel = incoming;
  state.clear();
  if (first) {
    // A first kernel starts mid-stream: the overlap it would have had from the previous
    // block, then its output block for the current one.
    const bool primed = !std::exchange(fail_priming_, false) && evaluate_kernel(active_, 1, false) &&
                        evaluate_kernel(active_, 0, true);
    if (!primed) {
      // Let go of rather than left in the active slot unprimed (its tail would be
      // evaluated every block, and the next offer would go to the other slot as a
      // hand-over from it). The caller still holds the kernel, so this never frees.
      state.kernel = nullptr;
      state.clear();
      return Install::refused;
    }
  }
  return Install::installed;
}

void PartitionedConvolver::write_input(float x) noexcept {
  if (fill_ >= kBlock || ring_position_ >= kBlock) {
    fault_ = true;
    return;
  }
  input_[fill_] = x;
  ring_[ring_position_] = x;
  ring_[ring_position_ + kBlock] = x;
}

void PartitionedConvolver::advance_input() noexcept {
  ring_position_ = (ring_position_ + 1) % kBlock;
  ++fill_;
  if (fill_ >= kBlock) {
    fill_ = 0;
    finish_input_block();
  }
}

void PartitionedConvolver::finish_input_block() noexcept {
  std::fill(input_.begin() + kBlock, input_.end(), 0.0F);
  if (!scratch_->forward(input_, input_spectrum_)) {
    zero_output_blocks();
    return;
  }
  const std::size_t length = fdl_.size();
  fdl_position_ = (fdl_position_ + length - 1) % length;
  fdl_[fdl_position_] = input_spectrum_;
  fdl_written_ = std::min(fdl_written_ + 1, length);

  if (kernels_[active_].kernel && !evaluate_kernel(active_, 0, true)) fault_ = true;
  if (pending_) {
    if (evaluate_kernel(other(), 1, false) && evaluate_kernel(other(), 0, true)) {
      crossfading_ = true;
      pending_ = false;
      crossfade_position_ = 0;
    }
  } else if (crossfading_) {
    if (!evaluate_kernel(other(), 0, true)) fault_ = true;
  }
}

bool PartitionedConvolver::evaluate_kernel(std::size_t slot, std::size_t block_offset,
                                           bool add_overlap) noexcept {
  if (slot > 1) return false;
  kernel::KernelState& state = kernels_[slot];
  if (!state.kernel) return false;
  const auto& tails = state.kernel->tails();
  if (tails.size() > 2) return false;
  const std::size_t length = fdl_.size();
  const bool avx2 = tarvik_common::cpu_form::active() == tarvik_common::cpu_form::Form::avx2_fma;
  for (std::size_t ch = 0; ch < tails.size(); ++ch) {
    const prepare::Tail& tail = tails[ch];
    if (tail.empty()) {
      state.block[ch].fill(0.0F);
      state.overlap[ch].fill(0.0F);
      continue;
    }
    if (tail.size() >= length) return false;  // longer than the rate's limit
    state.accumulator.re.fill(0.0F);
    state.accumulator.im.fill(0.0F);
    // Partition p meets the spectrum p blocks before the newest (shifted by the offset):
    // the delay line from `first` to its end, then from its start. Partitions that meet a
    // spectrum not written since the reset (past the watermark) meet zeros and are left
    // out: with finite partitions a zero product added to the accumulator leaves it as it
    // is (a sum that starts at +0 never becomes -0), so the result is the same bits. A
    // response with a non-finite partition meets silence there instead.
    const std::size_t written = fdl_written_ > block_offset ? fdl_written_ - block_offset : std::size_t{0};
    const std::size_t partitions = std::min(tail.size(), written);
    const std::size_t first = (block_offset + fdl_position_) % length;
    const std::size_t run = std::min(partitions, length - first);
    const Spectrum* runs_x[2] = {fdl_.data() + first, fdl_.data()};
    const Spectrum* runs_h[2] = {tail.data(), tail.data() + run};
    const std::size_t counts[2] = {run, partitions - run};
    for (std::size_t r = 0; r < 2; ++r) {
      if (avx2) {
        kernels::multiply_accumulate_avx2(runs_x[r], runs_h[r], counts[r], state.accumulator);
      } else {
        multiply_accumulate(runs_x[r], runs_h[r], counts[r], state.accumulator);
      }
    }
    if (!state.kernel->finite_tails()) {
      for (std::size_t p = partitions; p < tail.size(); ++p) {
        if (avx2) {
          kernels::multiply_accumulate_avx2(&kSilence, tail.data() + p, 1, state.accumulator);
        } else {
          multiply_accumulate(&kSilence, tail.data() + p, 1, state.accumulator);
        }
      }
    }
    if (!state.scratch->inverse(state.accumulator, state.out)) {
      zero_output_blocks();
      return false;
    }
    auto& block = state.block[ch];
    auto& overlap = state.overlap[ch];
    for (std::size_t i = 0; i < kBlock; ++i) {
      block[i] = state.out[i] * kInverseScale + (add_overlap ? overlap[i] : 0.0F);
      overlap[i] = state.out[kBlock + i] * kInverseScale;
    }
  }
  return true;
}

std::pair<float, float> PartitionedConvolver::kernel_sample(std::size_t slot) const noexcept {
  if (slot > 1 || fault_) return {0.0F, 0.0F};
  const kernel::KernelState& state = kernels_[slot];
  if (!state.kernel) return {0.0F, 0.0F};
  const float* history = ring_.data() + ring_position_ + 1;
  const std::size_t fill = fill_ < kBlock ? fill_ : kBlock - 1;
  if (tarvik_common::cpu_form::active() == tarvik_common::cpu_form::Form::avx2_fma) {
    const bool stereo = state.kernel->stereo();
    float right = 0.0F;
    const float left = kernels::dot128_avx2(history, state.kernel->head_reversed(0).data(),
                                            stereo ? state.kernel->head_reversed(1).data() : nullptr, &right);
    return {left + state.block[0][fill], stereo ? right + state.block[1][fill] : 0.0F};
  }
  const float left = dot128(state.kernel->head_reversed(0).data(), history) + state.block[0][fill];
  if (!state.kernel->stereo()) return {left, 0.0F};
  const float right = dot128(state.kernel->head_reversed(1).data(), history) + state.block[1][fill];
  return {left, right};
}

void PartitionedConvolver::begin_handover(std::uint32_t length) noexcept {
  if (pending_ || crossfading_ || switched_ || !kernels_[other()].kernel) return;
  pending_ = true;
  crossfade_length_ = length;
  crossfade_position_ = 0;
}

double PartitionedConvolver::crossfade_step() noexcept {
  if (!crossfading_) return switched_ ? 1.0 : 0.0;
  const double progress = crossfade_length_ < 2
                              ? 0.0
                              : static_cast<double>(crossfade_position_) /
                                    static_cast<double>(crossfade_length_ - 1);
  ++crossfade_position_;
  if (crossfade_position_ >= crossfade_length_) {
    active_ = other();
    crossfading_ = false;
    switched_ = true;
  }
  return progress;
}

void PartitionedConvolver::finish_switch() noexcept {
  if (!switched_) return;
  // The item the kernel belongs to is still held by its slot or the cabinet residence, so
  // this is never the last reference.
  kernels_[other()].kernel.reset();
  switched_ = false;
}

std::array<kernel::Kernel, 2> PartitionedConvolver::take_kernels() noexcept {
  std::array<kernel::Kernel, 2> taken{std::move(kernels_[0].kernel), std::move(kernels_[1].kernel)};
  kernels_[0].kernel.reset();
  kernels_[1].kernel.reset();
  active_ = 0;
  pending_ = false;
  crossfading_ = false;
  switched_ = false;
  crossfade_length_ = 0;
  crossfade_position_ = 0;
  return taken;
}

void PartitionedConvolver::put_back_kernels(std::array<kernel::Kernel, 2>& kernels) noexcept {
  kernels_[0].kernel = std::move(kernels[0]);
  kernels_[1].kernel = std::move(kernels[1]);
}

}  // namespace tarvik_engine_host::convolution::processor
