#include "resolver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "bank_builder.hpp"
#include "note_on.hpp"
#include "sf3.hpp"
#include "support/banks.hpp"

namespace sf3 = tarvik_soundfont::sf3;
namespace res = tarvik_soundfont::resolver;
namespace mod = tarvik_soundfont::modulator;
namespace tk = tarvik_soundfont::testkit;
namespace ts = tarvik_soundfont::test_support;
using tarvik_soundfont::note_on::resolve_note_recipes;

namespace {

using Gen = tk::BankLayout::Generator;
using Mod = tk::BankLayout::Modulator;

struct Zone {
  std::vector<Gen> gens;
  std::vector<Mod> mods;
};

std::uint16_t range(std::uint8_t lo, std::uint8_t hi) { return static_cast<std::uint16_t>(lo | (hi << 8)); }
std::uint16_t i16(int v) { return static_cast<std::uint16_t>(static_cast<std::int16_t>(v)); }

// A bank from zone lists: presets[p] and instruments[i] list their zones in order; samples
// are 16-bit, 100 frames each, named "S0", "S1", ...
tk::Bytes make(const std::vector<std::vector<Zone>>& presets,
               const std::vector<std::vector<Zone>>& instruments, std::size_t samples = 4) {
  tk::BankLayout b;
  auto add = [](auto& headers, auto& bags, auto& gens, auto& mods, const std::vector<std::vector<Zone>>& list,
                const char* prefix) {
    for (std::size_t h = 0; h < list.size(); ++h) {
      using Header = typename std::decay_t<decltype(headers)>::value_type;
      Header header{};
      header.name = prefix + std::to_string(h);
      header.bag = static_cast<std::uint16_t>(bags.size());
      if constexpr (requires { header.preset; }) header.preset = static_cast<std::uint16_t>(h);
      headers.push_back(header);
      for (const Zone& z : list[h]) {
        bags.push_back({static_cast<std::uint16_t>(gens.size()), static_cast<std::uint16_t>(mods.size())});
        gens.insert(gens.end(), z.gens.begin(), z.gens.end());
        mods.insert(mods.end(), z.mods.begin(), z.mods.end());
      }
    }
  };
  add(b.presets, b.preset_bags, b.preset_generators, b.preset_modulators, presets, "P");
  add(b.instruments, b.instrument_bags, b.instrument_generators, b.instrument_modulators, instruments, "I");
  for (std::size_t s = 0; s < samples; ++s) {
    const auto start = static_cast<std::uint32_t>(s * 146);
    b.samples.push_back(
        {"S" + std::to_string(s), start, start + 100, start + 10, start + 90, 22050, 60, 0, 0, 1});
  }
  b.smpl.assign(samples * 146 * 2, 0);
  return b.build();
}

sf3::SoundFont parsed(const tk::Bytes& bytes) {
  auto bank = sf3::parse(bytes);
  if (!bank) throw std::runtime_error(bank.error().message());
  return std::move(*bank);
}

std::string names(const sf3::SoundFont& bank, std::size_t preset, std::uint8_t key, std::uint8_t vel) {
  auto r = resolve_note_recipes(bank, preset, key, vel, 44100);
  if (!r) return std::string(res::name(r.error()));
  std::string out;
  for (const auto& x : *r) out += (out.empty() ? "" : ",") + x.sample_name;
  return out;
}

const Zone kInstrumentS0{{{53, 0}}, {}};

TEST(Resolver, DefaultModulators) {
  const auto d = mod::default_modulators();
  ASSERT_EQ(d.size(), 15u);
  std::vector<int> amounts, destinations;
  for (const auto& m : d) {
    amounts.push_back(m.amount);
    destinations.push_back(m.destination);
  }
  EXPECT_EQ(amounts, (std::vector<int>{960, 50, 960, 50, 12700, 500, 960, 200, 200, 6000, 3600, 3600, 9600,
                                       250, -1200}));
  EXPECT_EQ(destinations, (std::vector<int>{48, 6, 48, 6, 52, 17, 48, 16, 15, 34, 38, 36, 8, 9, 8}));
  const auto pitch = mod::ResolvedModulator::from_record(d[4]);
  EXPECT_EQ(pitch.source, (mod::Source{14, 0, true, false, false}));
  EXPECT_EQ(pitch.amount_source, (mod::Source{16, 0, false, false, false}));
  const auto velocity = mod::ResolvedModulator::from_record(d[0]);
  EXPECT_EQ(velocity.source, (mod::Source{2, 1, false, true, false}));
  const auto soft = mod::ResolvedModulator::from_record(d[14]);
  EXPECT_EQ(soft.source, (mod::Source{67, 3, false, false, true}));
  EXPECT_EQ(mod::ResolvedModulator::from_record(d[9]).source.curve, 2);
}

TEST(Resolver, GeneratorLayering) {
  // Instrument zone: fineTune 10, attenuation 30000, overridingRootKey -1, keynum 200, an
  // unknown operator 90 (skipped). Preset zone: fineTune -20, attenuation 10000, root 61.
  const auto bank =
      parsed(make({{{{{52, i16(-20)}, {48, 10000}, {58, 61}, {41, 0}}, {}}}},
                  {{{{{52, 10}, {48, 30000}, {58, i16(-1)}, {46, 200}, {90, 5}, {53, 1}}, {}}}}));
  auto r = resolve_note_recipes(bank, 0, 60, 100, 44100);
  ASSERT_TRUE(r) << res::name(r.error());
  ASSERT_EQ(r->size(), 1u);
  const auto& x = (*r)[0];
  EXPECT_EQ(x.generators[52], -10);
  EXPECT_EQ(x.generators[48], 13106);  // floor(32767 x 0.4)
  EXPECT_EQ(x.generators[58], 60);
  EXPECT_EQ(x.root_key, 60);
  EXPECT_EQ(x.target_key, 127);
  EXPECT_EQ(x.velocity, 100);
  EXPECT_EQ(x.generators[8], 13500);  // defaults below the zones
  EXPECT_EQ(x.generators[56], 100);
  EXPECT_EQ(x.generators[26], -32768);
  EXPECT_EQ(x.sample_index, 1u);
  EXPECT_EQ(x.sample_name, "S1");
  EXPECT_DOUBLE_EQ(x.playback_ratio, 0.5);
  // 16-bit loops count from the plane's first frame: header start 146, loop 156..236.
  EXPECT_EQ(x.loop_start, 10u);
  EXPECT_EQ(x.loop_end, 90u);

  // overridingRootKey 128 (out of 0..127) falls back to the sample's pitch; sampleModes clamps.
  const auto other =
      parsed(make({{{{{41, 0}}, {}}}}, {{{{{58, 128}, {54, 7}, {57, 3}, {47, 1}, {53, 0}}, {}}}}));
  auto o = resolve_note_recipes(other, 0, 60, 100, 22050);
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)[0].root_key, 60);
  EXPECT_EQ((*o)[0].sample_mode, 3);
  EXPECT_EQ((*o)[0].exclusive_class, 3);
  EXPECT_EQ((*o)[0].velocity, 1);
  EXPECT_DOUBLE_EQ((*o)[0].playback_ratio, 1.0);
}

TEST(Resolver, LoopPointsAndPitchCorrection) {
  tk::BankLayout b = tk::simple_bank(1, 2000);
  b.smpl.resize(8000, 0);
  b.samples[0] = {"Loop", 1000, 3000, 1200, 1800, 44100, 60, -50, 0, 1};
  auto bank = parsed(b.build());
  auto r = resolve_note_recipes(bank, 0, 60, 100, 44100);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].loop_start, 200u);
  EXPECT_EQ((*r)[0].loop_end, 800u);
  EXPECT_EQ((*r)[0].pitch_correction, -50);
  EXPECT_DOUBLE_EQ((*r)[0].playback_ratio, std::pow(2.0, -50.0 / 1200.0));
  b.samples[0].loop_start = 900;  // before the start: 0
  auto early = resolve_note_recipes(parsed(b.build()), 0, 60, 100, 44100);
  EXPECT_EQ((*early)[0].loop_start, 0u);
  // A compressed sample's loop points pass unchanged.
  auto ogg = tk::compressed_bank({tk::vorbis_tone(500, 22050, 1)}, 22050);
  ogg.samples[0].loop_start = 1200;
  ogg.samples[0].loop_end = 1800;
  auto c = resolve_note_recipes(parsed(ogg.build()), 0, 60, 100, 44100);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)[0].loop_start, 1200u);
  EXPECT_EQ((*c)[0].loop_end, 1800u);
}

TEST(Resolver, ModulatorLayering) {
  const Mod cc1_vib{0x0081, 6, 30, 0, 0};        // identical to default 2 but for the amount
  const Mod far{0x0081, 70, 5, 0, 0};            // destination past the generators
  const Mod inst_global{0x0082, 17, 11, 0, 0};   // CC 2 -> pan
  const Mod preset_global{0x0082, 17, 4, 0, 0};  // the same identity at preset level
  const Mod preset_global_other{0x0083, 17, 7, 0, 0};
  // Preset: a global zone with two records, a zone with cc1_vib (+30).
  const auto bank = parsed(make({{{{}, {preset_global, preset_global_other}}, {{{41, 0}}, {cc1_vib}}}},
                                {{{{}, {inst_global, cc1_vib}}, {{{53, 0}}, {cc1_vib, far}}}}));
  auto r = resolve_note_recipes(bank, 0, 60, 100, 44100);
  ASSERT_TRUE(r) << res::name(r.error());
  const auto& m = (*r)[0].modulators;
  // Instrument zone (2), instrument global (CC 2 only: CC 1 is present), 14 defaults (not
  // default 2), preset global CC 3 (new); preset records add to existing identities.
  ASSERT_EQ(m.size(), 2u + 1u + 14u + 1u);
  EXPECT_EQ(m[0].destination, 6);
  EXPECT_EQ(m[0].amount, 60);  // instrument 30 + preset zone 30; default 2 replaced
  EXPECT_EQ(m[1].destination, mod::kNoDestination);
  EXPECT_EQ(m[2].destination, 17);
  EXPECT_EQ(m[2].amount, 15);   // 11 + preset global 4
  EXPECT_EQ(m[3].amount, 960);  // default 1
  EXPECT_EQ(m[4].amount, 960);  // default 3 follows: default 2 skipped
  EXPECT_EQ(m.back().amount, 7);
  const auto& raw = (*r)[0].raw_modulators;
  ASSERT_EQ(raw.size(), 5u);  // zone 2, global CC 2, preset zone 1, preset global CC 3 (CC 2 already there)
  EXPECT_EQ(raw[2].source, 0x0082);
  EXPECT_EQ(raw[3].amount, 30);
  EXPECT_EQ(raw[4].source, 0x0083);
}

TEST(Resolver, ZoneSelection) {
  // Preset 0: two overlapping zones (48..72 and 60..84), each on an instrument with two
  // matching zones: four recipes in preset-zone, then instrument-zone order.
  // Preset 1: global zone only. Preset 2: global keyRange 60..72, one rangeless local zone
  // and one with its own range 0..127.
  const std::vector<std::vector<Zone>> presets = {
      {{{{43, range(48, 72)}, {41, 0}}, {}}, {{{43, range(60, 84)}, {41, 1}}, {}}},
      {{{{43, range(0, 127)}}, {}}},
      {{{{43, range(60, 72)}}, {}}, {{{41, 2}}, {}}, {{{43, range(0, 127)}, {41, 3}}, {}}},
      {{{{43, range(0, 10)}, {41, 0}}, {}}},
  };
  const std::vector<std::vector<Zone>> instruments = {
      {{{{53, 0}}, {}}, {{{43, range(0, 127)}, {53, 1}}, {}}},
      {{{{44, range(1, 127)}, {53, 2}}, {}}, {{{53, 3}}, {}}},
      {kInstrumentS0},
      {{{{53, 1}}, {}}},
  };
  const auto bank = parsed(make(presets, instruments));
  EXPECT_EQ(names(bank, 0, 64, 100), "S0,S1,S2,S3");
  EXPECT_EQ(names(bank, 0, 50, 100), "S0,S1");
  EXPECT_EQ(names(bank, 1, 60, 100), "NoInstrumentZone");
  EXPECT_EQ(names(bank, 2, 59, 100), "S1");  // the rangeless zone inherits 60..72
  EXPECT_EQ(names(bank, 2, 60, 100), "S0,S1");
  EXPECT_EQ(names(bank, 3, 60, 100), "NoInstrumentZone");  // key outside every range
  EXPECT_EQ(names(bank, 4, 60, 100), "BankProgramNotFound");
  auto r = resolve_note_recipes(bank, 0, 64, 100, 44100);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[1].preset_zone, 0);
  EXPECT_EQ((*r)[2].preset_zone, 1);
  EXPECT_EQ((*r)[2].instrument, 1);
  EXPECT_EQ((*r)[3].instrument_zone, 3);
}

TEST(Resolver, Errors) {
  // MissingLink: an instrument past the list; MissingSample: a sample past the list.
  EXPECT_EQ(names(parsed(make({{{{{41, 5}}, {}}}}, {{kInstrumentS0}})), 0, 60, 100), "MissingLink");
  EXPECT_EQ(names(parsed(make({{{{{41, 0}}, {}}}}, {{{{{53, 9}}, {}}}})), 0, 60, 100), "MissingSample");
  // NoPresetZone: a preset whose bag index equals the next one's.
  auto b = tk::simple_bank(2, 4);
  b.presets[1].bag = 0;
  b.presets[0].bag = 1;
  b.presets.push_back({"Empty", 7, 0, 1});
  EXPECT_EQ(names(parsed(b.build()), 2, 60, 100), "Sample 1");
  b.presets[0].bag = 0;
  b.presets[1].bag = 1;
  b.presets[2].bag = 1;  // preset 1's span ends at 2 (terminal); preset 2 the same
  auto same = parsed(b.build());
  EXPECT_EQ(names(same, 0, 60, 100), "Sample 0");
  // A preset pointing past the zones: InvalidTable.
  auto past = tk::simple_bank(2, 4);
  past.presets[1].bag = 9;
  past.replace["pbag"] = past.record_chunk("pbag");
  auto bank = parsed(past.build());
  EXPECT_EQ(names(bank, 1, 60, 100), "NoPresetZone");  // span 9..2
  EXPECT_EQ(names(bank, 0, 60, 100), "InvalidTable");  // span 0..9 runs past the zones

  std::vector<sf3::ModulatorRecord> list = {{0x0081, 6, 1, 0, 0}};
  const std::vector<sf3::ModulatorRecord> more = {
      {0x0081, 6, 9, 0, 0}, {0x0002, 48, 1, 0, 0}, {0x0002, 48, 2, 0, 0}, {0x3081, 6, 1, 0, 0}};
  res::append_unique(list, more);
  ASSERT_EQ(list.size(), 2u);  // upper type bits are not part of the identity
  EXPECT_EQ(list[1].amount, 1);
}

TEST(Resolver, TimGm6mb) {
  const auto bytes = ts::read_file(ts::timgm6mb_path());
  const auto bank = parsed(bytes);
  EXPECT_EQ(names(bank, 8, 36, 100), "Bass Drum New");
  bool looped = false;
  for (std::size_t p = 0; p < bank.presets.size(); ++p) {
    for (int key = 0; key < 128 && !looped; ++key) {
      auto r = resolve_note_recipes(bank, p, static_cast<std::uint8_t>(key), 100, 48000);
      if (!r) continue;
      for (const auto& x : *r) {
        if (x.sample_index == 0) {
          EXPECT_EQ(x.loop_start, 3924u);
          EXPECT_EQ(x.loop_end, 7954u);
          looped = true;
        }
      }
    }
  }
  EXPECT_TRUE(looped);
}

}  // namespace
