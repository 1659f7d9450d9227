// The neighbouring services the render program relies on: instrument mapping, the
// instrument track listing, the drum catalogue's kit choice, effect telemetry watches and
// layout, and amp model refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "amp_core.hpp"
#include "drum_kits.hpp"
#include "effect_telemetry.hpp"
#include "effect_telemetry_layout.hpp"
#include "instrument_map.hpp"
#include "midi_feed.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using payload::Payload;

// A track reduced to the two fields the patch lookup needs, with the preset written as three
// numbers joined by dashes.
Payload gm(std::string_view preset) {
  return Payload::object(
      {{"instrument", Payload::object({{"instrumentId", "gm-player"}, {"activePresetId", preset}})}});
}

TEST(InstrumentMap, PatchForTrackPacksChannelProgramAndBanks) {
  using instrument_map::patch_for_track;
  // The packed word holds the channel in the low byte, the program from bit 8, the first number
  // from bit 16 and the second from bit 24. "121-1-5" gives 1280 + 7929856 + 16777216 = 24708352.
  // A first number of 128 selects channel 9 instead and drops both bank numbers, so the 300 leaves
  // no trace. Plus signs are accepted. A wrong count of parts, an empty or non-numeric part, a
  // program above 127 or a first number of 65536 gives 0.
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"0-0-24", 24U << 8},
      {"128-0-0", 9},
      {"121-1-5", (5U << 8) | (121U << 16) | (1U << 24)},
      {"128-300-1", 9 | (1U << 8)},
      {"+1-+2-+3", (3U << 8) | (1U << 16) | (2U << 24)},
      {"0-0", 0},
      {"0-0-0-0", 0},
      {"a-0-1", 0},
      {"0-0-128", 0},
      {"128-5-128", 0},
      {"0--1", 0},
      {"65536-0-0", 0},
  };
  for (const auto& [preset, packed] : cases) {
    EXPECT_EQ(patch_for_track(gm(preset)), packed) << preset;
  }
  // The preset is valid and would pack to 24 << 8 = 6144, so the 0 shows that the instrument id is
  // checked before the preset counts.
  const Payload ora = Payload::object(
      {{"instrument", Payload::object({{"instrumentId", "ora"}, {"activePresetId", "0-0-24"}})}});
  EXPECT_EQ(patch_for_track(ora), 0U);
}

TEST(InstrumentMap, InstrumentForTrackAndImportedBanks) {
  using namespace instrument_map;
  // Three kits make 2 the highest index, which the cases below use as the upper limit.
  const drum_kits::DrumCatalogue catalogue{{{"a", {}}, {"b", {}}, {"c", {}}}};
  const auto drums = [](Payload values) {
    return Payload::object(
        {{"instrument", Payload::object({{"instrumentId", "drum-sampler"}, {"values", std::move(values)}})}});
  };
  // A fractional kit is rounded, not cut off: 1.5 selects index 2. Values outside the list are
  // then held to its ends, 40 to 2 and -3 to 0.
  EXPECT_EQ(instrument_for_track(drums(Payload::object({{"kit", 1.5}})), &catalogue),
            TrackInstrument(DrumKit{2}));
  EXPECT_EQ(instrument_for_track(drums(Payload::object({{"kit", 40}})), &catalogue),
            TrackInstrument(DrumKit{2}));
  EXPECT_EQ(instrument_for_track(drums(Payload::object({{"kit", -3}})), &catalogue),
            TrackInstrument(DrumKit{0}));
  // NaN compares false against both limits, so a plain clamp would let it through to the index
  // conversion. It has to land on kit 0.
  EXPECT_EQ(instrument_for_track(drums(Payload::object({{"kit", std::nan("")}})), &catalogue),
            TrackInstrument(DrumKit{0}));
  const drum_kits::DrumCatalogue no_kits;
  // With no kits there is no valid index to return, so the drum sampler falls back to the sound
  // font with patch 0.
  EXPECT_EQ(instrument_for_track(drums(Payload::object({})), &no_kits), TrackInstrument(SoundFont{0}));
  EXPECT_EQ(instrument_for_track(gm("0-0-24"), nullptr), TrackInstrument(SoundFont{24U << 8}));

  const auto bank = [](Payload id) {
    return Payload::object({{"instrument", Payload::object({{"bankId", id}})}});
  };
  // An imported bank is reported just when the id is a non-empty string that differs from the
  // default passed as second argument. The number 3 counts as no bank, not as an error.
  EXPECT_EQ(imported_bank_for_track(bank(""), "generaluser-gs"), std::nullopt);
  EXPECT_EQ(imported_bank_for_track(bank("generaluser-gs"), "generaluser-gs"), std::nullopt);
  EXPECT_EQ(imported_bank_for_track(bank("mine"), "generaluser-gs"), "mine");
  EXPECT_EQ(imported_bank_for_track(bank(3), "generaluser-gs"), std::nullopt);
}

TEST(MidiFeed, InstrumentTrackIdsFollowMuteAndSoloOverNonMasterTracks) {
  const auto t = [](std::string_view id, std::string_view kind, bool muted, bool soloed) {
    return Payload::object({{"id", id}, {"kind", kind}, {"muted", muted}, {"soloed", soloed}});
  };
  // Only "a" qualifies: "b" is muted, "c" is audio, "m" is the master, and the last track has a
  // number where the id should be a string.
  payload::Array tracks{t("a", "midi", false, false), t("b", "midi", true, false),
                        t("c", "audio", false, false), t("m", "master", false, true),
                        Payload::object({{"id", 5}, {"kind", "midi"}})};
  EXPECT_EQ(midi_feed::instrument_track_ids(tracks), (std::vector<std::string_view>{"a"}))
      << "a soloed master does not put solo in force";
  tracks.push_back(t("d", "midi", false, true));
  tracks.push_back(t("e", "audio", false, true));
  // Now that "d" is soloed, the unsoloed "a" drops out. The soloed "e" still stays off the list,
  // because solo does not turn an audio track into an instrument track.
  EXPECT_EQ(midi_feed::instrument_track_ids(tracks), (std::vector<std::string_view>{"d"}));
  EXPECT_EQ(midi_feed::bpm(Payload::object({{"tempo", Payload::object({{"bpm", 90}})}})), 90.0);
  // A negative tempo is replaced by 120, so callers do not get a tempo that runs backwards.
  EXPECT_EQ(midi_feed::bpm(Payload::object({{"tempo", Payload::object({{"bpm", -1}})}})), 120.0);
}

// Watchers are kept as a set per track, and a change is returned just when that set goes from
// empty to occupied or back. Each such change takes the next generation number.
TEST(EffectTelemetryWatches, OnlyTheEmptyEdgesChangeTheWord) {
  effect_telemetry::EffectTelemetryWatches watches;
  using Change = effect_telemetry::WatchChange;
  EXPECT_EQ(watches.watch("t", "c1"), (Change{1, true}));
  // A repeated watch by the same client adds nothing, so a single unwatch is enough to remove it.
  EXPECT_EQ(watches.watch("t", "c1"), std::nullopt);
  EXPECT_EQ(watches.watch("t", "c2"), std::nullopt);
  EXPECT_EQ(watches.unwatch("t", "nope"), std::nullopt);
  EXPECT_EQ(watches.unwatch("t", "c1"), std::nullopt);
  // "c1" is already gone. A plain counter would reach zero here and switch off while "c2" is still
  // watching.
  EXPECT_EQ(watches.unwatch("t", "c1"), std::nullopt);
  const auto off = watches.unwatch("t", "c2");
  EXPECT_EQ(off, (Change{2, false}));
  // The word is the generation shifted left by one with the on flag in bit 0: generation 2, off,
  // gives 4.
  EXPECT_EQ(off->word(), 4U);
  // The generation runs on after the set was empty, so this watch is number 3, on: 3 * 2 + 1 = 7.
  EXPECT_EQ(watches.watch("t", "c1")->word(), 7U);
}

TEST(EffectTelemetryLayout, ListsMeasuringEffectsOncePerPairInTrackOrder) {
  using effect_telemetry_layout::EffectTelemetryKind;
  const auto fx = [](std::string_view type, std::string_view id) {
    return Payload::object({{"type", type}, {"effectId", id}});
  };
  // The equaliser is skipped as it measures nothing, and the second compressor "c" repeats a pair.
  // The second track called "a" adds nothing, not even its new effect "late". Effect "c" on track
  // "b" does count, since the track is part of the pair.
  const payload::Array tracks{
      Payload::object({{"id", "a"},
                       {"effects", Payload::array({fx("compressor", "c"), fx("eq", "e"),
                                                   fx("neural-amp", "n"), fx("compressor", "c")})}}),
      Payload::object({{"id", "a"}, {"effects", Payload::array({fx("compressor", "late")})}}),
      Payload::object({{"id", "b"}, {"effects", Payload::array({fx("neural-amp", "c")})}}),
  };
  const auto ids = effect_telemetry_layout::effect_telemetry_ids(tracks);
  ASSERT_EQ(ids.size(), 3U);
  EXPECT_EQ(ids[0], (effect_telemetry_layout::TelemetryEntry{"a", "c", EffectTelemetryKind::GainReduction}));
  EXPECT_EQ(ids[1], (effect_telemetry_layout::TelemetryEntry{"a", "n", EffectTelemetryKind::Peak}));
  EXPECT_EQ(ids[2], (effect_telemetry_layout::TelemetryEntry{"b", "c", EffectTelemetryKind::Peak}));
}

TEST(AmpModelRefusal, CodesTextsAndDetails) {
  using tarvik_amp::amp_core::AmpModelRefusal;
  // The first number is what the config implies and the second what the file holds. Text and
  // details must keep that order.
  const AmpModelRefusal weights(AmpModelRefusal::WeightCountMismatch{1200, 1199});
  EXPECT_EQ(weights.code(), "amp-model-weight-count-mismatch");
  EXPECT_EQ(weights.text(), "amp model config implies 1200 weights but the file has 1199");
  EXPECT_EQ(weights.details(),
            (std::vector<std::pair<std::string, double>>{{"expected", 1200}, {"found", 1199}}));
  // The rate is fractional on purpose: the text must keep the .5, while the whole 48000 is printed
  // without decimals.
  const AmpModelRefusal rate(AmpModelRefusal::UnconvertibleRate{44100.5, 48000});
  EXPECT_EQ(rate.text(),
            "amp model was captured at 44100.5 Hz, which this host cannot convert to the stream's 48000 Hz");
  EXPECT_EQ(rate.details().front().first, "modelSampleRate");
  const AmpModelRefusal utf8(AmpModelRefusal::NotUtf8{});
  EXPECT_EQ(utf8.code(), "amp-model-not-utf8");
  // A refusal with no numbers to report gives an empty list, not placeholder entries.
  EXPECT_TRUE(utf8.details().empty());
  EXPECT_EQ(AmpModelRefusal(AmpModelRefusal::UnsupportedHeadDilation{3}).text(),
            "amp model carries head_dilation 3, which this core cannot render");
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
