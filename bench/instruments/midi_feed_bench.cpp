// MIDI feeds and feed slots:
//   - "ora" feeds for 16 tracks of 10,000 notes each, beside the floor: a plain loop
//     converting the same ticks to frames and stable-sorting as many events (target: at
//     most 2 times the floor);
//   - SoundFont feeds over a real note planner on TimGM6mb.sf2 (Debian timgm6mb-soundfont):
//     the same 16 tracks with their notes resolved into voice recipes, time per note;
//   - `InstrumentFeedReader::poll` with nothing new, 16 calls (one block of 16 instances)
//     as a share of the 128-frame budget at 48 kHz (target: under 0.1%).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "instrument_feed_slot.hpp"
#include "midi_feed.hpp"
#include "payload.hpp"
#include "pcm.hpp"
#include "prepare.hpp"
#include "real_banks.hpp"
#include "sf3.hpp"
#include "tables.hpp"

namespace {

using namespace tarvik_engine_host;
using payload::Payload;

// Times the making of note feeds from one cached session payload against a plain convert-and-sort
// loop, and the polling of feed slots that hold nothing new. The feed benchmarks and the floor
// hand their work to `timed`, which leaves a mean in milliseconds in `g_ms`; the polling benchmark
// keeps its own clock and writes its entry itself. `main` reads that map once the run is over, so
// a ratio is printed only when the benchmarks on both of its sides have run.
constexpr int kTracks = 16;
constexpr int kNotes = 10'000;
constexpr std::uint32_t kRate = 48'000;

// Members keep the order they are given in, and a repeated key is not merged. The vector is taken
// by value so that each value can be moved on into the object.
Payload member_object(std::vector<std::pair<std::string, Payload>> members) {
  payload::Object o;
  for (auto& [k, v] : members) o.push_back(payload::Member{k, std::move(v)});
  return Payload(std::move(o));
}

// Built once, on the first call; every later call returns the same payload, so the floor and the
// feeds read identical notes.
const Payload& session() {
  static const Payload s = [] {
    payload::Array clips;
    for (int t = 0; t < kTracks; ++t) {
      payload::Array notes;
      for (int n = 0; n < kNotes; ++n) {
        // Notes out of order (as a page may keep them), overlapping a little.
        const double tick = static_cast<double>((n * 7919) % kNotes) * 120.0;
        // 7919 shares no factor with 10,000, so the ticks visit each of the 10,000 slots exactly
        // once: n = 0 gives tick 0, n = 1 gives 7919 * 120 = 950,280. Slots are 120 ticks apart
        // and notes last 180, so each note runs 60 ticks into the next slot.
        notes.push_back(member_object({{"pitch", Payload(36.0 + n % 48)},
                                       {"startTick", Payload(tick)},
                                       {"durationTicks", Payload(180.0)},
                                       {"velocity", Payload(0.25 + (n % 3) * 0.25)}}));
      }
      // The last note ends near frame 56.3 million, so a length of 1e12 frames leaves every note
      // inside its clip.
      clips.push_back(member_object({{"trackId", Payload("t" + std::to_string(t))},
                                     {"midiNotes", Payload(std::move(notes))},
                                     {"startFrame", Payload(0.0)},
                                     {"frameCount", Payload(1e12)}}));
    }
    return member_object({{"tempo", member_object({{"bpm", Payload(128.0)}})}, {"clips", Payload(std::move(clips))}});
  }();
  return s;
}

// Keys are written by the benchmarks and must match the strings `main` looks up. "soundfont notes"
// is a count, not a time.
std::map<std::string, double> g_ms;

// The session is touched first so that building it cannot fall into the first measured pass. A
// later run under the same name overwrites the earlier mean.
void timed(benchmark::State& state, const std::string& name, auto&& body) {
  (void)session();
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    total += std::chrono::steady_clock::now() - t0;
  }
  g_ms[name] = std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
}

// The floor: every note's two ticks converted in the same order and 2 x notes events
// stable-sorted by frame.
void floor_work() {
  struct Event {
    std::uint64_t frame;
    std::uint8_t key;
    bool on;
  };
  const Payload& s = session();
  // The lookups are dereferenced unchecked: `session` writes each of these members with the type
  // read here.
  for (const Payload& clip : *s.get("clips")->as_array()) {
    std::vector<Event> events;
    for (const Payload& note : *clip.get("midiNotes")->as_array()) {
      const double start = *note.get("startTick")->as_number();
      const double end = start + *note.get("durationTicks")->as_number();
      const auto frame = [](double tick) {
        // Ticks to beats (480 each), beats to seconds at the session's 128 bpm, seconds to frames:
        // tick 120 gives 5,625, and tick 180 gives 8,437.5, rounded to 8,438. The tempo is written
        // out here, so it has to follow the one in `session`.
        return static_cast<std::uint64_t>(std::round(tick / 480.0 * 60.0 / 128.0 * kRate));
      };
      const auto key = static_cast<std::uint8_t>(*note.get("pitch")->as_number());
      events.push_back({frame(start), key, true});
      events.push_back({frame(end), key, false});
    }
    // Starts fall on multiples of 5,625 frames and ends about half way between them, so this
    // session has no ties for the stable sort to keep in order.
    std::ranges::stable_sort(events, {}, &Event::frame);
    benchmark::DoNotOptimize(events.data());
  }
}

void ora_feeds() {
  for (int t = 0; t < kTracks; ++t) {
    // Each call receives the whole 16-clip session and picks its track by id. The feed dies at the
    // end of the pass, so freeing it is timed too.
    auto feed = midi_feed::derive_ora_feed(session(), "t" + std::to_string(t), kRate);
    benchmark::DoNotOptimize(feed.get());
  }
}

// SoundFont feeds of the 16 tracks, track t on General MIDI program 8t (channel 0) of
// TimGM6mb, through one planner as an instance holds it.
void BM_SoundFontFeeds16x10k(benchmark::State& state) {
  namespace sf = tarvik_soundfont;
  // Bank, samples and planner are made before `timed`, which keeps reading and parsing the file
  // out of the figure.
  const auto bank = std::make_shared<const sf::sf3::SoundFont>(
      *sf::sf3::parse(sf::testkit::read_file(sf::testkit::timgm6mb_path())));
  const auto samples = *sf::pcm::PcmSetLoader::from_bank(*bank);
  auto planner = sf::prepare::NotePlanner::new_planner(bank, samples, kRate);
  std::size_t notes = 0;
  timed(state, "soundfont feeds", [&] {
    // Reset on each pass, so the count belongs to one pass, as the mean time does.
    notes = 0;
    for (int t = 0; t < kTracks; ++t) {
      // The program sits above the low byte, which stays 0: track 3 gives program 24 and patch 24
      // << 8 = 6,144.
      const auto patch = static_cast<std::uint32_t>(t * 8) << 8;
      auto feed = midi_feed::derive_track_feed(session(), "t" + std::to_string(t), planner, patch, kRate);
      notes += feed ? feed->spans.starts.size() : 0;
      benchmark::DoNotOptimize(feed.get());
    }
  });
  g_ms["soundfont notes"] = static_cast<double>(notes);
}

void BM_FloorConvertAndSort(benchmark::State& state) { timed(state, "floor", floor_work); }
void BM_OraFeeds16x10k(benchmark::State& state) { timed(state, "ora feeds", ora_feeds); }

void BM_Poll16NothingNew(benchmark::State& state) {
  std::vector<instrument_feed_slot::InstrumentFeedSlot> slots(kTracks);
  std::vector<instrument_feed_slot::InstrumentFeedReader> readers(kTracks);
  for (int i = 0; i < kTracks; ++i) {
    slots[i].publish(std::make_shared<const midi_feed::InstrumentFeed>());
    // This first poll comes after the publish and before the clock starts, so the new feed is met
    // here and not in the timed loop.
    readers[i].poll(&slots[i]);
  }
  // One pair of clock reads spans 1.6 million polls, which makes its own cost negligible; the
  // division by `kBlocks` below brings the time back to one block.
  constexpr int kBlocks = 100'000;
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < kTracks; ++i) benchmark::DoNotOptimize(readers[i].poll(&slots[i]));
    }
    total += std::chrono::steady_clock::now() - t0;
  }
  g_ms["poll16"] =
      std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations()) / kBlocks;
}

BENCHMARK(BM_FloorConvertAndSort)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OraFeeds16x10k)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SoundFontFeeds16x10k)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Poll16NothingNew)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Called ahead of the run so that its work is not charged to whichever benchmark comes first.
  tarvik_soundfont::tables::warm_tables();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nSummary (same run):\n");
  if (g_ms.contains("floor") && g_ms.contains("ora feeds")) {
    std::printf("ora feeds 16 x 10,000 notes %8.2f ms, floor %8.2f ms: ratio %.3f (target <= 2)\n", g_ms["ora feeds"],
                g_ms["floor"], g_ms["ora feeds"] / g_ms["floor"]);
  }
  if (g_ms.contains("soundfont feeds") && g_ms["soundfont notes"] > 0.0) {
    const double per_note_us = 1000.0 * g_ms["soundfont feeds"] / g_ms["soundfont notes"];
    std::printf("SoundFont feeds on TimGM6mb, 16 tracks: %8.2f ms for %.0f notes = %.3f us per note", g_ms["soundfont feeds"],
                g_ms["soundfont notes"], per_note_us);
    if (g_ms.contains("floor")) {
      // The floor handles 160,000 notes, so its time per note is floor / 160,000; when the feeds
      // hold as many notes, this is simply the ratio of the two times.
      std::printf(" (%.2f x the floor's time per note)",
                  g_ms["soundfont feeds"] / g_ms["floor"] * (kTracks * kNotes) / g_ms["soundfont notes"]);
    }
    std::printf("\n");
  }
  if (g_ms.contains("poll16")) {
    // 48 frames pass per millisecond, so the block lasts 2.667 ms and the 0.1% target allows about
    // 2.67 us for 16 polls.
    const double budget_ms = 128.0 / 48.0;
    std::printf("poll x16, nothing new: %.6f ms per block = %.5f%% of the 128-frame budget at 48 kHz (target < 0.1%%)\n",
                g_ms["poll16"], 100.0 * g_ms["poll16"] / budget_ms);
  }
  return 0;
}
