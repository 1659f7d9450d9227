/*
 * Builds a convolver with its delay line and three separate scratches allocated up front,
 * returning null if the plan or a scratch is missing.
 */
#include "convolution/processor.hpp"

namespace tarvik_engine_host::convolution::processor {

std::unique_ptr<PartitionedConvolver> PartitionedConvolver::empty(
    std::shared_ptr<const prepare::FftPlan> plan, std::uint32_t rate) {
  if (!plan) return nullptr;
  std::unique_ptr<PartitionedConvolver> convolver(new PartitionedConvolver());
  convolver->scratch_ = prepare::FftScratch::make(*plan);
  if (!convolver->scratch_) return nullptr;
  for (kernel::KernelState& state : convolver->kernels_) {
    state.scratch = prepare::FftScratch::make(*plan);
    if (!state.scratch) return nullptr;
  }
  // The extra entry lets priming look one block further back, and evaluate_kernel rejects tails
  // this long.
  convolver->fdl_.resize(tail_partitions(rate) + 1);
  convolver->plan_ = std::move(plan);
  convolver->rate_ = rate;
  return convolver;
}

}  // namespace tarvik_engine_host::convolution::processor
