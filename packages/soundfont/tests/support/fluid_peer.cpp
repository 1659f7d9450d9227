/*
 * Drives one FluidSynth instance to count the voices a note starts. The constructor silences
 * logging, fixes the settings and loads the bank; a failure leaves the font id at -1, so callers
 * check loaded() before asking for notes.
 */
#include "support/fluid_peer.hpp"

#include <fluidsynth.h>

#include <vector>

namespace tarvik_soundfont::test_support {

FluidPeer::FluidPeer(const std::string& bank_path) {
  for (int level = 0; level < LAST_LOG_LEVEL; ++level) fluid_set_log_function(level, nullptr, nullptr);
  settings_ = new_fluid_settings();
  // Settings come before the synthesiser, which is created from them.
  fluid_settings_setint(settings_, "synth.polyphony", 64);
  fluid_settings_setint(settings_, "synth.reverb.active", 0);
  fluid_settings_setint(settings_, "synth.chorus.active", 0);
  fluid_settings_setnum(settings_, "synth.sample-rate", 48000.0);
  fluid_settings_setint(settings_, "synth.cpu-cores", 1);
  fluid_settings_setint(settings_, "synth.lock-memory", 0);
  synth_ = new_fluid_synth(settings_);
  if (synth_ != nullptr) {
    const int id = fluid_synth_sfload(synth_, bank_path.c_str(), 0);
    sfont_id_ = id == FLUID_FAILED ? -1 : id;
  }
}

FluidPeer::~FluidPeer() {
  // The synthesiser goes first because it uses the settings object.
  if (synth_ != nullptr) delete_fluid_synth(synth_);
  if (settings_ != nullptr) delete_fluid_settings(settings_);
}

int FluidPeer::voices_for_note(int bank, int program, int key, int velocity) {
  if (fluid_synth_program_select(synth_, 0, sfont_id_, bank, program) != FLUID_OK) {
    return -1;
  }
  fluid_synth_noteon(synth_, 0, key, velocity);
  // Counted before any rendering, so no voice has had time to finish.
  const int voices = fluid_synth_get_active_voice_count(synth_);
  // Channel -1 means all channels.
  fluid_synth_all_sounds_off(synth_, -1);
  // One short render lets FluidSynth reclaim the stopped voices.
  std::vector<float> left(64), right(64);
  fluid_synth_write_float(synth_, 64, left.data(), 0, 1, right.data(), 0, 1);
  return voices;
}

}  // namespace tarvik_soundfont::test_support
