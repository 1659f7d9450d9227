// The sfprobe tool run as a separate process on real and builder banks.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <cmath>
#include <map>
#include <memory>
#include <sstream>

#include "bank_builder.hpp"
#include "pcm.hpp"
#include "prepare.hpp"
#include "sf3.hpp"
#include "support/banks.hpp"
#include "support/fluid_peer.hpp"

namespace tk = tarvik_soundfont::testkit;
namespace ts = tarvik_soundfont::test_support;

namespace {

// What one run of the tool leaves behind, with the two streams apart so that a test can require
// empty output next to an error message.
struct Run {
  // The exit code, or -1 when the process popen started did not end by a normal exit.
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  const auto b = ts::read_file(path);
  return std::string(b.begin(), b.end());
}

// Runs the tool through the shell and waits for it. A pipe from popen carries one stream, so
// standard error goes to a file in dir. Each run overwrites that file, so runs sharing a dir must
// follow one another. The arguments are pasted in as they are, so callers quote paths themselves.
Run run(const std::string& dir, const std::string& args) {
  const std::string err_path = dir + "/stderr.txt";
  const std::string command = std::string(TARVIK_BIN_DIR) + "/sfprobe " + args + " 2>'" + err_path + "'";
  FILE* p = popen(command.c_str(), "r");
  Run r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // Output is read to its end first, so the tool cannot block on a full pipe; the error file is
  // read after this wait, when it is complete.
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = slurp(err_path);
  return r;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

// Pins exact counts, names and digests for fixed bank files, so a changed bank file needs new
// values. Each call is a new process that loads the bank again, and no selection carries over
// between calls.
TEST(Sfprobe, RealBanks) {
  const std::string dir = ts::temp_dir("sfprobe-real");
  const std::string tim = quote(ts::timgm6mb_path());
  auto r = run(dir, "parse " + tim);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "presets=136 instruments=210 samples=520 preset_zones=210 instrument_zones=2063 xg_bank=false "
            "compressed=0\n");
  EXPECT_EQ(run(dir, "decode " + tim).out, "artifacts=520 frames=2865528\n");
  EXPECT_EQ(run(dir, "digest " + tim + " 0").out,
            "ddcb504ca285a903020734fe46efae32365c6fcbfd8dffc0a025a6a7aa44b326 9320\n");
  EXPECT_EQ(run(dir, "select " + tim + " 1 72 0 0").out, "8 Standard\n");
  EXPECT_EQ(run(dir, "select " + tim + " 0 5 8 0").out, "121 E.Piano 2\n");
  EXPECT_EQ(run(dir, "resolve " + tim + " 8 36 100 48000").out, "1: Bass Drum New\n");
  // The bank has 136 presets, numbered 0 to 135, so 136 is the first index past the end.
  r = run(dir, "resolve " + tim + " 136 60 100 48000");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "BankProgramNotFound\n");
  // A dumped plane hashed by an independent tool.
  ASSERT_EQ(run(dir, "dump " + tim + " 519 '" + dir + "/519.f32le'").status, 0);
  // The dump must have succeeded before this reads its file. A SHA-256 digest is 64 hexadecimal
  // digits, and the file name that follows them is cut off below.
  FILE* p = popen(("sha256sum '" + dir + "/519.f32le'").c_str(), "r");
  char line[200] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  pclose(p);
  EXPECT_EQ(std::string(line).substr(0, 64),
            "a459d31630f823f9167c4a4f3793b0143b68858d644f1c781f9a6e9233e00c7a");

  const std::string lite = ts::musescore_lite_path();
  // The unmodified file must fail with nothing on standard output; the repaired copy then parses,
  // with all 1254 samples counted as compressed.
  r = run(dir, "parse " + quote(lite));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Truncated(\"chunk data\")\n");
  ts::write_file(dir + "/lite-repaired.sf3", ts::repair_lite(ts::read_file(lite)));
  r = run(dir, "parse '" + dir + "/lite-repaired.sf3'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "presets=311 instruments=205 samples=1254 preset_zones=1229 instrument_zones=2643 xg_bank=false "
            "compressed=1254\n");
}

// Turns a line such as "voices_max=2 f0_hz=440.5" into a map of numbers. Words without an equals
// sign are skipped, a repeated name keeps its last value, and a value that is not a number makes
// std::stod throw.
std::map<std::string, double> fields(const std::string& line) {
  std::map<std::string, double> out;
  std::istringstream in(line);
  std::string item;
  while (in >> item) {
    const auto eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = std::stod(item.substr(eq + 1));
  }
  return out;
}

// One note played through planner, events and synthesiser: as many voices as recipes and as
// FluidSynth starts, sound in the first block, the recipe's pitch, silence after the release.
TEST(Sfprobe, PlayOneNoteOnTimGm6mb) {
  const std::string dir = ts::temp_dir("sfprobe-play");
  const std::string tim = ts::timgm6mb_path();
  auto bank = std::make_shared<const tarvik_soundfont::sf3::SoundFont>(
      *tarvik_soundfont::sf3::parse(ts::read_file(tim)));
  const auto set = *tarvik_soundfont::pcm::PcmSetLoader::from_bank(*bank);
  auto planner = tarvik_soundfont::prepare::NotePlanner::new_planner(bank, set, 48000);
  ts::FluidPeer peer(tim);
  ASSERT_TRUE(peer.loaded());
  // The planner and the peer serve both notes, so each pass selects its program anew; the tool
  // starts afresh each time.
  for (auto [program, key] : {std::pair{73, 69}, {19, 60}}) {
    SCOPED_TRACE(testing::Message() << "program " << program << " key " << key);
    ASSERT_TRUE(planner.patch_change(0, static_cast<std::uint8_t>(program), 0, 0));
    const auto recipes = planner.resolve_note(0, static_cast<std::uint8_t>(key), 100);
    ASSERT_TRUE(recipes);
    const auto r = run(dir, "play " + quote(tim) + " 0 " + std::to_string(program) + " " + std::to_string(key) +
                                " 100 --ms 5000");
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = fields(r.out);
    EXPECT_EQ(f["voices_max"], static_cast<double>(recipes->size()));
    // The peer answers -1 when it cannot select the program, which can never equal a recipe count,
    // so a failed selection fails here too.
    EXPECT_EQ(f["voices_max"], peer.voices_for_note(0, program, key, 100));
    EXPECT_GE(f["first_nonzero_frame"], 0.0);
    EXPECT_LT(f["first_nonzero_frame"], 128.0);
    EXPECT_EQ(f["voices_end"], 0.0);
    if (program == 73) {
      const auto& g = recipes->front().generators;
      const int root = recipes->front().root_key;
      // The pitch in cents relative to A4 (key 69, 440 Hz): the root's distance, the scale tuning
      // per key from the root, then fine and coarse tuning. With root 60, key 69, scale 100 and no
      // tuning this is -900 + 900 = 0, so 440 Hz.
      const double want =
          440.0 * std::pow(2.0, (100.0 * (root - 69) + g[56] * (key - root) + g[52] + 100.0 * g[51]) / 1200.0);
      EXPECT_NEAR(1200.0 * std::log2(f["f0_hz"] / want), 0.0, 10.0) << r.out;
    }
  }
}

TEST(Sfprobe, Refusals) {
  const std::string dir = ts::temp_dir("sfprobe-refusals");
  const std::string text = "this is not a bank\n";
  ts::write_file(dir + "/text.sf2",
                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  auto r = run(dir, "parse '" + dir + "/text.sf2'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unsupported(\"not RIFF sfbk\")\n");

  ts::write_file(
      dir + "/stereo.sf3",
      tk::compressed_bank({tk::vorbis_tone(400, 22050, 1), tk::vorbis_tone(400, 22050, 2)}, 22050).build());
  // Parsing accepts the two-channel stream and decoding refuses it, so a successful parse does not
  // promise that the samples can be decoded.
  EXPECT_EQ(run(dir, "parse '" + dir + "/stereo.sf3'").status, 0);
  r = run(dir, "decode '" + dir + "/stereo.sf3'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Invalid(\"Ogg format\")\n");
  // An argument of 300 ends with status 2, distinct from the 1 that bank errors give.
  EXPECT_EQ(run(dir, "select '" + dir + "/stereo.sf3' 0 300 0 0").status, 2);
}

}  // namespace
