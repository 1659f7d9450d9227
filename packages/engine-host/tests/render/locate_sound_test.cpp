// What the listener hears after a locate, bit for bit: a session whose delay line, plate
// reverb, cabinet and neural amp core all hold signal is played through the render block,
// located while they ring and played on. The output's digest was recorded from the code
// that cleared every buffer, delay line and model history in the locating block, in each
// processor form; a locate that avoids or spreads that work must sound the same.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/alloc_probe.hpp"
#include "support/cab_engine.hpp"
#include "support/cpu_forms.hpp"

namespace tarvik_engine_host {
namespace {
namespace TARVIK_UNITY_ID {

using cab_engine::kBlock;
using cab_engine::kRate;
using payload::Payload;
using tarvik_test::cpu_forms::Form;
using test_support::arr;
using test_support::obj;

constexpr std::uint64_t kSourceFrames = 4 * kRate;

std::vector<std::uint8_t> model_bytes() {
  std::ifstream in(std::string(TARVIK_NAM_FIXTURES) + "/wavenet_a1_standard.nam", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two tracks: an amp with the standard model and a long cabinet, then a delay of 1.2 s and
// a plate; and a ping-pong delay with a short plate after it.
Payload locate_session() {
  const Payload amp = obj({{"type", "neural-amp"},
                           {"effectId", "amp"},
                           {"params", obj({{"modelId", "a1"}, {"cabIrId", "cab"}, {"cabEnabled", true}})}});
  const Payload delay = obj({{"type", "delay"},
                             {"effectId", "echo"},
                             {"params", obj({{"delayTime", 1.2}, {"feedback", 60.0}, {"mix", 50.0}})}});
  const Payload plate =
      obj({{"type", "reverb"}, {"effectId", "plate"}, {"params", obj({{"decay", 3.0}, {"mix", 50.0}})}});
  const Payload ping = obj({{"type", "delay"},
                            {"effectId", "ping"},
                            {"params", obj({{"pingPong", true}, {"delayTime", 0.4}, {"feedback", 50.0}})}});
  const Payload small =
      obj({{"type", "reverb"}, {"effectId", "small"}, {"params", obj({{"decay", 0.3}, {"mix", 40.0}})}});
  return cab_engine::session({{"t1", {amp, delay, plate}}, {"t2", {ping, small}}}, 0, kSourceFrames);
}

// FNV-1a 64 over the bytes of the samples.
std::uint64_t digest(const std::vector<float>& samples) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const float v : samples) {
    unsigned char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    for (const unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  }
  return h;
}

// Plays 2.5 s, locates to 0.75 s (every line, tail and history full of the first pass),
// plays 2 s more and locates once more to 0 and plays 0.5 s: the digest of everything
// played, and what the probe counted over the blocks that applied the locates.
struct Played {
  std::uint64_t digest = 0;
  std::uint64_t locating_allocations = 0;
};

Played play_with_locates() {
  cab_engine::Stores stores(kSourceFrames);
  stores.add_response("cab", 20000, 11);
  EXPECT_TRUE(stores.assets.register_bytes(asset_residency::AssetKind::NamModel, "a1", model_bytes()));
  cab_engine::Installing installing(stores);
  render_share::RenderShare share(kRate, 2);
  render::RenderState state = render::RenderState::seeded(installing.slot, false, kRate);
  installing.installer.set_model_returns(state.bus_pool->model_returns());
  installing.installer.set_cabinet_pool(state.bus_pool->fft_plan(), state.bus_pool->kernel_returns());
  installing.apply(locate_session());
  share.set_playing(true);

  std::vector<float> all;
  std::vector<float> block(2 * kBlock);
  Played played;
  const auto run = [&](std::uint64_t blocks) {
    for (std::uint64_t b = 0; b < blocks; ++b) {
      std::fill(block.begin(), block.end(), 0.0F);
      render::render_block_at_latency_frames(share, state, block, block.size(), 0);
      all.insert(all.end(), block.begin(), block.end());
    }
  };
  const auto locate = [&](std::uint64_t frame) {
    share.request_locate(frame, 0);
    tarvik_test::alloc_probe::Probe probe;
    run(1);
    const auto counts = probe.counts();
    played.locating_allocations += counts.allocations + counts.frees;
  };
  run(5 * kRate / 2 / kBlock);
  locate(3 * kRate / 4);
  run(2 * kRate / kBlock);
  locate(0);
  run(kRate / 2 / kBlock);
  EXPECT_EQ(state.bus_pool->resets(), 2U);
  played.digest = digest(all);
  return played;
}

class LocateSound : public testing::TestWithParam<Form> {};

TEST_P(LocateSound, IsTheSoundOfClearingEverythingInTheLocatingBlock) {
  if (!tarvik_common::cpu_form::supported(GetParam())) GTEST_SKIP() << "this processor lacks the form";
  const tarvik_test::cpu_forms::Scope scope(GetParam());
  const Played played = play_with_locates();
  EXPECT_EQ(played.locating_allocations, 0U);
  const std::uint64_t recorded = GetParam() == Form::baseline ? 0x8f3de81be1a43400ULL : 0x4f062111450dc514ULL;
  EXPECT_EQ(played.digest, recorded) << std::hex << "0x" << played.digest;
}

INSTANTIATE_TEST_SUITE_P(Forms, LocateSound, testing::ValuesIn(tarvik_test::cpu_forms::kForms),
                         [](const testing::TestParamInfo<Form>& info) {
                           return tarvik_test::cpu_forms::form_name(info.param);
                         });

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host
