// Connection thread: the metronome grid.
#include "metronome.hpp"

#include <algorithm>
#include <cmath>

#include "session_document.hpp"

namespace tarvik_engine_host::metronome {

MetronomeGrid make_grid(double bpm, std::uint16_t beats_per_bar, bool enabled, double gain,
                        std::uint32_t rate) noexcept {
  const std::uint32_t r = std::max<std::uint32_t>(rate, 1);
  const float rf = static_cast<float>(r);
  MetronomeGrid grid;
  grid.click_frames = static_cast<std::uint32_t>(std::ceil(0.05f * rf));
  const double seconds_per_beat = std::isfinite(bpm) && bpm > 0.0 ? 60.0 / bpm : 0.5;
  // A beat is never shorter than its click, so one click ends before the next starts. At 48,000
  // Hz, 120 bpm gives 24,000 frames, while 2,000 bpm would give 1,440 and is raised to the click's
  // 2,400.
  grid.frames_per_beat =
      std::max(seconds_per_beat * static_cast<double>(r), static_cast<double>(grid.click_frames));
  // The conversion can turn a large finite double into infinity, which is why the result is
  // checked again below.
  const float g = std::isfinite(gain) && gain >= 0.0 ? static_cast<float>(gain) : 0.0f;
  grid.gain = std::isfinite(g) ? g : 0.0f;
  grid.downbeat_step = 1000.0f / rf;
  grid.beat_step = 800.0f / rf;
  // Applied once per frame, this brings the envelope to e^-2, about 0.135, by the end of the 50 ms
  // click.
  grid.decay = std::exp(-40.0f / rf);
  grid.beats_per_bar = std::max<std::uint16_t>(beats_per_bar, 1);
  grid.enabled = enabled;
  return grid;
}

MetronomeGrid grid_from_mirror(const payload::Payload& session, std::uint32_t rate) noexcept {
  const session_document::Tempo tempo = session_document::read_tempo(session);
  const session_document::MetronomeSettings settings = session_document::read_metronome(session);
  return make_grid(tempo.bpm, tempo.beats_per_bar, settings.enabled, settings.gain, rate);
}

}  // namespace tarvik_engine_host::metronome
