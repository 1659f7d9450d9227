// The drum-kit catalogue: the embedded catalogue, alias table and the integrity list
// generated at configure time, the parser's messages in order, the kit a track plays and
// the resident-asset ids of samples.
#include "drum_kits.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "embedded_texts.hpp"
#include "support/host_process.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using drum_kits::parse_catalogue;
using payload::Payload;

// Set by the build: a folder with one subfolder per kit id that holds the kit's sample files. The
// second path is the source folder with the committed catalogue and the script that writes it.
const std::filesystem::path kPinned = TARVIK_DRUM_SAMPLES_PINNED;
const std::filesystem::path kData =
    std::filesystem::path(TARVIK_SOURCE_DIR) / "packages/engine-host/src/instruments/data";

// Runs a shell command and returns its standard output. The exit status is dropped and standard
// error is not captured, so a command that fails shows up as empty or short text, which the
// callers' checks have to notice.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  // Appends by the count that was read, so the last, partly filled block adds no stale bytes from
  // the buffer.
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    out.append(buffer.data(), n);
  }
  pclose(pipe);
  return out;
}

// Reads in binary mode so the comparisons are byte for byte. A file that cannot be opened gives an
// empty string and no error, which then fails the comparison with the expected text.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A parse error is recorded as a test failure, but the function still has to return a reference,
// so it falls back to a static empty catalogue. Callers that index the kits should assert their
// number first, as the next test does.
const drum_kits::DrumCatalogue& embedded() {
  const auto& parsed = drum_kits::parsed();
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  static const drum_kits::DrumCatalogue empty;
  return parsed ? *parsed : empty;
}

TEST(DrumKitCatalogue, EmbeddedTextsParseToTwoKits) {
  ASSERT_TRUE(drum_kits::validate());
  const drum_kits::DrumCatalogue& catalogue = embedded();
  // Compares addresses: the accessor must hand out the parsed object itself and not a copy.
  EXPECT_EQ(drum_kits::catalogue(), &catalogue);
  ASSERT_EQ(catalogue.kits.size(), 2U);
  const drum_kits::DrumKit& synth = catalogue.kits[0];
  const drum_kits::DrumKit& acoustic = catalogue.kits[1];
  EXPECT_EQ(synth.id, "electric-synth");
  EXPECT_EQ(synth.name, "Electric & Synth");
  EXPECT_EQ(acoustic.id, "vestbrokkit");
  EXPECT_EQ(acoustic.name, "Acoustic");
  EXPECT_EQ(synth.notes.size(), 19U);
  EXPECT_EQ(acoustic.notes.size(), 14U);

  std::size_t zones = 0;
  std::size_t references = 0;
  for (const auto& kit : catalogue.kits) {
    for (const auto& note : kit.notes) {
      zones += note.zones.size();
      for (const auto& zone : note.zones) {
        // Only the acoustic kit's references are counted. Its 176 references name 151 distinct
        // files, so some samples serve several zones and sample_files() must list each one once.
        references += kit.id == "vestbrokkit" ? zone.samples.size() : 0;
      }
    }
  }
  EXPECT_EQ(zones, 107U);
  EXPECT_EQ(references, 176U);
  EXPECT_EQ(synth.sample_files().size(), 19U);
  EXPECT_EQ(acoustic.sample_files().size(), 151U);

  EXPECT_EQ(synth.notes[1].note, 36);
  EXPECT_EQ(synth.notes[1].zones, (std::vector<drum_kits::DrumZone>{{{"36-kick.flac"}, 0.0F, 1.0F}}));
  const auto snare = std::ranges::find(acoustic.notes, std::uint8_t{38}, &drum_kits::DrumNote::note);
  // Stops the test before the iterator is dereferenced if note 38 is not there.
  ASSERT_NE(snare, acoustic.notes.end());
  EXPECT_EQ(snare->zones.front(),
            (drum_kits::DrumZone{{"38-snare-5.flac", "38-snare-10.flac"}, 0.0F, 0.07F}));
  EXPECT_EQ(snare->zones.back(),
            (drum_kits::DrumZone{{"38-snare-51.flac", "38-snare-53.flac"}, 0.852F, 1.0F}));

  EXPECT_EQ(embedded_texts::gm_drum_aliases(),
            "{\"37\":38,\"52\":49,\"53\":51,\"55\":49,\"57\":49,\"59\":51,\"60\":50,\"61\":48,\"62\":47,"
            "\"63\":45,\"64\":41,\"65\":50,\"66\":45,\"76\":75,\"77\":75}\n");
  // Fifteen entries of 7 characters make 105, and 14 commas, two braces and the final newline
  // bring that to 122.
  EXPECT_EQ(embedded_texts::gm_drum_aliases().size(), 122U);
  // The table is indexed by note number and holds an empty optional where there is no alias.
  // Counting the filled ones gives the 15 pairs of the text above.
  std::size_t aliases = 0;
  for (const auto& alias : catalogue.aliases) {
    aliases += alias.has_value() ? 1 : 0;
  }
  EXPECT_EQ(aliases, 15U);
  EXPECT_EQ(catalogue.aliases[37], 38);
  EXPECT_EQ(catalogue.aliases[77], 75);
  EXPECT_FALSE(catalogue.aliases[38]);
}

// Audio-mode start-up validates the embedded catalogue and "ora" manifest; both parse, so
// its only lines name the audio platform and the processor form.
TEST(DrumKitCatalogue, AudioModeStartUpValidatesTheEmbeddedTextsSilently) {
  tarvik_test::HostProcess host({"--audio"});
  // A port shows that the host came up, so the lines read below belong to a start-up that
  // succeeded.
  ASSERT_NE(host.port(), 0);
  // The process is ended before its error lines are read, so the final nullopt means the end of
  // its output and not a line still to come.
  host.kill_and_drain_stdout();
  EXPECT_EQ(host.next_err_line(), "engine-host: audio platform: the simulated devices (TARVIK_SIM_AUDIO_DRIVER=timer)");
  EXPECT_EQ(host.next_err_line(), tarvik_test::processor_form_line());
  EXPECT_EQ(host.next_err_line(), std::nullopt);
}

// Compares three copies of the catalogue: what the script writes now, the committed file and the
// text built into the program. Editing the JSON by hand, or changing the script without committing
// its new output, makes this fail.
TEST(DrumKitCatalogue, CommittedCatalogueIsWhatItsScriptWrites) {
  const tarvik_test::TempDir dir;
  const auto out = dir.path() / "catalogue.json";
  ASSERT_EQ(
      std::system(("/usr/bin/python3 " + (kData / "make_drum_kit_catalogue.py").string() + " " + out.string())
                      .c_str()),
      0);
  const std::string written = file_text(out);
  EXPECT_EQ(written, file_text(kData / "drum_kit_catalogue.json"));
  EXPECT_EQ(written, embedded_texts::drum_kit_catalogue());
  EXPECT_EQ(written.find("\": "), std::string::npos) << "compact";
  EXPECT_EQ(written.find(", "), std::string::npos) << "compact";
  // find() gives the first newline, so finding it at the last position proves that there is no
  // other. With no newline at all it gives npos, which fails as well.
  EXPECT_EQ(written.find('\n'), written.size() - 1) << "one line";
  EXPECT_TRUE(written.ends_with("]\n"));
}

TEST(DrumKitCatalogue, IntegrityListPinsEveryCatalogueFileOfTheSampleFolder) {
  const drum_kits::DrumCatalogue& catalogue = embedded();
  const std::string_view text = embedded_texts::drum_kit_integrity();
  ASSERT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(text.find(' '), std::string_view::npos) << "compact";
  // The ordered variant keeps the keys as they stand in the text. The plain json type sorts them,
  // and the check against catalogue order below would then be meaningless.
  const auto list = nlohmann::ordered_json::parse(text);

  // All paths go into one command, kit by kit in the order of sample_files(). The loop below walks
  // the same order, so each digest it reads belongs to the file it is looking at.
  std::string files;
  for (const auto& kit : catalogue.kits) {
    for (const auto& file : kit.sample_files()) {
      files += " '" + (kPinned / kit.id / file).string() + "'";
    }
  }
  // sha256sum prints "<digest>  <path>" per file, in the order given.
  std::istringstream sums(run("sha256sum" + files));
  std::size_t entries = 0;
  for (const auto& kit : catalogue.kits) {
    ASSERT_TRUE(list.contains(kit.id)) << kit.id;
    const auto& pinned = list.at(kit.id);
    const auto names = kit.sample_files();
    // Equal sizes are required before the loop, because `entry` advances together with `i` and
    // would otherwise run past the end of the shorter list.
    ASSERT_EQ(pinned.size(), names.size()) << kit.id;
    ASSERT_EQ(kit.sample_asset_ids.size(), names.size());
    auto entry = pinned.begin();
    for (std::size_t i = 0; i < names.size(); ++i, ++entry) {
      std::string digest;
      std::string path;
      // The path is read just to move on to the next digest. If a file were missing, sha256sum
      // would print no line for it, and the digests after it would no longer match their entries.
      sums >> digest >> path;
      EXPECT_EQ(entry.key(), names[i]) << "catalogue order";
      EXPECT_EQ(entry->at("sha256"), digest) << names[i];
      EXPECT_EQ(entry->at("bytes"), std::filesystem::file_size(kPinned / kit.id / names[i])) << names[i];
      EXPECT_EQ(kit.sample_asset_ids[i], "drum-sha256:" + digest);
      ++entries;
    }
  }
  // 19 files of the first kit and 151 of the second; reaching the sum shows that no kit was
  // skipped.
  EXPECT_EQ(entries, 170U);

  const std::string kick = run("sha256sum '" + (kPinned / "electric-synth/36-kick.flac").string() + "'");
  // Makes sure there is a whole digest to cut out, since the command's output is empty if the file
  // is not found.
  ASSERT_GE(kick.size(), 64U);
  EXPECT_EQ(catalogue.sample_asset_id("electric-synth", "36-kick.flac"), "drum-sha256:" + kick.substr(0, 64));
  // Lookups are bound to the kit: "36-kick.flac" belongs to the first kit and "36-kick-2.flac" to
  // the second, and neither is found under the other's id.
  EXPECT_FALSE(catalogue.sample_asset_id("electric-synth", "36-kick-2.flac"));
  EXPECT_FALSE(catalogue.sample_asset_id("no-such-kit", "36-kick.flac"));
  EXPECT_FALSE(catalogue.sample_asset_id("vestbrokkit", "36-kick.flac"));
  EXPECT_TRUE(catalogue.sample_asset_id("vestbrokkit", "36-kick-2.flac"));
}

TEST(DrumKitCatalogue, FixturesAreShortMonoSines) {
  // The numbers below hold for the generated sines alone, so a build that points at another folder
  // skips the test and does not fail it.
  if (kPinned.filename() != "drum-kit-fixtures") {
    GTEST_SKIP() << "the build pins real samples in " << kPinned;
  }
  // Looks for fragments of soxi's printed report, including its column spacing. 2400 samples at
  // 48000 are 50 milliseconds.
  const std::string info = run("soxi '" + (kPinned / "vestbrokkit/38-snare-5.flac").string() + "'");
  EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;
  EXPECT_NE(info.find("Sample Rate    : 48000"), std::string::npos) << info;
  EXPECT_NE(info.find("Precision      : 16-bit"), std::string::npos) << info;
  EXPECT_NE(info.find("= 2400 samples"), std::string::npos) << info;
}

// ---- the parser over small texts ----

constexpr std::string_view kAliases = R"({"37":38})";
// Pins the one file "f" of kit "k". Half of the digest is in upper case, so the test of accepted
// texts can see that it is stored in lower case.
constexpr std::string_view kIntegrity =
    R"({"k":{"f":{"sha256":"00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF","bytes":1}}})";

// Pastes the zones into the text unchecked, so a case can hand over a wrong key or a wrong shape
// and have the rest of the kit stay valid.
std::string kit_with_zones(std::string_view zones) {
  return R"([{"id":"k","name":"K","zones":)" + std::string(zones) + "}]";
}

// Both arguments are JSON text, not values, which lets a case pass a bound that is a string or a
// range with one number. zone("[0,1]") gives {"velRange":[0,1],"samples":["f"]}.
std::string zone(std::string_view range, std::string_view samples = R"(["f"])") {
  return R"({"velRange":)" + std::string(range) + R"(,"samples":)" + std::string(samples) + "}";
}

// Each case breaks one rule and expects one exact message. In the catalogue cases the other two
// texts are mostly empty, which is not valid JSON either, so getting the catalogue's message also
// proves that it is checked first.
TEST(DrumKitCatalogue, BrokenTextsGiveTheFirstFailureInOrder) {
  const std::string one_zone = kit_with_zones(R"({"36":[)" + zone("[0,1]") + "]}");
  const std::string range_message = "drum kit k note 36: velRange is not two numbers with 0 <= lo <= hi <= 1";
  const std::string name_message = "drum kit k note 36: sample filename is not a bare, non-empty name";
  // The fields follow the order in which the parser checks the texts. Two cases guard the byte
  // budget: 67108864 + 1 is one over it, and the largest 64-bit value plus 2 must stay at that
  // maximum, since wrapping round to 1 would slip under the budget.
  const struct {
    std::string catalogue;
    std::string integrity;
    std::string aliases;
    std::string message;
  } cases[] = {
      {"{}", "", "", "drum kit catalogue: not an array"},
      {"[]", "", "", "drum kit catalogue: no kits"},
      {"[1]", "", "", "drum kit catalogue: a kit has no id"},
      {R"([{"id":""}])", "", "", "drum kit catalogue: a kit has no id"},
      {R"([{"id":"k","name":1}])", "", "", "drum kit k: name is not a string"},
      {R"([{"id":"k","name":"K","zones":[]}])", "", "", "drum kit k: zones is not an object"},
      {kit_with_zones(R"({"128":[]})"), "", "", "drum kit k: note key 128 is not 0..=127"},
      {kit_with_zones(R"({"-1":[]})"), "", "", "drum kit k: note key -1 is not 0..=127"},
      {kit_with_zones(R"({"+":[]})"), "", "", "drum kit k: note key + is not 0..=127"},
      {kit_with_zones(R"({"6 0":[]})"), "", "", "drum kit k: note key 6 0 is not 0..=127"},
      {kit_with_zones(R"({"36":[]})"), "", "", "drum kit k note 36: no zones"},
      {kit_with_zones(R"({"36":{}})"), "", "", "drum kit k note 36: no zones"},
      {kit_with_zones(R"({"36":[)" + zone("[0]") + "]}"), "", "", range_message},
      {kit_with_zones(R"({"36":[)" + zone("[0.5,0.4]") + "]}"), "", "", range_message},
      {kit_with_zones(R"({"36":[)" + zone("[0,1.01]") + "]}"), "", "", range_message},
      {kit_with_zones(R"({"36":[)" + zone("[-0.1,1]") + "]}"), "", "", range_message},
      {kit_with_zones(R"({"36":[)" + zone(R"(["0",1])") + "]}"), "", "", range_message},
      {kit_with_zones(R"({"36":[)" + zone("[0,1]", "[]") + "]}"), "", "", "drum kit k note 36: no samples"},
      {kit_with_zones(R"({"36":[)" + zone("[0,1]", R"([""])") + "]}"), "", "", name_message},
      {kit_with_zones(R"({"36":[)" + zone("[0,1]", R"(["a/b"])") + "]}"), "", "", name_message},
      {kit_with_zones(R"({"36":[)" + zone("[0,1]", R"(["a\\b"])") + "]}"), "", "", name_message},
      {kit_with_zones(R"({"36":[)" + zone("[0,1]", R"(["a..b"])") + "]}"), "", "", name_message},
      {kit_with_zones(R"({"36":[)" + zone("[0,1]", R"(["f",3])") + "]}"), "", "", name_message},
      {kit_with_zones(R"({"36":[)" + zone("[0,0.5]") + "," + zone("[0,0.3]") + "]}"), "", "",
       "drum kit k note 36: zones are not in ascending velocity order"},
      {R"([{"id":"k","name":"K","zones":{}},{"id":"k","name":"L","zones":{}}])", "", "",
       "drum kit catalogue: duplicate kit id k"},
      // A broken catalogue is reported before the other texts are read.
      {"[]", "[", "[", "drum kit catalogue: no kits"},
      {one_zone, "[]", "", "drum kit integrity: not an object"},
      {one_zone, R"({"k":[]})", "", "drum kit integrity: k is not an object"},
      {one_zone, R"({"k":{"f":{"sha256":"00","bytes":1}}})", "",
       "drum kit integrity: k/f has no 64-hex sha256"},
      {one_zone, R"({"k":{"f":{"sha256":")" + std::string(63, 'a') + R"(g","bytes":1}}})", "",
       "drum kit integrity: k/f has no 64-hex sha256"},
      {one_zone, R"({"k":{"f":{"sha256":")" + std::string(64, 'a') + R"(","bytes":1.5}}})", "",
       "drum kit integrity: k/f has no byte length"},
      {one_zone, R"({"k":{"f":{"sha256":")" + std::string(64, 'a') + R"(","bytes":-1}}})", "",
       "drum kit integrity: k/f has no byte length"},
      {one_zone, R"({"k":{"f":{"sha256":")" + std::string(64, 'a') + R"(","bytes":1.0}}})", "",
       "drum kit integrity: k/f has no byte length"},
      {one_zone,
       R"({"k":{"f":{"sha256":")" + std::string(64, 'a') + R"(","bytes":67108864},"g":{"sha256":")" +
           std::string(64, 'b') + R"(","bytes":1}}})",
       "", "drum kit integrity: k declares 67108865 encoded bytes against a 67108864 byte budget"},
      {one_zone,
       R"({"k":{"f":{"sha256":")" + std::string(64, 'a') +
           R"(","bytes":18446744073709551615},"g":{"sha256":")" + std::string(64, 'b') + R"(","bytes":2}}})",
       "",
       "drum kit integrity: k declares 18446744073709551615 encoded bytes against a 67108864 byte budget"},
      {one_zone, std::string(kIntegrity), "[]", "gm drum aliases: not an object"},
      {one_zone, std::string(kIntegrity), R"({"128":1})", "gm drum aliases: key 128 is not 0..=127"},
      {one_zone, std::string(kIntegrity), R"({"+37":128})", "gm drum aliases: +37 maps outside 0..=127"},
      {one_zone, std::string(kIntegrity), R"({"37":-1})", "gm drum aliases: 37 maps outside 0..=127"},
      {one_zone, std::string(kIntegrity), R"({"37":38.5})", "gm drum aliases: 37 maps outside 0..=127"},
  };
  for (const auto& c : cases) {
    // The parser takes the aliases before the integrity list, unlike the fields of the case. All
    // three are text, so swapping them would compile and merely give the wrong messages.
    const auto parsed = parse_catalogue(c.catalogue, c.aliases, c.integrity);
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error(), c.message);
  }
  // What follows the prefix on a syntax error is not pinned here, so these cases check the prefix
  // and that some text comes after it.
  const std::pair<std::string, std::string> syntax[] = {
      {"drum kit catalogue: ", "[{"}, {"drum kit integrity: ", "{"}, {"gm drum aliases: ", "{\"1\""}};
  for (std::size_t i = 0; i < std::size(syntax); ++i) {
    const std::string broken = syntax[i].second;
    // The index picks the one text to break and the other two stay valid, so the error can come
    // from that text alone.
    const auto parsed = parse_catalogue(i == 0 ? broken : one_zone, i == 2 ? broken : std::string(kAliases),
                                        i == 1 ? broken : std::string(kIntegrity));
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().starts_with(syntax[i].first)) << parsed.error();
    EXPECT_GT(parsed.error().size(), syntax[i].first.size());
  }
}

TEST(DrumKitCatalogue, AcceptsWhatTheRulesAllow) {
  // Overlapping zones, a name of one dot, keys with leading zeros or a plus sign, integer
  // bounds, an upper-case digest, a later alias replacing an earlier one for the same key.
  const std::string catalogue = kit_with_zones(R"({"060":[)" + zone("[0,0.5]", R"([".","f"])") + "," +
                                               zone("[0.4,1]") + R"(],"+61":[)" + zone("[0,1]") + "]}");
  // "37" and "037" are the same key, so the later value 40 replaces 38, and "+0" reads as key 0.
  const auto parsed = parse_catalogue(catalogue, R"({"37":38,"037":40,"+0":127})", kIntegrity);
  ASSERT_TRUE(parsed) << parsed.error();
  const drum_kits::DrumKit& kit = parsed->kits.at(0);
  ASSERT_EQ(kit.notes.size(), 2U);
  EXPECT_EQ(kit.notes[0].note, 60);
  EXPECT_EQ(kit.notes[1].note, 61);
  // This zone starts at 0.4 although the one before it ends at 0.5. Overlap is allowed; the
  // refused pair in the test above has an upper bound that falls from 0.5 to 0.3.
  EXPECT_EQ(kit.notes[0].zones[1], (drum_kits::DrumZone{{"f"}, 0.4F, 1.0F}));
  // "f" is used by three zones but listed once, in the order of first use.
  EXPECT_EQ(kit.sample_files(), (std::vector<std::string>{".", "f"}));
  EXPECT_EQ(parsed->aliases[37], 40);
  EXPECT_EQ(parsed->aliases[0], 127);
  // Stored lower-cased, so the id matches what the asset library mints.
  const std::string digest = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  EXPECT_EQ(parsed->sample_asset_id("k", "f"), "drum-sha256:" + digest);
  // A catalogue file without an integrity entry has no id.
  EXPECT_EQ(kit.sample_asset_ids, (std::vector<std::string>{"", "drum-sha256:" + digest}));
  EXPECT_FALSE(parsed->sample_asset_id("k", "."));
}

// The kit number is rounded to the nearest index and then held within the catalogue: 0.5 gives 1,
// 0.49 gives 0, -3 gives 0 and 7 gives the last index, 1. A track that does not play the drum
// sampler has no kit at all, which differs from kit 0.
TEST(DrumKitCatalogue, KitForTrackRoundsAndClampsTheKitNumber) {
  const drum_kits::DrumCatalogue& catalogue = embedded();
  const auto track = [](std::string_view instrument, Payload values) {
    return Payload::object(
        {{"instrument", Payload::object({{"instrumentId", instrument}, {"values", std::move(values)}})}});
  };
  const auto kit = [](double k) { return Payload::object({{"kit", k}}); };
  const double inf = std::numeric_limits<double>::infinity();
  // Infinities and NaN fall back to kit 0 and are not clamped, while the finite 1e300 does clamp
  // to 1; it has to be limited before any conversion to an integer, which could not hold it. With
  // "kit" given twice, the first entry counts, and as a string it means kit 0.
  const struct {
    Payload track;
    std::optional<std::size_t> index;
  } cases[] = {
      {track("drum-sampler", kit(0.5)), 1},
      {track("drum-sampler", kit(0.49)), 0},
      {track("drum-sampler", kit(-3)), 0},
      {track("drum-sampler", kit(7)), 1},
      {track("drum-sampler", kit(1e300)), 1},
      {track("drum-sampler", kit(inf)), 0},
      {track("drum-sampler", kit(-inf)), 0},
      {track("drum-sampler", kit(std::nan(""))), 0},
      {track("drum-sampler", Payload::object({{"kit", "1"}})), 0},
      {track("drum-sampler", Payload::object({{"kit", "1"}, {"kit", 1}})), 0},
      {track("drum-sampler", Payload::object({})), 0},
      {track("drum-sampler", Payload(1.0)), 0},
      {Payload::object({{"instrument", Payload::object({{"instrumentId", "drum-sampler"}})}}), 0},
      {track("gm-player", kit(1)), std::nullopt},
      {track("ora", kit(1)), std::nullopt},
      {Payload::object({{"instrument", "drum-sampler"}}), std::nullopt},
      {Payload(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto choice = catalogue.kit_for_track(c.track);
    // Both sides must agree on having a value before either is dereferenced. The printed case
    // number is a pointer difference, which works because `c` is a reference into the array and
    // not a copy.
    ASSERT_EQ(choice.has_value(), c.index.has_value()) << "case " << (&c - cases);
    if (choice) {
      EXPECT_EQ(choice->index, *c.index) << "case " << (&c - cases);
      // The choice points into the catalogue, so it is valid no longer than the catalogue it came
      // from.
      EXPECT_EQ(choice->kit, &catalogue.kits[*c.index]);
    }
  }
  // With no kits there is no index to clamp to, so even a drum-sampler track gets no choice.
  EXPECT_FALSE(drum_kits::DrumCatalogue{}.kit_for_track(track("drum-sampler", kit(0))));
}

TEST(DrumKitCatalogue, TestsCanInstallACatalogueAndGoBackToTheEmbeddedOne) {
  drum_kits::set_catalogue_for_tests(drum_kits::DrumCatalogue{});
  EXPECT_TRUE(drum_kits::catalogue()->kits.empty());
  // The installed catalogue is shared by the whole process, so it has to be taken out again; tests
  // that run later would otherwise see a catalogue without kits.
  drum_kits::set_catalogue_for_tests(std::nullopt);
  EXPECT_EQ(drum_kits::catalogue(), &*drum_kits::parsed());
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
