// The Debian banks: TimGM6mb (SoundFont 2) and MuseScore General Lite (SoundFont 3, as
// shipped without its pad byte, and repaired).
#include <gtest/gtest.h>

#include <thread>

#include "patch.hpp"
#include "pcm.hpp"
#include "sf3.hpp"
#include "support/banks.hpp"

namespace sf3 = tarvik_soundfont::sf3;
namespace pcm = tarvik_soundfont::pcm;
namespace patch = tarvik_soundfont::patch;
namespace ts = tarvik_soundfont::test_support;

namespace {

// Counts the samples whose header carries a compressed byte range, so one number tells an all-PCM
// bank (0) from one where every sample is compressed (the count equals samples.size()).
std::size_t compressed_count(const sf3::SoundFont& bank) {
  std::size_t n = 0;
  for (const auto& s : bank.samples) n += s.compressed ? 1 : 0;
  return n;
}

// Runs a patch request through select_patch in mode 2 and renders the answer as text. The value
// select_patch returns is a position in list, not in the bank, so the entry's preset_index is what
// gets printed. A request with no match gives "none", so it fails a comparison instead of
// dereferencing nothing.
std::string choose(const std::vector<patch::PresetEntry>& list, std::uint8_t gm, std::uint8_t program,
                   std::uint8_t msb, std::uint8_t lsb) {
  const auto i = patch::select_patch(list, patch::pack_request(gm, program, msb, lsb), 2);
  return i ? std::to_string(list[*i].preset_index) + " " + list[*i].name : "none";
}

TEST(RealBanks, TimGm6mb) {
  const std::string path = ts::timgm6mb_path();
  ASSERT_FALSE(path.empty()) << "timgm6mb-soundfont is not installed (scripts/deps.sh)";
  const auto bytes = ts::read_file(path);
  // The digest pins the exact file first, because each count, name and hash below holds for these
  // bytes only.
  ASSERT_EQ(ts::sha256_hex(bytes), "c5378b62028c920cb11e4803327983fee2f2cdff5dc89c708e39da417e51c854");
  auto bank = sf3::parse(bytes);
  ASSERT_TRUE(bank) << bank.error().message();
  EXPECT_EQ(bank->presets.size(), 136u);
  EXPECT_EQ(bank->instruments.size(), 210u);
  EXPECT_EQ(bank->samples.size(), 520u);
  EXPECT_EQ(bank->preset_zones.size(), 210u);
  EXPECT_EQ(bank->instrument_zones.size(), 2063u);
  // One more bag than there are preset zones: the closing bag only ends the span before it and
  // makes no zone of its own.
  EXPECT_EQ(bank->preset_bags.size(), 211u);
  EXPECT_EQ(bank->instrument_generators.size(), 39230u);
  EXPECT_EQ(bank->instrument_modulators.size(), 456u);
  EXPECT_FALSE(bank->xg_bank);
  EXPECT_EQ(compressed_count(*bank), 0u);

  auto set = pcm::PcmSetLoader::from_bank(*bank);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->artifacts.size(), 520u);
  std::uint64_t frames = 0;
  for (const auto& a : set->artifacts) frames += a.frames;
  EXPECT_EQ(frames, 2'865'528u);
  EXPECT_EQ(set->artifacts[0].name, "FluteG6");
  EXPECT_EQ(set->artifacts[0].frames, 9320u);
  EXPECT_EQ(set->artifacts[0].digest, "ddcb504ca285a903020734fe46efae32365c6fcbfd8dffc0a025a6a7aa44b326");
  EXPECT_EQ(set->artifacts[519].name, "SynthStringsC4");
  EXPECT_EQ(set->artifacts[519].digest, "a459d31630f823f9167c4a4f3793b0143b68858d644f1c781f9a6e9233e00c7a");
  const auto& s0 = bank->samples[0];
  // Header points are positions in the whole sample data, so the start is subtracted to get
  // offsets inside the plane: the loop runs from 3924 to 7954 of its 9320 frames.
  EXPECT_EQ(s0.loop_start - s0.start, 3924u);
  EXPECT_EQ(s0.loop_end - s0.start, 7954u);

  const auto list = patch::build_preset_list(*bank);
  // The first argument of choose is the drum flag, so this asks for drum program 72 and lands on
  // preset 8, "Standard".
  EXPECT_EQ(choose(list, 1, 72, 0, 0), "8 Standard");
  EXPECT_EQ(choose(list, 0, 5, 8, 0), "121 E.Piano 2");
}

TEST(RealBanks, MuseScoreLite) {
  const std::string path = ts::musescore_lite_path();
  ASSERT_FALSE(path.empty()) << "musescore-general-soundfont-small is not installed (scripts/deps.sh)";
  auto bytes = ts::read_file(path);
  ASSERT_EQ(ts::sha256_hex(bytes), "916aaca6b0eb9f9083eb42399614acb2ff4ec72ce28dffff1814592a9696b479");
  // As shipped: the odd "smpl" and "sdta" lack their pad byte.
  auto shipped = sf3::parse(bytes);
  ASSERT_FALSE(shipped);
  EXPECT_EQ(shipped.error().message(), "Truncated(\"chunk data\")");

  // The bytes are moved away here, so the parse of the shipped copy above has to come first.
  const auto repaired = ts::repair_lite(std::move(bytes));
  ASSERT_EQ(ts::sha256_hex(repaired), "950d048e2973590a867e0d9bc7372d3548e9a03c75646d78bfcdfb2094b14bc4");
  auto bank = sf3::parse(repaired);
  ASSERT_TRUE(bank) << bank.error().message();
  EXPECT_EQ(bank->presets.size(), 311u);
  EXPECT_EQ(bank->instruments.size(), 205u);
  EXPECT_EQ(bank->samples.size(), 1254u);
  EXPECT_EQ(bank->preset_zones.size(), 1229u);
  EXPECT_EQ(bank->instrument_zones.size(), 2643u);
  EXPECT_FALSE(bank->xg_bank);
  // Equal to the sample count above: this bank has no plain PCM sample at all.
  EXPECT_EQ(compressed_count(*bank), 1254u);

  auto set = pcm::PcmSetLoader::from_bank(*bank);
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(set->artifacts.size(), 1254u);
  std::uint64_t frames = 0;
  for (const auto& a : set->artifacts) frames += a.frames;
  EXPECT_EQ(frames, 107'765'264u);
}

// Every plane of the re-padded Lite bank against libvorbisfile's decode of the same range
// (which trims to the last granule the same way on these streams). Eight single-threaded
// shards, so CTest spreads the work over its jobs.
class MuseScoreLitePlanes : public testing::TestWithParam<std::size_t> {};

// Each shard parses its own copy of the bank and checks every eighth sample, starting at its
// parameter. With 1254 samples, shards 0 to 5 take 157 each and shards 6 and 7 take 156.
TEST_P(MuseScoreLitePlanes, MatchLibvorbisfile) {
  constexpr std::size_t kShards = 8;
  const std::string path = ts::musescore_lite_path();
  ASSERT_FALSE(path.empty());
  auto bank = sf3::parse(ts::repair_lite(ts::read_file(path)));
  ASSERT_TRUE(bank) << bank.error().message();
  // fetch_add returns the value before the addition, so the first index is the parameter itself:
  // shard 3 visits 3, 11, 19 and so on.
  std::atomic<std::size_t> next{GetParam()};
  std::atomic<int> mismatches{0};
  auto worker = [&] {
    for (std::size_t i = next.fetch_add(kShards); i < bank->samples.size(); i = next.fetch_add(kShards)) {
      const auto& h = bank->samples[i];
      auto plane = pcm::decode_bank_sample(*bank, i);
      const auto reference = ts::vorbisfile_decode(
          std::span(bank->sample_data)
              .subspan(h.compressed->byte_start, h.compressed->byte_end - h.compressed->byte_start));
      // A failed decode makes this false before plane is dereferenced. Equal lengths also keep the
      // index k below within both buffers.
      bool same = plane && reference.size() == (*plane)->size();
      for (std::size_t k = 0; same && k < reference.size(); ++k) {
        // The tolerance is far below one 16-bit step (about 3e-5). A NaN fails the comparison and
        // so counts as a mismatch.
        same = std::abs((**plane)[k] - reference[k]) <= 1e-6F;
      }
      // The counter goes up for each bad sample, but only the first five are described, which
      // keeps the log short when a whole shard fails. Equal frame counts in the message mean that
      // the values differ, not the length.
      if (!same && mismatches++ < 5) {
        ADD_FAILURE() << "sample " << i << " " << h.name << ": "
                      << (plane ? std::to_string((*plane)->size()) : plane.error().message())
                      << " frames, libvorbisfile " << reference.size();
      }
    }
  };
  worker();
  EXPECT_EQ(mismatches.load(), 0);
}

// The end of Range is exclusive, so this gives shards 0 to 7. It must agree with kShards in the
// test body: fewer shards would leave samples unchecked, more would check some twice.
INSTANTIATE_TEST_SUITE_P(Shards, MuseScoreLitePlanes, testing::Range<std::size_t>(0, 8));

}  // namespace

namespace {

// The bank the product ships (decisions: FluidR3Mono in place of the named bank): refused
// as Debian ships it, read once re-padded.
TEST(RealBanks, FluidR3MonoShippedCopy) {
  const std::string path = ts::fluidr3mono_path();
  ASSERT_FALSE(path.empty()) << "fluidr3mono-gm-soundfont is not installed (scripts/deps.sh)";
  auto bytes = ts::read_file(path);
  auto shipped = sf3::parse(bytes);
  ASSERT_FALSE(shipped);
  EXPECT_EQ(shipped.error().message(), "Truncated(\"chunk data\")");
  const auto repaired = ts::repad_sdta(std::move(bytes));
  // With the flag set the sample bytes are not kept, yet the headers are still filled in, which is
  // enough for the checks below.
  auto bank = sf3::parse_with(repaired, true);
  ASSERT_TRUE(bank) << bank.error().message();
  EXPECT_EQ(compressed_count(*bank), bank->samples.size());
  EXPECT_GT(bank->presets.size(), 128u);
}

}  // namespace
