// The instrument map over the embedded catalogue and manifest: which instrument a track
// asks for, its patch, imported banks and live "ora" parameters laid over its values.
#include "instrument_map.hpp"

#include <gtest/gtest.h>

#include "drum_kits.hpp"
#include "params.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using namespace tarvik_engine_host::instrument_map;
using payload::Payload;

// Takes the instrument as a payload of its own, so a case can pass a bare string where an object
// is expected and get a malformed track.
Payload track(Payload instrument) {
  return Payload::object({{"id", "t"}, {"instrument", std::move(instrument)}});
}

TEST(InstrumentMap, MappedInstrumentIdIsOneOfTheThree) {
  // The match is exact and case-sensitive. With a repeated member the first one counts: the number
  // 1 hides the later "ora", so the result is nullopt instead of a fallback to the second. A
  // non-object track or instrument also gives nullopt.
  const struct {
    Payload track;
    std::optional<std::string> id;
  } cases[] = {
      {track(Payload::object({{"instrumentId", "ora"}})), "ora"},
      {track(Payload::object({{"instrumentId", "drum-sampler"}})), "drum-sampler"},
      {track(Payload::object({{"instrumentId", "gm-player"}})), "gm-player"},
      {track(Payload::object({{"instrumentId", "GM-player"}})), std::nullopt},
      {track(Payload::object({{"instrumentId", 1}, {"instrumentId", "ora"}})), std::nullopt},
      {track(Payload::object({})), std::nullopt},
      {track("ora"), std::nullopt},
      {Payload::object({}), std::nullopt},
      {Payload("ora"), std::nullopt},
  };
  for (const auto& c : cases) {
    // The case number is the distance of c from the start of the array, which holds because the
    // loop binds by reference.
    EXPECT_EQ(mapped_instrument_id(c.track), c.id) << "case " << (&c - cases);
  }
}

TEST(InstrumentMap, PatchesOfTheIssuesExamples) {
  // The preset comes as a payload so that a number can stand in the place of the text.
  const auto gm = [](Payload preset) {
    return track(Payload::object({{"instrumentId", "gm-player"}, {"activePresetId", std::move(preset)}}));
  };
  // A patch packs the channel in the low byte, the program from bit 8, the first preset part from
  // bit 16 and the second from bit 24. "121-1-5" is 5 * 256 + 121 * 65536 + 1 * 16777216 =
  // 24708352. A first part of 128 means channel 9 instead of a bank, and the middle part is then
  // ignored: "128-300-1" is 9 + 256 = 265. Text that does not parse, or a program above 127, gives
  // 0, the same value as a proper "0-0-0".
  const std::pair<Payload, PackedPatch> cases[] = {
      {gm("0-0-24"), 6144},
      {gm("128-0-0"), 9},
      {gm("121-1-5"), 24708352},
      {gm("128-300-1"), 265},
      {gm("+1-+2-+3"), 33620736},
      {gm("128-5-128"), 0},
      {gm("0-0"), 0},
      {gm("a-0-1"), 0},
      {gm("0-0-128"), 0},
      {gm("00000000000000001-0-0"), 1U << 16},
      {gm("1-0-0 "), 0},
      {gm("-0-0"), 0},
      {gm("0-0-+"), 0},
      {gm(24), 0},
      {track(Payload::object({{"instrumentId", "ora"}, {"activePresetId", "0-0-24"}})), 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(patch_for_track(cases[i].first), cases[i].second) << "case " << i;
  }
}

TEST(InstrumentMap, InstrumentForTrackOverTheEmbeddedCatalogue) {
  const drum_kits::DrumCatalogue* catalogue = drum_kits::catalogue();
  // The kit expectations below need kits: without a catalogue a drum track falls back to patch 0.
  ASSERT_NE(catalogue, nullptr);
  const auto drums = [](double kit) {
    return track(
        Payload::object({{"instrumentId", "drum-sampler"}, {"values", Payload::object({{"kit", kit}})}}));
  };
  EXPECT_EQ(instrument_for_track(drums(1), catalogue), TrackInstrument(DrumKit{1}));
  // A negative kit number selects the first kit and does not count as a missing kit.
  EXPECT_EQ(instrument_for_track(drums(-1), catalogue), TrackInstrument(DrumKit{0}));
  // The instrument id decides first, so a "kit" value on an "ora" track has no effect.
  EXPECT_EQ(instrument_for_track(
                track(Payload::object({{"instrumentId", "ora"}, {"values", Payload::object({{"kit", 1}})}})),
                catalogue),
            TrackInstrument(Ora{}));
  EXPECT_EQ(
      instrument_for_track(
          track(Payload::object({{"instrumentId", "gm-player"}, {"activePresetId", "128-0-36"}})), catalogue),
      TrackInstrument(SoundFont{9 | (36U << 8)}));
  // Without a kit (no catalogue, or one without kits) a drum track plays patch 0.
  EXPECT_EQ(instrument_for_track(drums(1), nullptr), TrackInstrument(SoundFont{0}));
  // A catalogue that exists but holds no kits must take the same fallback as a null one, since
  // there is no kit to select.
  const drum_kits::DrumCatalogue no_kits;
  EXPECT_EQ(instrument_for_track(drums(1), &no_kits), TrackInstrument(SoundFont{0}));
  // The kit's position is that of the first kit with its id.
  const drum_kits::DrumCatalogue twice{{{.id = "a"}, {.id = "b"}, {.id = "a"}}};
  // Index 2 is in range here, so the 0 comes from looking up the id "a" again and not from
  // clamping.
  EXPECT_EQ(instrument_for_track(drums(2), &twice), TrackInstrument(DrumKit{0}));
}

TEST(InstrumentMap, ImportedBanksAreOtherNonEmptyBankIds) {
  // The id is a payload so that a number can be tried as well as text.
  const auto bank = [](Payload id) {
    return track(Payload::object({{"instrumentId", "gm-player"}, {"bankId", std::move(id)}}));
  };
  EXPECT_EQ(imported_bank_for_track(bank("user-bank"), "generaluser-gs"), "user-bank");
  // Ids are compared whole: a "builtin-" prefix makes a different bank, and the id comes back as
  // written.
  EXPECT_EQ(imported_bank_for_track(bank("builtin-generaluser-gs"), "generaluser-gs"),
            "builtin-generaluser-gs");
  // The bank given as second argument is not an import, and neither is an empty, non-text or
  // absent id.
  EXPECT_FALSE(imported_bank_for_track(bank("generaluser-gs"), "generaluser-gs"));
  EXPECT_FALSE(imported_bank_for_track(bank(""), "generaluser-gs"));
  EXPECT_FALSE(imported_bank_for_track(bank(3), "generaluser-gs"));
  EXPECT_FALSE(imported_bank_for_track(track(Payload::object({})), "generaluser-gs"));
  EXPECT_FALSE(imported_bank_for_track(track("user-bank"), "generaluser-gs"));
}

TEST(InstrumentMap, LiveParametersOverlayManifestParametersOnly) {
  params::ParamOverlay overlay;
  const auto post = [&](std::string track_id, std::string parameter, double value) {
    // Keys pair the track with the parameter, so a second post for the same pair replaces the
    // earlier value.
    overlay.instrument_params[params::TextKey<2>{{std::move(track_id), std::move(parameter)}}] = value;
  };
  const Payload kit = Payload::object({{"kit", 1}});
  // Missing values give an empty object, so callers get an object even when the track stores
  // nothing.
  EXPECT_EQ(with_instrument_gestures(nullptr, overlay, "t"), Payload::object({}));
  EXPECT_EQ(with_instrument_gestures(&kit, overlay, "t"), kit);

  post("t", "lfo-rate", 3);
  post("t", "kit", 0);        // not a manifest parameter: never overlaid
  post("u", "amp-decay", 1);  // another track
  // The stored kit 1 survives the live kit 0, and "lfo-rate", absent from the stored values, is
  // appended after it.
  EXPECT_EQ(with_instrument_gestures(&kit, overlay, "t"), Payload::object({{"kit", 1}, {"lfo-rate", 3}}));
  EXPECT_EQ(with_instrument_gestures(nullptr, overlay, "t"), Payload::object({{"lfo-rate", 3}}));
  const Payload not_an_object(2.0);
  // Stored values that are not an object are treated like missing ones instead of being passed
  // through.
  EXPECT_EQ(with_instrument_gestures(&not_an_object, overlay, "t"), Payload::object({{"lfo-rate", 3}}));

  // The first member with the key is replaced in place; later ones and others pass through.
  post("t", "master-volume", 0.5);
  // "lfo-rate" stands twice, first as text: the live number replaces the first member whatever its
  // type and leaves the 9 alone.
  const Payload stored = Payload::object(
      {{"master-volume", 0.1}, {"lfo-rate", "x"}, {"kit", 0}, {"lfo-rate", 9}, {"filter-cutoff", 0.2}});
  EXPECT_EQ(
      with_instrument_gestures(&stored, overlay, "t"),
      Payload::object(
          {{"master-volume", 0.5}, {"lfo-rate", 3}, {"kit", 0}, {"lfo-rate", 9}, {"filter-cutoff", 0.2}}));

  // Members come out in manifest order when appended.
  const InstrumentParamLookup reversed = [](std::string_view,
                                            std::string_view parameter) -> std::optional<double> {
    // Answers for two parameters whatever the track, naming "master-volume" first, so the expected
    // order below cannot come from this lookup.
    if (parameter == "master-volume" || parameter == "oscA-waveform") return 1.0;
    return std::nullopt;
  };
  EXPECT_EQ(with_instrument_gestures(nullptr, reversed, "t"),
            Payload::object({{"oscA-waveform", 1}, {"master-volume", 1}}));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
