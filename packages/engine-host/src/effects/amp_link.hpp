// The residences that keep neural amp models and cabinet impulse responses loaded across
// render programs, keyed by amp stage, owned by the program installer.
//
// Stand-in until the amp stages land: programs carry no amp or cabinet stage yet, so
// binding keeps nothing, nothing is ever waiting for a model, and settling changes
// nothing. The installer calls them as it will call the real residences.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "effect_bus_order.hpp"
#include "host_notice.hpp"
#include "mixer.hpp"

namespace tarvik_engine_host::amp_link {

struct Settled {
  bool changed = false;
  std::vector<host_notice::HostNotice> notices;
};

class AmpResidence {
 public:
  explicit AmpResidence(std::uint32_t sample_rate) : sample_rate_(sample_rate) {}
  // Connection thread, under the installer's lock: binds the program's amp stages.
  void bind(const mixer::RenderProgram& program, const effect_bus_order::PlannerNames& names) {
    (void)program;
    stages_ = names.amp_stages;
  }
  // Connection thread: loads or drops models to match the bound stages.
  Settled settle(bool report) {
    (void)report;
    return {};
  }
  // Drops every loaded model and records the rate.
  void clear(std::uint32_t sample_rate) {
    stages_.clear();
    sample_rate_ = sample_rate;
  }
  std::vector<std::string> prepared_effects() const { return {}; }
  std::vector<std::pair<std::string, std::string>> unprepared_effects() const { return {}; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }

 private:
  std::vector<std::string> stages_;
  std::uint32_t sample_rate_;
};

class CabResidence {
 public:
  explicit CabResidence(std::uint32_t sample_rate) : sample_rate_(sample_rate) {}
  void bind(const mixer::RenderProgram& program, const effect_bus_order::PlannerPairs& pairs) {
    (void)program;
    stages_ = pairs.cabinet_stages;
  }
  Settled settle(bool report) {
    (void)report;
    return {};
  }
  // Drops every bound stage and records the rate (no kernels are held yet, so the
  // generation floor stays where it is).
  void clear(std::uint32_t sample_rate) {
    stages_.clear();
    sample_rate_ = sample_rate;
  }
  std::uint64_t generation_floor() const noexcept { return generation_floor_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }

 private:
  std::vector<std::pair<std::string, std::string>> stages_;
  std::uint64_t generation_floor_ = 0;
  std::uint32_t sample_rate_;
};

}  // namespace tarvik_engine_host::amp_link
