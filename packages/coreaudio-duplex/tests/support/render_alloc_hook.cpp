/*
 * Replaces the program's global operator new and delete with versions over malloc and free that
 * also count calls made during a simulated render call. Each new form goes through allocate or
 * allocate_aligned, with or_throw added for the throwing forms, and each delete form goes through
 * release. The two counters are shared by all threads, grow from program start and are not reset
 * here, so a test compares counts() before and after the part it measures.
 */
#include "support/render_alloc_hook.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include "sim_control.hpp"

namespace {

// Constant-initialised, so they are ready for static initialisers that allocate before main.
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_frees{0};

// Runs inside operator new, so nothing here may allocate with new or it would recurse. The count
// comes before malloc, so a failed request counts too.
void* allocate(std::size_t size) noexcept {
  if (tarvik_platform::coreaudio_sim::in_render_call()) g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which or_throw would take for exhausted memory.
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t align) noexcept {
  if (tarvik_platform::coreaudio_sim::in_render_call()) g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  // The size is rounded up to a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 =
  // 128.
  return std::aligned_alloc(a, size == 0 ? a : (size + a - 1) / a * a);
}

void release(void* p) noexcept {
  // Deleting null is legal and frees nothing, so it is not counted.
  if (p != nullptr && tarvik_platform::coreaudio_sim::in_render_call())
    g_frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}

void* or_throw(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace tarvik_test::render_alloc {
// Two separate loads: a render call running meanwhile can fall between them.
Counts counts() noexcept { return {g_allocations.load(), g_frees.load()}; }
}  // namespace tarvik_test::render_alloc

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
