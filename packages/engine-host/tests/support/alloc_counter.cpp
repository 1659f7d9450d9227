/*
 * Every replaced form of new funnels into counted_alloc and every form of delete into
 * counted_free, which bump per-thread totals while t_active is above zero. The totals are never
 * reset: an AllocationCounter records them when built and reports the difference, so nested
 * counters on one thread each see their own span.
 */
#include "support/alloc_counter.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t t_allocations = 0;
thread_local std::size_t t_frees = 0;
// A depth rather than a flag, so destroying an inner counter leaves an outer one counting. Being
// thread-local, it requires a counter to be destroyed on the thread that built it.
thread_local int t_active = 0;

void* counted_alloc(std::size_t size, std::size_t align) {
  // Counts the request before it is tried, so a failed allocation counts too.
  if (t_active > 0) ++t_allocations;
  // malloc(0) may return null, which must() would turn into bad_alloc.
  if (size == 0) size = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else {
    // aligned_alloc is given a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 =
    // 128.
    const std::size_t rounded = (size + align - 1) / align * align;
    p = std::aligned_alloc(align, rounded);
  }
  return p;
}

void counted_free(void* p) noexcept {
  // Deleting null releases nothing and is not counted.
  if (p == nullptr) return;
  if (t_active > 0) ++t_frees;
  std::free(p);
}

void* must(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace tarvik_engine_host::test_support {

AllocationCounter::AllocationCounter() : start_allocations_(t_allocations), start_frees_(t_frees) { ++t_active; }
AllocationCounter::~AllocationCounter() { --t_active; }
std::size_t AllocationCounter::allocations() const { return t_allocations - start_allocations_; }
std::size_t AllocationCounter::frees() const { return t_frees - start_frees_; }

}  // namespace tarvik_engine_host::test_support

// Alignment 0 selects the malloc branch.
void* operator new(std::size_t n) { return must(counted_alloc(n, 0)); }
void* operator new[](std::size_t n) { return must(counted_alloc(n, 0)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return must(counted_alloc(n, static_cast<std::size_t>(a))); }
void* operator new[](std::size_t n, std::align_val_t a) { return must(counted_alloc(n, static_cast<std::size_t>(a))); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
// free() accepts blocks from both malloc and aligned_alloc, so the delete forms can ignore size
// and alignment.
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
