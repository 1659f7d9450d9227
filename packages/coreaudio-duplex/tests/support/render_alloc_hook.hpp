// Counts heap allocations and frees made inside render callbacks of the simulated
// drivers (on any thread): the program's global operator new and delete are replaced.
#pragma once

#include <cstdint>

namespace tarvik_test::render_alloc {

struct Counts {
  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
};

// Any thread: allocations and frees made in render calls since the program started.
Counts counts() noexcept;

}  // namespace tarvik_test::render_alloc
