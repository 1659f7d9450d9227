// Audio thread: controller changes, data entry (RPN and NRPN), reset all controllers and
// program change.
#include <algorithm>

#include "synth.hpp"

namespace tarvik_soundfont::synth {
namespace {

// Controllers hold the MSB in bits 7 to 13 and the LSB below; this returns the MSB.
std::uint8_t msb_of(std::uint16_t v) noexcept { return static_cast<std::uint8_t>(v >> 7); }

// NRPN MSB 1 redirects: the LSB names the sound controller the data MSB goes to.
int redirect(std::uint8_t lsb) noexcept {
  // The targets, 71 to 78, reach the default branch of controller_change, so the redirect can't
  // lead back into data entry.
  switch (lsb) {
    case 8:
      return 76;
    case 9:
      return 77;
    case 10:
      return 78;
    case 32:
      return 74;
    case 33:
      return 71;
    case 99:
      return 73;
    case 100:
      return 75;
    case 102:
      return 72;
    default:
      return -1;
  }
}

}  // namespace

// Stores a 7-bit controller value in its 14-bit slot, then acts on the number. It calls itself
// through data_entry and reset_all_controllers.
void Synth::controller_change(std::uint8_t channel, std::uint8_t controller, std::uint8_t value) noexcept {
  if (channel >= kChannels || controller > 127) return;
  Channel& ch = channels[channel];
  const std::uint16_t v = value & 0x7F;
  const std::uint8_t c = controller;
  // 1. The LSB of controllers 1..13.
  if (c >= 33 && c <= 45) {
    std::uint16_t& target = ch.controllers[c - 32];
    // Replaces only the low seven bits of the paired controller: controller 33 refines controller
    // 1, and 38 refines the data value that data_entry reads.
    target = static_cast<std::uint16_t>((target & ~0x7F) | v);
    recompute_for_source(ch, true, static_cast<std::uint16_t>(c - 32));
  }
  // 2.
  ch.controllers[c] = static_cast<std::uint16_t>(v * 128 + (ch.controllers[c] & 0x7F));
  // 3.
  switch (c) {
    case 0:
      ch.bank_msb = static_cast<std::uint8_t>(v);
      break;
    case 32:
      ch.bank_lsb = static_cast<std::uint8_t>(v);
      break;
    case 6:
    case 38:
      // Both halves trigger an entry. With RPN 0 selected, MSB 2 sets 2 semitones at once, and a
      // following LSB of 64 makes it 2.5.
      data_entry(ch);
      break;
    case 64:
      if (v < 64) {
        std::size_t seen = 0;
        for (std::size_t i = 0; i < voice_slots && seen < ch.voice_count; ++i) {
          voice::Voice& vo = voices[i];
          if (!vo.active || vo.channel != ch.number) continue;
          ++seen;
          if (vo.sustained) {
            // The mark is cleared along with the release, so a later pedal-up message doesn't
            // release the voice again.
            vo.sustained = false;
            release_voice(vo);
          }
        }
      }
      break;
    case 84:
      ch.portamento_key = static_cast<std::int16_t>(v);
      ch.portamento_pending = true;
      break;
    case 94:
      break;
    case 98:
      // Under NRPN MSB 120 the generator number is built over several LSB messages: 100 adds a
      // hundred, 101 a thousand, 102 ten thousand, and 0..99 the rest. LSBs 100, 100, 52 give 252.
      if (msb_of(ch.controllers[99]) == 120) {
        // A number that isn't a multiple of 100 is already complete, so the next LSB starts a new
        // one: 48 followed by 51 gives 51, not 99.
        if (ch.nrpn_generator % 100 != 0) ch.nrpn_generator = 0;
        if (v == 100) {
          ch.nrpn_generator += 100;
        } else if (v == 101) {
          ch.nrpn_generator += 1000;
        } else if (v == 102) {
          ch.nrpn_generator += 10000;
        } else if (v <= 99) {
          ch.nrpn_generator += v;
        }
      }
      // Selecting a parameter drops the old data, or its LSB would mix with the next MSB.
      ch.controllers[6] = 0;
      ch.rpn_selected = false;
      break;
    case 99:
      // The MSB restarts the generator number, so it has to come before the LSBs that build it.
      ch.nrpn_generator = 0;
      ch.controllers[6] = 0;
      ch.rpn_selected = false;
      break;
    case 100:
    case 101:
      ch.controllers[6] = 0;
      // The latest selection decides whether data_entry takes the RPN or the NRPN path.
      ch.rpn_selected = true;
      break;
    case 120:
    case 126:
    case 127: {
      clear_keys(ch);
      std::size_t seen = 0;
      for (std::size_t i = 0; i < voice_slots && seen < ch.voice_count; ++i) {
        voice::Voice& vo = voices[i];
        if (!vo.active || vo.channel != ch.number) continue;
        ++seen;
        // Cut off at once, without release_voice.
        vo.active = false;
      }
      // Zeroed only after the loop, which uses the count as its bound.
      ch.voice_count = 0;
      if (c == 126) set_midi_parameter(channel, midi_parameter::PolyMode{false});
      if (c == 127) set_midi_parameter(channel, midi_parameter::PolyMode{true});
      break;
    }
    case 121:
      reset_all_controllers(channel);
      break;
    case 123:
    case 124:
    case 125: {
      clear_keys(ch);
      std::size_t seen = 0;
      for (std::size_t i = 0; i < voice_slots && seen < ch.voice_count; ++i) {
        voice::Voice& vo = voices[i];
        if (!vo.active || vo.channel != ch.number) continue;
        ++seen;
        // Unlike 120, 126 and 127, these go through release_voice, and the voice count isn't
        // touched here.
        release_voice(vo);
      }
      break;
    }
    default:
      recompute_for_source(ch, true, c);
      break;
  }
}

void Synth::data_entry(Channel& ch) noexcept {
  const std::uint16_t data = ch.controllers[6];
  const std::uint8_t data_msb = static_cast<std::uint8_t>(data >> 7);
  const std::uint8_t data_lsb = static_cast<std::uint8_t>(data & 0x7F);
  // Data centred on 8192, giving -8192 to 8191.
  const std::int32_t signed_data = static_cast<std::int32_t>(data) - 8192;
  if (ch.rpn_selected) {
    // The unselected RPN 127/127 makes 16383, which matches no case, so its data is ignored.
    const int rpn = msb_of(ch.controllers[101]) * 128 + msb_of(ch.controllers[100]);
    switch (rpn) {
      case 0:
        set_midi_parameter(ch.number, midi_parameter::PitchBendRange{static_cast<double>(data) / 128.0});
        break;
      case 1:
        // Spans -100 to just under 100 cents: data 12288 gives 50.
        set_midi_parameter(ch.number, midi_parameter::FineTuning{static_cast<double>(signed_data) / 81.92});
        break;
      case 2:
        set_midi_parameter(ch.number, midi_parameter::CoarseTuning{static_cast<double>(data_msb) - 64.0});
        break;
      case 5:
        // Data 64, an MSB of 0 with an LSB of 64, gives 50 cents; 128 gives 100.
        set_midi_parameter(ch.number, midi_parameter::ModulationDepth{static_cast<double>(data) / 1.28});
        break;
      default:
        break;
    }
    return;
  }
  const std::uint8_t nrpn_msb = msb_of(ch.controllers[99]);
  const std::uint8_t nrpn_lsb = msb_of(ch.controllers[98]);
  const double m = static_cast<double>(data_msb);
  // For the drum parameters the NRPN LSB is the key number.
  DrumKeyParams& key = ch.drum_keys[nrpn_lsb & 0x7F];
  switch (nrpn_msb) {
    case 1: {
      const int target = redirect(nrpn_lsb);
      if (target >= 0) controller_change(ch.number, static_cast<std::uint8_t>(target), data_msb);
      break;
    }
    case 24:
      // Each step from 64 is 50 cents, or 100 with bank LSB 1: an MSB of 70 gives 300 or 600
      // cents.
      key.pitch_cents = (ch.bank_lsb == 1 ? 100.0 : 50.0) * (m - 64.0);
      break;
    case 25:
      // Adds to the current pitch, while 24 overwrites it, so the coarse value has to be sent
      // first.
      key.pitch_cents += m - 64.0;
      break;
    case 26:
      // 120 is unity, so 127 goes slightly above it, to about 1.06.
      key.level = m / 120.0;
      break;
    case 28:
      key.pan = m;
      break;
    case 29:
      key.reverb_send = m / 127.0;
      break;
    case 30:
      key.chorus_send = m / 127.0;
      break;
    case 31:
      key.delay_send = m / 127.0;
      break;
    case 120:
      // LSBs 101 and 102 only build the generator number and apply nothing.
      if (nrpn_lsb <= 100) set_generator_offset(ch.number, ch.nrpn_generator, signed_data);
      break;
    case 127:
      if (nrpn_lsb <= 26) awe32_entry(ch.number, nrpn_lsb, data_lsb, signed_data);
      break;
    default:
      break;
  }
}

// Needs a valid channel: set_midi_parameter checks it, but the lookup below doesn't.
// controller_change has checked it before calling.
void Synth::reset_all_controllers(std::uint8_t channel) noexcept {
  set_midi_parameter(channel, midi_parameter::PitchWheel{8192});
  set_midi_parameter(channel, midi_parameter::ChannelPressure{0});
  const Channel& ch = channels[channel];
  // Controllers already at their reset value are skipped, which saves recomputing the voices.
  if (ch.controllers[1] != 0) controller_change(channel, 1, 0);
  if (ch.controllers[11] != 127 * 128) controller_change(channel, 11, 127);
  for (std::uint8_t c : {64, 65, 66, 67}) {
    // Controller 64 going to 0 also releases the voices the pedal was holding.
    if (ch.controllers[c] != 0) controller_change(channel, c, 0);
  }
  // Deselects the RPN; the call also clears the data value.
  if (ch.controllers[101] != 127 * 128) controller_change(channel, 101, 127);
  if (ch.controllers[100] != 127 * 128) controller_change(channel, 100, 127);
}

void Synth::program_change(std::uint8_t channel, std::uint8_t program) noexcept {
  if (channel >= kChannels) return;
  Channel& ch = channels[channel];
  // Kept even if no preset is found; the channel then stays on its previous preset.
  ch.program = program;
  // The bank numbers from controllers 0 and 32 take effect here, not when they arrive.
  const auto found = patch::select_patch(presets, patch::pack_request(ch.gm_drum ? 1 : 0, ch.program, ch.bank_msb,
                                                                      ch.bank_lsb),
                                         patch::kEngineSelectionMode);
  if (!found) return;
  ch.preset = *found;
  const bool drum = presets[*found].is_drum != 0;
  if (drum != ch.drum) {
    ch.drum = drum;
    ch.refresh_tuning();
  }
  // Runs for every program change that lands on a drum preset, even if the channel was a drum
  // channel before.
  if (ch.drum) ch.reset_drum_keys();
}

}  // namespace tarvik_soundfont::synth
