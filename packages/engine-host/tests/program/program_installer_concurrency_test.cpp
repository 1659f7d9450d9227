// The installer publishing programs derived from changing sessions while an audio-side
// thread takes them block by block and renders their clips, and a pump-side thread
// clones the meter names. The audio side never allocates or frees, and never pairs a
// program with the wrong contents; the pump never sees names of one layout with the id
// of another.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "program_installer.hpp"
#include "render.hpp"
#include "support/alloc_probe.hpp"
#include "support/built_planner.hpp"
#include "support/program_fixtures.hpp"
#include "support/session_builders.hpp"

namespace tarvik_engine_host::program_slot {
namespace {
namespace TARVIK_UNITY_ID {

using test_support::arr;
using test_support::obj;
using test_support::Payload;

// Round r: one audio track named "a<r>" (so the track layout id is r) carrying
// (r - 1) % 8 + 1 clips over the first block, and one MIDI track.
Payload round_session(std::uint64_t r) {
  const std::string id = "a" + std::to_string(r);
  std::vector<Payload> clips;
  for (std::uint64_t c = 0; c < (r - 1) % 8 + 1; ++c) {
    clips.push_back(obj({{"trackId", id}, {"sourceId", "s"}, {"startFrame", 0.0}, {"frameCount", 256.0}}));
  }
  return obj({{"tracks", arr({obj({{"id", id}, {"kind", "audio"}}), obj({{"id", "m"}, {"kind", "midi"}})})},
              {"clips", arr(std::move(clips))}});
}

TEST(ProgramInstallerConcurrency, ProgramsInstalledWhileAnotherThreadRendersThem) {
  constexpr std::uint64_t kRounds = 300;
  constexpr std::size_t kFrames = 128;
  auto slot = ProgramSlot::make();
  ProgramInstaller installer(slot, 48000,
                             std::vector<NotePlanner>(16, test_support::gm_program_0_planner()));
  test_support::TestSources sources;
  sources.add("s", 2, 48000, 1024);
  const mix_graph::NoLiveValues overlay;
  std::vector<Payload> sessions;
  for (std::uint64_t r = 1; r <= kRounds; ++r) sessions.push_back(round_session(r));

  std::atomic<bool> done{false};
  std::atomic<bool> bad_program{false};
  std::atomic<bool> bad_names{false};
  tarvik_test::alloc_probe::Counts audio_counts;
  std::uint64_t programs_taken = 0;

  // Seeded before any installation, so that every program reaches the audio thread by
  // polling however late that thread starts.
  auto state = render::RenderState::seeded(slot, false, 48000);
  std::thread audio([&] {
    std::vector<float> buffer(kFrames * 2);
    std::uint64_t last_layout = 0;
    tarvik_test::alloc_probe::Probe probe;
    while (!done.load(std::memory_order_acquire) || last_layout < kRounds) {
      if (state.poll_program()) {
        ++programs_taken;
      }
      const mixer::RenderProgram& program = *state.program;
      const std::uint64_t layout = program.layout_ids[mixer::kTrackMeterLayout];
      if (layout < last_layout) bad_program = true;
      last_layout = layout;
      if (layout == 0) continue;
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      program.clips.render_into(0, 2, buffer, buffer.size());
      const double expected = 0.5 * static_cast<double>((layout - 1) % 8 + 1);
      if (std::abs(buffer[0] - expected) > 1e-5 || std::abs(buffer[2 * kFrames - 1] - expected) > 1e-5) {
        bad_program = true;
      }
      if (program.instrument_lanes.size() != 16 || !program.instrument_lanes[0].feed_slot ||
          program.instrument_lanes[0].feed_slot->token() == 0) {
        bad_program = true;
      }
    }
    audio_counts = probe.counts();
  });
  std::thread pump([&] {
    while (!done.load(std::memory_order_acquire)) {
      const MeterIds ids = installer.meter_ids()->clone();
      if (ids.track_layout_id != 0 &&
          (ids.track_ids.size() != 2 || ids.track_ids[0] != "a" + std::to_string(ids.track_layout_id))) {
        bad_names = true;
      }
    }
  });

  for (const Payload& s : sessions) {
    installer.install_with_graph(s, sources, overlay, {}, false);
  }
  done.store(true, std::memory_order_release);
  audio.join();
  pump.join();

  EXPECT_FALSE(bad_program.load());
  EXPECT_FALSE(bad_names.load());
  EXPECT_GT(programs_taken, 0U);
  EXPECT_EQ(audio_counts, (tarvik_test::alloc_probe::Counts{0, 0}));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::program_slot
