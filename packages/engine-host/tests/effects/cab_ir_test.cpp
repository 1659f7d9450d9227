/*
 * Feeds small hand-built impulse responses, and one real recording, to the step that turns decoded
 * audio into a cabinet kernel, and checks what comes back. The helpers build the decoded audio,
 * the fixture supplies the FFT plan, and each preparation targets 48000 Hz. The result is either a
 * refusal, compared by code and text, or an item holding the kernel with its rate, length and
 * channel layout, and a normalisation gain beside it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "cab_ir.hpp"
#include "convolution/prepare.hpp"
#include "media_decode.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using cab_ir::CabIrLoadRefusal;
using cab_ir::CabIrRefusal;
using convolution::prepare::FftPlan;

// The frame count comes from the first channel alone, so channels of unequal length go through
// unchanged: {ten, {}} gives 10 frames with an empty second plane, which the refusal test relies
// on.
media_decode::DecodedAudio decoded(double rate, const std::vector<std::vector<float>>& channels) {
  media_decode::DecodedAudio audio;
  audio.sample_rate = rate;
  for (const auto& c : channels) {
    // Each plane owns a copy of its samples, so the result may outlive the vectors passed in.
    audio.planes.push_back(std::make_shared<const std::vector<float>>(c));
  }
  audio.frames = channels.empty() ? 0 : channels[0].size();
  return audio;
}

// A fixed seed gives the same samples on every run.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5F, 0.5F);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// The test framework builds a new fixture for each test, so a plan is shared by the cases within
// one test but not between tests.
class CabIr : public ::testing::Test {
 protected:
  std::shared_ptr<const FftPlan> plan = FftPlan::new_plan();
};

TEST_F(CabIr, RefusesInOrderWithCodesAndTexts) {
  struct Case {
    media_decode::DecodedAudio ir;
    std::string code;
    std::string text;
  };
  const std::vector<float> ten(10, 0.1F);
  // Several inputs break more than one rule, so the expected code shows which check wins: at 7.5
  // Hz the unequal and the empty inputs are still refused for their lengths, not their rate. The
  // length limit applies after conversion: 22580 frames at 44100 Hz become 22580 x 160 / 147 =
  // 24576.87, rounded up to 24577, one too many.
  const std::vector<Case> cases{
      {decoded(48000, {ten, ten, ten}), "ir-unsupported-channel-count",
       "cab impulse response has 3 channels; only mono and stereo are supported"},
      // The channel count is checked before the lengths and the rate.
      {decoded(7.5, {ten, ten, {}}), "ir-unsupported-channel-count",
       "cab impulse response has 3 channels; only mono and stereo are supported"},
      {decoded(7.5, {ten, {}}), "ir-unequal-channel-lengths",
       "cab impulse response channels differ in length"},
      {decoded(7.5, {{}}), "ir-empty", "cab impulse response has no frames"},
      {decoded(44100.5, {ten}), "ir-source-rate-unsupported",
       "cab impulse response sample rate 44100.5 cannot be resampled to the host rate"},
      {decoded(44100, {std::vector<float>(22580, 0.01F)}), "ir-too-long",
       "cab impulse response is 24577 host-rate frames long; the maximum is 24576"},
      {decoded(48000, {std::vector<float>(24577, 0.01F)}), "ir-too-long",
       "cab impulse response is 24577 host-rate frames long; the maximum is 24576"},
  };
  for (const Case& c : cases) {
    const auto result = cab_ir::prepare_cab_ir(*plan, 48000, c.ir);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_EQ(result.error().message(), c.text);
    // Wrapping a preparation refusal as a load refusal must pass its code and text through
    // unchanged.
    const CabIrLoadRefusal load{result.error()};
    EXPECT_EQ(load.code(), c.code);
    EXPECT_EQ(load.message(), c.text);
  }
  const CabIrLoadRefusal mismatch{CabIrLoadRefusal::RateMismatch{44100, 48000}};
  EXPECT_EQ(mismatch.code(), "cab-stage-rate-mismatch");
  EXPECT_EQ(mismatch.message(),
            "cab impulse response was prepared at 44100 Hz but the stream runs at 48000 Hz");
  // No input in the table leads to this refusal, so it is built directly.
  EXPECT_EQ(CabIrRefusal{CabIrRefusal::TransformFailed{}}.code(), "ir-transform-failed");
  EXPECT_EQ(CabIrRefusal{CabIrRefusal::TransformFailed{}}.message(),
            "cab impulse response tail transform failed");
}

TEST_F(CabIr, ConvertsToTheDeviceRateWithinTheLimit) {
  struct Case {
    double rate;
    std::size_t frames;
    std::size_t channels;
    std::size_t converted;
  };
  // Converted lengths round up: 22000 x 160 / 147 = 23945.58 gives 23946, and 108.84 gives 109.
  // The 24576-frame case sits exactly on the limit and must be accepted.
  for (const Case c : {Case{44100, 22000, 1, 23946}, Case{44100, 100, 2, 109},
                       Case{48000, 24576, 2, 24576}, Case{96000, 300, 1, 150}}) {
    std::vector<std::vector<float>> channels;
    for (std::size_t ch = 0; ch < c.channels; ++ch) channels.push_back(noise(c.frames, 5 + ch));
    const auto item = cab_ir::prepare_cab_ir(*plan, 48000, decoded(c.rate, channels));
    ASSERT_TRUE(item.has_value()) << c.frames;
    EXPECT_EQ((*item)->ir.rate, 48000U);
    EXPECT_EQ((*item)->ir.kernel->rate(), 48000U);
    EXPECT_EQ((*item)->ir.kernel->frames(), c.converted);
    EXPECT_EQ((*item)->ir.kernel->stereo(), c.channels == 2);
  }
}

TEST_F(CabIr, NormalisationGainFromTheFirstChannelsEnergy) {
  struct Case {
    std::vector<std::vector<float>> channels;
    float gain;
  };
  // The gain is one over the square root of the first channel's energy: 3 and 4 give 25, hence
  // 0.2. Silence, or a gain too large for a float, falls back to 1.
  const std::vector<Case> cases{
      {{{2.0F}}, 0.5F},                          // energy 4
      {{{0.0F, 0.0F, 0.0F}}, 1.0F},              // silence
      {{{3.0F, 4.0F}, {100.0F, 0.0F}}, 0.2F},    // the second channel does not count
      {{{1e-40F}}, 1.0F},                        // 1e40 is not a finite float
  };
  for (const Case& c : cases) {
    const auto item = cab_ir::prepare_cab_ir(*plan, 48000, decoded(48000, c.channels));
    ASSERT_TRUE(item.has_value());
    EXPECT_FLOAT_EQ((*item)->normalization_gain, c.gain);
  }
  // At 1:1 the taps are kept as they are.
  const auto item = cab_ir::prepare_cab_ir(*plan, 48000, decoded(48000, {{0.25F, -0.5F}}));
  // These taps have energy 0.3125, so a gain of about 1.79, yet they stay unscaled: the gain is
  // stored beside the kernel, not multiplied into it.
  EXPECT_EQ((*item)->ir.kernel->heads()[0], (std::vector<float>{0.25F, -0.5F}));
}

// A real cabinet response from Debian's guitarix-common (44.1 kHz, 24-bit mono).
TEST_F(CabIr, RealCabinetResponsePreparesAtTheDeviceRate) {
  const std::filesystem::path file = "/usr/share/gx_head/sounds/amps/EVH 5150 III.wav";
  ASSERT_TRUE(std::filesystem::exists(file)) << "install guitarix-common (scripts/deps.sh)";
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  const auto audio = media_decode::decode_bytes(bytes, "ir.wav", 1U << 24U);
  ASSERT_TRUE(audio.has_value());
  ASSERT_EQ(audio->sample_rate, 44100.0);
  ASSERT_EQ(audio->planes.size(), 1U);
  const std::uint64_t n = audio->frames;
  const auto item = cab_ir::prepare_cab_ir(*plan, 48000, *audio);
  ASSERT_TRUE(item.has_value());
  // Integer form of rounding n x 160 / 147 up: n = 100 gives 16146 / 147 = 109.
  EXPECT_EQ((*item)->ir.kernel->frames(), (n * 160 + 146) / 147);
  EXPECT_GT((*item)->normalization_gain, 0.0F);
  EXPECT_TRUE(std::isfinite((*item)->normalization_gain));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
