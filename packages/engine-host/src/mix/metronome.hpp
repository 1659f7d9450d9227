// The metronome: the grid derived from the session's tempo and metronome settings, and
// the click voice that sounds the beats on the audio thread, counts in on its own
// clock and logs every beat it passes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "payload.hpp"

namespace tarvik_engine_host::metronome {

// Immutable, computed for one device rate; carried in the render program.
struct MetronomeGrid {
  double frames_per_beat = 24000.0;  // >= click_frames
  float gain = 0.0f;
  float downbeat_step = 0.0f;      // phase step per frame of the 1,000 Hz downbeat click
  float beat_step = 0.0f;          // phase step per frame of the 800 Hz click
  float decay = 0.0f;              // envelope factor per frame (time constant 25 ms)
  std::uint32_t click_frames = 0;  // 50 ms
  std::uint16_t beats_per_bar = 4;
  bool enabled = false;

  // The fixed grid of an empty program: beats every 24,000 frames, silent, disabled.
  static constexpr MetronomeGrid empty_program() noexcept { return {}; }
  bool operator==(const MetronomeGrid&) const = default;
};

// Connection thread: the grid for `bpm` (positive finite, else 120), beats per bar
// (at least 1), enabled flag and linear gain (negative, non-finite, or too large for a
// float: 0) at device rate `rate` (at least 1 is used). Float fields are computed in
// single precision from the rate as a float.
MetronomeGrid make_grid(double bpm, std::uint16_t beats_per_bar, bool enabled, double gain,
                        std::uint32_t rate) noexcept;

// Connection thread: the grid from the session's "tempo" and "metronome" members.
MetronomeGrid grid_from_mirror(const payload::Payload& session, std::uint32_t rate) noexcept;

inline constexpr std::size_t kBeatLogEntries = 16;

// A beat-log entry: (serial << 32) | (beats per bar << 16) | beat in bar.
constexpr std::uint64_t beat_entry(std::uint32_t serial, std::uint16_t beats_per_bar,
                                   std::uint16_t beat) noexcept {
  return (std::uint64_t{serial} << 32) | (std::uint64_t{beats_per_bar} << 16) | beat;
}

// The beat log as shared with the pump, with the accessors of the render share: copied
// whole, then announced by the head word (release). Entries are atomics because the
// audio thread may overwrite them while the pump reads; the pump checks each entry's
// serial.
class BeatLogShare {
 public:
  // Audio thread.
  void publish_beat_log(std::span<const std::uint64_t, kBeatLogEntries> entries,
                        std::uint64_t head) noexcept {
    for (std::size_t i = 0; i < kBeatLogEntries; ++i) log_[i].store(entries[i], std::memory_order_relaxed);
    head_.store(head, std::memory_order_release);
  }
  // Pump.
  std::uint64_t beat_head() const noexcept { return head_.load(std::memory_order_acquire); }
  std::uint64_t beat_log_entry(std::size_t i) const noexcept {
    return log_[i % kBeatLogEntries].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<std::uint64_t>, kBeatLogEntries> log_{};
  std::atomic<std::uint64_t> head_{0};
};

// Metronome command word: (sequence << 2) | code.
enum class MetronomeCommand : std::uint64_t {
  None = 0,
  StartCountIn = 1,
  ExitCountIn = 2,
  CancelCountIn = 3
};
constexpr std::uint64_t command_word(std::uint64_t sequence, MetronomeCommand code) noexcept {
  return (sequence << 2) | static_cast<std::uint64_t>(code);
}

// Lives in the render state; every member belongs to the audio thread.
struct MetronomeVoice {
  bool clicked = false;
  std::uint64_t last_click_start = 0;
  std::uint64_t last_command = 0;
  std::uint64_t count_in_clock = 0;
  std::uint64_t count_in_beats = 0;
  std::uint64_t next_count_in_beat = 0;
  std::uint64_t clock = 0;  // frames rendered through the voice
  std::array<std::uint64_t, kBeatLogEntries> beat_log{};
  float phase = 0.0f;
  float step = 0.0f;
  float level = 0.0f;
  float decay = 0.0f;
  float amplitude = 0.0f;
  std::uint32_t remaining = 0;  // click frames still to sound
  std::uint32_t beat_serial = 0;
  std::uint16_t beat_in_bar = 0;
  std::uint16_t beats_per_bar = 0;
  bool counting_in = false;
  bool resync = false;

  // Audio thread, at the start of each block: applies the newest command word when its
  // sequence differs from the last one applied.
  void apply_command(std::uint64_t word) noexcept;

  // Audio thread, playing: clicks on the grid's beats for the chunk whose first frame
  // lies at timeline frame `position` (or counts in while counting in). Clicks are added
  // to channels 0 and 1 of the interleaved buffer (once to a mono buffer).
  void render_segment(const MetronomeGrid& grid, std::uint64_t position, std::size_t channels,
                      std::span<float> buffer, std::size_t sample_count) noexcept;

  // Audio thread, stopped: counts in on the voice's own clock.
  void render_count_in(const MetronomeGrid& grid, std::size_t channels, std::span<float> buffer,
                       std::size_t sample_count) noexcept;

  // Audio thread: the head word (serial << 32) | (beats per bar << 16) | beat in bar,
  // published with `beat_log` after every block.
  std::uint64_t head() const noexcept { return beat_entry(beat_serial, beats_per_bar, beat_in_bar); }
  // Audio thread, after every block: copies the log whole, then stores the head with
  // release ordering (any share with publish_beat_log, the render share included).
  template <class Share>
  void publish_log(Share& share) const noexcept {
    share.publish_beat_log(beat_log, head());
  }

  // Audio thread: the index of the first beat whose rounded frame round(k * fpb) is at
  // or after `position` (a beat rounded up onto a chunk's first frame is not skipped).
  static std::uint64_t first_beat_at_or_after(double frames_per_beat, std::uint64_t position) noexcept;
  static std::uint64_t beat_frame(double frames_per_beat, std::uint64_t k) noexcept;

 private:
  void start_click(const MetronomeGrid& grid, std::uint16_t beat) noexcept;
  void log_beat(std::uint16_t beat, std::uint16_t per_bar) noexcept;
  // `frames` synthesis steps (fewer when the click ends) from frame `from`.
  void synthesize(std::size_t channels, std::span<float> buffer, std::size_t sample_count, std::size_t from,
                  std::size_t frames) noexcept;
};

}  // namespace tarvik_engine_host::metronome
