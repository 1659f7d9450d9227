// Audio thread: channel parameters (pressure, pitch wheel, bend range, modulation depth,
// tunings, poly mode).
#include <type_traits>

#include "synth.hpp"

namespace tarvik_soundfont::synth {

// Stores one parameter on the channel, choosing the field by the variant's type at compile time.
// An out-of-range channel is ignored.
void Synth::set_midi_parameter(std::uint8_t channel, const MidiParameter& parameter) noexcept {
  if (channel >= kChannels) return;
  Channel& ch = channels[channel];
  std::visit(
      [&](const auto& p) noexcept {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, midi_parameter::ChannelPressure>) {
          // Stored before the recompute, because raw_value reads this field for source 13.
          ch.channel_pressure = p.value;
          recompute_for_source(ch, false, 13);
        } else if constexpr (std::is_same_v<P, midi_parameter::PitchWheel>) {
          // Same order as for pressure: source 14 takes its value from the channel's wheel.
          ch.pitch_wheel = p.value;
          recompute_for_source(ch, false, 14);
        } else if constexpr (std::is_same_v<P, midi_parameter::PitchBendRange>) {
          ch.pitch_bend_range = p.semitones;
        } else if constexpr (std::is_same_v<P, midi_parameter::ModulationDepth>) {
          ch.modulation_depth = p.cents;
        } else if constexpr (std::is_same_v<P, midi_parameter::CoarseTuning>) {
          ch.coarse_tuning = p.semitones;
        } else if constexpr (std::is_same_v<P, midi_parameter::FineTuning>) {
          ch.fine_tuning = p.cents;
        } else {
          // Takes whatever type is left, so a new variant alternative without a poly member fails
          // to compile here.
          ch.poly_mode = p.poly;
        }
      },
      parameter);
  // Runs after every parameter, once the new value is in place.
  ch.refresh_tuning();
}

}  // namespace tarvik_soundfont::synth
