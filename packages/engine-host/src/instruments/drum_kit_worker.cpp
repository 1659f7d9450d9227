#include "drum_kit_worker.hpp"

namespace tarvik_engine_host::drum_kit_worker {

void DrumKitWorker::stage(std::vector<DrumKitTarget> targets, std::uint32_t sample_rate) {
  std::lock_guard lock(mutex_);
  staged_ = std::move(targets);
  staged_rate_ = sample_rate;
}

void DrumKitWorker::invalidate(std::uint32_t sample_rate) {
  std::lock_guard lock(mutex_);
  staged_.clear();
  if (sample_rate != staged_rate_) {
    std::erase_if(prepared_, [&](const auto& entry) { return entry.first.second != sample_rate; });
  }
  staged_rate_ = sample_rate;
}

void DrumKitWorker::activate() {
  std::lock_guard lock(mutex_);
  ++activations_;
}

bool DrumKitWorker::is_audible(std::size_t index, std::uint32_t sample_rate) const {
  return prepared_kit(index, sample_rate) != nullptr;
}

SharedKit DrumKitWorker::prepared_kit(std::size_t index, std::uint32_t sample_rate) const {
  std::lock_guard lock(mutex_);
  const auto found = prepared_.find({index, sample_rate});
  return found == prepared_.end() ? nullptr : found->second;
}

void DrumKitWorker::complete(std::size_t index, std::uint32_t sample_rate, SharedKit kit) {
  std::lock_guard lock(mutex_);
  prepared_[{index, sample_rate}] = std::move(kit);
}

std::vector<std::size_t> DrumKitWorker::staged() const {
  std::lock_guard lock(mutex_);
  std::vector<std::size_t> kits;
  for (const auto& target : staged_) kits.push_back(target.kit_index);
  return kits;
}

std::vector<DrumKitTarget> DrumKitWorker::staged_targets() const {
  std::lock_guard lock(mutex_);
  return staged_;
}

std::size_t DrumKitWorker::activations() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

}  // namespace tarvik_engine_host::drum_kit_worker
