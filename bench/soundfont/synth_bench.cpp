// The SoundFont synthesiser beside FluidSynth, same bank, same events, same run
// (FluidSynth: polyphony 64, reverb and chorus off, 48 kHz, one core, 128-frame
// fluid_synth_write_float):
// - dense play: 60 s of notes on 16 channels (TimGM6mb) holding up to 64 voices, microseconds
//   per 128-frame block with the block's events applied first;
// - per voice-sample cost: 64 held TimGM6mb notes (looping, non-looping and filtered
//   presets mixed), time / (sounding voices x frames);
// - a silent tail (filter on, a plane that ends in zeros, looped) against the same voice
//   sounding;
// - 16 synthesisers x 64 voices on one thread, as a share of the 2.667 ms budget of a
//   128-frame block at 48 kHz.
// Ours runs in both processor forms (the baseline and, where the processor has them,
// AVX2 + FMA), side by side in the same run.
// Ratios (ours / peer) are printed at the end: below 1.0 is faster than the peer.
#include <benchmark/benchmark.h>
#include <fluidsynth.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpu_form.hpp"
#include "pcm.hpp"
#include "prepare.hpp"
#include "real_banks.hpp"
#include "sf3.hpp"
#include "synth.hpp"
#include "tables.hpp"

namespace sf3 = tarvik_soundfont::sf3;
namespace pcm = tarvik_soundfont::pcm;
namespace prep = tarvik_soundfont::prepare;
namespace tk = tarvik_soundfont::testkit;
namespace cpu_form = tarvik_common::cpu_form;

namespace {

constexpr std::size_t kBlock = 128;
constexpr double kRate = 48000.0;
// Lowest figure by key, in seconds but per different amounts of work: per block, per voice-sample,
// or for one second of audio in the tail cases. main scales each for printing.
std::map<std::string, double> g_best;

void keep_best(const std::string& name, double v) {
  auto it = g_best.find(name);
  if (it == g_best.end() || v < it->second) g_best[name] = v;
}

// Holds the path as well as the parsed forms, because FluidSynth loads the file itself while ours
// mounts the bank and its decoded samples.
struct Bank {
  std::string path;
  std::shared_ptr<const sf3::SoundFont> bank;
  pcm::PcmSetLoader samples;
};

const Bank& tim() {
  static const Bank b = [] {
    Bank out;
    out.path = tk::timgm6mb_path();
    // TimGM6mb must be installed: this result and the loader's are used directly, with no skip as
    // in a benchmark that checks first.
    out.bank = std::make_shared<const sf3::SoundFont>(*sf3::parse(tk::read_file(out.path)));
    out.samples = *pcm::PcmSetLoader::from_bank(*out.bank);
    return out;
  }();
  return b;
}

// A note on carries recipes resolved in advance. A note off has velocity 0 and empty recipes,
// since only its channel and key are used.
struct Event {
  std::size_t block;
  bool on;
  std::uint8_t channel, key, velocity;
  prep::VoiceRecipes recipes;
};

// 60 s of dense play: a note every 15 ms on a random channel, held 0.3..2 s.
std::vector<Event> dense_events(prep::NotePlanner& planner) {
  std::vector<Event> ev;
  // The fixed seed makes every call give the same notes, so our run and FluidSynth's play the same
  // music.
  std::mt19937 rng(11);
  // 60 x 48000 / 128 = 22,500 blocks. Both dense benchmarks compute the same number for their
  // render loops.
  const std::size_t blocks = static_cast<std::size_t>(60.0 * kRate / kBlock);
  // Channel 3 gets program 24, for instance. BM_DenseOurs sets the same programs on its synth; the
  // recipes resolved here would not match it otherwise.
  for (std::uint8_t ch = 0; ch < 16; ++ch) (void)planner.patch_change(ch, static_cast<std::uint8_t>(ch * 8), 0, 0);
  // Stops at 58 s because a note lasts at most 1.999 s, so the last ones can still end within the
  // 60 s. That makes about 3,867 notes.
  for (double t = 0.0; t < 58.0; t += 0.015) {
    // All four random draws come before the resolve step, so a note that is dropped there doesn't
    // shift the notes after it. Keys run from 36 to 95 and velocities from 40 to 127.
    const auto ch = static_cast<std::uint8_t>(rng() % 16);
    const auto key = static_cast<std::uint8_t>(36 + rng() % 60);
    const auto vel = static_cast<std::uint8_t>(40 + rng() % 88);
    const double len = 0.3 + (rng() % 1700) / 1000.0;
    auto recipes = planner.resolve_note(ch, key, vel);
    if (!recipes) continue;
    // There are 375 blocks per second, rounded down: a note at 0.015 s is 5.625 blocks in and
    // starts with block 5.
    ev.push_back({static_cast<std::size_t>(t * kRate / kBlock), true, ch, key, vel, std::move(*recipes)});
    // The clamp keeps the note off within blocks 0 to 22,499, the ones the render loops visit;
    // past them it would never be applied.
    ev.push_back({std::min(blocks - 1, static_cast<std::size_t>((t + len) * kRate / kBlock)), false, ch, key, 0, {}});
  }
  // The render loops walk the events with one forward cursor and would stall on an event out of
  // order. A stable sort also keeps events of one block in the order they were added, so a note on
  // stays ahead of its own note off.
  std::stable_sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) { return a.block < b.block; });
  return ev;
}

// Returns the synth and hands back its settings and bank id through the references. The caller
// owns both objects and deletes the synth before the settings.
fluid_synth_t* new_peer(fluid_settings_t*& settings, int& id) {
  for (int level = 0; level < LAST_LOG_LEVEL; ++level) fluid_set_log_function(level, nullptr, nullptr);
  settings = new_fluid_settings();
  fluid_settings_setint(settings, "synth.polyphony", 64);
  fluid_settings_setint(settings, "synth.reverb.active", 0);
  fluid_settings_setint(settings, "synth.chorus.active", 0);
  fluid_settings_setnum(settings, "synth.sample-rate", kRate);
  fluid_settings_setint(settings, "synth.cpu-cores", 1);
  fluid_settings_setint(settings, "synth.lock-memory", 0);
  fluid_synth_t* s = new_fluid_synth(settings);
  id = fluid_synth_sfload(s, tim().path.c_str(), 1);
  return s;
}

// The calling thread's CPU time: the machine's other load (time spent descheduled) stays
// out of both sides of every ratio.
struct CpuClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<CpuClock>;
  // Counts the calling thread alone, so it fits work done on that thread. The peer is held to one
  // core in new_peer for the same reason.
  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

double seconds_since(CpuClock::time_point t0) {
  return std::chrono::duration<double>(CpuClock::now() - t0).count();
}

// A figure's key for one form: "<base> <form name>".
std::string form_key(const char* base, cpu_form::Form form) {
  // Used for storing and for looking up, so both sides build the same text. main also uses it to
  // end its printed labels with the form's name.
  std::string key = base;
  key += ' ';
  key.append(cpu_form::name(form));
  return key;
}

// Runs the form a benchmark of ours names (its argument); false (the benchmark skips) where
// the processor lacks it.
bool select_form(benchmark::State& state, cpu_form::Form& form) {
  // The argument is cast straight to the enum, so the Arg(0) and Arg(1) registrations below must
  // stay in step with the values of Form.
  form = static_cast<cpu_form::Form>(state.range(0));
  if (!cpu_form::supported(form)) {
    state.SkipWithError("form not supported here");
    return false;
  }
  // Callers do this before building a planner or synth, so the whole benchmark runs under the
  // chosen form.
  cpu_form::select(form);
  return true;
}

void BM_DenseOurs(benchmark::State& state) {
  cpu_form::Form form{};
  if (!select_form(state, form)) return;
  auto planner = prep::NotePlanner::new_planner(tim().bank, tim().samples, 48000);
  // Notes are resolved here, ahead of the timed loop. Our dense figure therefore covers starting
  // prepared notes and rendering, while FluidSynth picks its zones inside each note on.
  const auto events = dense_events(planner);
  const std::size_t blocks = static_cast<std::size_t>(60.0 * kRate / kBlock);
  std::vector<float> l(kBlock), r(kBlock);
  for (auto _ : state) {
    state.PauseTiming();
    // A new synth for each iteration, so no voice from the last one is still sounding. Mounting it
    // and cloning the samples happen before t0.
    auto synth = prep::mount_synth(tim().bank, tim().samples.clone(), 48000, kBlock, 64);
    for (std::uint8_t ch = 0; ch < 16; ++ch) synth.program_change(ch, static_cast<std::uint8_t>(ch * 8));
    state.ResumeTiming();
    const auto t0 = CpuClock::now();
    std::size_t e = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      // Applies the events due in block b and leaves the cursor at the first later one, so the
      // list is walked once in the whole play.
      for (; e < events.size() && events[e].block == b; ++e) {
        const Event& x = events[e];
        if (x.on) {
          synth.note_on_prepared(x.channel, x.key, x.velocity, x.recipes);
        } else {
          synth.note_off(x.channel, x.key);
        }
      }
      synth.render_block(l, r);
    }
    // An average over the 22,500 blocks: 0.45 s in total would be 20 us per block.
    keep_best(form_key("dense ours", form), seconds_since(t0) / static_cast<double>(blocks));
  }
}

void BM_DenseFluidSynth(benchmark::State& state) {
  // The planner serves only to get the same event list, including which notes were dropped as
  // unresolved. The recipes themselves are not used on this side.
  auto planner = prep::NotePlanner::new_planner(tim().bank, tim().samples, 48000);
  const auto events = dense_events(planner);
  const std::size_t blocks = static_cast<std::size_t>(60.0 * kRate / kBlock);
  std::vector<float> l(kBlock), r(kBlock);
  for (auto _ : state) {
    state.PauseTiming();
    fluid_settings_t* settings = nullptr;
    int id = 0;
    fluid_synth_t* s = new_peer(settings, id);
    // Channel 9 is the MIDI drum channel, so it takes the percussion bank 128 with program 0. The
    // others take bank 0 and the same channel x 8 programs as our run.
    for (int ch = 0; ch < 16; ++ch) fluid_synth_program_select(s, ch, id, ch == 9 ? 128 : 0, ch == 9 ? 0 : ch * 8);
    state.ResumeTiming();
    const auto t0 = CpuClock::now();
    std::size_t e = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      for (; e < events.size() && events[e].block == b; ++e) {
        const Event& x = events[e];
        if (x.on) {
          fluid_synth_noteon(s, x.channel, x.key, x.velocity);
        } else {
          fluid_synth_noteoff(s, x.channel, x.key);
        }
      }
      // Offset 0 and step 1 in each buffer give separate left and right channels rather than
      // interleaved frames.
      fluid_synth_write_float(s, static_cast<int>(kBlock), l.data(), 0, 1, r.data(), 0, 1);
    }
    keep_best("dense FluidSynth", seconds_since(t0) / static_cast<double>(blocks));
    state.PauseTiming();
    delete_fluid_synth(s);
    delete_fluid_settings(settings);
    state.ResumeTiming();
  }
}

// 64 held notes: 16 programs (looping and non-looping presets, some filtered) x 4 keys.
struct Held {
  std::uint8_t program, key;
};
// Programs are p * 8 + p % 3, so 0, 9, 18, 24 and on to 120, and the keys are 48, 55, 62 and 69.
// Both voice-sample benchmarks and the sixteen-synth one start these notes.
std::vector<Held> held_notes() {
  std::vector<Held> out;
  for (int p = 0; p < 16; ++p) {
    for (int k = 0; k < 4; ++k) out.push_back({static_cast<std::uint8_t>(p * 8 + (p % 3)), static_cast<std::uint8_t>(48 + k * 7)});
  }
  return out;
}

void BM_VoiceSampleOurs(benchmark::State& state) {
  cpu_form::Form form{};
  if (!select_form(state, form)) return;
  auto planner = prep::NotePlanner::new_planner(tim().bank, tim().samples, 48000);
  std::vector<float> l(kBlock), r(kBlock);
  for (auto _ : state) {
    state.PauseTiming();
    auto synth = prep::mount_synth(tim().bank, tim().samples.clone(), 48000, kBlock, 64);
    for (const Held& h : held_notes()) {
      (void)planner.patch_change(0, h.program, 0, 0);
      // The planner and the synth are both moved to the note's program, since the recipes come
      // from one and are played by the other.
      synth.program_change(0, h.program);
      auto rec = planner.resolve_note(0, h.key, 100);
      if (rec) synth.note_on_prepared(0, h.key, 100, *rec);
    }
    state.ResumeTiming();
    double voice_samples = 0.0;
    const auto t0 = CpuClock::now();
    for (int b = 0; b < 375; ++b) {  // 1 s
      // Read before each render, so a voice that ends during the block still counts for all of it.
      // With 64 voices a block adds 8,192, and one second adds 3,072,000.
      voice_samples += static_cast<double>(synth.active_voices()) * kBlock;
      synth.render_block(l, r);
    }
    // Dividing by the voices that really sounded keeps the two sides comparable even if some notes
    // end early or start a different number of voices.
    keep_best(form_key("voice-sample ours", form), seconds_since(t0) / voice_samples);
  }
}

void BM_VoiceSampleFluidSynth(benchmark::State& state) {
  std::vector<float> l(kBlock), r(kBlock);
  for (auto _ : state) {
    state.PauseTiming();
    fluid_settings_t* settings = nullptr;
    int id = 0;
    fluid_synth_t* s = new_peer(settings, id);
    int ch = 0;
    for (const Held& h : held_notes()) {
      // Notes go round the channels, with channel 0 standing in for 9 so that no melodic program
      // is put on the drum channel. The selection comes just before its note because channels are
      // reused with other programs.
      fluid_synth_program_select(s, ch % 16 == 9 ? 0 : ch % 16, id, 0, h.program);
      fluid_synth_noteon(s, ch % 16 == 9 ? 0 : ch % 16, h.key, 100);
      ++ch;
    }
    state.ResumeTiming();
    double voice_samples = 0.0;
    const auto t0 = CpuClock::now();
    for (int b = 0; b < 375; ++b) {
      voice_samples += static_cast<double>(fluid_synth_get_active_voice_count(s)) * kBlock;
      fluid_synth_write_float(s, static_cast<int>(kBlock), l.data(), 0, 1, r.data(), 0, 1);
    }
    keep_best("voice-sample FluidSynth", seconds_since(t0) / voice_samples);
    state.PauseTiming();
    delete_fluid_synth(s);
    delete_fluid_settings(settings);
    state.ResumeTiming();
  }
}

// One looped voice, filter on (cutoff 6000 cents, resonance 100 cB), 64 of them: a plane
// of a sine, or the same plane ending in zeros with the loop inside the zeros.
void tail_case(benchmark::State& state, bool silent, const char* key) {
  auto parsed = sf3::parse(tk::read_file(tim().path));
  auto bank = std::make_shared<const sf3::SoundFont>(std::move(*parsed));
  std::vector<float> plane(48000, 0.0F);
  for (std::size_t i = 0; i < plane.size(); ++i) {
    // Silent or not, the first 1,000 frames are the same sine, about 382 Hz at 48 kHz. Only what
    // follows differs, so both cases go through the same start.
    plane[i] = (silent && i >= 1000) ? 0.0F : static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  }
  auto set = tim().samples.clone();
  auto shared = std::make_shared<const std::vector<float>>(plane);
  // Swaps the plane in this clone, leaving the samples shared through tim() as they were for other
  // benchmarks.
  set.artifacts[0].plane = shared;
  auto synth = prep::mount_synth(bank, std::move(set), 48000, kBlock, 64);
  tarvik_soundfont::resolver::RecipeInputs r;
  r.generators = tarvik_soundfont::resolver::generator_defaults();
  // By the SoundFont numbering, 8 is the filter cutoff and 9 its resonance.
  r.generators[8] = 6000;
  r.generators[9] = 100;
  r.sample_mode = 1;
  // Generator 54 is SoundFont's sampleModes, set here to the same looping mode as sample_mode
  // above.
  r.generators[54] = 1;
  // The loop lies well past frame 1,000, so in the silent case it holds nothing but zeros, and it
  // ends inside the 48,000-frame plane.
  r.loop_start = 20000;
  r.loop_end = 40000;
  r.playback_ratio = 1.0;
  r.target_key = 60;
  r.root_key = 60;
  r.velocity = 100;
  // Must name the artifact whose plane was replaced above. It is read from the synth because set
  // has been moved into it.
  r.sample_index = synth.samples.artifacts[0].index;
  // 64 different keys fill the polyphony of 64 with the same recipe; the pitch comes from
  // target_key, equal to root_key, and not from these keys.
  for (int v = 0; v < 64; ++v) synth.note_on_prepared(0, static_cast<std::uint8_t>(v), 100, std::span(&r, 1));
  std::vector<float> l(kBlock), rr(kBlock);
  // At ratio 1.0 these 400 blocks advance 51,200 frames, past the loop end at 40,000, so the timed
  // part starts inside the loop with the opening sine behind it.
  for (int b = 0; b < 400; ++b) synth.render_block(l, rr);  // into the loop
  for (auto _ : state) {
    const auto t0 = CpuClock::now();
    for (int b = 0; b < 375; ++b) synth.render_block(l, rr);
    // Kept as the time for 375 blocks, one second of audio, without dividing. Both tail cases do
    // equal work, so their ratio needs no more.
    keep_best(key, seconds_since(t0));
  }
}
// Neither tail case selects a form, so they run in the one already in force. They are registered
// side by side, with nothing between them that would change it.
void BM_TailSounding(benchmark::State& s) { tail_case(s, false, "tail sounding"); }
void BM_TailSilent(benchmark::State& s) { tail_case(s, true, "tail silent"); }

void BM_SixteenSynths(benchmark::State& state) {
  cpu_form::Form form{};
  if (!select_form(state, form)) return;
  auto planner = prep::NotePlanner::new_planner(tim().bank, tim().samples, 48000);
  std::vector<tarvik_soundfont::synth::Synth> synths;
  // The synths are built once, before the loop, so later iterations go on rendering the same held
  // notes instead of starting them again.
  for (int i = 0; i < 16; ++i) {
    synths.push_back(prep::mount_synth(tim().bank, tim().samples.clone(), 48000, kBlock, 64));
    for (const Held& h : held_notes()) {
      (void)planner.patch_change(0, h.program, 0, 0);
      synths.back().program_change(0, h.program);
      auto rec = planner.resolve_note(0, h.key, 100);
      if (rec) synths.back().note_on_prepared(0, h.key, 100, *rec);
    }
  }
  std::vector<float> l(kBlock), r(kBlock);
  for (auto _ : state) {
    const auto t0 = CpuClock::now();
    for (int b = 0; b < 100; ++b) {
      // All 16 write to the same two buffers, as only the time matters and the audio is never
      // read.
      for (auto& s : synths) s.render_block(l, r);
    }
    // Time per block for the 16 synths together, which is what main sets against the length of one
    // block.
    keep_best(form_key("sixteen", form), seconds_since(t0) / 100.0);
  }
}

}  // namespace

BENCHMARK(BM_DenseOurs)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseFluidSynth)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VoiceSampleOurs)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VoiceSampleFluidSynth)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TailSounding)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TailSilent)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SixteenSynths)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Builds the lookup tables up front, so that the first benchmark to use them does not pay for
  // it.
  tarvik_soundfont::tables::warm_tables();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Scale turns the stored seconds into the printed unit, such as 1e6 for us. The ratio is taken
  // from the raw figures, so the scale does not affect it.
  const auto ratio = [](const char* label, const std::string& a, const std::string& b, double scale, const char* unit) {
    if (g_best.contains(a) && g_best.contains(b)) {
      std::printf("%-64s %.3f vs %.3f %s  ratio %.2f\n", label, g_best[a] * scale, g_best[b] * scale, unit,
                  g_best[a] / g_best[b]);
    }
  };
  std::printf("\nbest times, ours / peer:\n");
  // A form the processor lacks was skipped and stored nothing, so its lines are left out here and
  // in the loop below.
  for (const cpu_form::Form f : {cpu_form::Form::baseline, cpu_form::Form::avx2_fma}) {
    ratio(form_key("dense 16-channel play, per 128-frame block,", f).c_str(), form_key("dense ours", f),
          "dense FluidSynth", 1e6, "us");
    ratio(form_key("per voice-sample, 64 held notes (target <= 0.8),", f).c_str(), form_key("voice-sample ours", f),
          "voice-sample FluidSynth", 1e9, "ns");
  }
  ratio("silent tail / sounding (target <= 1.2)", "tail silent", "tail sounding", 1e3, "ms");
  for (const cpu_form::Form f : {cpu_form::Form::baseline, cpu_form::Form::avx2_fma}) {
    const std::string key = form_key("sixteen", f);
    if (g_best.contains(key)) {
      // kBlock / kRate is the block's length in seconds, so 0.4 ms per block prints as 15.0 %.
      std::printf("%-64s %.3f ms per block = %.1f %% of 2.667 ms (target <= 20 %%)\n",
                  form_key("16 synthesisers x 64 voices,", f).c_str(), g_best[key] * 1e3,
                  g_best[key] / (kBlock / kRate) * 100.0);
    }
  }
  return 0;
}
