// The sfprobe tool run as a separate process on real and builder banks.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "bank_builder.hpp"
#include "support/banks.hpp"

namespace tk = tarvik_soundfont::testkit;
namespace ts = tarvik_soundfont::test_support;

namespace {

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  const auto b = ts::read_file(path);
  return std::string(b.begin(), b.end());
}

Run run(const std::string& dir, const std::string& args) {
  const std::string err_path = dir + "/stderr.txt";
  const std::string command = std::string(TARVIK_BIN_DIR) + "/sfprobe " + args + " 2>'" + err_path + "'";
  FILE* p = popen(command.c_str(), "r");
  Run r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = slurp(err_path);
  return r;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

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
  r = run(dir, "resolve " + tim + " 136 60 100 48000");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "BankProgramNotFound\n");
  // A dumped plane hashed by an independent tool.
  ASSERT_EQ(run(dir, "dump " + tim + " 519 '" + dir + "/519.f32le'").status, 0);
  FILE* p = popen(("sha256sum '" + dir + "/519.f32le'").c_str(), "r");
  char line[200] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  pclose(p);
  EXPECT_EQ(std::string(line).substr(0, 64),
            "a459d31630f823f9167c4a4f3793b0143b68858d644f1c781f9a6e9233e00c7a");

  const std::string lite = ts::musescore_lite_path();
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
  EXPECT_EQ(run(dir, "parse '" + dir + "/stereo.sf3'").status, 0);
  r = run(dir, "decode '" + dir + "/stereo.sf3'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Invalid(\"Ogg format\")\n");
  EXPECT_EQ(run(dir, "select '" + dir + "/stereo.sf3' 0 300 0 0").status, 2);
}

}  // namespace
