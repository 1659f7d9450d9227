// Zone resolution against FluidSynth: every preset of a real bank at keys 21, 36, 60, 84,
// 108 and velocities 1, 64, 100, 127 starts as many voices in FluidSynth as we resolve
// recipes (FluidSynth picks zones by the same SoundFont rules).
#include <gtest/gtest.h>

#include "note_on.hpp"
#include "sf3.hpp"
#include "support/banks.hpp"
#include "support/fluid_peer.hpp"

namespace sf3 = tarvik_soundfont::sf3;
namespace ts = tarvik_soundfont::test_support;

namespace {

// Compares every note; returns the number of notes compared.
int compare_all(const sf3::SoundFont& bank, ts::FluidPeer& peer) {
  int compared = 0;
  int reported = 0;
  for (std::size_t p = 0; p < bank.presets.size(); ++p) {
    const auto& h = bank.presets[p];
    for (int key : {21, 36, 60, 84, 108}) {
      for (int vel : {1, 64, 100, 127}) {
        auto r = tarvik_soundfont::note_on::resolve_note_recipes(bank, p, static_cast<std::uint8_t>(key),
                                                                 static_cast<std::uint8_t>(vel), 48000);
        const int ours = r ? static_cast<int>(r->size()) : 0;
        const int theirs = peer.voices_for_note(h.bank, h.preset, key, vel);
        if (ours != theirs && reported++ < 10) {
          ADD_FAILURE() << "preset " << p << " \"" << h.name << "\" (bank " << h.bank << ", program "
                        << h.preset << ") key " << key << " velocity " << vel << ": ours " << ours
                        << ", FluidSynth " << theirs;
        }
        ++compared;
      }
    }
  }
  return compared;
}

TEST(FluidSynthPeer, VoicesPerNoteTimGm6mb) {
  const std::string path = ts::timgm6mb_path();
  ts::FluidPeer peer(path);
  ASSERT_TRUE(peer.loaded());
  auto bank = sf3::parse_with(ts::read_file(path), true);
  ASSERT_TRUE(bank);
  EXPECT_EQ(compare_all(*bank, peer), 2720);
}

TEST(FluidSynthPeer, VoicesPerNoteMuseScoreLite) {
  const std::string path = ts::musescore_lite_path();
  ts::FluidPeer peer(path);  // FluidSynth reads the file as shipped
  ASSERT_TRUE(peer.loaded());
  auto bank = sf3::parse_with(ts::repair_lite(ts::read_file(path)), true);
  ASSERT_TRUE(bank);
  EXPECT_EQ(compare_all(*bank, peer), 6220);
}

}  // namespace
