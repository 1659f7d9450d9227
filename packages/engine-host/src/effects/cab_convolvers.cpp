/*
 * Builds and refits the convolver pool and empties the kernel returns, the work that allocates or
 * releases memory. A pool is handed out only once all its convolvers exist. Drained kernels are
 * moved out under the lock and released after it, and the drain count moves on once the entries
 * are empty, which is what lets retry_claims try again.
 */
#include "cab_convolvers.hpp"

#include <utility>

namespace tarvik_engine_host::cab_convolvers {

namespace returns {

KernelReturns::KernelReturns(std::size_t capacity) : entries_(capacity) {}

std::size_t KernelReturns::drain() {
  std::vector<convolution::kernel::Kernel> taken;
  {
    const std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
      if (entry) taken.push_back(std::move(entry));
    }
  }
  drains_.fetch_add(1, std::memory_order_acq_rel);
  return taken.size();  // released here, outside the lock
}

std::size_t KernelReturns::parked() {
  const std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& entry : entries_) n += entry ? 1U : 0U;
  return n;
}

}  // namespace returns

std::unique_ptr<ConvolverPool> ConvolverPool::new_pool(
    std::shared_ptr<const convolution::prepare::FftPlan> plan, std::uint32_t rate) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<ConvolverPool> pool(new ConvolverPool());
  for (ConvolverEntry& entry : pool->entries_) {
    entry.convolver = convolution::processor::PartitionedConvolver::empty(plan, rate);
    if (!entry.convolver) return nullptr;
  }
  pool->returns_ = std::make_shared<returns::KernelReturns>(kKernelReturns);
  return pool;
}

bool ConvolverPool::retune(std::shared_ptr<const convolution::prepare::FftPlan> plan,
                           std::uint32_t rate) {
  // All replacements are built before the pool is touched, so a failure at the tenth loses no
  // claim or convolver.
  std::array<std::unique_ptr<convolution::processor::PartitionedConvolver>, kConvolvers> fresh;
  for (auto& convolver : fresh) {
    convolver = convolution::processor::PartitionedConvolver::empty(plan, rate);
    if (!convolver) return false;
  }
  for (std::size_t i = 0; i < kConvolvers; ++i) {
    entries_[i].convolver = std::move(fresh[i]);
    entries_[i].claim = StageKey{};
  }
  return true;
}

}  // namespace tarvik_engine_host::cab_convolvers
