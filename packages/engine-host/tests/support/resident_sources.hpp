// Resident sources built from sample vectors, for tests.
#pragma once

#include <memory>
#include <vector>

#include "source_window.hpp"

namespace tarvik_engine_host::test_support {

// Any thread: a resident source over freshly shared copies of `planes`.
inline std::shared_ptr<const source_window::ResidentSource> make_resident(
    std::vector<std::vector<float>> planes) {
  std::vector<source_window::Plane> channels;
  channels.reserve(planes.size());
  for (auto& p : planes) channels.push_back(std::make_shared<const std::vector<float>>(std::move(p)));
  return std::make_shared<const source_window::ResidentSource>(std::move(channels));
}

}  // namespace tarvik_engine_host::test_support
