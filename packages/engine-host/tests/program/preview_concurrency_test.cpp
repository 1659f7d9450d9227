// The preview rings under a connection thread that sends and an audio thread that
// drains and renders: every command and source comes back and is freed on the
// connection thread; the audio thread never allocates or frees.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "preview.hpp"
#include "spsc_ring.hpp"
#include "support/alloc_probe.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using namespace tarvik_engine_host::preview;
using tarvik_test::alloc_probe::Counts;
using tarvik_test::alloc_probe::Probe;

thread_local bool t_audio = false;
std::atomic<int> g_sources_alive{0};
std::atomic<int> g_freed_on_audio{0};

// A source of constant samples that notes where it is destroyed.
class TrackedSource final : public source_window::SourceWindow {
 public:
  explicit TrackedSource(std::size_t frames) : samples_(frames, 0.25F) { ++g_sources_alive; }
  ~TrackedSource() override {
    --g_sources_alive;
    if (t_audio) {
      ++g_freed_on_audio;
    }
  }
  std::string text() const override { return "TrackedSource"; }
  std::size_t channel_count() const noexcept override { return 1; }
  std::span<const float> window(std::size_t, std::uint64_t start, std::uint64_t len) const noexcept override {
    if (start >= samples_.size()) {
      return {};
    }
    return std::span<const float>(samples_).subspan(start,
                                                    std::min<std::uint64_t>(len, samples_.size() - start));
  }

 private:
  std::vector<float> samples_;
};

TEST(PreviewConcurrency, CommandsAndSourcesComeBackAndTheAudioSideNeverAllocates) {
  constexpr int kCommands = 5000;
  auto [sender, receiver] = preview_queue();
  std::atomic<bool> sending_done{false};
  Counts audio_counts;
  std::uint64_t applied = 0;

  std::thread audio([&, &receiver = receiver] {
    t_audio = true;
    std::vector<instrument::InstrumentState> instruments(4);
    mixer::RenderProgram program;
    program.instrument_lanes.resize(4);
    render_share::RenderShare share(48000, 2);
    std::vector<float> buffer(256, 0.0F);
    Probe probe;
    for (bool last_round = false; !last_round;) {
      last_round = sending_done.load();
      receiver.drain_commands(instruments, program);
      receiver.render_aux(2, buffer, buffer.size());
      receiver.publish_aux_ends(share);
    }
    audio_counts = probe.counts();
    for (const auto& instrument : instruments) {
      applied += instrument.applied_commands();
    }
  });

  int refused = 0;
  for (int i = 0; i < kCommands; ++i) {
    PreviewCommand command;
    switch (i % 4) {
      case 0:
        command = PreviewCommand{AuxPlay{static_cast<std::uint32_t>(i), 0, 300,
                                         std::make_shared<const TrackedSource>(300 + i % 7)}};
        break;
      case 1:
        command = PreviewCommand{AuxStop{static_cast<std::uint32_t>(i - 1)}};
        break;
      case 2:
        command = PreviewCommand{SynthNoteOn{0, 60, 100, {tarvik_soundfont::resolver::RecipeInputs{}}}};
        command.instance = static_cast<std::uint8_t>(i % 5);  // instance 4 does not exist
        break;
      default:
        command = PreviewCommand{SynthNoteOff{0, 60}};
        command.instance = static_cast<std::uint8_t>(i % 5);
        break;
    }
    while (!sender.send(std::move(command))) {
      ++refused;
      std::this_thread::yield();
    }
  }
  sending_done = true;
  audio.join();
  // Applied: the note commands addressed to instances 0..3.
  int expected_applied = 0;
  for (int i = 0; i < kCommands; ++i) {
    expected_applied += (i % 4 >= 2 && i % 5 < 4) ? 1 : 0;
  }
  sender.collect_returns();

  EXPECT_EQ(audio_counts, (Counts{0, 0}));
  EXPECT_EQ(g_freed_on_audio.load(), 0);
  // A note off acts only on a held key: each instance's first note off may come before
  // any note on of its own, so up to one per instance does not count.
  EXPECT_LE(applied, static_cast<std::uint64_t>(expected_applied));
  EXPECT_GE(applied + 4, static_cast<std::uint64_t>(expected_applied));
  // Only sources still held by sounding voices (at most 4) remain besides the receiver's.
  EXPECT_LE(g_sources_alive.load(), 4);
  (void)refused;
}

TEST(SpscRingConcurrency, DeliversEveryItemOnceInOrder) {
  constexpr std::uint64_t kItems = 200000;
  spsc_ring::SpscRing<std::uint64_t, 64> ring;
  bool out_of_order = false;
  std::thread consumer([&] {
    std::uint64_t expected = 1;
    while (expected <= kItems) {
      std::uint64_t item = 0;
      if (ring.pop(item)) {
        out_of_order |= item != expected;
        ++expected;
      }
    }
  });
  for (std::uint64_t i = 1; i <= kItems; ++i) {
    while (!ring.push(std::uint64_t{i})) {
      std::this_thread::yield();
    }
  }
  consumer.join();
  EXPECT_FALSE(out_of_order);
  EXPECT_EQ(ring.size(), 0U);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
