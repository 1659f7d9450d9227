// Counts heap allocations and frees made by the calling thread while a probe is open, so
// tests can prove that audio-thread entry points never allocate or free. The program's
// global operator new and delete (every form) are replaced by counting ones.
#pragma once

#include <cstdint>

namespace tarvik_test::alloc_probe {

struct Counts {
  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
  std::uint64_t bytes = 0;  // total size of the allocations
  bool operator==(const Counts&) const = default;
};

// Counts on the thread that creates it, until it is destroyed. Probes do not nest.
class Probe {
 public:
  Probe() noexcept;
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  // What this thread allocated and freed since the probe opened.
  Counts counts() const noexcept;
};

}  // namespace tarvik_test::alloc_probe
