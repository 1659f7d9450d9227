// A connection's engine for cabinet tests, on the real path: a source store and an asset
// residency holding noise and cabinet responses (encoded by sox), sessions of neural amps
// naming them, the program installer that installs and settles them as the connection
// does, and a render thread that runs the render block with the allocation probe armed
// for its whole life. Also the offline render of a session from the same stores.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asset_residency.hpp"
#include "program_installer.hpp"
#include "render.hpp"
#include "render_block.hpp"
#include "render_offline.hpp"
#include "resident_amp_assets_store.hpp"
#include "sources.hpp"
#include "support/alloc_probe.hpp"
#include "support/effect_blocks.hpp"
#include "support/media_files.hpp"
#include "support/session_builders.hpp"

namespace tarvik_engine_host::cab_engine {

using payload::Payload;
using test_support::arr;
using test_support::obj;

inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::size_t kBlock = 128;

// A mono 48 kHz response of `taps` random taps, as 32-bit float WAV bytes made by sox.
inline std::vector<std::uint8_t> response_wav(std::size_t taps, unsigned seed) {
  media_test::TempDir dir;
  const std::vector<float> h = tarvik_test::effect_blocks::noise(taps, seed, 0.2F);
  std::vector<std::uint8_t> raw(h.size() * sizeof(float));
  std::memcpy(raw.data(), h.data(), raw.size());
  media_test::write_file(dir.path() / "h.raw", raw);
  media_test::run(dir.path(),
                  "sox -t raw -e floating-point -b 32 -r 48000 -c 1 h.raw -e floating-point -b 32 h.wav");
  return media_test::read_file(dir.path() / "h.wav");
}

// The source store's sources as derivation reads them.
class StoreLookup final : public effect_bus_order::SourceLookup {
 public:
  explicit StoreLookup(const sources::SourceStore& store) : store_(store) {}
  const effect_bus_order::ProgramSource* find(std::string_view id) const override {
    auto provider = store_.provider(id);
    if (!provider) return nullptr;
    found_ = {provider->first, provider->second};
    return &found_;
  }

 private:
  const sources::SourceStore& store_;
  mutable effect_bus_order::ProgramSource found_;
};

// A neural amp without a model whose cabinet names `cab_ir_id` (none when empty), at unit
// cabinet gain and with the tone stack off, so that the stage's state after silence is
// its state after a reset.
inline Payload cab_amp(const std::string& effect_id, const std::string& cab_ir_id, bool enabled) {
  return obj({{"type", "neural-amp"},
              {"effectId", effect_id},
              {"params", obj({{"cabIrId", cab_ir_id},
                              {"cabEnabled", enabled},
                              {"cabNormalizeEnabled", false},
                              {"eqEnabled", false}})}});
}

// Track `id` with `effects`, playing `source` from `start` for `frames` frames.
struct TrackPlan {
  std::string id;
  std::vector<Payload> effects;
};

inline Payload session(const std::vector<TrackPlan>& tracks, std::uint64_t start, std::uint64_t frames,
                       const std::string& source = "x") {
  std::vector<Payload> t;
  std::vector<Payload> c;
  for (const TrackPlan& plan : tracks) {
    t.push_back(obj({{"id", plan.id}, {"kind", "audio"}, {"effects", arr(plan.effects)}}));
    c.push_back(obj({{"trackId", plan.id},
                     {"sourceId", source},
                     {"startFrame", static_cast<double>(start)},
                     {"frameCount", static_cast<double>(frames)}}));
  }
  return render_request::suppress_metronome(
      obj({{"tracks", arr(std::move(t))}, {"clips", arr(std::move(c))}}));
}

// The stores a connection holds: source "x" (noise, `frames` long) and the responses
// registered so far.
struct Stores {
  explicit Stores(std::size_t frames) : frames_(frames) { add_source("x", kRate); }
  // Source `id`: the same noise as "x", declared at `rate` Hz.
  void add_source(const std::string& id, std::uint32_t rate) {
    std::vector<source_pcm::Plane> planes{
        std::make_shared<const std::vector<float>>(tarvik_test::effect_blocks::noise(frames_, 7, 0.5F))};
    EXPECT_TRUE(sources.register_planes(id, std::move(planes), rate));
  }
  void add_response(const std::string& id, std::size_t taps, unsigned seed) {
    EXPECT_TRUE(assets.register_bytes(asset_residency::AssetKind::CabIr, id, response_wav(taps, seed)));
  }
  void add_model(const std::string& id, const std::string& bytes) {
    EXPECT_TRUE(assets.register_bytes(asset_residency::AssetKind::NamModel, id,
                                      std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
  }

  std::size_t frames_;

  sources::SourceStore sources = sources::SourceStore::with_audio_cache_root(std::nullopt);
  asset_residency::AssetResidencyStore assets =
      asset_residency::AssetResidencyStore::with_audio_cache_root(std::nullopt);
};

// The offline render of `state` over frames [0, frames): the left channel.
inline std::vector<float> offline_left(const Stores& stores, const Payload& state, std::uint64_t frames,
                                       std::uint32_t rate = kRate) {
  render_request::RenderRequest request;
  request.render_id = "cab";
  request.state = state;
  request.start_frame = 0;
  request.frame_count = frames;
  request.sample_rate = rate;
  auto result = render_offline::render(
      request, render_offline::RenderResources::create(&stores.sources, &stores.assets, {}));
  EXPECT_TRUE(result.has_value()) << result.error().text();
  if (!result) return {};
  return *(*result->get("channels")->as_array())[0].as_f32();
}

// The installing side of one connection: installs a session, settles the amp stages
// (draining the kernel returns first) and, when that changed anything, installs it again
// quietly, as the connection does after every session change.
struct Installing {
  explicit Installing(const Stores& s, std::uint32_t rate = kRate)
      : stores(s), lookup(s.sources), installer(slot, rate) {}

  void apply(const Payload& state) {
    installer.install_with_graph(state, lookup, no_live, {}, false);
    if (settle().changed) {
      installer.install_with_graph(state, lookup, no_live, {}, true);
    }
  }
  // Drains the returns and settles, without installing.
  program_slot::AmpStageSettle settle() {
    return installer.settle_amp_stages(resident_amp_assets_store::ResidentAmpAssetsStore(&stores.assets),
                                       false);
  }

  const Stores& stores;
  StoreLookup lookup;
  mix_graph::NoLiveValues no_live;
  std::shared_ptr<program_slot::ProgramSlot> slot = program_slot::ProgramSlot::make();
  program_slot::ProgramInstaller installer;
};

// The rendering side: a render state seeded from the installer's slot, driven by a thread
// of its own whose allocation probe stays armed from its start to its end. Each request
// renders whole blocks and keeps the left output by timeline frame (the last pass over a
// frame wins).
class RenderThread {
 public:
  RenderThread(Installing& installing, std::size_t kept_frames, std::uint32_t rate = kRate)
      : share_(rate, 2),
        state_(render::RenderState::seeded(installing.slot, false, rate)),
        kept_(kept_frames) {
    installing.installer.set_model_returns(state_.bus_pool->model_returns());
    installing.installer.set_cabinet_pool(state_.bus_pool->fft_plan(), state_.bus_pool->kernel_returns());
    share_.set_playing(true);
    thread_ = std::thread([this] { run(); });
  }
  ~RenderThread() { stop(); }
  RenderThread(const RenderThread&) = delete;
  RenderThread& operator=(const RenderThread&) = delete;

  // Test thread: renders `blocks` blocks and waits for them.
  void blocks(std::uint64_t blocks) { request(blocks, 0); }
  // Test thread: renders until the timeline position reaches `frame` (at least one block).
  void until(std::uint64_t frame) { request(0, frame); }
  // Test thread: the next block starts at `frame` (the pool and the stages reset).
  void locate(std::uint64_t frame) { share_.request_locate(frame, 0); }
  // Test thread, between requests (the device stopped): the device moves to `rate` Hz and
  // the render state follows, as a device rebuild does.
  void retune(std::uint32_t rate) {
    std::lock_guard lock(mutex_);
    share_.set_sample_rate(rate);
    state_.retune(rate, {});
  }

  // Test thread: ends the thread; what its probe counted.
  tarvik_test::alloc_probe::Counts stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return counts_;
  }
  // Test thread, between requests: the kept left output.
  const std::vector<float>& kept() const { return kept_; }
  // Any thread: the bus pool's model returns.
  std::shared_ptr<amp_residence::AmpModelReturns> model_returns() const {
    return state_.bus_pool->model_returns();
  }

 private:
  void request(std::uint64_t blocks, std::uint64_t until) {
    std::unique_lock lock(mutex_);
    blocks_ = blocks;
    until_ = until;
    ++asked_;
    wake_.notify_all();
    const bool served = done_.wait_for(lock, std::chrono::seconds(60), [&] { return answered_ == asked_; });
    ASSERT_TRUE(served) << "the render thread did not finish " << blocks << " block(s) / up to frame "
                        << until << " within 60 s";
  }

  void run() {
    tarvik_test::alloc_probe::Probe probe;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || answered_ != asked_; });
      if (stopping_) break;
      if (blocks_ > 0) {
        for (std::uint64_t n = 0; n < blocks_; ++n) block(kBlock);
      } else {
        do {
          const std::uint64_t at = state_.position;
          block(at < until_ && until_ - at < kBlock ? static_cast<std::size_t>(until_ - at) : kBlock);
        } while (state_.position < until_);
      }
      ++answered_;
      done_.notify_all();
    }
    counts_ = probe.counts();
  }

  // Render thread: one block of `frames` frames, its left output kept by timeline frame.
  void block(std::size_t frames) {
    render::render_block_at_latency_frames(share_, state_, buffer_, 2 * frames, 0);
    // The block started where the render state was put (a pending locate moved it).
    const std::uint64_t start = state_.position - frames;
    for (std::size_t i = 0; i < frames && start + i < kept_.size(); ++i) kept_[start + i] = buffer_[2 * i];
  }

  render_share::RenderShare share_;
  render::RenderState state_;
  std::vector<float> kept_;
  std::vector<float> buffer_ = std::vector<float>(2 * kBlock);
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::uint64_t asked_ = 0;
  std::uint64_t answered_ = 0;
  std::uint64_t blocks_ = 0;
  std::uint64_t until_ = 0;
  bool stopping_ = false;
  tarvik_test::alloc_probe::Counts counts_;
  std::thread thread_;
};

}  // namespace tarvik_engine_host::cab_engine
