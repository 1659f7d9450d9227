/*
 * Every replaced operator new and delete funnels into allocate, allocate_aligned or release, which
 * do the bookkeeping around malloc, aligned_alloc and free. An allocation first asks fails_now,
 * then is counted, then gets its memory, so one that is made to fail is not counted. Thread-local
 * counters serve Probe, while process-wide atomics serve Watch and FailOnce. Code on these paths
 * must not use operator new itself, since the call would come straight back here.
 */
#include "support/alloc_probe.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local bool t_active = false;
thread_local std::uint64_t t_allocations = 0;
thread_local std::uint64_t t_frees = 0;
thread_local std::uint64_t t_bytes = 0;

// Null means no Watch is open. A plain function pointer fits in an atomic and can be called
// without allocating.
std::atomic<bool (*)() noexcept> g_when{nullptr};
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_frees{0};
std::atomic<std::uint64_t> g_bytes{0};

// One slot for each FailOnce constructor. If both are set, fails_now asks the one without a size.
std::atomic<bool (*)() noexcept> g_fail_when{nullptr};
std::atomic<bool (*)(std::size_t) noexcept> g_fail_when_sized{nullptr};
std::atomic<bool> g_failed{false};

// Whether this allocation is the one a `FailOnce` makes fail.
bool fails_now(std::size_t size) noexcept {
  const auto when = g_fail_when.load(std::memory_order_acquire);
  const auto when_sized = g_fail_when_sized.load(std::memory_order_acquire);
  if ((when == nullptr && when_sized == nullptr) || g_failed.load(std::memory_order_acquire)) return false;
  if (when != nullptr ? !when() : !when_sized(size)) return false;
  // Two threads can both get here with their conditions true. Only the one that turns the flag
  // from false to true returns true, which keeps the failure to a single allocation.
  bool expected = false;
  return g_failed.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

bool watched() noexcept {
  const auto when = g_when.load(std::memory_order_acquire);
  return when != nullptr && when();
}

// A Probe and a Watch can both count the same allocation. The size is the one the caller asked
// for, before any rounding up.
void count_allocation(std::size_t size) noexcept {
  if (t_active) {
    ++t_allocations;
    t_bytes += size;
  }
  if (watched()) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
  }
}

void* allocate(std::size_t size) noexcept {
  if (fails_now(size)) return nullptr;
  count_allocation(size);
  // malloc(0) may return null, which or_throw would take for a failure.
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t align) noexcept {
  if (fails_now(size)) return nullptr;
  count_allocation(size);
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc is given a whole multiple of the alignment: 100 bytes at 64 become (100 + 63) /
  // 64 * 64 = 128, and 0 bytes become one full unit.
  const std::size_t rounded = (size == 0 ? a : (size + a - 1) / a * a);
  return std::aligned_alloc(a, rounded);
}

// free accepts memory from both malloc and aligned_alloc, so every form of delete can end here.
// Deleting null is not counted as a free.
void release(void* p) noexcept {
  if (p != nullptr && t_active) {
    ++t_frees;
  }
  if (p != nullptr && watched()) g_frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}

void* or_throw(void* p) {
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

}  // namespace

namespace tarvik_test::alloc_probe {

// A second Probe on the same thread would zero the first one's counts, and its destructor would
// stop the counting for both.
Probe::Probe() noexcept {
  t_allocations = 0;
  t_frees = 0;
  t_bytes = 0;
  t_active = true;
}

Probe::~Probe() { t_active = false; }

Counts Probe::counts() const noexcept { return {t_allocations, t_frees, t_bytes}; }

Watch::Watch(bool (*when)() noexcept) noexcept {
  g_allocations.store(0, std::memory_order_relaxed);
  g_frees.store(0, std::memory_order_relaxed);
  g_bytes.store(0, std::memory_order_relaxed);
  // Stored last, with release, so a thread that sees the new condition adds to counters already
  // set to zero.
  g_when.store(when, std::memory_order_release);
}

Watch::~Watch() { g_when.store(nullptr, std::memory_order_release); }

Counts Watch::counts() const noexcept {
  return {g_allocations.load(std::memory_order_relaxed), g_frees.load(std::memory_order_relaxed),
          g_bytes.load(std::memory_order_relaxed)};
}

FailOnce::FailOnce(bool (*when)() noexcept) noexcept {
  g_failed.store(false, std::memory_order_relaxed);
  g_fail_when.store(when, std::memory_order_release);
}

FailOnce::FailOnce(bool (*when)(std::size_t size) noexcept) noexcept {
  g_failed.store(false, std::memory_order_relaxed);
  g_fail_when_sized.store(when, std::memory_order_release);
}

// Clears both slots, because the object does not record which constructor set it up.
FailOnce::~FailOnce() {
  g_fail_when.store(nullptr, std::memory_order_release);
  g_fail_when_sized.store(nullptr, std::memory_order_release);
}

bool FailOnce::failed() const noexcept { return g_failed.load(std::memory_order_acquire); }

}  // namespace tarvik_test::alloc_probe

void* operator new(std::size_t size) { return or_throw(allocate(size)); }
void* operator new[](std::size_t size) { return or_throw(allocate(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return or_throw(allocate_aligned(size, align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return or_throw(allocate_aligned(size, align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// The size and alignment passed to these forms are ignored, as free needs only the pointer.
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
