// The beat log between the audio thread and the pump: copied whole and announced by a
// head word; the pump checks each entry's serial because entries may be overwritten
// while it reads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "metronome.hpp"
#include "metronome_beats.hpp"

namespace tarvik_engine_host::metronome {
namespace {
namespace TARVIK_UNITY_ID {

TEST(MetronomeBeatsConcurrencyTest, PumpReadsWhileTheAudioThreadLogs) {
  // 2,400 frames per beat (the shortest), 64-frame blocks: a beat every 37.5 blocks.
  const MetronomeGrid grid = make_grid(2000, 4, true, 1.0, 48000);
  BeatLogShare share;
  std::atomic<bool> done{false};
  std::uint64_t logged = 0;
  std::thread audio([&] {
    MetronomeVoice voice;
    std::vector<float> buffer(128, 0.0f);
    for (std::uint64_t pos = 0; pos < 2400 * 2000; pos += 64) {
      voice.render_segment(grid, pos, 2, buffer, buffer.size());
      voice.publish_log(share);
    }
    logged = voice.beat_serial;
    done.store(true, std::memory_order_release);
  });
  std::uint32_t last = metronome_beats::current_serial(share);
  std::uint64_t published = 0;
  bool in_range = true;
  auto sink = [&](payload::Payload event) {
    ++published;
    const double beat = *event.get("beat")->as_number();
    in_range = in_range && beat >= 0 && beat < 4 && (*event.get("isDownbeat")->as_bool() == (beat == 0));
  };
  while (!done.load(std::memory_order_acquire)) {
    metronome_beats::publish_metronome_beats(sink, share, last);
  }
  audio.join();
  metronome_beats::publish_metronome_beats(sink, share, last);
  EXPECT_TRUE(in_range);
  EXPECT_EQ(last, logged);
  EXPECT_GT(published, 0u);
  EXPECT_LE(published, logged);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::metronome
