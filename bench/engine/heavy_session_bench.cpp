// The whole engine on one thread: a heavy session rendered through the offline render
// (the same render block the audio thread runs, block by block), its total share of a core
// and real-time factor, then a row per component, each in the baseline processor form and
// in the form dispatched on this processor, side by side in the same run.
//
// The session, built in process at 48 kHz: 64 stereo tracks of looped clips. 16 carry
// chains: 8 a neural amp stage (gate, tone stack, filters, a 4,096-tap stereo cabinet), 3 of
// those with the standard A1 WaveNet (the model-core cap), then a 3-band EQ and a
// compressor; the other 8 a 3-band EQ and a compressor. Each sends post-fader to one of 4
// effect buses (2 plate reverbs, a tempo-synced delay, a ping-pong delay). The other 48 send
// to 12 group buses with a 3-band EQ and a compressor each. 14 "gm-player" tracks on the
// shipped bank (2 of them drum kits) and 2 "ora" tracks (one with 3 unison voices), each
// with 8 notes held over the render.
//
// Component rows come from rendering variants of the session: a component's share is the
// full session's CPU time less the time of the session without that component (the amp
// cores: the 3 amps without their model; the other amp stages: those less the session
// without any amp; mixing and routing: the session with no effect and no instrument). Each
// render's set-up (derivation, model and cabinet preparation, instrument mounting) is
// measured by a one-block render of the same variant and taken off. CPU time of the rendering thread; medians
// over the repetitions (the machine is shared).
//
// Usage: heavy_session_bench [seconds of audio, default 8] [repetitions, default 3] [full]
// With "full" only the whole session in the dispatched form is rendered (for a profiler).
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "asset_residency.hpp"
#include "audio_wiring.hpp"
#include "cpu_form.hpp"
#include "instrument_bank.hpp"
#include "instrument_mount.hpp"
#include "render_offline.hpp"
#include "sources.hpp"
#include "support/bench_assets.hpp"
#include "support/wav_bytes.hpp"
#include "wire.hpp"

namespace {

namespace teh = tarvik_engine_host;
using teh::payload::Payload;
using tarvik_common::cpu_form::Form;
using J = nlohmann::ordered_json;

constexpr std::uint32_t kRate = 48000;
constexpr double kBlockSeconds = 128.0 / kRate;
constexpr int kChainTracks = 16;
constexpr int kAmpTracks = 8;
constexpr int kModelTracks = 3;
constexpr int kPlainTracks = 48;
constexpr int kGroups = 12;
constexpr int kGmTracks = 14;
constexpr int kOraTracks = 2;
constexpr int kSources = 8;
constexpr double kLoopFrames = 2.0 * kRate;
constexpr double kTicksPerBeat = 480.0;
constexpr double kBpm = 120.0;

// What a variant of the session keeps.
struct Shape {
  bool amp_cores = true;
  bool amps = true;
  bool compressors = true;
  bool eqs = true;
  bool bus_effects = true;
  bool gm = true;
  bool ora = true;
};

J send(const std::string& bus) { return {{"busId", bus}, {"enabled", true}, {"preFader", false}, {"level", 0.5}}; }

J eq(const std::string& id) {
  J bands = J::array();
  bands.push_back({{"type", "lowshelf"}, {"frequency", 120.0}, {"gain", 2.0}, {"q", 0.7}});
  bands.push_back({{"type", "peaking"}, {"frequency", 1200.0}, {"gain", -3.0}, {"q", 1.2}});
  bands.push_back({{"type", "highshelf"}, {"frequency", 8000.0}, {"gain", 1.5}, {"q", 0.7}});
  return {{"type", "parametric-eq"}, {"effectId", id}, {"params", {{"bands", bands}}}};
}

J compressor(const std::string& id) {
  return {{"type", "compressor"}, {"effectId", id}, {"params", {{"threshold", -24.0}, {"ratio", 4.0}}}};
}

J audio_track(const std::string& id, double pan, J sends, J effects) {
  return {{"id", id},   {"kind", "audio"}, {"gain", 0.5},       {"pan", pan},
          {"muted", false}, {"soloed", false}, {"sends", sends}, {"effects", effects}};
}

J bus(const std::string& id, J effects) {
  return {{"id", id}, {"kind", "bus"}, {"gain", 0.8}, {"pan", 0.0}, {"sends", J::array()}, {"effects", effects}};
}

J note(double pitch, double tick, double ticks) {
  return {{"pitch", pitch}, {"startTick", tick}, {"durationTicks", ticks}, {"velocity", 0.8}};
}

std::string session_text(const Shape& s, double seconds) {
  const double frames = seconds * kRate;
  const double ticks = seconds * kBpm / 60.0 * kTicksPerBeat;
  J tracks = J::array();
  J clips = J::array();
  tracks.push_back({{"id", "master"}, {"kind", "master"}, {"gain", 0.9}, {"pan", 0.0}});
  const std::array<J, 4> fx = {
      J{{"type", "reverb"}, {"effectId", "plate1"}, {"params", {{"decay", 1.8}, {"damping", 40.0}}}},
      J{{"type", "reverb"}, {"effectId", "plate2"}, {"params", {{"decay", 2.6}, {"damping", 60.0}}}},
      J{{"type", "delay"},
        {"effectId", "sync"},
        {"params", {{"syncEnabled", true}, {"syncDivision", 2.0}, {"feedback", 35.0}}}},
      J{{"type", "delay"}, {"effectId", "pingpong"}, {"params", {{"pingPong", true}, {"delayTime", 0.3}}}}};
  for (int b = 0; b < 4; ++b) {
    tracks.push_back(bus("fx" + std::to_string(b), s.bus_effects ? J::array({fx[b]}) : J::array()));
  }
  for (int g = 0; g < kGroups; ++g) {
    const std::string id = "group" + std::to_string(g);
    J effects = J::array();
    if (s.eqs) effects.push_back(eq(id + "-eq"));
    if (s.compressors) effects.push_back(compressor(id + "-comp"));
    tracks.push_back(bus(id, effects));
  }
  const auto clip = [&](const std::string& track, int index) {
    clips.push_back({{"trackId", track},
                     {"sourceId", "source" + std::to_string(index % kSources)},
                     {"startFrame", 0.0},
                     {"frameCount", frames},
                     {"sourceOffsetFrames", 0.0},
                     {"fadeInFrames", 480.0},
                     {"fadeOutFrames", 480.0},
                     {"gainDb", -6.0},
                     {"loopDurationFrames", kLoopFrames},
                     {"loopPhaseFrames", 0.0},
                     {"sourceDurationFrames", kLoopFrames}});
  };
  for (int t = 0; t < kChainTracks; ++t) {
    const std::string id = "chain" + std::to_string(t);
    J effects = J::array();
    if (t < kAmpTracks && s.amps) {
      J params = {{"cabIrId", "cabinet"}, {"cabEnabled", true}, {"gateEnabled", true}, {"eqEnabled", true}};
      if (t < kModelTracks && s.amp_cores) params["modelId"] = "a1";
      effects.push_back({{"type", "neural-amp"}, {"effectId", id + "-amp"}, {"params", params}});
    }
    if (s.eqs) effects.push_back(eq(id + "-eq"));
    if (s.compressors) effects.push_back(compressor(id + "-comp"));
    tracks.push_back(audio_track(id, (t % 5 - 2) / 2.0, J::array({send("fx" + std::to_string(t % 4))}), effects));
    clip(id, t);
  }
  for (int t = 0; t < kPlainTracks; ++t) {
    const std::string id = "plain" + std::to_string(t);
    tracks.push_back(
        audio_track(id, (t % 9 - 4) / 4.0, J::array({send("group" + std::to_string(t % kGroups))}), J::array()));
    clip(id, kChainTracks + t);
  }
  const auto midi = [&](const std::string& id, J instrument, J notes) {
    tracks.push_back({{"id", id}, {"kind", "midi"}, {"gain", 0.5}, {"pan", 0.0}, {"instrument", instrument}});
    clips.push_back({{"trackId", id}, {"midiNotes", notes}, {"startFrame", 0.0}, {"frameCount", frames}});
  };
  if (s.gm) {
    for (int t = 0; t < kGmTracks; ++t) {
      const bool kit = t >= kGmTracks - 2;
      J notes = J::array();
      for (int n = 0; n < 8; ++n) {
        // Melodic tracks hold a chord over the render; kits strike their 8 notes every beat.
        if (kit) {
          for (double tick = n * kTicksPerBeat / 8.0; tick < ticks; tick += kTicksPerBeat) {
            notes.push_back(note(35 + 2 * n, tick, kTicksPerBeat / 8.0));
          }
        } else {
          notes.push_back(note(48 + 3 * n, 0.0, ticks));
        }
      }
      const std::string preset = kit ? "128-0-0" : "0-0-" + std::to_string(t * 7 % 96);
      midi("gm" + std::to_string(t), {{"instrumentId", "gm-player"}, {"activePresetId", preset}}, notes);
    }
  }
  if (s.ora) {
    for (int t = 0; t < kOraTracks; ++t) {
      J notes = J::array();
      for (int n = 0; n < 8; ++n) notes.push_back(note(45 + 4 * n, 0.0, ticks));
      J values = {{"amp-sustain", 1.0}, {"master-volume", 0.3}};
      if (t == 1) values["unison-count"] = 3.0;
      midi("ora" + std::to_string(t), {{"instrumentId", "ora"}, {"values", values}}, notes);
    }
  }
  J session = {{"tracks", tracks},
               {"clips", clips},
               {"tempo", {{"bpm", kBpm}, {"beatsPerBar", 4}}},
               {"metronome", {{"enabled", false}, {"gain", 0.0}}}};
  return session.dump();
}

Payload session(const Shape& s, double seconds) {
  auto json = teh::wire::parse_json(session_text(s, seconds));
  if (!json) throw std::runtime_error("session text does not parse");
  auto payload = teh::payload::decode_payload(*json, {});
  if (!payload) throw std::runtime_error("session does not decode");
  return std::move(*payload);
}

struct Engine {
  teh::sources::SourceStore store = teh::sources::SourceStore::with_audio_cache_root(std::nullopt);
  teh::asset_residency::AssetResidencyStore assets =
      teh::asset_residency::AssetResidencyStore::with_audio_cache_root(std::nullopt);
  teh::instrument_bank::PreparedBank bank;

  Engine() : bank(prepared_bank()) {
    for (int i = 0; i < kSources; ++i) {
      std::vector<teh::media_decode::Plane> planes;
      for (unsigned ch = 0; ch < 2; ++ch) {
        planes.push_back(std::make_shared<const std::vector<float>>(
            tarvik_bench::noise(static_cast<std::size_t>(kLoopFrames), 100 + 2 * i + ch, 0.3F)));
      }
      if (!store.register_planes("source" + std::to_string(i), std::move(planes), kRate)) {
        throw std::runtime_error("source refused");
      }
    }
    const std::string model = tarvik_bench::standard_model_bytes();
    const auto as_bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    if (!assets.register_bytes(teh::asset_residency::AssetKind::NamModel, "a1", as_bytes(model)) ||
        !assets.register_bytes(teh::asset_residency::AssetKind::CabIr, "cabinet",
                               tarvik_bench::wav_bytes(tarvik_bench::cabinet_planes(4096, 10), kRate))) {
      throw std::runtime_error("amp assets refused");
    }
  }

  static teh::instrument_bank::PreparedBank prepared_bank() {
    auto prepared = teh::instrument_bank::prepare(TARVIK_INSTRUMENT_BANK_PINNED, false);
    if (!prepared) throw std::runtime_error("the shipped bank does not load: " + prepared.error().message());
    return std::move(*prepared);
  }

  // CPU seconds of this thread for one render of `state`, `seconds` long.
  double render_cpu(const Payload& state, double seconds) {
    auto resources = teh::render_offline::RenderResources::create(&store, &assets, {});
    resources.instrument_mount = teh::audio_wiring::offline_mount(bank, teh::instrument_mount::bank_mounter());
    teh::render_request::RenderRequest request;
    request.render_id = "heavy";
    request.state = state;
    request.frame_count = static_cast<std::uint64_t>(seconds * kRate);
    request.sample_rate = kRate;
    const double start = thread_cpu();
    auto result = teh::render_offline::render(request, resources);
    const double cpu = thread_cpu() - start;
    if (!result) throw std::runtime_error("render failed: " + result.error().text());
    if (const Payload* missing = result->get("missingAssets")) {
      if (const auto* list = missing->as_array(); list != nullptr && !list->empty()) {
        throw std::runtime_error("the render misses assets");
      }
    }
    return cpu;
  }

  static double thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  }
};

struct Variant {
  const char* name;
  Shape shape;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
  if (!(seconds > 0.0) || repetitions < 1) {
    std::fprintf(stderr, "usage: heavy_session_bench [seconds > 0] [repetitions >= 1]\n");
    return 2;
  }
  const Form best = tarvik_common::cpu_form::select(Form::avx2_fma);
  const std::array<Form, 2> forms = {Form::baseline, best};
  if (argc > 3 && std::string(argv[3]) == "full") {
    try {
      Engine engine;
      std::vector<double> shares;
      for (int r = 0; r < repetitions; ++r) {
        const double setup = engine.render_cpu(session({}, kBlockSeconds), kBlockSeconds);
        shares.push_back(100.0 * (engine.render_cpu(session({}, seconds), seconds) - setup) / seconds);
      }
      std::printf("whole session, %s form: %.1f %% of a core (median of %d)\n",
                  std::string(tarvik_common::cpu_form::name(best)).c_str(), median(shares), repetitions);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "heavy_session_bench: %s\n", e.what());
      return 1;
    }
    return 0;
  }

  std::vector<Variant> variants = {{"full", {}}};
  const auto without = [&](const char* name, auto change) {
    Shape s;
    change(s);
    variants.push_back({name, s});
  };
  without("no amp cores", [](Shape& s) { s.amp_cores = false; });
  without("no amps", [](Shape& s) { s.amps = false; });
  without("no compressors", [](Shape& s) { s.compressors = false; });
  without("no eq", [](Shape& s) { s.eqs = false; });
  without("no bus effects", [](Shape& s) { s.bus_effects = false; });
  without("no gm", [](Shape& s) { s.gm = false; });
  without("no ora", [](Shape& s) { s.ora = false; });
  without("bare mix", [](Shape& s) { s = Shape{false, false, false, false, false, false, false}; });

  try {
    Engine engine;
    // [variant][form] -> CPU seconds per render, set-up taken off.
    std::vector<std::array<std::vector<double>, 2>> runs(variants.size());
    std::array<std::vector<double>, 2> setups;
    for (int r = 0; r < repetitions; ++r) {
      for (std::size_t v = 0; v < variants.size(); ++v) {
        for (std::size_t f = 0; f < forms.size(); ++f) {
          tarvik_common::cpu_form::select(forms[f]);
          const double setup = engine.render_cpu(session(variants[v].shape, kBlockSeconds), kBlockSeconds);
          if (v == 0) setups[f].push_back(setup);
          runs[v][f].push_back(engine.render_cpu(session(variants[v].shape, seconds), seconds) - setup);
        }
      }
    }
    tarvik_common::cpu_form::select(best);
    std::array<std::vector<double>, 2> cpu{};
    for (std::size_t v = 0; v < variants.size(); ++v) {
      for (std::size_t f = 0; f < 2; ++f) cpu[f].push_back(median(runs[v][f]));
    }
    const auto share = [&](double t) { return 100.0 * t / seconds; };
    const auto index = [&](const char* name) {
      for (std::size_t v = 0; v < variants.size(); ++v) {
        if (std::string(variants[v].name) == name) return v;
      }
      throw std::logic_error(name);
    };
    std::printf("heavy session: %.1f s of audio at 48 kHz, %d repetitions (medians), CPU time of the rendering thread\n",
                seconds, repetitions);
    std::printf("forms: baseline and %s (processor %s AVX2 + FMA)\n", std::string(tarvik_common::cpu_form::name(best)).c_str(),
                tarvik_common::cpu_form::supported(Form::avx2_fma) ? "has" : "lacks");
    std::printf("full session render set-up (taken off): %.1f ms baseline, %.1f ms dispatched\n\n", 1e3 * median(setups[0]),
                1e3 * median(setups[1]));
    std::printf("%-30s %16s %16s\n", "", "baseline", "dispatched");
    const std::size_t full = index("full");
    std::printf("%-30s %14.1f %% %14.1f %%   (target <= 33 %%)\n", "whole session, share of a core", share(cpu[0][full]),
                share(cpu[1][full]));
    std::printf("%-30s %14.2f x %14.2f x   (target >= 3)\n", "real-time factor", seconds / cpu[0][full],
                seconds / cpu[1][full]);
    const auto row = [&](const char* label, std::size_t with, std::size_t without_it) {
      std::printf("%-30s %14.1f %% %14.1f %%\n", label, share(cpu[0][with] - cpu[0][without_it]),
                  share(cpu[1][with] - cpu[1][without_it]));
    };
    row("3 amp model cores", full, index("no amp cores"));
    row("8 amp stages without cores", index("no amp cores"), index("no amps"));
    row("28 compressors", full, index("no compressors"));
    row("28 EQs (84 bands)", full, index("no eq"));
    row("2 reverbs, 2 delays", full, index("no bus effects"));
    row("14 gm-player tracks", full, index("no gm"));
    row("2 ora tracks", full, index("no ora"));
    const std::size_t bare = index("bare mix");
    std::printf("%-30s %14.1f %% %14.1f %%\n", "mixing and routing (bare mix)", share(cpu[0][bare]),
                share(cpu[1][bare]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "heavy_session_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
