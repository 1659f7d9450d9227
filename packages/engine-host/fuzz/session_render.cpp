// Whole sessions through derivation and the effect bus runner: the input is a session
// document (JSON text) over three registered sources; its program is adopted by a bus
// pool and run for 8 segments in each segment mode. Nothing may crash or put a
// non-finite sample into the output (the tests prove the rendering side allocates
// nothing; the fuzz tree has no allocation probe).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "effect_bus.hpp"
#include "json_tape.hpp"
#include "payload.hpp"
#include "program.hpp"

namespace {

namespace eh = tarvik_engine_host;

class Sources final : public eh::effect_bus_order::SourceLookup {
 public:
  Sources() {
    add("mono", 1, 0.5F);
    add("stereo", 2, -0.25F);
    add("loud", 2, 1e30F);
  }
  const eh::effect_bus_order::ProgramSource* find(std::string_view id) const override {
    const auto it = sources_.find(id);
    return it == sources_.end() ? nullptr : &it->second;
  }

 private:
  void add(const std::string& id, std::size_t channels, float value) {
    std::vector<eh::source_window::Plane> planes;
    for (std::size_t c = 0; c < channels; ++c) {
      std::vector<float> samples(700);
      for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 7 == 0) ? value : -value * 0.5F;
      planes.push_back(std::make_shared<const std::vector<float>>(std::move(samples)));
    }
    sources_[id] = {std::make_shared<const eh::source_window::ResidentSource>(std::move(planes)), 48000.0};
  }
  std::map<std::string, eh::effect_bus_order::ProgramSource, std::less<>> sources_;
};

class Monitor final : public eh::effect_bus::BusMonitor {
 public:
  void fold_segment_into(const eh::effect_bus_spec::MonitorFold&, std::size_t, std::size_t frames,
                         std::span<float> scratch, std::size_t length) const noexcept override {
    for (std::size_t i = 0; i < std::min(2 * frames, length); ++i) scratch[i] += 0.125F;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Sources sources;
  static auto pool = eh::effect_bus::EffectBusPool::create(48000);
  const auto json = tarvik_common::json::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  auto session = eh::payload::decode_payload(*json, {});
  if (!session) return 0;
  const eh::mix_graph::NoLiveValues live;
  const eh::program::MonitorSet monitors{{"t1", 2, eh::program::ChannelMode::Stereo}};
  const auto derived = eh::program::derive_in_window(*session, sources, live, monitors, 48000, true, std::nullopt);
  const Monitor monitor;
  std::vector<float> out(2 * 128);
  eh::effect_bus::SegmentTarget target;
  target.output = out;
  target.samples = out.size();
  pool->adopt(derived.program);
  pool->telemetry().begin_block(3);
  for (const auto mode : {eh::effect_bus::SegmentMode::Rolling, eh::effect_bus::SegmentMode::Monitoring,
                          eh::effect_bus::SegmentMode::Previewing}) {
    for (std::uint64_t s = 0; s < 8; ++s) {
      std::fill(out.begin(), out.end(), 0.0F);
      pool->run_segment(derived.program, nullptr, s * 128, target, &monitor, 0, mode);
      for (const float v : out) {
        if (!std::isfinite(v)) std::abort();
      }
    }
  }
  pool->reset();
  return 0;
}
