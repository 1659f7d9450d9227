// The convolvers of the effect bus pool: 16 partitioned convolvers claimed by neural amp
// stages (by bus key and stage id) when a program is adopted, and the returns where
// kernels leaving a convolver wait for the connection thread to release them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "convolution/prepare.hpp"
#include "convolution/processor.hpp"

namespace tarvik_engine_host::cab_convolvers {

inline constexpr std::size_t kConvolvers = 16;
inline constexpr std::size_t kKernelReturns = 32;

namespace returns {

// Kernels given up by convolvers on the audio thread, released on the connection thread.
class KernelReturns {
 public:
  // Connection thread: `capacity` empty entries.
  explicit KernelReturns(std::size_t capacity);

  // Audio thread: parks every non-empty kernel of `kernels` (moving it out) with one try
  // of the lock, only when there are as many empty entries; false, leaving `kernels` as
  // they were (and the refusal counted), when the lock is taken or there is no room for
  // all of them.
  bool park(std::span<convolution::kernel::Kernel> kernels) noexcept;

  // Connection thread: takes every parked kernel under the lock and releases them after
  // it; the number released. Each drain moves the drain count on.
  std::size_t drain();

  // Connection thread: the number of parked kernels.
  std::size_t parked();
  // Any thread: how many drains have run; the audio thread retries a failed park once it
  // moves.
  std::uint64_t drains() const noexcept { return drains_.load(std::memory_order_acquire); }
  // Connection thread: the parks refused since the last call.
  std::uint64_t take_refusals() noexcept { return refusals_.exchange(0, std::memory_order_acq_rel); }

 private:
  std::mutex mutex_;
  std::vector<convolution::kernel::Kernel> entries_;
  std::atomic<std::uint64_t> drains_{0};
  std::atomic<std::uint64_t> refusals_{0};
};

}  // namespace returns

// An amp stage's identity in a program: its bus key and stage id (both nonzero).
struct StageKey {
  std::uint64_t bus_key = 0;
  std::uint64_t stage_id = 0;
  bool operator==(const StageKey&) const = default;
};

struct ConvolverEntry {
  std::unique_ptr<convolution::processor::PartitionedConvolver> convolver;
  StageKey claim;  // both 0 when free
};

class ConvolverPool {
 public:
  // Connection thread (allocates): 16 free convolvers for `rate` Hz and 32 empty returns;
  // none when the transform cannot be set up.
  static std::unique_ptr<ConvolverPool> new_pool(std::shared_ptr<const convolution::prepare::FftPlan> plan,
                                                 std::uint32_t rate);

  // Connection thread, device stopped: every convolver replaced by an empty one for
  // `rate` (their kernels released here) and every claim cleared. False when the
  // transform cannot be set up (the pool is left as it was).
  bool retune(std::shared_ptr<const convolution::prepare::FftPlan> plan, std::uint32_t rate);

  // Rendering thread: `stages` are the program's neural amp stages with settings. A
  // claim stays only while its stage is still there; every unclaimed stage then takes the
  // first free convolver whose kernels can all be parked in the returns; the convolver is
  // reset and starts with slot 0 active. A stage that finds none runs its cabinet dry,
  // until `retry_claims`.
  void adopt_program(std::span<const StageKey> stages) noexcept;
  // Rendering thread, at every segment with the adopted program's `stages`: when a park
  // failed and the returns have been drained since, the stages still without a convolver
  // try again.
  void retry_claims(std::span<const StageKey> stages) noexcept {
    if (retry_ && returns_->drains() != retry_after_) {
      retry_ = false;
      claim(stages);
    }
  }

  // Rendering thread: the convolver claimed by `stage`, or null.
  convolution::processor::PartitionedConvolver* claimed(StageKey stage) noexcept;

  const std::array<ConvolverEntry, kConvolvers>& entries() const noexcept { return entries_; }
  const std::shared_ptr<returns::KernelReturns>& kernel_returns() const noexcept {
    return returns_;
  }

 private:
  ConvolverPool() = default;
  // The claim step of `adopt_program`; a park that fails (when no convolver is found
  // for the stage) arms the retry.
  void claim(std::span<const StageKey> stages) noexcept;

  std::array<ConvolverEntry, kConvolvers> entries_;
  std::shared_ptr<returns::KernelReturns> returns_;
  bool retry_ = false;
  std::uint64_t retry_after_ = 0;
};

}  // namespace tarvik_engine_host::cab_convolvers
