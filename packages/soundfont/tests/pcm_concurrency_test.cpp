// Decoding a bank on several threads that share one frame budget: the planes and digests
// of a bank within the budget are those of one thread, and a bank whose streams understate
// their length runs the shared budget out the same way whatever the thread count.
#include <gtest/gtest.h>

#include <vector>

#include "bank_builder.hpp"
#include "pcm.hpp"
#include "sf3.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace sf3 = tarvik_soundfont::sf3;
namespace pcm = tarvik_soundfont::pcm;
namespace tk = tarvik_soundfont::testkit;

sf3::SoundFont parsed(const tk::BankLayout& layout) {
  auto bank = sf3::parse(layout.build());
  if (!bank) throw std::runtime_error(bank.error().message());
  return std::move(*bank);
}

TEST(PcmConcurrency, WorkersShareOneFrameBudget) {
  // Six streams of 300 to 4,300 frames, and each of them again stating 100 frames.
  std::vector<tk::Bytes> streams;
  std::vector<tk::Bytes> understated;
  for (std::uint32_t i = 0; i < 6; ++i) {
    streams.push_back(tk::vorbis_tone(300 + 800 * i, 16000, 1, i + 1));
    understated.push_back(tk::with_last_granule(streams.back(), 100));
  }
  const auto good = parsed(tk::compressed_bank(streams, 16000));
  const auto lying = parsed(tk::compressed_bank(understated, 16000));
  auto one = pcm::PcmSetLoader::from_bank(good, pcm::DecodeOptions{1});
  ASSERT_TRUE(one);
  std::uint64_t frames = 0;
  for (const auto& a : one->artifacts) frames += a.frames;
  for (unsigned workers : {2U, 6U}) {
    SCOPED_TRACE(workers);
    for (int round = 0; round < 5; ++round) {
      auto pooled = pcm::PcmSetLoader::from_bank(good, pcm::DecodeOptions{workers, frames + 6 * 2048});
      ASSERT_TRUE(pooled);
      for (std::size_t i = 0; i < streams.size(); ++i) {
        EXPECT_EQ(pooled->artifacts[i].digest, one->artifacts[i].digest);
      }
      auto refused = pcm::PcmSetLoader::from_bank(lying, pcm::DecodeOptions{workers, frames / 2});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "Invalid(\"decoded samples exceed 4 GiB\")");
    }
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
