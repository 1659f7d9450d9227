// FluidSynth as an independent peer, through its C API only (see FLUIDSYNTH_PEER.md).
#pragma once

#include <cstdint>
#include <string>

struct _fluid_synth_t;
struct _fluid_hashtable_t;

namespace tarvik_soundfont::test_support {

// One FluidSynth synthesiser with one bank loaded: 48 kHz, polyphony 64, reverb and chorus
// off, one core, no memory locking.
class FluidPeer {
 public:
  explicit FluidPeer(const std::string& bank_path);
  ~FluidPeer();
  FluidPeer(const FluidPeer&) = delete;
  FluidPeer& operator=(const FluidPeer&) = delete;

  bool loaded() const { return sfont_id_ >= 0; }
  // Starts one note alone (bank and program as the preset header stores them) and returns
  // how many voices FluidSynth started for it; the note is then silenced and cleared.
  int voices_for_note(int bank, int program, int key, int velocity);

 private:
  _fluid_hashtable_t* settings_ = nullptr;
  _fluid_synth_t* synth_ = nullptr;
  int sfont_id_ = -1;
};

}  // namespace tarvik_soundfont::test_support
