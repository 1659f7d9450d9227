/*
 * Checks a partitioned convolver against direct sums, numpy and its own alternative processor
 * form. Responses become kernels through PreparedConvolution::prepare, which splits them into a
 * head of up to 128 taps and a tail of 128-tap spectra. A PartitionedConvolver then takes kernels
 * into two slots and runs one sample at a time: write the input, read a slot, advance. Replacing a
 * kernel takes an install, begin_handover, a crossfade that starts at a 128-sample block boundary,
 * and finish_switch at a block's end. Most expected values are recomputed from the whole input
 * since sample 0, so lost history or a shifted sample shows up as an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "convolution/prepare.hpp"
#include "convolution/processor.hpp"
#include "support/alloc_probe.hpp"
#include "support/cpu_forms.hpp"
#include "support/numpy_oracle.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host::convolution;
using prepare::FftPlan;
using prepare::PreparedConvolution;
using prepare::PrepareFailure;
using processor::Install;
using processor::PartitionedConvolver;

// Each test gives its responses and its input different seeds, so the signals are unrelated but
// repeat from run to run. Expected values are computed from the same vectors, so no test depends
// on the particular numbers drawn.
std::vector<float> random_signal(std::size_t n, unsigned seed, float scale = 1.0F) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// The numpy oracle takes doubles; widening a float is exact, so the reference sees the very
// samples the convolver saw.
std::vector<double> widen(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// Builds a kernel that the test expects to be valid. EXPECT is used because gtest's fatal ASSERT
// needs a function returning void; on failure the test is marked failed and a null kernel is
// returned instead of dereferencing an empty result. Callers pass temporary channels and use the
// kernel after they are gone, so a kernel must not borrow from these spans.
kernel::Kernel prepared(const FftPlan& plan, std::uint32_t rate,
                        const std::vector<std::vector<float>>& channels) {
  std::vector<std::span<const float>> spans(channels.begin(), channels.end());
  auto result = PreparedConvolution::prepare(plan, rate, spans);
  EXPECT_TRUE(result.has_value());
  return result ? *result : nullptr;
}

// One sample through the convolver in the per-sample order: write, read, advance.
std::pair<float, float> step(PartitionedConvolver& conv, float x, std::size_t slot) {
  // The write comes first because output i includes h[0] * x[i], and the advance comes last
  // because it moves on to the next sample. Tests that crossfade spell these calls out instead,
  // since they read two slots between the write and the advance.
  conv.write_input(x);
  const auto y = conv.kernel_sample(slot);
  conv.advance_input();
  return y;
}

// gtest builds a new fixture for each test, so the FFT plan is shared by the kernels and
// convolvers within a test but not between tests.
class Convolution : public ::testing::Test {
 protected:
  std::shared_ptr<const FftPlan> plan = FftPlan::new_plan();
};

// The expected limits equal 0.512 s of samples, rounded down: 48000 gives 24576 and 44100 gives
// 22579 (from 22579.2). The delay line holds that many samples in blocks of 128, rounded up: 24576
// / 128 = 192, and 22579 / 128 = 176.4 becomes 177. A rate of 250 gives exactly one block, and
// rate 0 still gets one spectrum rather than an empty line.
TEST_F(Convolution, DelayLineCoversTheLongestResponseAtTheRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t spectra;
  };
  for (const Case c : {Case{48000, 192}, Case{44100, 177}, Case{0, 1}, Case{250, 1}}) {
    const auto conv = PartitionedConvolver::empty(plan, c.rate);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->fdl_length(), c.spectra) << c.rate;
  }
  EXPECT_EQ(length_limit(48000), 24576U);
  EXPECT_EQ(length_limit(44100), 22579U);
}

TEST_F(Convolution, UnitImpulseReproducesTheInputBitForBit) {
  const auto conv = PartitionedConvolver::empty(plan, 48000);
  ASSERT_EQ(conv->install_incoming(prepared(*plan, 48000, {{1.0F}})), Install::installed);
  const std::vector<float> x = random_signal(10000, 7);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const auto [left, right] = step(*conv, x[i], conv->active());
    ASSERT_EQ(std::memcmp(&left, &x[i], sizeof(float)), 0) << "sample " << i;
    ASSERT_EQ(right, 0.0F);
  }
}

// Random responses against numpy's full linear convolution in double precision, from the
// first output sample; a stereo kernel convolves the one input with both responses.
TEST_F(Convolution, MatchesFullLinearConvolutionFromTheFirstSample) {
  struct Case {
    std::size_t taps;
    bool stereo;
  };
  // The sizes cover a head alone (100), a tail of one tap (129), a stereo response with a partly
  // filled last partition (1000 - 128 = 872 taps, 6.8 blocks) and the longest response allowed at
  // 48 kHz.
  for (const Case c : {Case{100, false}, Case{129, false}, Case{1000, true}, Case{24576, false}}) {
    SCOPED_TRACE(c.taps);
    std::vector<std::vector<float>> ir{random_signal(c.taps, 11, 0.5F)};
    if (c.stereo) ir.push_back(random_signal(c.taps, 12, 0.5F));
    // The input outlasts the response by 2000 samples, so the last outputs use every tap, and for
    // 24576 taps the delay line of 192 blocks has to wrap.
    const std::vector<float> x = random_signal(c.taps + 2000, 13);
    const auto conv = PartitionedConvolver::empty(plan, 48000);
    ASSERT_EQ(conv->install_incoming(prepared(*plan, 48000, ir)), Install::installed);
    std::vector<float> left(x.size());
    std::vector<float> right(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      std::tie(left[i], right[i]) = step(*conv, x[i], 0);
    }
    for (std::size_t ch = 0; ch < ir.size(); ++ch) {
      // The full convolution is cut to the input's length because the convolver gives one output
      // per input and the test feeds no silence afterwards to ring out the rest.
      const std::vector<double> want = tarvik_test::numpy_oracle::run(
          "x = load('x'); h = load('h'); out(np.convolve(x, h)[:len(x)])",
          {{"x", widen(x)}, {"h", widen(ir[ch])}});
      ASSERT_EQ(want.size(), x.size());
      double peak = 0.0;
      for (double v : want) peak = std::max(peak, std::abs(v));
      const std::vector<float>& got = ch == 0 ? left : right;
      double worst = 0.0;
      for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
      // The bound is relative to the loudest expected sample, since rounding error in the
      // transforms follows the signal's overall level and not each sample's own size.
      EXPECT_LE(worst, 1e-5 * peak) << "channel " << ch;
    }
    if (!c.stereo) {
      EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](float v) { return v == 0.0F; }));
    }
  }
}

// A first kernel installed mid-stream is primed from the input already seen: from then
// on its output is the convolution of the whole input.
TEST_F(Convolution, FirstKernelInstalledMidStreamStartsPrimed) {
  const std::vector<float> h = random_signal(700, 21, 0.5F);
  const std::vector<float> x = random_signal(3000, 22);
  const auto conv = PartitionedConvolver::empty(plan, 48000);
  const std::size_t start = 1000;  // mid-block: 1000 = 7 * 128 + 104
  std::vector<float> got;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i == start) {
      ASSERT_EQ(conv->install_incoming(prepared(*plan, 48000, {h})), Install::installed);
    }
    const auto y = step(*conv, x[i], 0);
    if (i >= start) got.push_back(y.first);
  }
  // The first output checked, at 1000, needs x[301] to x[1000] for 700 taps, and all but the last
  // of those were written before the kernel existed. An unprimed tail would therefore fail at
  // once. The tolerance is absolute, 2e-4.
  for (std::size_t i = start; i < x.size(); ++i) {
    double want = 0.0;
    for (std::size_t k = 0; k < h.size() && k <= i; ++k) want += double{h[k]} * x[i - k];
    ASSERT_NEAR(got[i - start], want, 1e-5 * 20.0) << i;
  }
}

// The failure numbers do not follow the order of the checks. The 5 and 30000 sample pair breaks
// two rules, unequal lengths and the limit, and must report the unequal lengths.
TEST_F(Convolution, PrepareRefusesInOrderWithItsNumbers) {
  struct Case {
    std::vector<std::vector<float>> channels;
    std::uint32_t rate;
    int number;
    std::string message;
  };
  const std::vector<float> one(10, 0.1F);
  const std::vector<Case> cases{
      {{one, one, one}, 48000, 2, "impulse response has 3 channels; only 1 or 2 are supported"},
      {{}, 48000, 2, "impulse response has 0 channels; only 1 or 2 are supported"},
      {{std::vector<float>(5), std::vector<float>(30000)}, 48000, 1,
       "impulse response channels differ in length"},
      {{std::vector<float>{}}, 48000, 0, "impulse response has no frames"},
      {{std::vector<float>(24577)}, 48000, 3,
       "impulse response is 24577 frames long; the maximum is 24576"},
  };
  for (const Case& c : cases) {
    std::vector<std::span<const float>> spans(c.channels.begin(), c.channels.end());
    const auto result = PreparedConvolution::prepare(*plan, c.rate, spans);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().number(), c.number);
    EXPECT_EQ(result.error().message(), c.message);
  }
  // The span views a temporary vector that lives only until the end of this statement, so the
  // vector and the call have to stay in one expression. The error read below carries plain
  // numbers.
  const auto too_long = PreparedConvolution::prepare(
      *plan, 48000, std::vector<std::span<const float>>{std::vector<float>(24577)});
  const auto* t = std::get_if<PrepareFailure::TooLong>(&too_long.error().kind());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->length, 24577U);
  EXPECT_EQ(t->limit, 24576U);
}

// The head takes min(taps, 128) and the tail the rest in blocks of 128, rounded up: 129 taps leave
// one partition holding a single tap, and 24576 leave (24576 - 128) / 128 = 191.
TEST_F(Convolution, PreparedKernelHoldsHeadsAndPartitionedTails) {
  struct Case {
    std::size_t taps;
    std::size_t head;
    std::size_t partitions;
  };
  for (const Case c : {Case{1, 1, 0}, Case{128, 128, 0}, Case{129, 128, 1}, Case{24576, 128, 191}}) {
    const auto k = prepared(*plan, 48000, {random_signal(c.taps, 3), random_signal(c.taps, 4)});
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(k->stereo());
    EXPECT_EQ(k->rate(), 48000U);
    for (std::size_t ch = 0; ch < 2; ++ch) {
      EXPECT_EQ(k->heads()[ch].size(), c.head) << c.taps;
      EXPECT_EQ(k->tails()[ch].size(), c.partitions) << c.taps;
    }
  }
  // A tail of one tap: its spectrum is that tap in every bin (zero-padded transform).
  std::vector<float> h(129, 0.0F);
  // Index 128 is the first tap after the head, so it sits at offset 0 of its partition and its
  // spectrum has no phase turn. A split one tap off would give nonzero imaginary parts, and a
  // scale factor applied during preparation would change the 0.25.
  h[128] = 0.25F;
  const auto tail = prepare::prepare_tail(*plan, h);
  ASSERT_TRUE(tail.has_value());
  ASSERT_EQ(tail->size(), 1U);
  for (std::size_t b = 0; b < kBins; ++b) {
    EXPECT_FLOAT_EQ((*tail)[0].re[b], 0.25F);
    EXPECT_FLOAT_EQ((*tail)[0].im[b], 0.0F);
  }
}

TEST_F(Convolution, InstallIsBusyDuringAHandOverAndRefusesAnotherRate) {
  const auto conv = PartitionedConvolver::empty(plan, 48000);
  EXPECT_EQ(conv->install_incoming(prepared(*plan, 44100, {{1.0F}})), Install::refused);
  EXPECT_FALSE(conv->holds_any_kernel());
  ASSERT_EQ(conv->install_incoming(prepared(*plan, 48000, {{1.0F}})), Install::installed);
  // A second kernel can be installed while no hand-over is under way; it waits in the other slot.
  // Only begin_handover makes the convolver busy.
  ASSERT_EQ(conv->install_incoming(prepared(*plan, 48000, {{0.5F}})), Install::installed);
  conv->begin_handover(960);
  EXPECT_TRUE(conv->pending());
  EXPECT_EQ(conv->install_incoming(prepared(*plan, 48000, {{0.25F}})), Install::busy);
  // Nothing has been stepped yet, so 128 samples reach exactly the first block boundary, where the
  // pending hand-over turns into a crossfade. Installing stays busy in both phases.
  for (int i = 0; i < 128; ++i) step(*conv, 0.0F, 0);
  EXPECT_TRUE(conv->crossfading());
  EXPECT_EQ(conv->install_incoming(prepared(*plan, 48000, {{0.25F}})), Install::busy);
}

// A first kernel that fails to prime is not kept: it is refused (so the cabinet does not
// offer it again every block) and the convolver holds nothing; the next one primes.
TEST_F(Convolution, AFirstKernelThatFailsToPrimeIsRefusedAndNotKept) {
  const auto conv = PartitionedConvolver::empty(plan, 48000);
  const kernel::Kernel k = prepared(*plan, 48000, {random_signal(300, 42)});
  // Gives the convolver input history in mid-block (200 = 128 + 72) before the install, and 172 of
  // the 300 taps lie beyond the head.
  for (int i = 0; i < 200; ++i) step(*conv, 0.5F, 0);
  conv->fail_next_priming_for_tests();
  EXPECT_EQ(conv->install_incoming(k), Install::refused);
  EXPECT_FALSE(conv->holds_any_kernel());
  // The test's own reference is the only one left, so the refused kernel was let go. The forced
  // failure applies once, and the same kernel installs on the next try.
  EXPECT_EQ(k.use_count(), 1);
  EXPECT_EQ(conv->install_incoming(k), Install::installed);
  EXPECT_TRUE(conv->holds_kernel(conv->active()));
  EXPECT_FALSE(conv->holds_kernel(conv->other()));
}

// A hand-over started mid-block waits for the block boundary, then moves linearly from
// the old response's output to the new one's over the crossfade length, with no gap.
TEST_F(Convolution, HandOverCrossfadesLinearlyFromTheNextBlockBoundary) {
  const std::vector<float> a = random_signal(1500, 31, 0.3F);
  const std::vector<float> b = random_signal(900, 32, 0.3F);
  const std::vector<float> x = random_signal(4000, 33);
  const auto conv = PartitionedConvolver::empty(plan, 48000);
  ASSERT_EQ(conv->install_incoming(prepared(*plan, 48000, {a})), Install::installed);
  const std::size_t handover_at = 1000;  // mid-block; the boundary is 1024
  const std::uint32_t length = 960;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i == handover_at) {
      ASSERT_EQ(conv->install_incoming(prepared(*plan, 48000, {b})), Install::installed);
      conv->begin_handover(length);
    }
    conv->write_input(x[i]);
    double progress = 0.0;
    float old_out = 0.0F;
    float new_out = 0.0F;
    if (conv->crossfading()) {
      old_out = conv->kernel_sample(conv->active()).first;
      new_out = conv->kernel_sample(conv->other()).first;
      // Both slots are read before this call because it moves the fade on, and its last step can
      // change which slot is active. It returns the weight for the current sample, from 0 on the
      // first of the 960 steps to 1 on the last.
      progress = conv->crossfade_step();
    } else {
      (conv->switched() ? new_out : old_out) = conv->kernel_sample(conv->active()).first;
      progress = conv->switched() ? 1.0 : 0.0;
    }
    const double y = old_out * (1.0 - progress) + new_out * progress;
    conv->advance_input();
    // Called at the end of every block, including those with no switch to finish. The fade ends at
    // sample 1983, in mid-block, so the switch is completed at 2047, and the old slot must be
    // empty by the end of the run.
    if (i % 128 == 127) conv->finish_switch();

    double ya = 0.0;
    double yb = 0.0;
    for (std::size_t k = 0; k < a.size() && k <= i; ++k) ya += double{a[k]} * x[i - k];
    for (std::size_t k = 0; k < b.size() && k <= i; ++k) yb += double{b[k]} * x[i - k];
    double p = 0.0;
    // Dividing by length - 1 makes both ends exact: sample 1024 gives 0 and sample 1983 gives 959
    // / 959 = 1. Samples 1000 to 1023 still expect the old response alone.
    if (i >= 1024) p = std::min(1.0, static_cast<double>(i - 1024) / (length - 1));
    ASSERT_NEAR(y, ya * (1.0 - p) + yb * p, 2e-4) << i;
  }
  EXPECT_FALSE(conv->holds_kernel(conv->other()));
  EXPECT_EQ(conv->kernel_in(conv->active())->heads()[0][0], b[0]);
}

TEST_F(Convolution, FaultSilencesUntilResetAndBadSlotsFail) {
  const auto conv = PartitionedConvolver::empty(plan, 48000);
  ASSERT_EQ(conv->install_incoming(prepared(*plan, 48000, {random_signal(300, 41)})),
            Install::installed);
  // Only slots 0 and 1 exist. An evaluation reports a bad or empty slot by returning false, while
  // kernel_sample answers a bad slot with silence.
  EXPECT_FALSE(conv->evaluate_kernel(2, 0, true));
  EXPECT_FALSE(conv->evaluate_kernel(conv->other(), 0, true));  // no kernel there
  EXPECT_EQ(conv->kernel_sample(7), std::make_pair(0.0F, 0.0F));
  conv->set_fault();
  // 300 samples cross two block boundaries, so the fault has to outlast the work done there. The
  // reset afterwards clears the fault but keeps the kernel.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(step(*conv, 1.0F, 0), std::make_pair(0.0F, 0.0F));
  conv->reset();
  EXPECT_FALSE(conv->faulted());
  EXPECT_TRUE(conv->holds_kernel(0));
  EXPECT_NE(step(*conv, 1.0F, 0).first, 0.0F);
}

// Both processor forms on the same input, bit for bit: a first kernel installed mid-block
// (primed from the input already seen), then a hand-over to a second kernel with its
// crossfade, so the head's dot products (mono and stereo), the tail's multiply-accumulate
// (over the delay line's wrap and the longest response) and both priming evaluations run
// in each form. Every output of both slots is compared.
TEST_F(Convolution, ProcessorFormsGiveTheSameBits) {
  namespace cf = tarvik_common::cpu_form;
  if (!cf::supported(cf::Form::avx2_fma)) {
    GTEST_SKIP() << "this processor does not run " << cf::name(cf::Form::avx2_fma);
  }
  struct Case {
    std::size_t first_taps;
    std::size_t second_taps;
    bool stereo;
  };
  const std::size_t install_at = 300;  // mid-block
  // By 26000 samples the 24576-sample delay line has wrapped. The hand-over also starts in
  // mid-block (203 * 128 + 16), so the fade begins at 26112 and ends well before the input does.
  const std::size_t handover_at = 26000;
  const std::vector<float> x = random_signal(30000, 61);
  for (const Case c : {Case{100, 129, false}, Case{1000, 4096, true}, Case{24576, 5000, false}}) {
    SCOPED_TRACE(testing::Message() << c.first_taps << " then " << c.second_taps << " taps");
    std::vector<std::vector<float>> first{random_signal(c.first_taps, 62, 0.5F)};
    std::vector<std::vector<float>> second{random_signal(c.second_taps, 63, 0.5F)};
    if (c.stereo) {
      first.push_back(random_signal(c.first_taps, 64, 0.5F));
      second.push_back(random_signal(c.second_taps, 65, 0.5F));
    }
    // Per sample: the active slot's (left, right), then the other slot's while crossfading.
    const auto render = [&](cf::Form form) {
      // The form is selected before the convolver and kernels are made, so preparation runs under
      // it as well as the audio path; the scope ends with each render.
      const tarvik_test::cpu_forms::Scope scope(form);
      const auto conv = PartitionedConvolver::empty(plan, 48000);
      std::vector<float> out;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (i == install_at) {
          EXPECT_EQ(conv->install_incoming(prepared(*plan, 48000, first)), Install::installed);
        }
        if (i == handover_at) {
          EXPECT_EQ(conv->install_incoming(prepared(*plan, 48000, second)), Install::installed);
          conv->begin_handover(960);
        }
        conv->write_input(x[i]);
        for (const std::size_t slot : {conv->active(), conv->other()}) {
          if (slot == conv->other() && !conv->crossfading()) continue;
          const auto [left, right] = conv->kernel_sample(slot);
          out.push_back(left);
          out.push_back(right);
        }
        // Steps the fade only after both slots are read, for the step can change which slot is
        // active and so which output is stored first.
        if (conv->crossfading()) conv->crossfade_step();
        conv->advance_input();
        if (i % 128 == 127) conv->finish_switch();
      }
      EXPECT_FALSE(conv->faulted());
      return out;
    };
    const std::vector<float> baseline = render(cf::Form::baseline);
    const std::vector<float> avx2 = render(cf::Form::avx2_fma);
    // Each sample stores two floats, or four while crossfading, so equal sizes show that both
    // forms faded for equally many samples and keep the indexing below in range.
    ASSERT_EQ(avx2.size(), baseline.size());
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < baseline.size(); ++i) {
      // Comparing bytes tells 0.0 from -0.0, which == would not. Mismatches are counted so that a
      // difference gives one failure and not thousands.
      mismatches += std::memcmp(&avx2[i], &baseline[i], sizeof(float)) != 0;
    }
    EXPECT_EQ(mismatches, 0U);
    // Two silent renders would also match bit for bit, so the output must be shown to carry
    // signal.
    EXPECT_GT(*std::max_element(baseline.begin(), baseline.end()), 1.0F);
  }
}

TEST_F(Convolution, AudioSideNeverAllocates) {
  const auto conv = PartitionedConvolver::empty(plan, 48000);
  // Kernels, input and convolver are built before the probe starts, because preparing them
  // allocates. These local references also outlive the run, so when the convolver drops a kernel
  // it does not destroy it.
  const auto first = prepared(*plan, 48000, {random_signal(5000, 51), random_signal(5000, 52)});
  const auto second = prepared(*plan, 48000, {random_signal(3000, 53)});
  const std::vector<float> x = random_signal(2048, 54);
  tarvik_test::alloc_probe::Probe probe;
  float sink = 0.0F;
  EXPECT_EQ(conv->install_incoming(first), Install::installed);
  for (std::size_t i = 0; i < 300; ++i) sink += step(*conv, x[i], 0).second;
  EXPECT_EQ(conv->install_incoming(second), Install::installed);
  conv->begin_handover(256);
  for (std::size_t i = 300; i < x.size(); ++i) {
    conv->write_input(x[i]);
    // Both slots are read and the fade is stepped on every sample, also before the boundary at 384
    // and after the fade, so the empty-slot and idle paths are measured too. Summing into sink
    // keeps the results in use.
    sink += conv->kernel_sample(conv->active()).first + conv->kernel_sample(conv->other()).first;
    sink += static_cast<float>(conv->crossfade_step());
    conv->advance_input();
    if (i % 128 == 127) conv->finish_switch();
  }
  // The reset keeps installed kernels, so the second one is still there for take_kernels to hand
  // back from slot 1, which leaves the convolver empty.
  conv->reset();
  auto taken = conv->take_kernels();
  EXPECT_EQ(probe.counts(), tarvik_test::alloc_probe::Counts{});
  EXPECT_TRUE(std::isfinite(sink));
  EXPECT_FALSE(conv->holds_any_kernel());
  EXPECT_EQ(taken[0], nullptr);  // the first kernel was released after the switch
  EXPECT_EQ(taken[1], second);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
