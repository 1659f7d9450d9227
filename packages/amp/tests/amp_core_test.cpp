// Amp model loading: each refusal with its code, text and details, made from the fixture
// models by test code; the rate step; the warm-up count; the bounds on hostile files.
#include "amp_core.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "support/alloc_probe.hpp"
#include "support/oracle.hpp"

namespace {

using tarvik_amp::amp_core::AmpModelRefusal;
using tarvik_amp::amp_core::load_amp_model;
using Details = std::vector<std::pair<std::string, double>>;

nlohmann::ordered_json fixture_json(const char* name) {
  return nlohmann::ordered_json::parse(tarvik_amp_test::read_file(tarvik_amp_test::nam_fixture(name)));
}

AmpModelRefusal refusal_of(const std::string& bytes, std::uint32_t rate = 48000) {
  auto got = load_amp_model(bytes, rate, 128);
  EXPECT_FALSE(got) << "loaded: " << bytes.substr(0, 80);
  if (got) {
    return AmpModelRefusal(AmpModelRefusal::UnsupportedFeature{});
  }
  return got.error();
}

TEST(LoadAmpModel, RefusalsCarryCodeTextAndDetails) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string code;
    std::string text;
    Details details;
  };
  auto wavenet = fixture_json("wavenet.nam");
  std::vector<Case> cases;
  cases.push_back({"not utf8",
                   std::string("\xFF\xFE\x00", 3),
                   "amp-model-not-utf8",
                   "amp model bytes are not UTF-8",
                   {}});
  cases.push_back(
      {"lone surrogate", "\"\xED\xA0\x80\"", "amp-model-not-utf8", "amp model bytes are not UTF-8", {}});
  cases.push_back({"not json", "{", "amp-model-malformed-json", "amp model is not readable .nam JSON", {}});
  cases.push_back(
      {"not a model", "[1, 2]", "amp-model-malformed-json", "amp model is not readable .nam JSON", {}});
  {
    auto j = wavenet;
    j.erase("weights");
    cases.push_back(
        {"no weights", j.dump(), "amp-model-malformed-json", "amp model is not readable .nam JSON", {}});
  }
  {
    auto j = wavenet;
    j["weights"].erase(j["weights"].size() - 1);
    cases.push_back({"130 weights",
                     j.dump(),
                     "amp-model-weight-count-mismatch",
                     "amp model config implies 131 weights but the file has 130",
                     {{"expected", 131}, {"found", 130}}});
  }
  {
    // Deep inside the config, where the runner would ignore it: the pre-check refuses.
    auto j = wavenet;
    j["config"]["layers"][1]["extra"] = {{"architecture", "ConvNet"}};
    cases.push_back({"nested ConvNet",
                     j.dump(),
                     "amp-model-unsupported-architecture",
                     "amp model declares an architecture this core cannot run",
                     {}});
  }
  {
    auto j = wavenet;
    j["architecture"] = "Linear";
    cases.push_back({"Linear",
                     j.dump(),
                     "amp-model-unsupported-architecture",
                     "amp model declares an architecture this core cannot run",
                     {}});
  }
  for (const auto& [value, detail] : std::vector<std::pair<nlohmann::ordered_json, double>>{
           {2, 2}, {-1, 0}, {"x", 0}, {2.5, 0}, {3.0, 3}, {nullptr, 0}}) {
    auto j = wavenet;
    j["config"]["layers"][0]["head_dilation"] = value;
    cases.push_back({"head_dilation " + value.dump(),
                     j.dump(),
                     "amp-model-head-dilation-unsupported",
                     "amp model carries head_dilation " + std::to_string(static_cast<int>(detail)) +
                         ", which this core cannot render",
                     {{"dilation", detail}}});
  }
  {
    auto j = wavenet;
    j["sample_rate"] = 96000;
    cases.push_back(
        {"96 kHz",
         j.dump(),
         "amp-model-unconvertible-rate",
         "amp model was captured at 96000 Hz, which this host cannot convert to the stream's 48000 Hz",
         {{"modelSampleRate", 96000}, {"streamSampleRate", 48000}}});
  }
  {
    auto j = wavenet;
    j["sample_rate"] = 44100.5;
    cases.push_back({"44100.5 Hz", j.dump(), "amp-model-unconvertible-rate",
                     "amp model was captured at 44100.5 Hz, which this host cannot convert to the stream's 48000 Hz",
                     {{"modelSampleRate", 44100.5}, {"streamSampleRate", 48000}}});
  }
  for (const double rate : {0.0, -48000.0, 4294967296.0, 44101.0}) {
    auto j = wavenet;
    j["sample_rate"] = rate;
    cases.push_back({"rate " + std::to_string(rate),
                     j.dump(),
                     "amp-model-unconvertible-rate",
                     "",
                     {{"modelSampleRate", rate}, {"streamSampleRate", 48000}}});
  }
  {
    auto j = wavenet;
    j["config"]["head"] = {{"kind", "x"}};
    cases.push_back({"model-level head",
                     j.dump(),
                     "amp-model-unsupported-feature",
                     "amp model uses a feature this core does not implement",
                     {}});
  }
  {
    auto j = wavenet;
    j["config"]["layers"][0]["bottleneck"] = 2;
    cases.push_back({"A2 bottleneck", j.dump(), "amp-model-unsupported-feature", "", {}});
  }
  {
    auto j = wavenet;
    j["config"]["layers"][0]["activation"] = {{"type", "PReLU"}};
    cases.push_back({"activation object", j.dump(), "amp-model-unsupported-feature", "", {}});
  }
  {
    auto j = wavenet;
    j["config"]["layers"][0]["activation"] = "SiLU";
    cases.push_back({"unknown activation", j.dump(), "amp-model-unsupported-feature", "", {}});
  }
  {
    auto j = wavenet;
    j["weights"][5] = 1e300;
    cases.push_back({"weight beyond float", j.dump(), "amp-model-unsupported-feature", "", {}});
  }
  {
    // Channels that would overflow the weight count: refused before any allocation.
    auto j = wavenet;
    j["config"]["layers"][0]["channels"] = 4294967295ULL;
    cases.push_back({"huge channels", j.dump(), "amp-model-unsupported-feature", "", {}});
  }
  {
    auto j = fixture_json("slimmable_container.nam");
    j["config"]["submodels"][1]["max_value"] = 0.2;
    cases.push_back({"container order", j.dump(), "amp-model-unsupported-feature", "", {}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AmpModelRefusal r = refusal_of(c.bytes);
    EXPECT_EQ(r.code(), c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(r.message(), c.text);
    }
    EXPECT_EQ(r.details(), c.details);
  }
}

TEST(LoadAmpModel, AcceptedVariants) {
  auto wavenet = fixture_json("wavenet.nam");
  {
    // "head_dilation" 1.0 (and 1) passes the pre-check anywhere; "architecture" inside
    // "metadata" is not looked at.
    auto j = wavenet;
    j["head_dilation"] = 1.0;
    j["config"]["layers"][0]["head_dilation"] = 1;
    j["metadata"]["architecture"] = "ConvNet";
    const auto got = load_amp_model(j.dump(), 48000, 128);
    ASSERT_TRUE(got) << got.error().message();
  }
  {
    // A non-string "architecture" deeper down is walked into, not checked.
    auto j = wavenet;
    j["config"]["extra"] = {{"architecture", {{"architecture", "WaveNet"}}}};
    ASSERT_TRUE(load_amp_model(j.dump(), 48000, 128));
  }
  {
    // No "sample_rate": 48 kHz, converted on a 44.1 kHz device.
    auto j = wavenet;
    j.erase("sample_rate");
    const auto got = load_amp_model(j.dump(), 44100, 128);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->model_rate, 48000.0);
    ASSERT_TRUE((*got)->conversion);
  }
  {
    // A 44.1 kHz model on a 48 kHz device gets a conversion; null metadata means no loudness.
    auto j = wavenet;
    j["sample_rate"] = 44100.0;
    j["metadata"] = nullptr;
    const auto got = load_amp_model(j.dump(), 48000, 128);
    ASSERT_TRUE(got);
    EXPECT_TRUE((*got)->conversion);
    EXPECT_FALSE((*got)->loudness);
  }
  {
    // The container's own loudness wins over its submodel's.
    auto j = fixture_json("slimmable_container.nam");
    j["metadata"] = {{"loudness", -12.5}};
    const auto got = load_amp_model(j.dump(), 48000, 128);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->loudness, -12.5);
  }
}

TEST(LoadAmpModel, StreamRateIsChecked) {
  const std::string bytes = tarvik_amp_test::read_file(tarvik_amp_test::nam_fixture("wavenet.nam"));
  const AmpModelRefusal r = refusal_of(bytes, 0);
  EXPECT_EQ(r.code(), "amp-model-unconvertible-rate");
  EXPECT_EQ(r.details(), (Details{{"modelSampleRate", 48000}, {"streamSampleRate", 0}}));
  EXPECT_EQ(refusal_of(bytes, 32000).code(), "amp-model-unconvertible-rate");  // C = 192 > 160
}

// A dilation of 2^40 would ask for a huge history and a long warm-up: refused from the
// configuration alone, with little allocated beyond the JSON document.
TEST(LoadAmpModel, HostileSizesAreRefusedCheaply) {
  const std::vector<std::pair<std::string, nlohmann::ordered_json>> edits = {{"dilation", 1ULL << 40},
                                                                             {"kernel_size", 1ULL << 20}};
  for (const auto& [key, value] : edits) {
    auto j = fixture_json("wavenet.nam");
    if (key == "dilation") {
      j["config"]["layers"][0]["dilations"][1] = value;
    } else {
      j["config"]["layers"][0]["kernel_size"] = value;
    }
    const std::string bytes = j.dump();
    tarvik_test::alloc_probe::Counts counts;
    std::optional<AmpModelRefusal> refusal;
    {
      tarvik_test::alloc_probe::Probe probe;
      auto got = load_amp_model(bytes, 48000, 128);
      counts = probe.counts();
      if (!got) refusal = got.error();
    }
    ASSERT_TRUE(refusal) << key;
    EXPECT_EQ(refusal->code(), "amp-model-unsupported-feature") << key;
    EXPECT_LT(counts.bytes, 1u << 20) << key;
  }
  {
    // Many wide layers: the state bound (64 MiB) refuses before the weights are compared.
    auto j = fixture_json("wavenet.nam");
    j["config"]["layers"][0]["channels"] = 64;
    j["config"]["layers"][0]["dilations"] = std::vector<int>(20000, 1);
    j["config"]["layers"][1]["input_size"] = 64;
    const std::string bytes = j.dump();
    tarvik_test::alloc_probe::Probe probe;
    const AmpModelRefusal r = refusal_of(bytes);
    EXPECT_LT(probe.counts().bytes, 4u << 20);
    EXPECT_EQ(r.code(), "amp-model-unsupported-feature");
  }
  {
    // The LSTM's half-second warm-up is bounded too.
    auto j = fixture_json("lstm.nam");
    j["config"]["hidden_size"] = 100000;
    EXPECT_EQ(refusal_of(j.dump()).code(), "amp-model-unsupported-feature");
  }
}

// A WaveNet of the small fixture's shape with its first array widened: `layers` gated
// layers of 64 channels and kernel 1 (no history), the second array's dilations as
// given; every weight 0, as many as the configuration implies.
std::string wide_wavenet(std::size_t layers, std::vector<int> second_dilations, std::uint64_t& weights) {
  auto j = fixture_json("wavenet.nam");
  auto& first = j["config"]["layers"][0];
  first["channels"] = 64;
  first["kernel_size"] = 1;
  first["gated"] = true;
  first["dilations"] = std::vector<int>(layers, 1);
  j["config"]["layers"][1]["input_size"] = 64;
  j["config"]["layers"][1]["dilations"] = second_dilations;
  j["weights"] = nlohmann::ordered_json::array();
  auto counted = tarvik_amp::nam::parse_model_text(j.dump());
  EXPECT_FALSE(counted);
  weights = counted ? 0 : counted.error().expected;
  j["weights"] = std::vector<float>(weights, 0.0f);
  return j.dump();
}

// The work a model asks for is bounded: per second of audio (weights x model rate) and
// for its warm-up on the connection thread (weights x warm-up samples). Past either, the
// model is refused as an unsupported feature before anything of it is built or run.
TEST(LoadAmpModel, ModelsAskingForMoreWorkThanABlockAffordsAreRefused) {
  using tarvik_amp::nam::kMaxWarmUpWork;
  using tarvik_amp::nam::kMaxWorkPerSecond;
  // The standard model is well inside both bounds.
  const std::string standard = tarvik_amp_test::read_file(tarvik_amp_test::nam_fixture("wavenet_a1_standard.nam"));
  auto parsed = tarvik_amp::nam::parse_model_text(standard);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->weights.size(), 13'802u);
  EXPECT_LT(13'802ull * 48'000 * 6, kMaxWorkPerSecond);
  EXPECT_TRUE(load_amp_model(standard, 48000, 128));

  // About 100,000 weights with a warm-up of one block: cheap to warm, too costly to run.
  std::uint64_t weights = 0;
  const std::string heavy = wide_wavenet(8, {1}, weights);
  ASSERT_GT(weights * 48'000, kMaxWorkPerSecond);
  ASSERT_LT(weights * 128, kMaxWarmUpWork);
  std::uint64_t refused_bytes = 0;
  {
    tarvik_test::alloc_probe::Probe probe;
    EXPECT_EQ(refusal_of(heavy).code(), "amp-model-unsupported-feature");
    refused_bytes = probe.counts().bytes;
  }
  // The same model captured at a lower rate fits; the refusal came before the model was
  // built (it allocated less than this load of a file of the same size).
  auto slow = nlohmann::ordered_json::parse(heavy);
  slow["sample_rate"] = 22050;
  ASSERT_LE(weights * 22'050, kMaxWorkPerSecond);
  {
    const std::string slow_text = slow.dump();
    tarvik_test::alloc_probe::Probe probe;
    EXPECT_TRUE(load_amp_model(slow_text, 44100, 128));
    EXPECT_LT(refused_bytes, probe.counts().bytes);
  }

  // Half as many weights, affordable per second, but a receptive field of 131,071
  // samples: a warm-up of 131,072 x weights multiply-adds.
  const std::string long_warm = wide_wavenet(4, {16384, 16384, 16384, 16383}, weights);
  ASSERT_LE(weights * 48'000, kMaxWorkPerSecond);
  ASSERT_GT(weights * 131'072, kMaxWarmUpWork);
  EXPECT_EQ(refusal_of(long_warm).code(), "amp-model-unsupported-feature");

  // An LSTM's work grows with the square of its hidden size.
  auto lstm = fixture_json("lstm.nam");
  lstm["config"]["hidden_size"] = 200;
  lstm["weights"] = std::vector<float>(4 * 200 * 201 + 4 * 200 + 2 * 200 + 200 + 1, 0.0f);
  EXPECT_EQ(refusal_of(lstm.dump()).code(), "amp-model-unsupported-feature");
}

// Nesting as deep as the reader allows: the pre-check walks it without recursion.
TEST(LoadAmpModel, DeepNestingIsWalked) {
  std::string deep = "{\"architecture\":\"WaveNet\",\"x\":";
  for (int i = 0; i < 120; ++i) deep += "[";
  deep += "{\"architecture\":\"ConvNet\"}";
  for (int i = 0; i < 120; ++i) deep += "]";
  deep += "}";
  EXPECT_EQ(refusal_of(deep).code(), "amp-model-unsupported-architecture");
  std::string too_deep(200, '[');
  too_deep += std::string(200, ']');
  EXPECT_EQ(refusal_of(too_deep).code(), "amp-model-malformed-json");
}

TEST(RefusalFor, MapsTheRunnerFailureClasses) {
  using tarvik_amp::amp_core::refusal_for;
  using tarvik_amp::nam::ErrorKind;
  EXPECT_EQ(refusal_for({ErrorKind::NotModelFile, 0, 0, ""}).code(), "amp-model-malformed-json");
  EXPECT_EQ(refusal_for({ErrorKind::UnbuildableArchitecture, 0, 0, ""}).code(), "amp-model-unsupported-architecture");
  EXPECT_EQ(refusal_for({ErrorKind::Other, 0, 0, ""}).code(), "amp-model-unsupported-feature");
  const AmpModelRefusal m = refusal_for({ErrorKind::WeightCountMismatch, 18446744073709551615ULL, 3, ""});
  EXPECT_EQ(m.code(), "amp-model-weight-count-mismatch");
  EXPECT_EQ(m.text(), "amp model config implies 18446744073709551615 weights but the file has 3");
}

class CountingModel final : public tarvik_amp::nam::Model {
 public:
  void process(std::span<float> samples) noexcept override {
    ++blocks;
    for (const float v : samples) {
      nonzero = nonzero || v != 0.0f;
    }
    sizes_ok = sizes_ok && samples.size() == 128;
  }
  void reset() noexcept override {}
  void keep_as_reset_state() noexcept override { kept = true; }
  std::uint64_t receptive_field() const noexcept override { return 0; }
  int blocks = 0;
  bool nonzero = false;
  bool sizes_ok = true;
  bool kept = false;
};

TEST(Warm, RunsCeilRfOver128BlocksOfZeros) {
  for (const auto& [rf, blocks] : std::vector<std::pair<std::uint64_t, int>>{
           {8191, 64}, {4093, 32}, {23, 1}, {128, 1}, {129, 2}, {24000, 188}, {0, 0}}) {
    CountingModel m;
    tarvik_amp::amp_core::warm(m, rf);
    EXPECT_EQ(m.blocks, blocks) << rf;
    EXPECT_FALSE(m.nonzero);
    EXPECT_TRUE(m.sizes_ok);
    EXPECT_TRUE(m.kept);
  }
}

TEST(Utf8, Validator) {
  using tarvik_amp::amp_core::is_utf8;
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB8"));
  for (const std::string& bad :
       {std::string("\xC0\xAF"), std::string("\xE0\x80\xAF"), std::string("\xED\xA0\x80"),
        std::string("\xF4\x90\x80\x80"), std::string("\xC3"), std::string("\x80"),
        std::string("\xF8\x88\x80\x80\x80")}) {
    EXPECT_FALSE(is_utf8(bad));
  }
}

}  // namespace
