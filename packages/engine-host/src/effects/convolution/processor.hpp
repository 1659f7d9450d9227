// Cabinet convolution, rendering side: a zero-latency, uniformly partitioned overlap-add
// convolver. The first 128 taps (the head) are convolved directly, sample by sample; the
// remaining taps are 128-tap partitions whose spectra multiply a frequency-domain delay
// line (FDL) of past input blocks once per 128 input samples. Two kernel slots let a new
// response take over with a crossfade.
//
// Per input sample the caller runs `write_input`, reads `kernel_sample` for the kernels
// it needs, then `advance_input` (which finishes the block every 128 samples): so head
// tap 0 meets the sample just written and the tail output is read at the sample's own
// place in its block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "convolution/prepare.hpp"

namespace tarvik_engine_host::convolution::kernel {

using Kernel = std::shared_ptr<const prepare::PreparedConvolution>;

// One kernel slot of a convolver: the kernel and the buffers its tail evaluation uses.
struct KernelState {
  Spectrum accumulator;
  alignas(16) std::array<float, kFftSize> out{};
  std::unique_ptr<prepare::FftScratch> scratch;
  // Per channel: the tail's contribution to the current 128-sample block, and the part of
  // the last evaluation that belongs to the block after it.
  std::array<std::array<float, kBlock>, 2> block{};
  std::array<std::array<float, kBlock>, 2> overlap{};
  Kernel kernel;

  // Audio thread: zeroes every buffer; the kernel stays.
  void clear() noexcept;
};

}  // namespace tarvik_engine_host::convolution::kernel

namespace tarvik_engine_host::convolution::processor {

enum class Install : std::uint8_t {
  installed = 0,
  busy = 1,     // a hand-over is pending, crossfading or just switched
  refused = 2,  // the kernel was prepared for another rate, or a first kernel failed to prime
};

class PartitionedConvolver {
 public:
  // Connection thread (allocates every buffer, the FDL sized for the longest response
  // accepted at `rate`): a convolver with no kernels, or none when the transform cannot
  // be set up.
  static std::unique_ptr<PartitionedConvolver> empty(std::shared_ptr<const prepare::FftPlan> plan,
                                                     std::uint32_t rate);

  // Audio thread: zeroes the input buffers, spectra, head history, every kernel state's
  // buffers, positions, the crossfade and the fault flag, and empties the FDL (its
  // watermark back to 0: spectra not written since then count as zeros, so the FDL
  // itself is not written). The kernels stay.
  void reset() noexcept;

  // Audio thread: offers `kernel`. The first kernel goes to the active slot and is primed
  // at once (one that fails to prime is let go of and refused); later ones go to the
  // other slot and wait for `begin_handover`.
  Install install_incoming(const kernel::Kernel& kernel) noexcept;

  // Audio thread: writes one input sample at the head history's and the input block's
  // positions.
  void write_input(float x) noexcept;
  // Audio thread: moves on by one sample; every 128 samples runs `finish_input_block`.
  void advance_input() noexcept;
  // Audio thread: transforms the finished input block into the FDL and evaluates the
  // tails of the running kernels for the next block (priming a pending incoming kernel
  // and starting its crossfade).
  void finish_input_block() noexcept;

  // Audio thread: the slot's (left, right) output for the sample just written; a mono
  // kernel gives (left, 0), no kernel (0, 0).
  std::pair<float, float> kernel_sample(std::size_t slot) const noexcept;

  // Audio thread: the tail's output block of `slot` from the FDL shifted by
  // `block_offset` blocks into the past, adding the previous overlap when `add_overlap`.
  // False when the kernel does not fit or the transform failed.
  bool evaluate_kernel(std::size_t slot, std::size_t block_offset, bool add_overlap) noexcept;

  // Audio thread: starts a hand-over to the other slot's kernel at the next block
  // boundary, crossfading over `length` samples.
  void begin_handover(std::uint32_t length) noexcept;
  // Audio thread, during a crossfade: the progress of this sample (position / (length - 1),
  // 0 when the length is below 2); then moves on and, at the end of the crossfade, makes
  // the other slot active and sets the switched flag.
  double crossfade_step() noexcept;
  // Audio thread, after a block in which the hand-over completed: releases the now
  // inactive slot's kernel and clears the switched flag.
  void finish_switch() noexcept;

  bool pending() const noexcept { return pending_; }
  bool crossfading() const noexcept { return crossfading_; }
  bool switched() const noexcept { return switched_; }
  bool faulted() const noexcept { return fault_; }
  std::size_t active() const noexcept { return active_; }
  std::size_t other() const noexcept { return active_ ^ 1U; }
  bool holds_kernel(std::size_t slot) const noexcept { return kernels_[slot].kernel != nullptr; }
  bool holds_any_kernel() const noexcept { return holds_kernel(0) || holds_kernel(1); }
  const kernel::Kernel& kernel_in(std::size_t slot) const noexcept {
    return kernels_[slot].kernel;
  }
  std::uint32_t rate() const noexcept { return rate_; }
  // The FDL's length: P + 1 spectra.
  std::size_t fdl_length() const noexcept { return fdl_.size(); }
  const std::shared_ptr<const prepare::FftPlan>& plan() const noexcept { return plan_; }

  // Audio thread: moves the kernels out of both slots (for parking), clears the crossfade
  // state and makes slot 0 active.
  std::array<kernel::Kernel, 2> take_kernels() noexcept;
  // Audio thread: puts kernels that `take_kernels` gave and that could not be parked back
  // into the slots they came from.
  void put_back_kernels(std::array<kernel::Kernel, 2>& kernels) noexcept;
  // Audio thread: marks the convolver faulted (misuse); it renders silence until reset.
  void set_fault() noexcept { fault_ = true; }
  // Tests: the next first kernel's priming fails, as a failed transform makes it.
  void fail_next_priming_for_tests() noexcept { fail_priming_ = true; }

  PartitionedConvolver(const PartitionedConvolver&) = delete;
  PartitionedConvolver& operator=(const PartitionedConvolver&) = delete;

 private:
  PartitionedConvolver() = default;
  void zero_output_blocks() noexcept;

  alignas(16) std::array<float, kFftSize> input_{};  // 128 inputs, then 128 zeros
  std::size_t fill_ = 0;                             // 0 .. 127
  Spectrum input_spectrum_;
  std::unique_ptr<prepare::FftScratch> scratch_;
  std::vector<Spectrum> fdl_;  // P + 1 spectra; fdl_[(position + n) mod (P + 1)] is n blocks ago
  std::size_t fdl_position_ = 0;
  // The FDL's watermark: the spectra written since the last reset (at most P + 1). Those
  // of n blocks ago with n at or past it are zeros, and the evaluation leaves them out.
  std::size_t fdl_written_ = 0;
  // The head history: 128 samples kept twice (at p and p + 128), so the newest 128 are
  // always contiguous; `ring_position_` is where the newest sample was written.
  alignas(16) std::array<float, 2 * kBlock> ring_{};
  std::size_t ring_position_ = 0;
  std::array<kernel::KernelState, 2> kernels_;
  bool fail_priming_ = false;
  std::uint32_t crossfade_length_ = 0;
  std::uint32_t crossfade_position_ = 0;
  bool pending_ = false;
  bool crossfading_ = false;
  std::shared_ptr<const prepare::FftPlan> plan_;
  std::size_t active_ = 0;
  std::uint32_t rate_ = 0;
  bool switched_ = false;
  bool fault_ = false;
};

}  // namespace tarvik_engine_host::convolution::processor
