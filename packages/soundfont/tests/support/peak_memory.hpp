// Test helper: how far a piece of work raises the peak resident memory of a process.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace tarvik_soundfont::test_support {

// Runs `work` in a child process (forked from this one) whose peak resident set is reset
// first, and returns by how many bytes the peak rose above the child's resident set at
// that moment. `work` returns what it wants reported (empty: nothing went wrong); an
// exception is reported by its text. A child still working after 300 s is killed and that
// is the error.
struct PeakGrowth {
  std::uint64_t bytes = 0;
  std::string report;
};
std::expected<PeakGrowth, std::string> peak_growth_in_child(const std::function<std::string()>& work);

}  // namespace tarvik_soundfont::test_support
