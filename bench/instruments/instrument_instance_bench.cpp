// Instrument instances beside FluidSynth, same bank, same run:
// - bank preparation: the shipped SoundFont 3 bank read, pin-checked and decoded whole
//   (`instrument_bank::prepare`, pinned) against FluidSynth loading the same file
//   (`fluid_synth_sfload`, which decodes its Ogg samples as it loads);
// - sixteen instances, each playing a feed of 64 held notes (TimGM6mb, 64 voices), per
//   128-frame block at 48 kHz, as a share of the 2.667 ms block budget, and per
//   voice-sample against sixteen FluidSynth synthesisers (polyphony 64, reverb and chorus
//   off) holding the same notes.
// Ratios (ours / peer) are printed at the end: below 1.0 is faster than the peer.
#include <benchmark/benchmark.h>
#include <fluidsynth.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "instrument.hpp"
#include "instrument_bank.hpp"
#include "instrument_feed_slot.hpp"
#include "instrument_mount.hpp"
#include "midi_feed.hpp"
#include "real_banks.hpp"

namespace eh = tarvik_engine_host;
namespace tk = tarvik_soundfont::testkit;

namespace {

// A block of 128 frames at 48,000 Hz lasts 128 / 48000 s = 2.667 ms, the budget used in the
// summary. Changing either constant means changing the 26.67 in Finalize as well.
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 128;
constexpr std::size_t kInstances = 16;
constexpr std::size_t kNotes = 64;
// The path comes from a macro that the build must define.
std::string shipped_bank() { return TARVIK_INSTRUMENT_BANK_PINNED; }

// Each iteration prepares the bank from its path again and drops the result before the next. An
// error marks the benchmark as failed and ends it.
void BM_PrepareShippedBank(benchmark::State& state) {
  const std::string path = shipped_bank();
  for (auto _ : state) {
    auto bank = eh::instrument_bank::prepare(path, true);
    if (!bank) {
      state.SkipWithError(bank.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(bank->bank.get());
  }
}

// Each iteration creates a fresh synth, loads the bank into it and deletes it, so creation and
// deletion count towards the time. The settings are shared and must outlive every synth made from
// them.
void BM_FluidSynthLoadShippedBank(benchmark::State& state) {
  const std::string path = shipped_bank();
  fluid_settings_t* settings = new_fluid_settings();
  for (auto _ : state) {
    fluid_synth_t* synth = new_fluid_synth(settings);
    if (fluid_synth_sfload(synth, path.c_str(), 1) == FLUID_FAILED) state.SkipWithError("fluidsynth load failed");
    delete_fluid_synth(synth);
  }
  delete_fluid_settings(settings);
}

// Prepared on the first call and kept for the rest of the run, so all instances and planners are
// mounted from one bank.
const eh::instrument_bank::PreparedBank& tim() {
  static const eh::instrument_bank::PreparedBank bank = *eh::instrument_bank::prepare(tk::timgm6mb_path(), false);
  return bank;
}

// 64 notes held for a minute on channels 0..15 (4 keys per channel), programs 0..15.
eh::midi_feed::SharedFeed held_feed(tarvik_soundfont::prepare::NotePlanner& planner) {
  using Event = tarvik_soundfont::prepare::InstrumentEvent;
  auto feed = std::make_shared<eh::midi_feed::InstrumentFeed>();
  std::vector<eh::midi_feed::NoteSpan> spans;
  for (std::uint8_t channel = 0; channel < 16; ++channel) {
    // Channel 9 is the General MIDI percussion channel, so it gets no program here and its notes
    // are moved to channel 10 below.
    if (channel == 9) continue;
    (void)planner.patch_change(channel, static_cast<std::uint8_t>(channel * 5), 0, 0);
    // The same change goes to three places: the planner, the event list and patch_changes.
    // Programs are channel * 5, so channel 3 gets 15 and channel 15 gets 75.
    feed->events.push_back({0, Event::ProgramChange{channel, static_cast<std::uint8_t>(channel * 5)}});
    feed->patch_changes.push_back({0, channel, static_cast<std::uint8_t>(channel * 5), 0, 0});
  }
  for (std::size_t n = 0; n < kNotes; ++n) {
    std::uint8_t channel = static_cast<std::uint8_t>(n % 16);
    // For n = 9 the note lands on channel 10 with key 49; n = 10 also uses channel 10, with key
    // 50.
    if (channel == 9) channel = 10;
    const auto key = static_cast<std::uint8_t>(40 + n % 48);
    // Must come after the patch changes above, since the planner resolves the note against the
    // state they set. A note that resolves to nothing still enters the feed, with empty recipes.
    auto recipes = planner.resolve_note(channel, key, 100);
    feed->events.push_back({0, Event::NoteOn{channel, key, 100, recipes.value_or(tarvik_soundfont::prepare::VoiceRecipes{})}});
    // The last value is the length in frames: 48,000 * 60 = 2,880,000, or 22,500 blocks of 128.
    spans.push_back({0, channel, key, 48000ULL * 60});
  }
  feed->spans = eh::midi_feed::span_index(std::move(spans));
  return feed;
}

// Times one block rendered by all sixteen instances in turn on the calling thread. Mounting, feed
// building and warm-up happen before the timed loop.
void BM_SixteenInstances(benchmark::State& state) {
  auto instances = eh::instrument_mount::mount_prepared_synths(tim(), kRate, kInstances);
  auto planners = eh::instrument_mount::mount_prepared_planners(tim(), kRate, kInstances);
  std::vector<std::unique_ptr<eh::instrument_feed_slot::InstrumentFeedSlot>> slots;
  for (std::size_t i = 0; i < kInstances; ++i) {
    // Each slot lives on the heap, so the address passed to render_into does not move when the
    // vector grows.
    slots.push_back(std::make_unique<eh::instrument_feed_slot::InstrumentFeedSlot>());
    // Feed i is planned by planner i and played by instance i, so the two mounts must give equal
    // counts.
    slots.back()->publish(held_feed(planners[i]));
  }
  const eh::instrument_mix::Route route{{1.0F, 0.0F, 0.0F, 1.0F}, 1.0F};
  // Two channels of 128 frames make 256 floats, matching the channel count of 2 passed to
  // render_into.
  std::vector<float> out(kBlock * 2, 0.0F);
  std::uint64_t position = 0;
  auto block = [&] {
    for (std::size_t i = 0; i < kInstances; ++i) {
      instances[i].render_into(slots[i].get(), route, std::nullopt, position, 2, out, {}, {});
    }
    // Advances only after all instances have rendered, so they share one position within a block.
    // It carries on from the warm-up into the timed loop.
    position += kBlock;
  };
  // Eight blocks are 1,024 frames, about 21 ms.
  for (int i = 0; i < 8; ++i) block();  // attacks past, every voice sounding
  std::size_t voices = 0;
  // Taken once, before timing starts; the reporter divides the block time by this total.
  for (const auto& instance : instances) voices += instance.synth()->active_voices();
  for (auto _ : state) {
    block();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["voices"] = static_cast<double>(voices);
}

// The peer of BM_SixteenInstances: the same bank, programs, keys and velocity, so the two differ
// in the synthesiser rather than the music.
void BM_SixteenFluidSynths(benchmark::State& state) {
  fluid_settings_t* settings = new_fluid_settings();
  // These settings are made before new_fluid_synth because each synth reads them when it is
  // created. One CPU core keeps rendering on the calling thread.
  fluid_settings_setnum(settings, "synth.sample-rate", kRate);
  fluid_settings_setint(settings, "synth.polyphony", 64);
  fluid_settings_setint(settings, "synth.reverb.active", 0);
  fluid_settings_setint(settings, "synth.chorus.active", 0);
  fluid_settings_setint(settings, "synth.cpu-cores", 1);
  std::vector<fluid_synth_t*> synths;
  for (std::size_t i = 0; i < kInstances; ++i) {
    fluid_synth_t* synth = new_fluid_synth(settings);
    fluid_synth_sfload(synth, tk::timgm6mb_path().c_str(), 1);
    for (int channel = 0; channel < 16; ++channel) {
      if (channel != 9) fluid_synth_program_change(synth, channel, channel * 5);
    }
    for (std::size_t n = 0; n < kNotes; ++n) {
      int channel = static_cast<int>(n % 16);
      // Repeats the channel move in held_feed; the two note loops must stay alike for the
      // comparison to hold.
      if (channel == 9) channel = 10;
      fluid_synth_noteon(synth, channel, static_cast<int>(40 + n % 48), 100);
    }
    synths.push_back(synth);
  }
  std::vector<float> left(kBlock), right(kBlock);
  auto block = [&] {
    for (fluid_synth_t* synth : synths) {
      // Offset 0 and step 1 fill two separate planes. Each synth overwrites the one before, which
      // is fine because only the time is used.
      fluid_synth_write_float(synth, kBlock, left.data(), 0, 1, right.data(), 0, 1);
    }
  };
  for (int i = 0; i < 8; ++i) block();
  std::size_t voices = 0;
  // One note may start several voices, up to the polyphony of 64, so the real count is taken
  // instead of assuming one voice per note.
  for (fluid_synth_t* synth : synths) voices += static_cast<std::size_t>(fluid_synth_get_active_voice_count(synth));
  for (auto _ : state) {
    block();
    benchmark::DoNotOptimize(left.data());
  }
  state.counters["voices"] = static_cast<double>(voices);
  // Synths go before the settings they were created from.
  for (fluid_synth_t* synth : synths) delete_fluid_synth(synth);
  delete_fluid_settings(settings);
}

}  // namespace

// The fixed count adds "/iterations:3" to the reported name, which is why Finalize matches names
// by prefix.
BENCHMARK(BM_PrepareShippedBank)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FluidSynthLoadShippedBank)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SixteenInstances)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SixteenFluidSynths)->Unit(benchmark::kMicrosecond);

// Prints the ratios after the runs: ours / FluidSynth for the bank load and for a block
// per voice-sample, and the instances' share of the block budget.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the normal console output and records each run's time and voice count for Finalize.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // The unit is the one set at registration: milliseconds for the bank loads, microseconds for
      // the blocks.
      const double per_iteration = run.GetAdjustedRealTime();  // in the run's unit
      times_[run.benchmark_name()] = per_iteration;
      const auto voices = run.counters.find("voices");
      if (voices != run.counters.end()) voices_[run.benchmark_name()] = voices->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Returns the first entry, in name order, that begins with the given name, or 0 if there is
    // none, as when a filter left the benchmark out. This relies on no benchmark name being the
    // beginning of another.
    auto time = [&](const char* name) {
      for (const auto& [key, value] : times_) {
        if (key.starts_with(name)) return value;
      }
      return 0.0;
    };
    auto voices = [&](const char* name) {
      for (const auto& [key, value] : voices_) {
        if (key.starts_with(name)) return value;
      }
      return 0.0;
    };
    const double load = time("BM_PrepareShippedBank"), fluid_load = time("BM_FluidSynthLoadShippedBank");
    const double ours = time("BM_SixteenInstances"), theirs = time("BM_SixteenFluidSynths");
    if (fluid_load > 0) std::printf("bank load, ours / FluidSynth: %.3f (ours %.1f ms)\n", load / fluid_load, load);
    // ours is in microseconds and the budget is 2,667 of them, so dividing by 26.67 gives a
    // percentage: 800 becomes 30.0%.
    if (ours > 0) std::printf("16 instances x 64 voices per 128-frame block: %.1f%% of 2.667 ms\n", ours / 26.67);
    // Both voice counts are divisors below, so zero or missing ones suppress the line. Dividing by
    // voices keeps the ratio fair when the two sides sound different numbers of them. Both render
    // 128 frames, so the frame count cancels out.
    if (theirs > 0 && voices("BM_SixteenInstances") > 0 && voices("BM_SixteenFluidSynths") > 0) {
      std::printf("per voice-sample, ours / FluidSynth: %.3f (%g and %g voices)\n",
                  (ours / voices("BM_SixteenInstances")) / (theirs / voices("BM_SixteenFluidSynths")),
                  voices("BM_SixteenInstances"), voices("BM_SixteenFluidSynths"));
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> voices_;
};

// Passing the reporter replaces the default console one. Its Finalize prints the ratios once the
// runs are over, so it must live until RunSpecifiedBenchmarks returns.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
