/*
 * Builds the voices around one shared return list and moves them to a new rate.
 */
#include "amp_pool.hpp"

namespace tarvik_engine_host::amp_pool {

std::unique_ptr<AmpPool> AmpPool::new_pool(std::uint32_t rate) {
  std::unique_ptr<AmpPool> pool(new AmpPool());
  pool->returns_ = std::make_shared<amp_residence::AmpModelReturns>(amp_residence::kModelReturns);
  for (AmpPoolEntry& entry : pool->entries_) {
    entry.voice.returns = pool->returns_;
    entry.voice.rate = rate;
  }
  return pool;
}

void AmpPool::retune(std::uint32_t rate) noexcept {
  // Comes first so that models are parked before their voices change rate.
  release_all();
  for (AmpPoolEntry& entry : entries_) entry.voice.rate = rate;
}

}  // namespace tarvik_engine_host::amp_pool
