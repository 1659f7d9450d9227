// Resident sources for derivation benchmarks: "source0".."source<n-1>", 1,024 frames at
// 48 kHz each, every fourth mono and the others stereo.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "effect_bus_order.hpp"
#include "source_window.hpp"

namespace tarvik_bench {

class ResidentSources final : public tarvik_engine_host::effect_bus_order::SourceLookup {
 public:
  explicit ResidentSources(int count) {
    namespace eh = tarvik_engine_host;
    for (int t = 0; t < count; ++t) {
      std::vector<eh::source_window::Plane> planes;
      for (int ch = 0; ch < (t % 4 == 0 ? 1 : 2); ++ch) {
        planes.push_back(std::make_shared<const std::vector<float>>(1024, 0.25f));
      }
      map_["source" + std::to_string(t)] = {
          std::make_shared<const eh::source_window::ResidentSource>(std::move(planes)), 48000.0};
    }
  }
  const tarvik_engine_host::effect_bus_order::ProgramSource* find(std::string_view id) const override {
    const auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, tarvik_engine_host::effect_bus_order::ProgramSource, std::less<>> map_;
};

}  // namespace tarvik_bench
