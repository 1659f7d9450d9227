// The instrument bank at start-up, against the real program on the default simulated
// device: a good bank is parsed and decoded before the port line, a bad one is refused
// with one line, status 1 and nothing on standard output.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "bank_builder.hpp"
#include "real_banks.hpp"
#include "support/host_process.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace tk = tarvik_soundfont::testkit;

TEST(InstrumentBankStartup, DebianBankIsPreparedBeforeThePortLine) {
  tarvik_test::HostProcess host({"--audio", "--instrument-bank", tk::timgm6mb_path()});
  EXPECT_TRUE(std::regex_match(host.port_line(), std::regex(R"(\{"port":[0-9]+\}\n)"))) << host.port_line();
}

TEST(InstrumentBankStartup, BadBanksAreRefusedBeforeThePortLine) {
  tarvik_test::TempDir dir;
  const tk::Bytes timgm = tk::read_file(tk::timgm6mb_path());
  struct Case {
    std::string name;
    tk::Bytes bytes;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"text.sf2", tk::Bytes{'n', 'o', 't', ' ', 'a', ' ', 'b', 'a', 'n', 'k', '\n'},
       R"(parse failed: Unsupported("not RIFF sfbk"))"},
      // Cut in the middle: the RIFF size runs past the end.
      {"truncated.sf2", tk::Bytes(timgm.begin(), timgm.begin() + static_cast<std::ptrdiff_t>(timgm.size() / 2)),
       R"(parse failed: Truncated("RIFF"))"},
      {"stereo.sf3",
       tk::compressed_bank({tk::vorbis_tone(600, 22050, 1), tk::vorbis_tone(500, 22050, 2, 2)}, 22050).build(),
       R"(decode failed: Invalid("Ogg format"))"},
  };
  for (const auto& c : cases) {
    const auto path = (dir / c.name).string();
    tk::write_file(path, c.bytes);
    const auto f = tarvik_test::run_engine_host({"--audio", "--instrument-bank", path});
    EXPECT_EQ(f.exit_status, 1) << c.name;
    EXPECT_EQ(f.out, "") << c.name;
    EXPECT_EQ(f.err, "engine-host: instrument bank unavailable: " + c.line + "\n") << c.name;
  }
}

// Pinned: the shipped bank (the one the built-in manifest pins) with a byte added or one
// byte changed is refused before it is parsed.
TEST(InstrumentBankStartup, PinnedBanksMustMatchTheManifest) {
  tarvik_test::TempDir dir;
  const tk::Bytes shipped = tk::read_file(TARVIK_INSTRUMENT_BANK_PINNED);
  tk::Bytes longer = shipped;
  longer.push_back(0);
  tk::Bytes flipped = shipped;
  flipped[shipped.size() / 3] ^= 0x80;
  struct Case {
    std::string name;
    const tk::Bytes* bytes;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"longer.sf3", &longer,
       std::to_string(shipped.size() + 1) + " bytes, expected " + std::to_string(shipped.size())},
      {"flipped.sf3", &flipped, "SHA-256 pin mismatch"},
  };
  for (const auto& c : cases) {
    const auto path = (dir / c.name).string();
    tk::write_file(path, *c.bytes);
    const auto f = tarvik_test::run_engine_host({"--audio", "--instrument-bank-pinned", "--instrument-bank", path});
    EXPECT_EQ(f.exit_status, 1) << c.name;
    EXPECT_EQ(f.out, "") << c.name;
    EXPECT_EQ(f.err, "engine-host: instrument bank unavailable: " + c.line + "\n") << c.name;
  }
  const auto missing = tarvik_test::run_engine_host({"--audio", "--instrument-bank", "no-such-bank.sf3"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("engine-host: instrument bank unavailable: reading no-such-bank.sf3: "))
      << missing.err;
}

TEST(InstrumentBankStartup, TheShippedBankPassesItsPin) {
  tarvik_test::HostProcess host({"--audio", "--instrument-bank-pinned", "--instrument-bank", TARVIK_INSTRUMENT_BANK_PINNED});
  EXPECT_TRUE(std::regex_match(host.port_line(), std::regex(R"(\{"port":[0-9]+\}\n)"))) << host.port_line();
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
