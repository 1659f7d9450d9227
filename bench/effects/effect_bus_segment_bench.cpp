// The effect buses' worst case on one 128-frame block at 48 kHz, through the render block
// as an offline render plays it (clip lanes, buses, effect bus pool): 32 buses (audio
// tracks with a clip each) carrying 16 neural amp stages with a stereo cabinet of the
// longest accepted response (24,576 taps) each, 3 of them with the standard A1 WaveNet
// core (one of those a 44.1 kHz model, converted to and from the 48 kHz device), 8
// delays and reverbs (the buffer pool's 8 entries: 4 of each), and equaliser bands and
// compressors on every other stage slot (16 stages on each bus).
// Beside it in the same run, its heavy parts alone: the 3 model runners (the converted
// one through its rate conversion) and the 16 convolvers on the same kind of input.
// Target: the segment at most 1.15 x (runners + convolvers), reported as a share of the
// block's real-time budget (128 / 48,000 s = 2.667 ms).
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "amp_core.hpp"
#include "asset_residency.hpp"
#include "convolution/prepare.hpp"
#include "convolution/processor.hpp"
#include "media_decode.hpp"
#include "mix_graph.hpp"
#include "program.hpp"
#include "program_installer.hpp"
#include "render.hpp"
#include "render_block.hpp"
#include "render_share.hpp"
#include "resident_amp_assets_store.hpp"
#include "sources.hpp"
#include "support/summary_reporter.hpp"
#include "cab_ir.hpp"

namespace {

using namespace tarvik_engine_host;
using payload::Payload;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 128;
constexpr int kBuses = 32;
constexpr int kAmps = 16;
constexpr int kModels = 3;
constexpr int kBuffered = 8;
constexpr int kStagesPerBus = 16;
// 960,000 frames. The longest run takes 8 warm-up blocks and kBlocks timed ones, 4,008 x 128 =
// 513,024 frames, so the clips still have signal at its end. Raising kBlocks past about 7,490
// would need a longer source.
constexpr std::size_t kSourceFrames = 20 * kRate;
// Google Benchmark appends a fixed iteration count to the benchmark's name, and main() looks the
// results up by names ending in "/iterations:4000". Change this number and those strings together.
constexpr std::int64_t kBlocks = 4000;  // iterations of each benchmark: 10.7 s of audio

// Uniform noise in [-scale, scale). The same seed gives the same samples on each run, so separate
// benchmarks can rebuild identical inputs and cabinets.
std::vector<float> noise(std::size_t n, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Without a rate the fixture's bytes come back untouched. With one, only the sample_rate field is
// rewritten, so both variants have the same network and weights and differ just in whether the
// loader must convert to the device rate.
std::string standard_model(std::optional<double> rate) {
  std::ifstream in(std::filesystem::path(TARVIK_NAM_FIXTURES) / "wavenet_a1_standard.nam",
                   std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!rate) return bytes;
  auto model = nlohmann::ordered_json::parse(bytes);
  model["sample_rate"] = *rate;
  return model.dump();
}

// A stereo cabinet of `taps` decaying noise taps at 48 kHz.
std::vector<std::vector<float>> cabinet_planes(std::size_t taps, unsigned seed) {
  std::vector<std::vector<float>> planes;
  for (unsigned ch = 0; ch < 2; ++ch) {
    // Channel ch takes seed + ch, so a stereo cabinet uses up two seeds. Callers step by 2 per
    // cabinet (10 + 2 * c) to keep every channel's noise different.
    std::vector<float> h = noise(taps, seed + ch, 1.0F);
    // The envelope falls to 1/e at tap 4,000 and to about 0.002 at tap 24,575, so the longest
    // response still has nonzero taps up to its end.
    for (std::size_t i = 0; i < taps; ++i) h[i] *= std::exp(-static_cast<float>(i) / 4000.0F);
    planes.push_back(std::move(h));
  }
  return planes;
}

// The planes as a 32-bit float WAV file's bytes, written by libsndfile into memory.
struct Memory {
  // The growing file image. `at` is the shared read and write cursor, which the callbacks below
  // move as a file position would move.
  std::vector<std::uint8_t> bytes;
  sf_count_t at = 0;
};

// Takes at least one plane, all of the same length: the first plane sets the frame count for every
// channel. Throws if libsndfile refuses to open the virtual file.
std::vector<std::uint8_t> wav_bytes(const std::vector<std::vector<float>>& planes) {
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void* user) -> sf_count_t { return static_cast<sf_count_t>(static_cast<Memory*>(user)->bytes.size()); };
  io.seek = [](sf_count_t offset, int whence, void* user) -> sf_count_t {
    auto* m = static_cast<Memory*>(user);
    // Any whence other than SEEK_SET and SEEK_CUR counts from the end of the bytes. The new
    // position is returned, as libsndfile expects from a seek.
    m->at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m->at + offset : static_cast<sf_count_t>(m->bytes.size()) + offset;
    return m->at;
  };
  io.read = [](void* ptr, sf_count_t count, void* user) -> sf_count_t {
    auto* m = static_cast<Memory*>(user);
    // Clamped to what is left after the cursor. At the end this is 0, and past the end it is
    // negative; both return 0 bytes before the copy.
    const sf_count_t n = std::min<sf_count_t>(count, static_cast<sf_count_t>(m->bytes.size()) - m->at);
    if (n <= 0) return 0;
    std::memcpy(ptr, m->bytes.data() + m->at, static_cast<std::size_t>(n));
    m->at += n;
    return n;
  };
  io.write = [](const void* ptr, sf_count_t count, void* user) -> sf_count_t {
    auto* m = static_cast<Memory*>(user);
    // Grows only when the write runs past the end: with 100 bytes, a cursor at 90 and 20 more to
    // write, the size becomes 110. A write after a seek back, such as a header update, overwrites
    // in place and keeps the data behind it.
    if (m->bytes.size() < static_cast<std::size_t>(m->at + count)) m->bytes.resize(static_cast<std::size_t>(m->at + count));
    std::memcpy(m->bytes.data() + m->at, ptr, static_cast<std::size_t>(count));
    m->at += count;
    return count;
  };
  io.tell = [](void* user) -> sf_count_t { return static_cast<Memory*>(user)->at; };
  Memory memory;
  SF_INFO info{};
  info.samplerate = static_cast<int>(kRate);
  info.channels = static_cast<int>(planes.size());
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
  if (file == nullptr) throw std::runtime_error("libsndfile cannot write the cabinet");
  std::vector<float> interleaved(planes[0].size() * planes.size());
  // Frame by frame, channels side by side: with two planes, frame 3 of the right channel lands at
  // 3 * 2 + 1 = 7.
  for (std::size_t i = 0; i < planes[0].size(); ++i) {
    for (std::size_t c = 0; c < planes.size(); ++c) interleaved[i * planes.size() + c] = planes[c][i];
  }
  sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(planes[0].size()));
  // Closing completes the WAV header through the callbacks, so it must come before the bytes are
  // taken, while `io` and `memory` are both still alive.
  sf_close(file);
  // A member of a local is not moved implicitly on return, so without std::move the whole file
  // image would be copied.
  return std::move(memory.bytes);
}

// Looks sources up in a store it only refers to, so the store must outlive it. The result points
// into one reused slot: it holds until the next find() on the same object, and two results cannot
// be kept side by side.
class StoreSources final : public effect_bus_order::SourceLookup {
 public:
  explicit StoreSources(const sources::SourceStore& store) : store_(store) {}
  const effect_bus_order::ProgramSource* find(std::string_view id) const override {
    auto provider = store_.provider(id);
    if (!provider || !provider->first) return nullptr;
    found_ = {std::move(provider->first), provider->second};
    return &found_;
  }

 private:
  const sources::SourceStore& store_;
  mutable effect_bus_order::ProgramSource found_;
};

// The session is written out as text and parsed again as payload::Json, the form the decoder
// takes. A session that does not decode throws here, before any engine work starts.
Payload parse(const nlohmann::ordered_json& json) {
  auto value = payload::decode_payload(payload::Json::parse(json.dump()), {});
  if (!value) throw std::runtime_error("session does not decode");
  return std::move(*value);
}

// The worst-case session: 32 tracks, each a bus with 16 stages.
nlohmann::ordered_json worst_case_session() {
  using J = nlohmann::ordered_json;
  J tracks = J::array();
  J clips = J::array();
  int buffered = 0;
  for (int t = 0; t < kBuses; ++t) {
    const std::string id = "t" + std::to_string(t);
    J effects = J::array();
    // Tracks 0 to 15 get an amp, tracks 16 to 23 alternate delay and reverb (even count delay, odd
    // reverb, four of each), and tracks 24 to 31 get only the filler stages below.
    if (t < kAmps) {
      J params{{"cabIrId", "c" + std::to_string(t)}, {"cabEnabled", true}, {"gateEnabled", true}};
      // Track 0 runs the converted model and tracks 1 and 2 the unconverted one. Tracks 3 to 15
      // have no modelId, so their amp stage names a cabinet only.
      if (t < kModels) params["modelId"] = t == 0 ? "m44" : "m48";
      effects.push_back(J{{"type", "neural-amp"}, {"effectId", "a" + std::to_string(t)}, {"params", params}});
    } else if (buffered < kBuffered) {
      const bool delay = buffered % 2 == 0;
      effects.push_back(delay ? J{{"type", "delay"}, {"effectId", "d" + std::to_string(t)}, {"params", J{{"delayTime", 0.3}, {"feedback", 40}}}}
                              : J{{"type", "reverb"}, {"effectId", "r" + std::to_string(t)}, {"params", J{{"mix", 50}}}});
      ++buffered;
    }
    // The other stage slots: compressors and one equaliser with the remaining bands.
    const int left = kStagesPerBus - static_cast<int>(effects.size());
    // Each band counts as one stage. After an amp, delay or reverb, 15 slots are left: 7
    // compressors and 8 bands. With no such stage, 16 are left: 8 and 8. Both ways the bus totals
    // 16.
    const int compressors = left / 2;
    for (int c = 0; c < compressors; ++c) {
      effects.push_back(J{{"type", "compressor"}, {"effectId", "c" + std::to_string(t) + "_" + std::to_string(c)}});
    }
    J bands = J::array();
    for (int b = 0; b < left - compressors; ++b) {
      bands.push_back(J{{"type", b % 2 == 0 ? "peaking" : "lowshelf"}, {"frequency", 200.0 * (b + 1)}, {"gain", 3.0}, {"q", 0.8}});
    }
    effects.push_back(J{{"type", "parametric-eq"}, {"effectId", "e" + std::to_string(t)}, {"params", J{{"bands", bands}}}});
    tracks.push_back(J{{"id", id}, {"kind", "audio"}, {"gain", 0.1}, {"effects", effects}});
    clips.push_back(J{{"trackId", id}, {"sourceId", "s"}, {"startFrame", 0.0}, {"frameCount", static_cast<double>(kSourceFrames)}});
  }
  return J{{"revision", 1.0}, {"tracks", tracks}, {"clips", clips}};
}

// The whole engine of an offline render at 48 kHz, playing the worst-case session.
struct Segment {
  sources::SourceStore sources = sources::SourceStore::with_audio_cache_root(std::nullopt);
  asset_residency::AssetResidencyStore assets = asset_residency::AssetResidencyStore::with_audio_cache_root(std::nullopt);
  // Members initialise in declaration order, and both `state` and `installer` are built from
  // `slot`, so it must stay above them. Sharing it is what lets the render state see the programs
  // the installer publishes.
  std::shared_ptr<program_slot::ProgramSlot> slot = program_slot::ProgramSlot::make();
  render::RenderState state = render::RenderState::seeded(slot, false, kRate);
  program_slot::ProgramInstaller installer{slot, kRate};
  render_share::RenderShare share{kRate, 2};
  std::vector<float> chunk = std::vector<float>(2 * kBlock);
  // A count of the playback position kept here, in step with the locates to frame 0 that the
  // constructor and run() request.
  std::uint64_t frame = 0;

  Segment() {
    state.metering = false;
    std::vector<media_decode::Plane> planes;
    for (unsigned ch = 0; ch < 2; ++ch) planes.push_back(std::make_shared<const std::vector<float>>(noise(kSourceFrames, 1 + ch, 0.3F)));
    if (!sources.register_planes("s", std::move(planes), kRate)) throw std::runtime_error("source refused");
    auto add = [&](asset_residency::AssetKind kind, const std::string& id, const std::vector<std::uint8_t>& bytes) {
      if (!assets.register_bytes(kind, id, bytes)) throw std::runtime_error("asset refused: " + id);
    };
    // The ids must match the modelId values in worst_case_session(), as the cabinet ids below must
    // match its cabIrId values.
    for (const auto& [id, rate] : {std::pair{"m48", std::optional<double>{}}, std::pair{"m44", std::optional<double>{44100.0}}}) {
      const std::string model = standard_model(rate);
      add(asset_residency::AssetKind::NamModel, id, std::vector<std::uint8_t>(model.begin(), model.end()));
    }
    for (int c = 0; c < kAmps; ++c) {
      add(asset_residency::AssetKind::CabIr, "c" + std::to_string(c),
          wav_bytes(cabinet_planes(convolution::length_limit(kRate), 10 + 2 * c)));
    }
    // The installer is given the bus pool's own FFT plan and return paths before the first
    // install, so that both sides work with the same plan.
    installer.set_model_returns(state.bus_pool->model_returns());
    installer.set_cabinet_pool(state.bus_pool->fft_plan(), state.bus_pool->kernel_returns());
    const Payload session = parse(worst_case_session());
    const StoreSources lookup(sources);
    const mix_graph::NoLiveValues no_live_values;
    const program::MonitorSet no_monitors;
    (void)installer.install_with_graph(session, lookup, no_live_values, no_monitors, false);
    // Amp stages are settled against the asset store after a first install. If that changed
    // anything, the same session is installed again to take the result in.
    if (installer.settle_amp_stages(resident_amp_assets_store::ResidentAmpAssetsStore(&assets), false).changed) {
      (void)installer.install_with_graph(session, lookup, no_live_values, no_monitors, true);
    }
    share.set_playing(true);
    share.request_locate(0, 0);
  }

  void run() noexcept {
    if (frame + kBlock > kSourceFrames) {  // never reached with kBlocks blocks
      share.request_locate(0, 0);
      frame = 0;
    }
    // Cleared before each block so that nothing of the previous block's output remains in the
    // chunk.
    std::fill(chunk.begin(), chunk.end(), 0.0F);
    render::render_block_at_latency_frames(share, state, chunk, chunk.size(), 0);
    frame += kBlock;
  }
};

void BM_WorstCaseSegment(benchmark::State& st) {
  Segment segment;
  // Runs before the timed loop, so start-up work is left out of the average.
  for (int i = 0; i < 8; ++i) segment.run();  // the program adopted, the kernels crossfaded in
  double peak = 0.0;
  for (auto _ : st) {
    segment.run();
    benchmark::DoNotOptimize(segment.chunk.data());
    for (float v : segment.chunk) peak = std::max(peak, static_cast<double>(std::fabs(v)));
  }
  // Reported beside the time as a check that the session sounded: a silent render would show a
  // peak of 0.
  st.counters["peak"] = peak;
}

void BM_ThreeRunnersAlone(benchmark::State& st) {
  std::vector<std::unique_ptr<tarvik_amp::amp_core::LoadedAmpModel>> models;
  // The same mix as the session's amps: one converted model and two unconverted, each a separate
  // instance with its own history.
  models.push_back(*tarvik_amp::amp_core::load_amp_model(standard_model(44100.0), kRate, kBlock));
  models.push_back(*tarvik_amp::amp_core::load_amp_model(standard_model(std::nullopt), kRate, kBlock));
  models.push_back(*tarvik_amp::amp_core::load_amp_model(standard_model(std::nullopt), kRate, kBlock));
  const std::vector<float> input = noise(kBlock * 64, 2, 0.3F);
  std::vector<float> block(kBlock);
  std::size_t k = 0;
  for (auto _ : st) {
    for (auto& model : models) {
      // process() works in place, so fresh input is copied in each time; otherwise a model would
      // be fed the previous one's output. k advances per model, and as 3 does not divide 64, each
      // model passes through all 64 noise blocks.
      std::copy_n(input.data() + (k++ % 64) * kBlock, kBlock, block.data());
      model->process(block);
      benchmark::DoNotOptimize(block.data());
    }
  }
}

void BM_SixteenConvolversAlone(benchmark::State& st) {
  const auto plan = convolution::prepare::FftPlan::new_plan();
  std::vector<std::unique_ptr<convolution::processor::PartitionedConvolver>> convolvers;
  std::vector<std::shared_ptr<const cab_ir::CabIrItem>> items;
  for (int c = 0; c < kAmps; ++c) {
    // Same lengths and seeds as the cabinets registered in Segment, so the convolvers alone carry
    // the same responses as the full session.
    const auto planes = cabinet_planes(convolution::length_limit(kRate), 10 + 2 * c);
    media_decode::DecodedAudio ir;
    ir.sample_rate = kRate;
    ir.frames = planes[0].size();
    for (const auto& p : planes) ir.planes.push_back(std::make_shared<const std::vector<float>>(p));
    // The prepared items stay in `items` for the whole run, which keeps the kernels passed to the
    // convolvers alive.
    items.push_back(*cab_ir::prepare_cab_ir(*plan, kRate, ir));
    convolvers.push_back(convolution::processor::PartitionedConvolver::empty(plan, kRate));
    convolvers.back()->install_incoming(items.back()->ir.kernel);
  }
  const std::vector<float> input = noise(kBlock * 64, 2, 0.3F);
  std::vector<float> out(2 * kBlock);
  std::size_t k = 0;
  for (auto _ : st) {
    for (auto& conv : convolvers) {
      // k advances per convolver, 16 per iteration, so convolver c cycles through the four noise
      // blocks c, c + 16, c + 32 and c + 48.
      const float* in = input.data() + (k++ % 64) * kBlock;
      for (std::size_t i = 0; i < kBlock; ++i) {
        // The order is fixed for each frame: write the input, read the output that includes it,
        // then advance. active() is asked anew on each frame, so a change of the active kernel is
        // followed.
        conv->write_input(in[i]);
        const auto [l, r] = conv->kernel_sample(conv->active());
        out[2 * i] = l;
        out[2 * i + 1] = r;
        conv->advance_input();
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
}

BENCHMARK(BM_ThreeRunnersAlone)->Iterations(kBlocks);
BENCHMARK(BM_SixteenConvolversAlone)->Iterations(kBlocks);
BENCHMARK(BM_WorstCaseSegment)->Iterations(kBlocks);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarvik_bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These keys must equal the registered names, iteration suffix included.
  const double runners = reporter.ns["BM_ThreeRunnersAlone/iterations:4000"];
  const double convolvers = reporter.ns["BM_SixteenConvolversAlone/iterations:4000"];
  const double segment = reporter.ns["BM_WorstCaseSegment/iterations:4000"];
  const double budget_ns = 1e9 * static_cast<double>(kBlock) / kRate;
  std::printf("\nsummary (CPU time per 128-frame block at 48 kHz)\n");
  std::printf("  3 runners alone %.1f ns + 16 convolvers alone %.1f ns = %.1f ns (%.1f %% of the %.3f ms block)\n",
              runners, convolvers, runners + convolvers, 100.0 * (runners + convolvers) / budget_ns, budget_ns / 1e6);
  // For example, parts of 800,000 ns and a segment of 880,000 ns print 1.100 x the sum and 33.0 %
  // of the 2,666,667 ns block. The target is only printed: the exit status is 0 either way.
  std::printf("  worst-case segment %.1f ns = %.3f x the sum (target <= 1.15); %.1f %% of the block\n", segment,
              segment / (runners + convolvers), 100.0 * segment / budget_ns);
  benchmark::Shutdown();
  return 0;
}
