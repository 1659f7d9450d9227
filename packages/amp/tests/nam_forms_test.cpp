// The runner's two processor forms (baseline, AVX2 from its own shared object) on the
// shared fixture models: the same input gives the same output within 1e-5 of the output
// peak (the tolerance the runner keeps against the numpy oracle; the forms differ only in
// the order of their sums, 8 lanes wide against 4), each form processes and resets without
// allocating, and a reset returns each to its warmed state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "cpu_form.hpp"
#include "nam.hpp"
#include "support/alloc_probe.hpp"
#include "support/oracle.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_common::cpu_form::Form;

// Builds `file` in `form`, warms it on zeros for its receptive field, then runs `x` in
// uneven blocks (up to the runner's 160) with every heap forbidden; then resets and runs
// `x` again, which must give the same output bit for bit.
std::vector<float> run_in(Form form, const tarvik_amp::nam::ModelFile& file, const std::vector<float>& x) {
  tarvik_common::cpu_form::select(form);
  auto model = tarvik_amp::nam::build_model(file);
  EXPECT_EQ(tarvik_amp::nam::model_form(), form);
  if (!model) {
    ADD_FAILURE() << model.error().message();
    return {};
  }
  tarvik_amp::nam::Model& m = **model;
  std::vector<float> zeros(m.receptive_field(), 0.0f);
  m.process(zeros);
  m.keep_as_reset_state();
  auto run = [&] {
    std::vector<float> y = x;
    const std::size_t sizes[] = {128, 160, 1, 77};
    tarvik_amp::nam::set_eigen_heap_allowed(false);
    tarvik_test::alloc_probe::Probe probe;
    for (std::size_t at = 0, i = 0; at < y.size(); ++i) {
      const std::size_t n = std::min(sizes[i % std::size(sizes)], y.size() - at);
      m.process(std::span<float>(y).subspan(at, n));
      at += n;
    }
    m.reset();
    EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{0, 0})) << tarvik_common::cpu_form::name(form);
    tarvik_amp::nam::set_eigen_heap_allowed(true);
    return y;
  };
  const std::vector<float> first = run();
  EXPECT_EQ(run(), first) << "reset in form " << tarvik_common::cpu_form::name(form);
  return first;
}

class NamForms : public testing::TestWithParam<const char*> {};

TEST_P(NamForms, BothFormsGiveTheSameOutput) {
  if (!tarvik_common::cpu_form::supported(Form::avx2_fma)) {
    GTEST_SKIP() << "this processor runs the baseline form only";
  }
  const auto file =
      tarvik_amp::nam::parse_model_text(tarvik_amp_test::read_file(tarvik_amp_test::nam_fixture(GetParam())));
  ASSERT_TRUE(file) << file.error().message();
  const std::vector<float> x = tarvik_amp_test::noise(4000, 0.3f, 17);
  const Form before = tarvik_common::cpu_form::active();
  const std::vector<float> baseline = run_in(Form::baseline, *file, x);
  const std::vector<float> avx2 = run_in(Form::avx2_fma, *file, x);
  tarvik_common::cpu_form::select(before);
  ASSERT_EQ(baseline.size(), x.size());
  ASSERT_EQ(avx2.size(), x.size());
  float peak = 0.0f;
  for (const float v : baseline) peak = std::max(peak, std::abs(v));
  ASSERT_GT(peak, 0.0f);
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_NEAR(avx2[i], baseline[i], 1e-5 * peak) << GetParam() << " sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, NamForms,
                         testing::Values("wavenet.nam", "wavenet_a1_standard.nam", "lstm.nam",
                                         "slimmable_container.nam"),
                         [](const auto& info) {
                           const std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace TARVIK_UNITY_ID
}  // namespace
