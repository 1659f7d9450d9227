// SoundFont bank load and Ogg Vorbis decoding, each beside a peer in the same run:
// - bank load (read the file, parse, decode every sample, digest every plane) against
//   FluidSynth loading the same bank through its C API (new synth + sfload), for TimGM6mb,
//   MuseScore General Lite and FluidR3Mono (the bank the product ships); for the two
//   SoundFont 3 banks ours reads the re-padded copy, FluidSynth the Debian file, which it
//   accepts: all cores, and two cores (affinity and workers set to 2);
// - Ogg decode frames per second on one core, against a plain libvorbisfile ov_read_float
//   loop over the same sample ranges.
// - note resolution: every TimGM6mb preset x keys 21, 36, 60, 84, 108 x velocities 1, 64,
//   100, 127 through resolve_note_recipes, against FluidSynth's note on and note off of
//   the same notes (its note on also picks zones and merges generators and modulators);
// - warm_tables (first build of the lookup tables, once per process: one measurement).
// Ratios (ours / peer) are printed at the end: below 1.0 is faster than the peer.
#include <benchmark/benchmark.h>
#include <fluidsynth.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "note_on.hpp"
#include "pcm.hpp"
#include "real_banks.hpp"
#include "sf3.hpp"
#include "tables.hpp"

namespace sf3 = tarvik_soundfont::sf3;
namespace pcm = tarvik_soundfont::pcm;
namespace tk = tarvik_soundfont::testkit;

namespace {

// Wall times sit under the plain key and load CPU times under the key plus " cpu". The two minima
// are kept separately, so they may come from different iterations.
std::map<std::string, double> g_seconds;  // best seconds per iteration, by benchmark name

// Process CPU seconds (every thread, user and system): insensitive to other load on the
// machine, unlike wall time.
double process_cpu_seconds() {
  // RUSAGE_SELF covers the threads of this process but not its children. For example, 1 s 500,000
  // us of user time and 0 s 250,000 us of system time give 1.75.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

void keep_best(const std::string& name, double seconds) {
  // Looks the name up first because operator[] would insert 0.0 for a new name, and no real time
  // could ever be below that.
  auto it = g_seconds.find(name);
  if (it == g_seconds.end() || seconds < it->second) g_seconds[name] = seconds;
}

// An empty string means the bank was not found. The load benchmarks pass it on and skip, and a
// repaired path stays empty when its source is empty.
struct Paths {
  std::string tim;
  std::string lite;
  std::string lite_repaired;
  std::string mono;
  std::string mono_repaired;
};

const Paths& paths() {
  // Runs once, on the first call. The benchmarks call paths() while passing arguments, ahead of
  // their timed loops, so the re-padding and writing are never counted.
  static const Paths p = [] {
    // The initialiser follows the field order of Paths: the two {} are the repaired copies, filled
    // in below. Reordering the fields would silently swap paths, since they are all strings.
    Paths out{tk::timgm6mb_path(), tk::musescore_lite_path(), {}, tk::fluidr3mono_path(), {}};
    const auto tmp = std::filesystem::temp_directory_path();
    if (!out.lite.empty()) {
      out.lite_repaired = (tmp / "tarvik-bench-lite-repaired.sf3").string();
      tk::write_file(out.lite_repaired, tk::repad_sdta(tk::read_file(out.lite)));
    }
    if (!out.mono.empty()) {
      out.mono_repaired = (tmp / "tarvik-bench-fluidr3mono-repaired.sf3").string();
      tk::write_file(out.mono_repaired, tk::repad_sdta(tk::read_file(out.mono)));
    }
    return out;
  }();
  return p;
}

// Restricts the whole process to its first `n` allowed CPUs. Called before any thread
// exists (FluidSynth's OpenMP pool keeps the mask its threads were created with, so the
// two-core runs happen in a child process of their own).
void restrict_to_cpus(int n) {
  cpu_set_t allowed;
  // Starts from the mask already in force, so a limit set from outside is kept. With CPUs 4 to 7
  // allowed and n = 2, the result is 4 and 5; with fewer than n allowed, all of them are taken.
  sched_getaffinity(0, sizeof allowed, &allowed);
  cpu_set_t set;
  CPU_ZERO(&set);
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < n; ++c) {
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &set);
      ++taken;
    }
  }
  // Pid 0 means the calling thread. Threads created later inherit its mask, which is how the limit
  // reaches the whole process.
  sched_setaffinity(0, sizeof set, &set);
}

// Times the full path from file to decoded set. A core count of 0 means the loader's default
// number of workers; any other value is the number itself.
void load_ours(benchmark::State& state, const std::string& path, const std::string& key, unsigned cores) {
  if (path.empty()) {
    state.SkipWithError("bank not installed");
    return;
  }
  const unsigned workers = cores == 0 ? pcm::default_workers() : cores;
  for (auto _ : state) {
    // These clocks, not the library's own timer, feed the summary printed by main. They stop
    // before bytes, bank and set are destroyed at the end of the iteration, so freeing them is
    // left out.
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = process_cpu_seconds();
    const auto bytes = tk::read_file(path);
    auto bank = sf3::parse(bytes);
    if (!bank) {
      // Leaves before keep_best, so a failed load stores no time for that iteration.
      state.SkipWithError(bank.error().message().c_str());
      return;
    }
    auto set = pcm::PcmSetLoader::from_bank(*bank, pcm::DecodeOptions{workers});
    if (!set) {
      state.SkipWithError(set.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(set->artifacts.data());
    keep_best(key, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // The " cpu" suffix must match the one the ratio lambda in main adds when it looks the figure
    // up.
    keep_best(key + " cpu", process_cpu_seconds() - c0);
  }
}

void load_fluidsynth(benchmark::State& state, const std::string& path, const std::string& key,
                     unsigned cores) {
  if (path.empty()) {
    state.SkipWithError("bank not installed");
    return;
  }
  (void)cores;  // the process mask decides (see restrict_to_cpus)
  // A null handler drops the library's messages, which would otherwise be written in the middle of
  // the results and timed with the load.
  for (int level = 0; level < LAST_LOG_LEVEL; ++level) fluid_set_log_function(level, nullptr, nullptr);
  for (auto _ : state) {
    // Each iteration gets a new synth with no bank in it. Creating and deleting it happens with
    // the timer paused and outside the t0 span, so the figure is that of sfload.
    state.PauseTiming();
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setint(settings, "synth.polyphony", 64);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_settings_setnum(settings, "synth.sample-rate", 48000.0);
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    fluid_settings_setint(settings, "synth.lock-memory", 0);
    fluid_synth_t* synth = new_fluid_synth(settings);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = process_cpu_seconds();
    // The last argument, 0, tells FluidSynth not to reassign the channels' presets after the load.
    const int id = fluid_synth_sfload(synth, path.c_str(), 0);
    keep_best(key, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    keep_best(key + " cpu", process_cpu_seconds() - c0);
    state.PauseTiming();
    if (id == FLUID_FAILED) {
      state.SkipWithError("FluidSynth refused the bank");
    }
    // The synth goes first because it was built on these settings and may still use them while it
    // is torn down.
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
    state.ResumeTiming();
  }
}

// The compressed sample ranges of the re-padded Lite bank (parsed once).
const sf3::SoundFont& lite_bank() {
  // A failed parse gives an empty SoundFont; decode_streams takes its empty sample list as the
  // sign to skip.
  static const sf3::SoundFont bank = [] {
    auto b = sf3::parse(tk::read_file(paths().lite_repaired));
    return b ? std::move(*b) : sf3::SoundFont{};
  }();
  return bank;
}

// One in eight streams of Lite: about 13 M frames per pass.
template <typename Decode>
void decode_streams(benchmark::State& state, const std::string& key, Decode decode) {
  // Fetched before the loop, so the first call's parse of the bank is not timed.
  const auto& bank = lite_bank();
  if (bank.samples.empty()) {
    state.SkipWithError("MuseScore Lite not installed");
    return;
  }
  std::uint64_t frames = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t pass = 0;
    // Takes samples 0, 8, 16 and so on. The choice depends on the index alone, so both decoders
    // get the same streams.
    for (std::size_t i = 0; i < bank.samples.size(); i += 8) {
      const auto& h = bank.samples[i];
      pass += decode(bank, h);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Stored as seconds per frame: 13 M frames in 0.13 s would be kept as 1e-8. main inverts it to
    // print frames per second.
    keep_best(key, s / static_cast<double>(pass));
    frames += pass;
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_DecodeOurs(benchmark::State& state) {
  decode_streams(state, "decode ours", [](const sf3::SoundFont& bank, const sf3::RawSampleHeader& h) {
    // Reads h.compressed directly, so the bank must hold compressed samples, as the SoundFont 3
    // bank used here does. A stream that fails to decode adds its time but no frames.
    auto plane = pcm::decode_ogg(bank.sample_data, h.index, h.compressed->byte_start, h.compressed->byte_end,
                                 1, h.sample_rate);
    return plane ? plane->size() : 0;
  });
}

void BM_DecodeVorbisfile(benchmark::State& state) {
  decode_streams(state, "decode vorbisfile", [](const sf3::SoundFont& bank, const sf3::RawSampleHeader& h) {
    // A view into the bank's bytes, without a copy. The end is exclusive: start 100 and end 350
    // give 250 bytes.
    const auto range =
        std::span(bank.sample_data)
            .subspan(h.compressed->byte_start, h.compressed->byte_end - h.compressed->byte_start);
    return tk::vorbisfile_decode(range).size();
  });
}

// The key strings in these wrappers are repeated in main's summary. A key changed in one place
// alone makes its line vanish without an error, because main prints a line only when both keys
// exist.
void BM_LoadTimOurs(benchmark::State& s) { load_ours(s, paths().tim, "TimGM6mb ours", 0); }
void BM_LoadTimFluidSynth(benchmark::State& s) { load_fluidsynth(s, paths().tim, "TimGM6mb FluidSynth", 0); }
void BM_LoadLiteOurs(benchmark::State& s) { load_ours(s, paths().lite_repaired, "Lite ours", 0); }
void BM_LoadLiteFluidSynth(benchmark::State& s) { load_fluidsynth(s, paths().lite, "Lite FluidSynth", 0); }
// "2Cores" in the function name is what main's filters match, so a new two-core benchmark must
// carry it or it will run with the full CPU mask.
void BM_LoadLiteOurs2Cores(benchmark::State& s) {
  load_ours(s, paths().lite_repaired, "Lite ours 2 cores", 2);
}
void BM_LoadLiteFluidSynth2Cores(benchmark::State& s) {
  load_fluidsynth(s, paths().lite, "Lite FluidSynth 2 cores", 2);
}
void BM_LoadMonoOurs(benchmark::State& s) { load_ours(s, paths().mono_repaired, "FluidR3Mono ours", 0); }
void BM_LoadMonoFluidSynth(benchmark::State& s) {
  load_fluidsynth(s, paths().mono, "FluidR3Mono FluidSynth", 0);
}
void BM_LoadMonoOurs2Cores(benchmark::State& s) {
  load_ours(s, paths().mono_repaired, "FluidR3Mono ours 2 cores", 2);
}
void BM_LoadMonoFluidSynth2Cores(benchmark::State& s) {
  load_fluidsynth(s, paths().mono, "FluidR3Mono FluidSynth 2 cores", 2);
}

// One note addressed in both ways: preset is an index into our parsed bank, while bank and program
// are the numbers FluidSynth selects by.
struct Note {
  std::size_t preset;
  int bank;
  int program;
  std::uint8_t key;
  std::uint8_t velocity;
};

// Gives 5 keys x 4 velocities = 20 notes per preset, in preset order. Both resolve benchmarks walk
// this same list, and it is empty if the bank can't be parsed.
const std::vector<Note>& tim_notes() {
  static const std::vector<Note> notes = [] {
    std::vector<Note> out;
    auto bank = sf3::parse_with(tk::read_file(paths().tim), true);
    if (!bank) return out;
    for (std::size_t p = 0; p < bank->presets.size(); ++p) {
      for (std::uint8_t key : {21, 36, 60, 84, 108}) {
        for (std::uint8_t vel : {1, 64, 100, 127}) {
          out.push_back({p, bank->presets[p].bank, bank->presets[p].preset, key, vel});
        }
      }
    }
    return out;
  }();
  return notes;
}

void BM_ResolveOurs(benchmark::State& state) {
  // Parsed again from the same file as tim_notes, outside the timed loop. Note::preset is an
  // index, so it fits this bank as long as both parses list the presets in the same order.
  auto bank = sf3::parse(tk::read_file(paths().tim));
  if (!bank) {
    state.SkipWithError("TimGM6mb not installed");
    return;
  }
  const auto& notes = tim_notes();
  std::size_t done = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const Note& n : notes) {
      auto r = tarvik_soundfont::note_on::resolve_note_recipes(*bank, n.preset, n.key, n.velocity, 48000);
      // Keeps the unused result from being optimised away. It is also destroyed inside the timed
      // loop, so freeing the recipes counts towards each note.
      benchmark::DoNotOptimize(r);
    }
    keep_best("resolve ours", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                                  static_cast<double>(notes.size()));
    done += notes.size();
  }
  state.counters["notes/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

void BM_ResolveFluidSynth(benchmark::State& state) {
  for (int level = 0; level < LAST_LOG_LEVEL; ++level) fluid_set_log_function(level, nullptr, nullptr);
  fluid_settings_t* settings = new_fluid_settings();
  fluid_settings_setint(settings, "synth.polyphony", 64);
  fluid_settings_setint(settings, "synth.reverb.active", 0);
  fluid_settings_setint(settings, "synth.chorus.active", 0);
  fluid_settings_setnum(settings, "synth.sample-rate", 48000.0);
  fluid_settings_setint(settings, "synth.cpu-cores", 1);
  fluid_settings_setint(settings, "synth.lock-memory", 0);
  fluid_synth_t* synth = new_fluid_synth(settings);
  const int id = fluid_synth_sfload(synth, paths().tim.c_str(), 0);
  const auto& notes = tim_notes();
  std::size_t done = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const Note& n : notes) {
      // The preset changes after every 20 notes, so it is selected before each one. The selection
      // lies within the timed span and is part of the peer's figure.
      fluid_synth_program_select(synth, 0, id, n.bank, n.program);
      fluid_synth_noteon(synth, 0, n.key, n.velocity);
      fluid_synth_noteoff(synth, 0, n.key);
    }
    keep_best("resolve FluidSynth",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                  static_cast<double>(notes.size()));
    done += notes.size();
    state.PauseTiming();
    // No audio is rendered here, so released voices never get to fade out. The reset clears them
    // between passes, with the timer paused and after the time was stored.
    fluid_synth_system_reset(synth);
    state.ResumeTiming();
  }
  state.counters["notes/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  delete_fluid_synth(synth);
  delete_fluid_settings(settings);
}

}  // namespace

// Iteration counts are fixed throughout, so the library doesn't search for a count of its own, and
// the best of those few runs is what the summary shows.
BENCHMARK(BM_ResolveOurs)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ResolveFluidSynth)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DecodeOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecodeVorbisfile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadTimOurs)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LoadTimFluidSynth)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LoadLiteOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadLiteFluidSynth)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadLiteOurs2Cores)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LoadLiteFluidSynth2Cores)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LoadMonoOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadMonoFluidSynth)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadMonoOurs2Cores)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadMonoFluidSynth2Cores)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
  // "--two-cores": the child run, on two CPUs, of the benchmarks named *2Cores.
  const bool two_cores = argc > 1 && std::string(argv[1]) == "--two-cores";
  if (two_cores) {
    // Has to stay ahead of the table build, the library start and any bank load, all of which
    // follow below.
    restrict_to_cpus(2);
  }
  std::vector<char*> args(argv, argv + argc);
  // A leading '-' makes Google Benchmark run what does not match, so the parent runs everything
  // except *2Cores. The string must outlive Initialize, because args holds a pointer into it.
  std::string filter = two_cores ? "--benchmark_filter=2Cores" : "--benchmark_filter=-2Cores";
  bool user_filter = false;
  // A filter given by the user replaces the default one and also turns off the child run at the
  // end.
  for (int i = 1; i < argc; ++i) user_filter |= std::string(argv[i]).starts_with("--benchmark_filter");
  if (two_cores) {
    // Takes our own flag out before the library reads the arguments. The flag was found at
    // argv[1], so this element exists.
    args.erase(args.begin() + 1);
  }
  if (!user_filter) {
    args.push_back(filter.data());
  }
  int count = static_cast<int>(args.size());
  // Before anything touches the tables: their one build in this process.
  const auto w0 = std::chrono::steady_clock::now();
  tarvik_soundfont::tables::warm_tables();
  const double warm = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Prints nothing if either side has no time, for example when it was filtered out or its bank is
  // missing. The " cpu" entries need no check because the load benchmarks store them right after
  // the wall times.
  auto ratio = [](const char* label, const std::string& ours, const std::string& peer) {
    if (g_seconds.contains(ours) && g_seconds.contains(peer)) {
      std::printf("%-44s wall %.3f s vs %.3f s ratio %.2f; cpu %.3f s vs %.3f s ratio %.2f\n", label,
                  g_seconds[ours], g_seconds[peer], g_seconds[ours] / g_seconds[peer], g_seconds[ours + " cpu"],
                  g_seconds[peer + " cpu"], g_seconds[ours + " cpu"] / g_seconds[peer + " cpu"]);
    }
  };
  std::printf("\nbest times, ours / peer (target: load <= 1.0, decode time per frame <= 1/0.9):\n");
  ratio("bank load TimGM6mb, all cores", "TimGM6mb ours", "TimGM6mb FluidSynth");
  ratio("bank load MuseScore Lite, all cores", "Lite ours", "Lite FluidSynth");
  ratio("bank load MuseScore Lite, 2 cores", "Lite ours 2 cores", "Lite FluidSynth 2 cores");
  ratio("bank load FluidR3Mono (shipped), all cores", "FluidR3Mono ours", "FluidR3Mono FluidSynth");
  ratio("bank load FluidR3Mono (shipped), 2 cores", "FluidR3Mono ours 2 cores",
        "FluidR3Mono FluidSynth 2 cores");
  // The stored seconds per frame are inverted: 1e-8 prints as 100.0 M frames/s. This ratio is peer
  // / ours, so here above 1.0 means ours is faster, the opposite of the load lines.
  if (g_seconds.contains("decode ours") && g_seconds.contains("decode vorbisfile")) {
    std::printf("%-44s %.1f M vs %.1f M frames/s  throughput ratio %.2f\n", "Ogg decode, one core",
                1e-6 / g_seconds["decode ours"], 1e-6 / g_seconds["decode vorbisfile"],
                g_seconds["decode vorbisfile"] / g_seconds["decode ours"]);
  }
  // Also a rate ratio, where higher is better: 2 us per note on our side and 3 us for the peer
  // print 500000 vs 333333 notes/s and 1.50.
  if (g_seconds.contains("resolve ours") && g_seconds.contains("resolve FluidSynth")) {
    std::printf("%-44s %.0f vs %.0f notes/s  rate ratio %.2f (target >= 1.0)\n", "note resolution, TimGM6mb",
                1.0 / g_seconds["resolve ours"], 1.0 / g_seconds["resolve FluidSynth"],
                g_seconds["resolve FluidSynth"] / g_seconds["resolve ours"]);
  }
  if (!two_cores) {
    std::printf("warm_tables (first build): %.3f ms\n", warm * 1e3);
  }
  for (const char* key : {"Lite ours 2 cores", "FluidR3Mono ours 2 cores"}) {
    if (g_seconds.contains(key)) {
      std::printf("%s: bank ready in %.2f s (budget 2 s)\n", key, g_seconds[key]);
    }
  }
  // The child has two_cores set, so it does not start another child.
  if (!two_cores && !user_filter) {
    // Pushes the parent's buffered results out first; otherwise they could appear after the
    // child's when stdout is a file or pipe.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      char flag[] = "--two-cores";
      char* child_args[] = {argv[0], flag, nullptr};
      // Executing the same binary again, instead of going on after the fork, gives a process with
      // no threads and no tables built, which restrict_to_cpus needs. /proc/self/exe finds it
      // whatever argv[0] or the working directory is.
      execv("/proc/self/exe", child_args);
      // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent; 127 is the shell's usual code for a command that could not be run.
      _exit(127);
    }
    int status = 0;
    // Waits so that the child's results are printed before the parent ends. If fork failed there
    // is nothing to wait for.
    if (child > 0) waitpid(child, &status, 0);
  }
  return 0;
}
