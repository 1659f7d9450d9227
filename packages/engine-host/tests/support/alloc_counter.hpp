// Counting allocation hook for real-time tests. The test program replaces the global
// operator new and delete (every form) with versions that count calls made on the
// current thread while an AllocationCounter is alive on it; the counts prove that an
// audio-thread entry point neither allocates nor frees.
#pragma once

#include <cstddef>

namespace tarvik_engine_host::test_support {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // Allocations and frees on this thread since construction.
  std::size_t allocations() const;
  std::size_t frees() const;

 private:
  std::size_t start_allocations_;
  std::size_t start_frees_;
};

}  // namespace tarvik_engine_host::test_support
