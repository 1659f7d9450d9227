// Shared fixtures for program derivation and installer tests: a source lookup over
// resident test sources and a diagnostic-line capture.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "diag.hpp"
#include "effect_bus_order.hpp"
#include "resident_sources.hpp"

namespace tarvik_engine_host::test_support {

class TestSources final : public effect_bus_order::SourceLookup {
 public:
  // A source of `channels` planes of `frames` samples (value 0.5) at `rate` Hz.
  void add(const std::string& id, std::size_t channels, double rate, std::size_t frames = 64) {
    std::vector<std::vector<float>> planes(channels, std::vector<float>(frames, 0.5f));
    sources_[id] = {make_resident(std::move(planes)), rate};
  }
  // A source of the given planes at `rate` Hz.
  void add_planes(const std::string& id, std::vector<std::vector<float>> planes, double rate = 48000) {
    sources_[id] = {make_resident(std::move(planes)), rate};
  }
  const effect_bus_order::ProgramSource* find(std::string_view id) const override {
    const auto it = sources_.find(id);
    return it == sources_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, effect_bus_order::ProgramSource, std::less<>> sources_;
};

// Captures diagnostic lines for the life of the object (one capture at a time).
class DiagCapture {
 public:
  DiagCapture() {
    lines().clear();
    tarvik_common::diag::set_sink_for_tests(
        [](std::string_view line) { lines().emplace_back(line.substr(0, line.find_last_not_of('\n') + 1)); });
  }
  ~DiagCapture() { tarvik_common::diag::set_sink_for_tests(nullptr); }
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  // The lines written so far, emptied.
  std::vector<std::string> take() { return std::exchange(lines(), {}); }

 private:
  static std::vector<std::string>& lines() {
    static std::vector<std::string> captured;
    return captured;
  }
};

}  // namespace tarvik_engine_host::test_support
