// The mix lanes in each processor form bit for bit against the sums written frame by
// frame (ramps of gains, lengths around the vector width, misaligned starts, infinities
// and NaN under each rule), and the instrument renderers' mix with its meter taps in both
// forms on the same blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "instrument_mix.hpp"
#include "mix_lanes.hpp"
#include "support/cpu_forms.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace cf = tarvik_common::cpu_form;
using tarvik_engine_host::mix_lanes::Matrix;
using tarvik_engine_host::mix_lanes::NonFinite;

std::vector<float> noise(std::size_t n, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Whether `a` and `b` hold the same bits.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The sums as documented, frame by frame: channel 0 of frame i at l[i * stride], channel 1
// at r[i * stride].
void reference(const Matrix& m, const float* l, const float* r, std::size_t stride, const float* gains, float gain,
               NonFinite rule, float* out, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    const double a = l[i * stride];
    const double b = r[i * stride];
    const double g = gains != nullptr ? gains[i] : gain;
    double left = (static_cast<double>(m.m00) * a + static_cast<double>(m.m01) * b) * g;
    double right = (static_cast<double>(m.m10) * a + static_cast<double>(m.m11) * b) * g;
    if (rule == NonFinite::zero) {
      left = std::isfinite(left) ? left : 0.0;
      right = std::isfinite(right) ? right : 0.0;
    } else if (rule == NonFinite::zero_frame && !(std::isfinite(left) && std::isfinite(right))) {
      left = 0.0;
      right = 0.0;
    }
    out[2 * i] = static_cast<float>(static_cast<double>(out[2 * i]) + left);
    out[2 * i + 1] = static_cast<float>(static_cast<double>(out[2 * i + 1]) + right);
  }
}

class MixLanes : public testing::TestWithParam<tarvik_test::cpu_forms::Form> {};

TEST_P(MixLanes, MatchFrameByFrameSumsBitForBit) {
  if (!cf::supported(GetParam())) {
    GTEST_SKIP() << "this processor does not run " << cf::name(GetParam());
  }
  const tarvik_test::cpu_forms::Scope form(GetParam());
  constexpr std::size_t kMax = 140;
  constexpr std::size_t kPad = 4;
  // Planes and interleaved input with a NaN, an infinity and a value whose products grow
  // past float range (finite in double) among ordinary samples.
  std::vector<float> left = noise(kMax + kPad, 1, 1.5F);
  std::vector<float> right = noise(kMax + kPad, 2, 1.5F);
  left[37] = std::numeric_limits<float>::quiet_NaN();
  right[61] = std::numeric_limits<float>::infinity();
  left[90] = 3.0e38F;
  std::vector<float> in(2 * (kMax + kPad));
  for (std::size_t i = 0; i < kMax + kPad; ++i) {
    in[2 * i] = left[i];
    in[2 * i + 1] = right[i];
  }
  std::vector<float> ramp(kMax + kPad);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.9F * static_cast<float>(i) / 137.0F;
  const std::vector<float> before = noise(2 * (kMax + kPad), 3, 0.5F);
  // Non-finite samples make both channels of their frame non-finite; an infinite matrix
  // entry only one (where the rules differ).
  const Matrix matrices[] = {{1.0F, 0.0F, 0.0F, 1.0F},
                             {0.7071F, 0.25F, -0.125F, 0.5F},
                             {0.0F, 1.3F, 2.0F, 0.0F},
                             {std::numeric_limits<float>::infinity(), 0.5F, 0.25F, 1.0F}};
  for (const Matrix& m : matrices) {
    for (const NonFinite rule : {NonFinite::add, NonFinite::zero, NonFinite::zero_frame}) {
      for (const bool per_frame : {false, true}) {
        for (std::size_t offset = 0; offset < kPad; ++offset) {
          for (std::size_t frames = 0; frames <= kMax; frames += frames < 20 ? 1 : 29) {
            SCOPED_TRACE(testing::Message() << "rule " << static_cast<int>(rule) << (per_frame ? ", ramp" : "")
                                            << ", offset " << offset << ", " << frames << " frames");
            const float* gains = per_frame ? ramp.data() + offset : nullptr;
            std::vector<float> want = before;
            std::vector<float> got = before;
            reference(m, left.data() + offset, right.data() + offset, 1, gains, 0.8F, rule, want.data() + 2 * offset,
                      frames);
            tarvik_engine_host::mix_lanes::add_planar(m, left.data() + offset, right.data() + offset, gains, 0.8F,
                                                      rule, got.data() + 2 * offset, frames);
            EXPECT_TRUE(same_bits(want, got)) << "planar";
            if (per_frame) continue;
            want = before;
            got = before;
            const float* from = in.data() + 2 * offset;
            reference(m, from, from + 1, 2, nullptr, 1.25F, rule, want.data() + 2 * (kPad - offset), frames);
            tarvik_engine_host::mix_lanes::add_interleaved(m, 1.25F, rule, from, got.data() + 2 * (kPad - offset),
                                                           frames);
            EXPECT_TRUE(same_bits(want, got)) << "interleaved";
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, MixLanes, testing::ValuesIn(tarvik_test::cpu_forms::kForms),
                         [](const auto& info) { return tarvik_test::cpu_forms::form_name(info.param); });

// An instrument's blocks (calls starting inside and past the 128 tapped frames, odd
// lengths, a NaN) mixed into stereo output with two track taps sharing a slot and a send
// tap, in the baseline form and the AVX2 form: the same bits in output and meter scratch.
TEST(InstrumentMix, ProcessorFormsMixTheSameBits) {
  namespace im = tarvik_engine_host::instrument_mix;
  if (!cf::supported(cf::Form::avx2_fma)) {
    GTEST_SKIP() << "this processor does not run " << cf::name(cf::Form::avx2_fma);
  }
  std::vector<float> left = noise(300, 4, 1.0F);
  std::vector<float> right = noise(300, 5, 1.0F);
  right[71] = std::numeric_limits<float>::quiet_NaN();
  const im::Route route{{0.8F, 0.1F, -0.2F, 0.6F}, 0.9F};
  const im::MeterTap track_taps[] = {{3, {1.0F, 0.0F, 0.0F, 1.0F}, 0.5F}, {3, {0.3F, 0.7F, 0.7F, 0.3F}, 1.1F}};
  const im::MeterTap send_taps[] = {{1, {0.5F, 0.5F, 0.25F, 0.75F}, 0.8F}};
  struct Result {
    std::vector<float> out, track, send;
  };
  auto run = [&](cf::Form f) {
    const tarvik_test::cpu_forms::Scope form(f);
    Result r{noise(2 * 300, 6, 0.25F), std::vector<float>(4 * im::kTapSlotFloats, 7.0F),
             std::vector<float>(4 * im::kTapSlotFloats, 7.0F)};
    std::uint64_t track_written = 0;
    std::uint64_t send_written = 0;
    const im::Taps track{track_taps, {r.track, &track_written}};
    const im::Taps send{send_taps, {r.send, &send_written}};
    // Calls of 5, 50, 77 (crossing frame 128), 1 and 167 frames.
    std::size_t at = 0;
    for (const std::size_t n : {5, 50, 77, 1, 167}) {
      im::mix_frames(route, std::span(left).subspan(at, n), std::span(right).subspan(at, n), at, 2,
                     std::span(r.out).subspan(2 * at, 2 * n), track, send);
      at += n;
    }
    return r;
  };
  const Result base = run(cf::Form::baseline);
  const Result avx2 = run(cf::Form::avx2_fma);
  EXPECT_TRUE(same_bits(base.out, avx2.out));
  EXPECT_TRUE(same_bits(base.track, avx2.track));
  EXPECT_TRUE(same_bits(base.send, avx2.send));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
