// Captures "engine-host: " diagnostic lines from any thread for the life of the object
// (one capture at a time).
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "diag.hpp"

namespace tarvik_engine_host::test_support {

class LineCapture {
 public:
  LineCapture() {
    const std::lock_guard guard(mutex());
    store().clear();
    tarvik_common::diag::set_sink_for_tests([](std::string_view line) {
      const std::lock_guard guard(mutex());
      store().emplace_back(line.substr(0, line.find_last_not_of('\n') + 1));
    });
  }
  ~LineCapture() { tarvik_common::diag::set_sink_for_tests(nullptr); }
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

  // The lines written so far (kept).
  std::vector<std::string> lines() const {
    const std::lock_guard guard(mutex());
    return store();
  }
  // The lines written so far, emptied.
  std::vector<std::string> take() {
    const std::lock_guard guard(mutex());
    return std::exchange(store(), {});
  }
  bool has(std::string_view line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> captured;
    return captured;
  }
};

}  // namespace tarvik_engine_host::test_support
