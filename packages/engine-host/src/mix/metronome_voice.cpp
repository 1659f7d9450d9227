// Audio thread: the click voice.
#include <algorithm>
#include <cmath>

#include "metronome.hpp"
#include "saturate.hpp"

namespace tarvik_engine_host::metronome {

namespace sat = tarvik_common::saturate;

namespace {
constexpr float kTwoPi = 6.2831855f;
}

void MetronomeVoice::apply_command(std::uint64_t word) noexcept {
  const std::uint64_t sequence = word >> 2;
  // The same word may be seen in many blocks but acts once. The last applied sequence starts at 0,
  // so an initial word of 0 does nothing.
  if (sequence == last_command) return;
  last_command = sequence;
  switch (static_cast<MetronomeCommand>(word & 3u)) {
    case MetronomeCommand::StartCountIn:
      counting_in = true;
      resync = false;
      // With the clock and the next beat both at 0, the count-in's first beat falls on the first
      // frame rendered.
      count_in_clock = 0;
      count_in_beats = 0;
      next_count_in_beat = 0;
      break;
    case MetronomeCommand::ExitCountIn:
      counting_in = false;
      // Lets render_segment drop the click of the first timeline beat if a count-in click has only
      // just started.
      resync = true;
      break;
    case MetronomeCommand::CancelCountIn:
      counting_in = false;
      resync = false;
      break;
    case MetronomeCommand::None:
      break;
  }
}

std::uint64_t MetronomeVoice::beat_frame(double frames_per_beat, std::uint64_t k) noexcept {
  // Each beat is rounded from its own index instead of adding up rounded lengths, so fractional
  // beat lengths do not drift.
  return sat::round_to_int<std::uint64_t>(frames_per_beat * static_cast<double>(k));
}

std::uint64_t MetronomeVoice::first_beat_at_or_after(double frames_per_beat,
                                                     std::uint64_t position) noexcept {
  // The negated comparison also catches NaN.
  if (!(frames_per_beat > 0.0)) return 0;
  // The quotient can overshoot when a beat was rounded up. With 100.6 frames per beat, beat 1 lies
  // at frame 101, but 101 / 100.6 rounds up to 2, and the step back below returns 1.
  std::uint64_t k = sat::to_int<std::uint64_t>(std::ceil(static_cast<double>(position) / frames_per_beat));
  // Step back while the previous beat's rounded frame still lies at or after position.
  // One step suffices in exact arithmetic; the bound keeps absurd positions (where
  // neighbouring beats round to one double) from walking back frame by frame.
  for (int steps = 0; steps < 4 && k > 0 && beat_frame(frames_per_beat, k - 1) >= position; ++steps) --k;
  return k;
}

// Restarts the oscillator and envelope. The grid's values are copied, so a click already sounding
// keeps them if the grid changes.
void MetronomeVoice::start_click(const MetronomeGrid& grid, std::uint16_t beat) noexcept {
  phase = 0.0f;
  step = beat == 0 ? grid.downbeat_step : grid.beat_step;
  level = 1.0f;
  decay = grid.decay;
  amplitude = grid.gain * 0.5f;
  remaining = grid.click_frames;
  clicked = true;
  // Measured on the voice's own clock, which runs on through count-in and playback, so the two can
  // be compared.
  last_click_start = clock;
}

void MetronomeVoice::log_beat(std::uint16_t beat, std::uint16_t per_bar) noexcept {
  // The serial is raised first, so the first beat gets serial 1. Its remainder by 16 picks the
  // entry, so beat 17 overwrites beat 1, and a reader can tell by the stored serial.
  ++beat_serial;
  beat_in_bar = beat;
  beats_per_bar = per_bar;
  beat_log[beat_serial % kBeatLogEntries] = beat_entry(beat_serial, per_bar, beat);
}

void MetronomeVoice::synthesize(std::size_t channels, std::span<float> buffer, std::size_t sample_count,
                                std::size_t from, std::size_t frames) noexcept {
  // The unsounded part of a click stays in remaining and continues in the next chunk.
  const std::size_t n = std::min<std::size_t>(frames, remaining);
  for (std::size_t j = from; j < from + n; ++j) {
    float v = std::sin(kTwoPi * phase);
    phase = phase + step;
    // Keeping only the fraction of the phase stops float precision from fading as it grows.
    phase = phase - std::trunc(phase);
    v = amplitude * (level * v);
    level = decay * level;
    --remaining;
    const std::size_t at = j * channels;
    // Frame counts are rounded up by the callers, so the last frame may have only some of its
    // channels in the buffer.
    if (at < sample_count) buffer[at] += v;
    if (channels >= 2 && at + 1 < sample_count) buffer[at + 1] += v;
  }
}

void MetronomeVoice::render_segment(const MetronomeGrid& grid, std::uint64_t position, std::size_t channels,
                                    std::span<float> buffer, std::size_t sample_count) noexcept {
  if (counting_in) {
    render_count_in(grid, channels, buffer, sample_count);
    return;
  }
  sample_count = std::min(sample_count, buffer.size());
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  // Five samples in two channels make three frames, the last one partial.
  const std::size_t frames = (sample_count + ch - 1) / ch;
  // Turning the metronome off lets a sounding click finish but starts and logs no further beats.
  if (!grid.enabled) {
    if (remaining == 0) {
      clock += sample_count / ch;
      return;
    }
    synthesize(ch, buffer, sample_count, 0, frames);
    clock += frames;
    return;
  }
  std::uint64_t k = first_beat_at_or_after(grid.frames_per_beat, position);
  std::uint64_t b = beat_frame(grid.frames_per_beat, k);
  if (sample_count == 0) return;
  bool kept_clicked = clicked;
  bool kept_resync = resync;
  const std::uint16_t per_bar = std::max<std::uint16_t>(grid.beats_per_bar, 1);
  std::size_t j = 0;
  while (j < frames) {
    const std::uint64_t p = position + j;
    if (p >= b) {
      log_beat(static_cast<std::uint16_t>(k % per_bar), per_bar);
      const std::uint64_t since = clock >= last_click_start ? clock - last_click_start : 0;
      // After a count-in the first beat is logged, but its click is skipped if the last one began
      // less than half a beat ago. At 24,000 frames per beat, a click 500 frames back suppresses
      // it and one 13,000 back does not. The flags are cleared below, so this affects one beat.
      const bool skip =
          kept_clicked && kept_resync && static_cast<double>(since) < grid.frames_per_beat * 0.5;
      if (!skip) start_click(grid, static_cast<std::uint16_t>(k % per_bar));
      resync = false;
      kept_clicked = true;
      kept_resync = false;
      ++k;
      b = beat_frame(grid.frames_per_beat, k);
    }
    // Frames up to the next beat (at least this one) need no beat check.
    const std::uint64_t to_beat = b > p ? b - p : 1;
    // Stops at the next beat or the chunk's end, whichever is nearer: with the beat 300 frames
    // away and 128 left, the run is 128.
    const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(to_beat, frames - j));
    synthesize(ch, buffer, sample_count, j, run);
    clock += run;
    j += run;
  }
}

void MetronomeVoice::render_count_in(const MetronomeGrid& grid, std::size_t channels, std::span<float> buffer,
                                     std::size_t sample_count) noexcept {
  sample_count = std::min(sample_count, buffer.size());
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  // Once counting in has stopped and the click has ended, only the clock moves on.
  if (!counting_in && remaining == 0) {
    clock += sample_count / ch;
    return;
  }
  if (sample_count == 0) return;
  const std::size_t frames = (sample_count + ch - 1) / ch;
  // A click left over from counting in or playback rings out here without starting new beats.
  if (!counting_in) {
    synthesize(ch, buffer, sample_count, 0, frames);
    count_in_clock += frames;
    clock += frames;
    return;
  }
  const std::uint16_t per_bar = std::max<std::uint16_t>(grid.beats_per_bar, 1);
  std::size_t j = 0;
  while (j < frames) {
    // The grid's enabled flag is not consulted, so the count-in runs even with the metronome
    // switched off.
    if (count_in_clock >= next_count_in_beat) {
      const auto beat = static_cast<std::uint16_t>(count_in_beats % per_bar);
      log_beat(beat, per_bar);
      start_click(grid, beat);
      ++count_in_beats;
      // The next beat is derived from the beat count, which keeps the count-in on the same
      // rounding as the timeline grid.
      next_count_in_beat = beat_frame(grid.frames_per_beat, count_in_beats);
    }
    const std::uint64_t to_beat =
        next_count_in_beat > count_in_clock ? next_count_in_beat - count_in_clock : 1;
    const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(to_beat, frames - j));
    synthesize(ch, buffer, sample_count, j, run);
    count_in_clock += run;
    clock += run;
    j += run;
  }
}

}  // namespace tarvik_engine_host::metronome
