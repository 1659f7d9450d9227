// Cabinet responses and convolvers moving between amp stages while the audio side runs:
// the connection side installs programs whose amp stages come and go (so convolvers are
// given up and claimed again, their kernels parked) and drains the kernel returns on
// every settle, while a render thread renders block after block and adopts each program.
// The render thread never allocates or frees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/cab_engine.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
using teh::cab_engine::cab_amp;
using teh::cab_engine::kBlock;
using teh::cab_engine::kRate;
using teh::cab_engine::Stores;
using teh::cab_engine::TrackPlan;
using teh::payload::Payload;

// Round r: two of the four tracks t0..t3 (r and r + 1 modulo 4), each with an amp whose
// cabinet names one of the responses a, b, c in turn.
Payload round_session(std::size_t r) {
  const std::vector<std::string> irs{"a", "b", "c"};
  std::vector<TrackPlan> tracks;
  for (std::size_t k = 0; k < 2; ++k) {
    const std::size_t t = (r + k) % 4;
    tracks.push_back({"t" + std::to_string(t), {cab_amp("a" + std::to_string(t), irs[(r + t) % 3], true)}});
  }
  return teh::cab_engine::session(tracks, 0, 4 * kRate);
}

TEST(CabHandOffConcurrency, ProgramsInstalledAndReturnsDrainedWhileTheAudioSideAdopts) {
  constexpr std::size_t kRounds = 60;
  Stores stores(4 * kRate);
  stores.add_response("a", 700, 21);
  stores.add_response("b", 2000, 22);
  stores.add_response("c", 300, 23);
  teh::cab_engine::Installing installing(stores);
  auto state = teh::render::RenderState::seeded(installing.slot, false, kRate);
  installing.installer.set_model_returns(state.bus_pool->model_returns());
  installing.installer.set_cabinet_pool(state.bus_pool->fft_plan(), state.bus_pool->kernel_returns());
  teh::render_share::RenderShare share(kRate, 2);
  share.set_playing(true);

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> blocks{0};
  tarvik_test::alloc_probe::Counts audio_counts;
  std::thread audio([&] {
    std::vector<float> buffer(2 * kBlock);
    tarvik_test::alloc_probe::Probe probe;
    while (!done.load(std::memory_order_acquire)) {
      teh::render::render_block_at_latency_frames(share, state, buffer, buffer.size(), 0);
      if (state.position >= 3 * kRate) share.request_locate(0, 0);
      blocks.fetch_add(1, std::memory_order_release);
    }
    audio_counts = probe.counts();
  });

  // Each round waits until the audio side has rendered two more blocks, so that it adopts
  // most programs while the next one is being installed.
  bool stalled = false;
  for (std::size_t r = 0; r < kRounds && !stalled; ++r) {
    installing.apply(round_session(r));
    const std::uint64_t seen = blocks.load(std::memory_order_acquire);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (blocks.load(std::memory_order_acquire) < seen + 2) {
      if (std::chrono::steady_clock::now() > deadline) {
        stalled = true;
        break;
      }
      std::this_thread::yield();
    }
  }
  done.store(true, std::memory_order_release);
  audio.join();
  ASSERT_FALSE(stalled) << "the audio side rendered no two blocks within 60 s of an installation";

  EXPECT_EQ(audio_counts, (tarvik_test::alloc_probe::Counts{})) << "the audio side allocated or freed";
  EXPECT_GT(state.bus_pool->adoptions(), kRounds / 2);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
