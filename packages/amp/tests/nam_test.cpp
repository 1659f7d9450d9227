// The model runner and the loader on the fixture models: sizes, warm-up, the numpy
// oracle, reset to the warmed state, and allocation-free processing.
#include "nam.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "amp_core.hpp"
#include "support/alloc_probe.hpp"
#include "support/oracle.hpp"

namespace {

using tarvik_amp::amp_core::load_amp_model;
using tarvik_amp::amp_core::LoadedAmpModel;

struct Fixture {
  const char* file;
  std::uint64_t weights;
  std::uint64_t receptive_field;
  std::optional<double> loudness;
};

const Fixture kFixtures[] = {
    {"wavenet.nam", 131, 23, -20.020729064941406},
    {"wavenet_a1_standard.nam", 13802, 4093, std::nullopt},
    {"lstm.nam", 70, 24000, -37.8406867980957},
    {"slimmable_container.nam", 842, 4093, -25.50621795654297},
};

class NamFixtures : public testing::TestWithParam<Fixture> {};

TEST_P(NamFixtures, ParsesWithItsSizes) {
  const Fixture& f = GetParam();
  const auto file =
      tarvik_amp::nam::parse_model_text(tarvik_amp_test::read_file(tarvik_amp_test::nam_fixture(f.file)));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->weights.size(), f.weights);
  const auto model = tarvik_amp::nam::build_model(*file);
  ASSERT_TRUE(model);
  EXPECT_EQ((*model)->receptive_field(), f.receptive_field);

  const auto loaded =
      load_amp_model(tarvik_amp_test::read_file(tarvik_amp_test::nam_fixture(f.file)), 48000, 128);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->receptive_field, f.receptive_field);
  EXPECT_EQ((*loaded)->model_rate, 48000.0);
  EXPECT_FALSE((*loaded)->conversion);
  ASSERT_EQ((*loaded)->loudness.has_value(), f.loudness.has_value());
  if (f.loudness) {
    // Held in single precision by the runner, then widened.
    EXPECT_EQ(*(*loaded)->loudness, static_cast<double>(static_cast<float>(*f.loudness)));
  }
}

// After the same warm-up zeros, 10,000 samples of seeded noise give the numpy forward
// pass's output within 1e-5 of the output peak.
TEST_P(NamFixtures, MatchesTheNumpyOracle) {
  const Fixture& f = GetParam();
  const auto path = tarvik_amp_test::nam_fixture(f.file);
  auto loaded = load_amp_model(tarvik_amp_test::read_file(path), 48000, 128);
  ASSERT_TRUE(loaded);
  const std::vector<float> x = tarvik_amp_test::noise(10000, 0.1f, 42);
  tarvik_amp_test::TempDir dir;
  tarvik_amp_test::write_raw(dir.path() / "in.f32", x);
  ASSERT_TRUE(tarvik_amp_test::run_oracle(
      "nam_oracle.py", {path.string(), (dir.path() / "in.f32").string(), (dir.path() / "out.f32").string()}));
  const auto expected = tarvik_amp_test::read_raw<float>(dir.path() / "out.f32");
  ASSERT_EQ(expected.size(), x.size());

  std::vector<float> y = x;
  // Uneven blocks, up to the runner's 160.
  const std::size_t sizes[] = {128, 160, 1, 77, 128};
  for (std::size_t at = 0, i = 0; at < y.size(); ++i) {
    const std::size_t n = std::min(sizes[i % std::size(sizes)], y.size() - at);
    (*loaded)->process(std::span<float>(y).subspan(at, n));
    at += n;
  }
  float peak = 0.0f;
  for (const float v : expected) peak = std::max(peak, std::abs(v));
  ASSERT_GT(peak, 0.0f);
  for (std::size_t i = 0; i < y.size(); ++i) {
    ASSERT_NEAR(y[i], expected[i], 1e-5 * peak) << f.file << " sample " << i;
  }
}

// A reset returns to the warmed state: the same input then gives the same output, bit
// for bit, as right after loading.
TEST_P(NamFixtures, ResetRestoresTheWarmedState) {
  const Fixture& f = GetParam();
  auto loaded = load_amp_model(tarvik_amp_test::read_file(tarvik_amp_test::nam_fixture(f.file)), 48000, 128);
  ASSERT_TRUE(loaded);
  const std::vector<float> x = tarvik_amp_test::noise(1000, 0.2f, 8);
  auto run = [&] {
    std::vector<float> y = x;
    for (std::size_t at = 0; at < y.size(); at += 100) {
      (*loaded)->process(std::span<float>(y).subspan(at, 100));
    }
    return y;
  };
  const std::vector<float> first = run();
  (void)run();
  (*loaded)->reset();
  EXPECT_EQ(run(), first);
}

TEST_P(NamFixtures, ProcessAndResetDoNotAllocate) {
  const Fixture& f = GetParam();
  auto loaded = load_amp_model(tarvik_amp_test::read_file(tarvik_amp_test::nam_fixture(f.file)), 48000, 128);
  ASSERT_TRUE(loaded);
  tarvik_amp::nam::Model& model = *(*loaded)->model;
  std::vector<float> block = tarvik_amp_test::noise(tarvik_amp::nam::kMaxBlock, 0.1f, 3);
  tarvik_amp::nam::set_eigen_heap_allowed(false);
  {
    tarvik_test::alloc_probe::Probe probe;
    for (int i = 0; i < 1000; ++i) {
      model.process(block);
      model.reset();
    }
    EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{0, 0}));
  }
  tarvik_amp::nam::set_eigen_heap_allowed(true);
}

INSTANTIATE_TEST_SUITE_P(Models, NamFixtures, testing::ValuesIn(kFixtures), [](const auto& info) {
  std::string name = info.param.file;
  return name.substr(0, name.find('.'));
});

// Synthetic models for the paths the fixtures do not take: every activation, gated
// layers, stacked LSTM layers; seeded random weights, checked against the numpy oracle.
struct Synthetic {
  const char* name;
  const char* activation;  // WaveNet activation, or nullptr for an LSTM
  bool gated;
};

class NamSynthetic : public testing::TestWithParam<Synthetic> {};

std::string synthetic_model(const Synthetic& s) {
  nlohmann::ordered_json j;
  j["version"] = "0.5.4";
  std::uint64_t count = 0;
  if (s.activation != nullptr) {
    j["architecture"] = "WaveNet";
    auto array = [&](int in, int head, int ch, std::vector<int> dil, bool bias) {
      return nlohmann::ordered_json{
          {"input_size", in}, {"condition_size", 1}, {"head_size", head},          {"channels", ch},
          {"kernel_size", 3}, {"dilations", dil},    {"activation", s.activation}, {"gated", s.gated},
          {"head_bias", bias}};
    };
    j["config"] = {{"layers", {array(1, 3, 4, {1, 2, 4}, false), array(4, 1, 3, {8, 1}, true)}},
                   {"head", nullptr},
                   {"head_scale", 0.1}};
    tarvik_amp::nam::WaveNetConfig c;
    for (const auto& a : j["config"]["layers"]) {
      tarvik_amp::nam::LayerArrayConfig la;
      la.input_size = a["input_size"];
      la.condition_size = 1;
      la.head_size = a["head_size"];
      la.channels = a["channels"];
      la.kernel_size = 3;
      la.dilations = a["dilations"].get<std::vector<std::uint32_t>>();
      la.gated = s.gated;
      la.head_bias = a["head_bias"];
      c.arrays.push_back(la);
    }
    count = *tarvik_amp::nam::expected_weight_count(c);
  } else {
    j["architecture"] = "LSTM";
    j["config"] = {{"input_size", 1}, {"hidden_size", 4}, {"num_layers", 2}};
    count = *tarvik_amp::nam::expected_weight_count(tarvik_amp::nam::LstmConfig{2, 1, 4});
  }
  std::mt19937 gen(17);
  std::uniform_real_distribution<float> d(-0.8f, 0.8f);
  std::vector<float> w(count);
  for (float& v : w) v = d(gen);
  j["weights"] = w;
  j["sample_rate"] = 48000;
  return j.dump();
}

TEST_P(NamSynthetic, MatchesTheNumpyOracle) {
  const std::string text = synthetic_model(GetParam());
  tarvik_amp_test::TempDir dir;
  const auto path = dir.path() / "model.nam";
  { std::ofstream(path) << text; }
  auto loaded = load_amp_model(text, 48000, 128);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const std::vector<float> x = tarvik_amp_test::noise(3000, 0.5f, 21);
  tarvik_amp_test::write_raw(dir.path() / "in.f32", x);
  ASSERT_TRUE(tarvik_amp_test::run_oracle(
      "nam_oracle.py", {path.string(), (dir.path() / "in.f32").string(), (dir.path() / "out.f32").string()}));
  const auto expected = tarvik_amp_test::read_raw<float>(dir.path() / "out.f32");
  std::vector<float> y = x;
  for (std::size_t at = 0; at < y.size(); at += 150) {
    (*loaded)->process(std::span<float>(y).subspan(at, std::min<std::size_t>(150, y.size() - at)));
  }
  float peak = 0.0f;
  for (const float v : expected) peak = std::max(peak, std::abs(v));
  ASSERT_GT(peak, 0.0f);
  for (std::size_t i = 0; i < y.size(); ++i) {
    ASSERT_NEAR(y[i], expected[i], 1e-5 * peak) << GetParam().name << " sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NamSynthetic,
    testing::Values(Synthetic{"relu", "ReLU", false}, Synthetic{"sigmoid", "Sigmoid", false},
                    Synthetic{"hardtanh", "Hardtanh", false}, Synthetic{"leaky", "LeakyReLU", false},
                    Synthetic{"fasttanh_gated", "Fasttanh", true}, Synthetic{"tanh_gated", "Tanh", true},
                    Synthetic{"lstm2", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The standard model has no "sample_rate": it runs at 48 kHz, with a conversion only on a
// device at another rate; at 44.1 kHz its conversion runs allocation-free too.
TEST(NamStandard, ConvertsOnlyAt44100) {
  const std::string bytes =
      tarvik_amp_test::read_file(tarvik_amp_test::nam_fixture("wavenet_a1_standard.nam"));
  auto at48 = load_amp_model(bytes, 48000, 128);
  ASSERT_TRUE(at48);
  EXPECT_FALSE((*at48)->conversion);
  auto at44 = load_amp_model(bytes, 44100, 128);
  ASSERT_TRUE(at44);
  ASSERT_TRUE((*at44)->conversion);
  EXPECT_EQ((*at44)->model_rate, 48000.0);
  EXPECT_EQ((*at44)->conversion->model_block(), 140u);

  std::vector<float> block = tarvik_amp_test::noise(128, 0.1f, 5);
  tarvik_amp::nam::set_eigen_heap_allowed(false);
  {
    tarvik_test::alloc_probe::Probe probe;
    for (int i = 0; i < 200; ++i) {
      (*at44)->process(block);
    }
    (*at44)->reset();
    EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{0, 0}));
  }
  tarvik_amp::nam::set_eigen_heap_allowed(true);
}

// A model as wide as the runner allows (64 channels, gated) still processes without heap.
TEST(NamBounds, WidestGatedModelRunsWithoutHeap) {
  tarvik_amp::nam::ModelFile file;
  tarvik_amp::nam::WaveNetConfig config;
  tarvik_amp::nam::LayerArrayConfig a;
  a.input_size = 1;
  a.condition_size = 1;
  a.head_size = 1;
  a.channels = 64;
  a.kernel_size = 3;
  a.dilations = {1, 2, 4, 8};
  a.gated = true;
  a.head_bias = true;
  config.arrays.push_back(a);
  config.head_scale = 0.02;
  file.weights.assign(*tarvik_amp::nam::expected_weight_count(config), 0.01f);
  file.config = config;
  auto model = tarvik_amp::nam::build_model(file);
  ASSERT_TRUE(model);
  std::vector<float> block = tarvik_amp_test::noise(tarvik_amp::nam::kMaxBlock, 0.1f, 6);
  tarvik_amp::nam::set_eigen_heap_allowed(false);
  {
    tarvik_test::alloc_probe::Probe probe;
    for (int i = 0; i < 50; ++i) {
      (*model)->process(block);
    }
    EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{0, 0}));
  }
  tarvik_amp::nam::set_eigen_heap_allowed(true);
  for (const float v : block) {
    EXPECT_TRUE(std::isfinite(v));
  }
}

}  // namespace
