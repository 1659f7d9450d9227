// Counts heap allocations and frees, so tests can prove that audio-thread entry points never
// allocate or free. The program's global operator new and delete (every form) are replaced
// by counting ones. A `Probe` counts the calling thread's; a `Watch` counts any thread's
// while a condition holds (for callbacks on threads the test does not own). A `FailOnce`
// makes one allocation fail.
#pragma once

#include <cstddef>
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

// Counts, on every thread, the allocations and frees made while `when()` returns true
// (for example "inside a render callback"), until it is destroyed. One watch at a time;
// `when` must not allocate.
class Watch {
 public:
  explicit Watch(bool (*when)() noexcept) noexcept;
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  Counts counts() const noexcept;
};

// Makes the first allocation made while `when()` returns true fail, once, until destroyed
// (operator new throws std::bad_alloc; the nothrow forms return nullptr). For proving that a
// thread survives an allocation failure. One at a time; `when` must not allocate.
class FailOnce {
 public:
  explicit FailOnce(bool (*when)() noexcept) noexcept;
  // The same, choosing by the allocation's size in bytes too (one allocation of a
  // size the test picked, on the thread it picked).
  explicit FailOnce(bool (*when)(std::size_t size) noexcept) noexcept;
  ~FailOnce();
  FailOnce(const FailOnce&) = delete;
  FailOnce& operator=(const FailOnce&) = delete;
  // Whether the failure has happened.
  bool failed() const noexcept;
};

}  // namespace tarvik_test::alloc_probe
