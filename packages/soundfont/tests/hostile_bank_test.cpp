// Banks of a few kilobytes built to take all memory: a stream whose last page understates
// its length, and zone lists whose product asks for billions of recipe slots. Each is
// refused or mounted with the peak resident memory of the work bounded, measured in a child
// process.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bank_builder.hpp"
#include "note_on.hpp"
#include "pcm.hpp"
#include "prepare.hpp"
#include "sf3.hpp"
#include "support/alloc_probe.hpp"
#include "support/peak_memory.hpp"
#include "synth.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace sf3 = tarvik_soundfont::sf3;
namespace pcm = tarvik_soundfont::pcm;
namespace tk = tarvik_soundfont::testkit;
namespace ts = tarvik_soundfont::test_support;
namespace probe = tarvik_test::alloc_probe;
using tarvik_soundfont::synth::Synth;

constexpr std::uint64_t kPeakBound = std::uint64_t{256} << 20;

std::shared_ptr<const sf3::SoundFont> parse(const tk::Bytes& bytes) {
  auto bank = sf3::parse(bytes);
  if (!bank) throw std::runtime_error("parse: " + bank.error().message());
  return std::make_shared<const sf3::SoundFont>(std::move(*bank));
}

TEST(HostileBanks, UnderstatedOggStreamsAreRefusedWhileTheyDecode) {
  // Four streams that state 1,000 frames each and decode to 2^27 (512 MiB of floats each),
  // on four decoding threads sharing a budget of 2^23 frames (32 MiB): refused before any
  // stream is held whole.
  const tk::Bytes stream = tk::vorbis_understated_silence(std::uint64_t{1} << 27, 22050, 1000);
  const tk::Bytes bytes = tk::compressed_bank({stream, stream, stream, stream}, 22050).build();
  EXPECT_LT(bytes.size(), 4U << 20);
  const auto growth = ts::peak_growth_in_child([&] {
    const auto bank = parse(bytes);
    if (pcm::expected_frames(*bank) != 4000) return "stated frames " + std::to_string(pcm::expected_frames(*bank));
    auto set = pcm::PcmSetLoader::from_bank(*bank, pcm::DecodeOptions{4, std::uint64_t{1} << 23});
    return set ? std::string("decoded") : set.error().message();
  });
  ASSERT_TRUE(growth) << growth.error();
  EXPECT_EQ(growth->report, "Invalid(\"decoded samples exceed 4 GiB\")");
  EXPECT_LT(growth->bytes, kPeakBound) << "peak resident growth while refusing";
}

TEST(HostileBanks, ZoneProductBanksMountSixteenSynthesisers) {
  // One preset over one instrument, every zone matching every note: the largest note counts
  // 10^6 and 4.3 x 10^9 recipes. A mount's 16 synthesisers stay within the bound.
  for (const std::uint16_t zones : {std::uint16_t{1000}, std::uint16_t{65535}}) {
    SCOPED_TRACE(zones);
    const tk::Bytes bytes = tk::zone_product_bank(zones, false).build();
    const auto growth = ts::peak_growth_in_child([&] {
      const auto bank = parse(bytes);
      auto set = pcm::PcmSetLoader::from_bank(*bank);
      if (!set) return set.error().message();
      std::vector<Synth> synths;
      for (int i = 0; i < 16; ++i) {
        synths.push_back(tarvik_soundfont::prepare::mount_synth(bank, set->clone(), 48000, 128, 64));
      }
      return "mounted " + std::to_string(synths.size());
    });
    ASSERT_TRUE(growth) << growth.error();
    EXPECT_EQ(growth->report, "mounted 16");
    EXPECT_LT(growth->bytes, kPeakBound) << "peak resident growth of the mount";
  }
}

TEST(HostileBanks, MonoRetriggerResolvesWithinTheBoundOrStartsNoVoice) {
  // Holding 60 then 64 in mono mode and releasing 64 sounds 60 again from the synthesiser's
  // own resolution: 64 recipes when zones answer one key each, none when the note would need
  // a million; either way without the heap, and the synthesiser carries on.
  const auto one_recipe = [] {
    const auto small = parse(tk::zone_product_bank(1, false).build());
    return std::move(*tarvik_soundfont::note_on::resolve_note_recipes(*small, 0, 60, 90, 48000));
  }();
  ASSERT_EQ(one_recipe.size(), 1U);
  struct Case {
    bool key_spread;
    std::size_t sounding;
  };
  for (const Case c : {Case{true, 64}, Case{false, 0}}) {
    SCOPED_TRACE(c.key_spread ? "zones on one key each" : "every zone on every key");
    const auto bank = parse(tk::zone_product_bank(1000, c.key_spread).build());
    auto set = pcm::PcmSetLoader::from_bank(*bank);
    ASSERT_TRUE(set);
    Synth s = tarvik_soundfont::prepare::mount_synth(bank, std::move(*set), 48000, 128, 64);
    s.controller_change(0, 126, 0);
    s.note_on_prepared(0, 60, 90, one_recipe);
    s.note_on_prepared(0, 64, 70, one_recipe);
    std::vector<float> left(128), right(128);
    s.render_block(left, right);
    probe::Counts counts;
    {
      probe::Probe p;
      s.note_off(0, 64);
      counts = p.counts();
    }
    EXPECT_EQ(counts, probe::Counts{});
    std::size_t again = 0;
    for (std::size_t i = 0; i < s.voice_slots; ++i) {
      const auto& v = s.voices[i];
      if (v.active && v.key == 60 && !std::isfinite(v.release_time)) ++again;
    }
    EXPECT_EQ(again, c.sounding);
    EXPECT_EQ(s.channels[0].mono_key, 60);
    s.render_block(left, right);
    EXPECT_EQ(s.frames_rendered, 256U);
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
