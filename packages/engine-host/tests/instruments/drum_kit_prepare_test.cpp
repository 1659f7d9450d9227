// Drum-kit preparation: sample checks and their refusals (texts, codes, details), rate
// conversion, the kit's running sample total, thinning by missing files and the key
// table with its one level of aliases.
#include "drum_kit_prepare.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "media_decode.hpp"
#include "support/media_files.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using drum_kit_prepare::DrumKitRefusal;
using drum_kit_prepare::PreparedDrumKit;
using media_test::read_file;
using media_test::run;
using media_test::TempDir;
using Kind = drum_kit_prepare::DrumKitRefusalReason::Kind;

// The folder comes from the build as a macro, so this file does not compile without that
// definition.
const std::filesystem::path kPinned = TARVIK_DRUM_SAMPLES_PINNED;

// Bytes by file name, whatever the kit.
class MapSource final : public drum_kit_prepare::DrumSampleSource {
 public:
  // The transparent comparator lets find take a string_view without building a string for each
  // lookup.
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> files;
  // The returned span points into the map's own vector, so it holds just as long as that entry is
  // neither removed nor changed.
  std::optional<std::span<const std::uint8_t>> sample_bytes(std::string_view, std::string_view file) const override {
    const auto found = files.find(file);
    if (found == files.end()) {
      return std::nullopt;
    }
    return std::span<const std::uint8_t>(found->second);
  }
};

// The pinned sample folder of one kit.
class FolderSource final : public drum_kit_prepare::DrumSampleSource {
 public:
  explicit FolderSource(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::optional<std::span<const std::uint8_t>> sample_bytes(std::string_view kit, std::string_view file) const override {
    const std::filesystem::path path = dir_ / kit / file;
    if (!std::filesystem::exists(path)) {
      return std::nullopt;
    }
    // The span handed out needs storage that outlives the call, so the bytes are kept here. Adding
    // to a std::map does not move existing entries, which keeps earlier spans valid. The key is
    // the full path, so equal file names in two kits stay apart.
    auto [it, inserted] = cache_.try_emplace(path.string(), read_file(path));
    return std::span<const std::uint8_t>(it->second);
  }

 private:
  std::filesystem::path dir_;
  // Mutable because sample_bytes is const in the interface, yet has to fill the cache.
  mutable std::map<std::string, std::vector<std::uint8_t>> cache_;
};

// A failed parse is recorded as a test failure, but a reference must still be returned. The static
// empty catalogue provides one that outlives the call, and the caller's check on the kit count
// then stops the test.
const drum_kits::DrumCatalogue& embedded() {
  const auto& parsed = drum_kits::parsed();
  EXPECT_TRUE(parsed);
  static const drum_kits::DrumCatalogue empty;
  return parsed ? *parsed : empty;
}

// The sample files are made once for the whole suite with sox and shell tools, and the tests share
// them through a static pointer because the suite hooks are static. Tests should read them and not
// change them.
class DrumSampleFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const auto& d = dir_->path();
    // The s suffix makes sox count samples, not seconds, so this file has exactly 1000 frames. The
    // totals in the tests depend on that.
    run(d, "sox -r 44100 -n -c 1 -b 16 mono.flac synth 1000s sine 300");
    run(d, "sox -r 44100 -n -c 2 -b 16 stereo.flac synth 1000s sine 300 sine 500");
    run(d, "sox -r 48000 -n -c 3 -b 16 three.flac synth 100s sine 300");
    run(d, "sox -r 44101 -n -c 1 -b 16 odd.flac synth 100s sine 300");
    // With 3000000 samples in one channel this passes the 2097152 limit on length alone.
    run(d, "sox -r 48000 -n -c 1 -b 16 long.flac synth 3000000s sine 300");
    // Each channel is well under the limit, but 1048577 * 2 = 2097154 is two over it, so this file
    // shows that the limit counts samples across channels.
    run(d, "sox -r 48000 -n -c 2 -b 16 wide.flac synth 1048577s sine 300");
    run(d, "head -c 4096 /dev/urandom > random.flac");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::vector<std::uint8_t> bytes(const std::string& name) { return read_file(dir_->path() / name); }

  static TempDir* dir_;
};

TempDir* DrumSampleFiles::dir_ = nullptr;

TEST_F(DrumSampleFiles, RefusalsNameKitFileTailAndDetails) {
  struct Case {
    const char* file;
    Kind kind;
    const char* code;
    const char* tail;
    std::vector<std::pair<std::string, double>> details;
  };
  // The two oversized files report the same count, the limit itself, though one really holds
  // 3000000 samples. That is why the text says "at least".
  const std::vector<Case> cases = {
      {"three.flac", Kind::ChannelCount, "kit-sample-channel-count", ": has 3 channels", {{"channels", 3}}},
      {"odd.flac", Kind::RateUnsupported, "kit-sample-rate-unsupported", ": has an unusable sample rate 44101",
       {{"sampleRate", 44101}}},
      {"long.flac", Kind::TooLarge, "kit-too-large", ": at least 2097152 decoded samples against a 2097152 cap",
       {{"samples", 2097152}, {"maxSamples", 2097152}}},
      {"wide.flac", Kind::TooLarge, "kit-too-large", ": at least 2097152 decoded samples against a 2097152 cap",
       {{"samples", 2097152}, {"maxSamples", 2097152}}},
      {"random.flac", Kind::DecodeFailed, "kit-sample-decode-failed", ": could not be decoded", {}},
      {"absent.flac", Kind::SampleUnavailable, "kit-sample-unavailable", ": is not resident", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    MapSource source;
    // The absent case leaves the source empty. The other cases store their bytes under one fixed
    // name, so the start of the text stays the same and just the tail varies.
    if (std::string(c.file) != "absent.flac") {
      source.files["36-kick.flac"] = bytes(c.file);
    }
    std::uint64_t total = 0;
    const auto result = drum_kit_prepare::sample::prepare_sample("electric-synth", 48000, source, "36-kick.flac", total);
    ASSERT_FALSE(result);
    const DrumKitRefusal& refusal = result.error();
    EXPECT_EQ(refusal.reason.kind, c.kind);
    EXPECT_EQ(refusal.reason.code(), c.code);
    EXPECT_EQ(refusal.text(), std::string("drum kit electric-synth sample 36-kick.flac") + c.tail);
    EXPECT_EQ(refusal.reason.details(), c.details);

    const auto notice = drum_kit_prepare::kit_refusal_notice(refusal);
    EXPECT_EQ(notice.code, c.code);
    EXPECT_EQ(notice.message, refusal.text());
    EXPECT_EQ(notice.line, "engine-host: " + refusal.text());
    // Kit and sample always come first and the refusal's own numbers follow, so three.flac gives 3
    // entries, long.flac 4 and random.flac 2.
    ASSERT_EQ(notice.details.size(), 2 + c.details.size());
    EXPECT_EQ(notice.details[0].first, "kitId");
    EXPECT_EQ(std::get<std::string>(notice.details[0].second), "electric-synth");
    EXPECT_EQ(notice.details[1].first, "sample");
    EXPECT_EQ(std::get<std::string>(notice.details[1].second), "36-kick.flac");
    for (std::size_t i = 0; i < c.details.size(); ++i) {
      EXPECT_EQ(notice.details[2 + i].first, c.details[i].first);
      // The details are variants. std::get throws if a number was stored as text, so the type is
      // checked along with the value.
      EXPECT_EQ(std::get<double>(notice.details[2 + i].second), c.details[i].second);
    }
  }
}

TEST_F(DrumSampleFiles, ConvertsToTheKitRateAndSharesAtOneToOne) {
  for (const char* file : {"mono.flac", "stereo.flac"}) {
    SCOPED_TRACE(file);
    MapSource source;
    source.files["f.flac"] = bytes(file);
    // A separate decode of the same bytes gives the channel count and the reference samples for
    // the comparison at the end.
    const auto decoded = media_decode::decode_bytes(source.files["f.flac"], "f.flac", 1 << 21);
    ASSERT_TRUE(decoded);
    const std::size_t channels = decoded->planes.size();

    std::uint64_t total = 0;
    // 44100 to 48000 reduces to the ratio 160/147, and 1000 frames give 1088.4, which is rounded
    // up so that the tail is not lost.
    const auto converted = drum_kit_prepare::sample::prepare_sample("k", 48000, source, "f.flac", total);
    ASSERT_TRUE(converted);
    ASSERT_EQ((*converted)->planes.size(), channels);
    for (const auto& plane : (*converted)->planes) {
      EXPECT_EQ(plane->size(), 1089U);  // ceil(1000 * 160 / 147)
    }
    // The total counts samples in every plane after conversion: 1089 for mono and 2178 for stereo.
    EXPECT_EQ(total, 1089U * channels);

    // The same total is passed in again and must grow, not restart: 2089 for mono and 4178 for
    // stereo.
    const auto same = drum_kit_prepare::sample::prepare_sample("k", 44100, source, "f.flac", total);
    ASSERT_TRUE(same);
    EXPECT_EQ(total, 1089U * channels + 1000U * channels);
    for (std::size_t c = 0; c < channels; ++c) {
      // At equal rates the planes must match the decoded ones sample for sample. A resampler run
      // at a ratio of one could still alter them.
      EXPECT_EQ(*(*same)->planes[c], *decoded->planes[c]);
    }
  }
}

TEST_F(DrumSampleFiles, KitTotalIsStoredEvenWhenTheCapRefuses) {
  MapSource source;
  source.files["f.flac"] = bytes("mono.flac");
  // This leaves room for exactly the 1000 samples of mono.flac, so the first call lands on the
  // cap. Reaching it is allowed, and just going past it is refused.
  std::uint64_t total = drum_kit_prepare::kMaxKitSamples - 1000;
  ASSERT_TRUE(drum_kit_prepare::sample::prepare_sample("k", 44100, source, "f.flac", total));
  EXPECT_EQ(total, drum_kit_prepare::kMaxKitSamples);
  const auto refused = drum_kit_prepare::sample::prepare_sample("k", 44100, source, "f.flac", total);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "drum kit k sample f.flac: at least 268436456 decoded samples against a 268435456 cap");
  // The refused sample stays in the total, and the figure in the text is this same sum, 268435456
  // + 1000.
  EXPECT_EQ(total, drum_kit_prepare::kMaxKitSamples + 1000);

  // Adding 1000 here would wrap round to 998 and slip under the cap. The sum has to stop at the
  // maximum instead, which keeps the refusal in force.
  total = std::numeric_limits<std::uint64_t>::max() - 1;
  ASSERT_FALSE(drum_kit_prepare::sample::prepare_sample("k", 44100, source, "f.flac", total));
  EXPECT_EQ(total, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(DrumSampleFiles, MissingFilesThinTheKitAndOtherRefusalsEndIt) {
  drum_kits::DrumCatalogue catalogue;
  catalogue.aliases[40] = 38;  // to a note that drops
  catalogue.aliases[41] = 36;
  drum_kits::DrumKit kit;
  kit.id = "k";
  // Each zone lists its files and then its range. Note 36 should lose one file from its first zone
  // and the whole second zone, 38 should vanish, and 39 names the same file twice.
  kit.notes = {
      {36, {{{"a.flac", "gone.flac"}, 0.0F, 0.5F}, {{"gone.flac", "gone2.flac"}, 0.5F, 1.0F}}},
      {38, {{{"gone2.flac"}, 0.0F, 1.0F}}},
      {39, {{{"a.flac", "a.flac"}, 0.0F, 1.0F}}},
  };
  catalogue.kits = {kit};
  MapSource source;
  source.files["a.flac"] = bytes("mono.flac");

  const auto prepared = drum_kit_prepare::prepare_drum_kit(kit, catalogue, 44100, source);
  ASSERT_TRUE(prepared) << prepared.error().text();
  ASSERT_EQ(prepared->notes.size(), 2U);
  EXPECT_EQ(prepared->notes[0].note, 36);
  ASSERT_EQ(prepared->notes[0].zones.size(), 1U);
  // The zone that is left keeps its own upper bound. It is not stretched to cover the range of the
  // zone that dropped out.
  EXPECT_EQ(prepared->notes[0].zones[0].hi, 0.5F);
  ASSERT_EQ(prepared->notes[0].zones[0].samples.size(), 1U);
  EXPECT_EQ(prepared->notes[1].note, 39);
  ASSERT_EQ(prepared->notes[1].zones[0].samples.size(), 2U);  // a repeat is held twice, decoded once
  // The sample handles themselves are compared, so one decoded sample is shared between notes as
  // well as within a zone.
  EXPECT_EQ(prepared->notes[1].zones[0].samples[0], prepared->notes[0].zones[0].samples[0]);
  EXPECT_EQ(prepared->key_table[36], 0);
  // The table holds positions in the prepared notes, not note numbers. Since 38 dropped out, note
  // 39 sits at position 1.
  EXPECT_EQ(prepared->key_table[39], 1);
  EXPECT_FALSE(prepared->key_table[38]);
  // Key 40 points to 38, which has gone, so it stays silent. Key 41 points to 36 and gets that
  // note's position.
  EXPECT_FALSE(prepared->key_table[40]);
  EXPECT_EQ(prepared->key_table[41], 0);
  EXPECT_EQ(prepared->sample_rate, 44100U);

  // Thinning has a limit: once no file is left the kit is refused, and the refusal names the first
  // file that was missing.
  source.files.clear();
  const auto none = drum_kit_prepare::prepare_drum_kit(kit, catalogue, 44100, source);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "drum kit k sample a.flac: is not resident");

  // These files are present but unusable, which ends the preparation even though a.flac alone
  // could still fill notes. Two of them are bad in different ways, so the text shows which one was
  // reported.
  source.files["a.flac"] = bytes("mono.flac");
  source.files["gone2.flac"] = bytes("three.flac");
  source.files["gone.flac"] = bytes("random.flac");
  const auto refused = drum_kit_prepare::prepare_drum_kit(kit, catalogue, 44100, source);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "drum kit k sample gone.flac: could not be decoded");  // first in file order

  drum_kits::DrumKit empty;
  empty.id = "e";
  // With no file to blame, the text leaves out the sample part and names just the kit.
  EXPECT_EQ(drum_kit_prepare::prepare_drum_kit(empty, catalogue, 44100, source).error().text(),
            "drum kit e: declares no samples");
  // A note whose zone lists no files counts the same as a kit with no notes at all.
  empty.notes = {{36, {{{}, 0.0F, 1.0F}}}};
  EXPECT_EQ(drum_kit_prepare::prepare_drum_kit(empty, catalogue, 44100, source).error().reason.code(),
            "kit-no-samples");
}

TEST(DrumKitPrepare, EmbeddedKitsFromThePinnedSamples) {
  const drum_kits::DrumCatalogue& catalogue = embedded();
  // Both kits are indexed below, so a wrong count has to stop the test here.
  ASSERT_EQ(catalogue.kits.size(), 2U);
  const FolderSource pinned(kPinned);

  const auto synth = drum_kit_prepare::prepare_drum_kit(catalogue.kits[0], catalogue, 48000, pinned);
  ASSERT_TRUE(synth) << synth.error().text();
  EXPECT_EQ(synth->notes.size(), 19U);
  // The entry must be checked before it is used as an index. Key 37 has no note of its own and
  // leads to the prepared note 38.
  ASSERT_TRUE(synth->key_table[37]);
  EXPECT_EQ(synth->notes[*synth->key_table[37]].note, 38);

  const auto acoustic = drum_kit_prepare::prepare_drum_kit(catalogue.kits[1], catalogue, 48000, pinned);
  ASSERT_TRUE(acoustic) << acoustic.error().text();
  EXPECT_EQ(acoustic->notes.size(), 14U);
  // Key 52 has its own note and must keep it, while key 53 borrows note 51. Together they show
  // that a real note and an alias can sit side by side.
  ASSERT_TRUE(acoustic->key_table[52]);
  EXPECT_EQ(acoustic->notes[*acoustic->key_table[52]].note, 52);
  ASSERT_TRUE(acoustic->key_table[53]);
  EXPECT_EQ(acoustic->notes[*acoustic->key_table[53]].note, 51);

  const MapSource nothing;
  const auto refused = drum_kit_prepare::prepare_drum_kit(catalogue.kits[0], catalogue, 48000, nothing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason.code(), "kit-sample-unavailable");
  // Nothing is available here, so the refusal falls on the first file of the kit.
  EXPECT_EQ(refused.error().sample, "35-kick-acoustic.flac");
  // Only the ending is compared, which keeps the check independent of the kit's id.
  EXPECT_TRUE(refused.error().text().ends_with(": is not resident"));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
