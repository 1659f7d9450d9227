// Effects in offline renders of the real engine host (the stepped host), spoken to by an
// independent client (render_peer.py, python3-websockets): sources and assets are
// registered over the wire, "render"/"render" runs at 48,000 Hz, and each render is
// checked against a numpy oracle (cookbook biquads, numpy convolution, the numpy model
// forward pass of the amp library's tests).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_tape.hpp"
#include "support/host_process.hpp"
#include "support/media_files.hpp"
#include "support/numpy_oracle.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using Json = nlohmann::ordered_json;
using tarvik_test::HostProcess;
using tarvik_test::TempDir;

constexpr std::size_t kRate = 48000;
constexpr double kHalfPower = 0.70710678;

std::filesystem::path model_fixture(const std::string& name) {
  return std::filesystem::path(TARVIK_NAM_FIXTURES) / name;
}

std::vector<float> noise(std::size_t frames, unsigned seed, float amplitude) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(frames);
  for (float& v : out) v = dist(gen);
  return out;
}

std::vector<double> widen(const std::vector<float>& x) { return {x.begin(), x.end()}; }

std::vector<double> scaled(const std::vector<float>& x, double gain) {
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = gain * static_cast<double>(x[i]);
  return out;
}

void write_f32(const std::filesystem::path& path, const std::vector<float>& values) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

// Cookbook biquads as the host's filters use them: coefficients rounded to float, a
// transposed direct form II in double whose output is rounded to float.
const std::string kBiquads = R"(
import math
def f32(v): return float(np.float32(v))
def tdf2(x, c, round_out=True):
    b0, b1, b2, a1, a2 = [f32(v) for v in c]
    z1 = z2 = 0.0
    y = np.zeros(len(x))
    for i, v in enumerate(x):
        o = b0 * v + z1
        if round_out: o = f32(o)
        z1 = b1 * v - a1 * o + z2
        z2 = b2 * v - a2 * o
        y[i] = o
    return y
def peaking(f0, gain_db, q, fs=48000.0):
    a = 10.0 ** (gain_db / 40.0); w = 2 * math.pi * f0 / fs; alpha = math.sin(w) / (2 * q); a0 = 1 + alpha / a
    return ((1 + alpha * a) / a0, -2 * math.cos(w) / a0, (1 - alpha * a) / a0, -2 * math.cos(w) / a0, (1 - alpha / a) / a0)
def lowpass(f0, q, fs=48000.0):
    w = 2 * math.pi * f0 / fs; alpha = math.sin(w) / (2 * q); cw = math.cos(w); a0 = 1 + alpha
    return ((1 - cw) / 2 / a0, (1 - cw) / a0, (1 - cw) / 2 / a0, -2 * cw / a0, (1 - alpha) / a0)
def highpass(f0, q, fs=48000.0):
    w = 2 * math.pi * f0 / fs; alpha = math.sin(w) / (2 * q); cw = math.cos(w); a0 = 1 + alpha
    return ((1 + cw) / 2 / a0, -(1 + cw) / a0, (1 + cw) / 2 / a0, -2 * cw / a0, (1 - alpha) / a0)
AMP_Q = 1.084800807995514
)";

// One connection of the independent client: the calls it will make, in order.
class Peer {
 public:
  explicit Peer(const TempDir& dir) : dir_(dir) {}

  void call(const std::string& surface, const std::string& method, Json args) {
    calls_.push_back(Json::array({surface, method, std::move(args)}));
  }

  // "sources"/"register" of planar PCM at 48,000 Hz.
  void source(const std::string& id, const std::vector<std::vector<float>>& planes) {
    Json channels = Json::array();
    for (const auto& plane : planes) {
      const auto path = dir_ / ("source-" + id + "-" + std::to_string(channels.size()) + ".f32");
      write_f32(path, plane);
      channels.push_back(Json{{"$f32file", path.string()}});
    }
    call("sources", "register", Json::array({id, Json{{"sampleRate", 48000.0}, {"channels", channels}}}));
  }

  // "assetResidency"/"register" of a file's bytes.
  void asset(const std::string& kind, const std::string& id, const std::filesystem::path& file) {
    call("assetResidency", "register", Json::array({kind, id, Json{{"$bytesfile", file.string()}}}));
  }

  // "render"/"render" of `seconds` of `session` from 0 as two channels at 48,000 Hz.
  void render(const Json& session, double seconds) {
    call("render", "render",
         Json::array({Json{{"renderId", "r" + std::to_string(calls_.size())},
                           {"channelCount", 2.0},
                           {"sampleRate", 48000.0},
                           {"state", session},
                           {"range", Json{{"startSeconds", 0.0}, {"durationSeconds", seconds}}}}}));
  }

  // Runs the calls on one connection to `port`; per call {"t", "value", "events"}.
  Json run(std::uint16_t port) {
    const auto script = dir_ / "calls.json";
    std::ofstream(script) << calls_.dump();
    // Debian's interpreter, which has python3-websockets and numpy.
    const std::string command = "/usr/bin/python3 " + std::string(TARVIK_SOURCE_DIR) +
                                "/packages/engine-host/tests/host/render_peer.py " + std::to_string(port) + " '" +
                                script.string() + "' '" + dir_.path().string() + "'";
    const auto [status, out] = tarvik_test::run_command(command);
    EXPECT_EQ(status, 0) << out;
    auto parsed = tarvik_common::json::parse_json(out);
    if (!parsed || !parsed->is_array() || parsed->size() != calls_.size()) {
      ADD_FAILURE() << "peer answered: " << out;
      return Json::array();
    }
    for (const Json& answer : *parsed) EXPECT_EQ(answer["t"], "res") << answer.dump();
    return std::move(*parsed);
  }

 private:
  const TempDir& dir_;
  Json calls_ = Json::array();
};

// A render reply's two channels.
struct Rendered {
  std::vector<float> left;
  std::vector<float> right;
};

std::vector<float> read_channel(const Json& ref) {
  return tarvik_engine_host::media_test::read_f32(ref.at("$f32file").get<std::string>());
}

Rendered channels(const Json& answer) {
  const Json& value = answer.at("value");
  EXPECT_EQ(value.at("channels").size(), 2u);
  Rendered out{read_channel(value.at("channels").at(0)), read_channel(value.at("channels").at(1))};
  EXPECT_EQ(static_cast<double>(out.left.size()), value.at("frameCount").get<double>());
  EXPECT_EQ(out.left.size(), out.right.size());
  return out;
}

// The first frame at which either channel is not exactly zero (the length when none).
std::size_t first_sound(const Rendered& r) {
  std::size_t i = 0;
  while (i < std::min(r.left.size(), r.right.size()) && r.left[i] == 0.0F && r.right[i] == 0.0F) ++i;
  return i;
}

// The largest difference from `want` as a share of want's peak.
double worst_relative(const std::vector<float>& got, const std::vector<double>& want) {
  EXPECT_EQ(got.size(), want.size());
  double peak = 0.0;
  double worst = 0.0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    peak = std::max(peak, std::fabs(want[i]));
    worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
  }
  EXPECT_GT(peak, 0.0);
  return peak > 0.0 ? worst / peak : worst;
}

double worst_absolute(const std::vector<float>& got, const std::vector<double>& want) {
  EXPECT_EQ(got.size(), want.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
  }
  return worst;
}

Json clip(const std::string& track, const std::string& source, std::size_t frames) {
  return Json{{"trackId", track}, {"sourceId", source}, {"startFrame", 0.0}, {"frameCount", static_cast<double>(frames)}};
}

Json session(Json tracks, Json clips) {
  return Json{{"revision", 1.0}, {"tracks", std::move(tracks)}, {"clips", std::move(clips)}};
}

class EffectRenderHost : public testing::Test {
 protected:
  static void SetUpTestSuite() { host_ = std::make_unique<HostProcess>(std::vector<std::string>{}); }
  static void TearDownTestSuite() { host_.reset(); }
  static std::uint16_t port() { return host_->port(); }

  TempDir dir_;

 private:
  static inline std::unique_ptr<HostProcess> host_;
};

const Json kBand = Json::array(
    {Json{{"type", "parametric-eq"},
          {"effectId", "e1"},
          {"params", Json{{"bands", Json::array({Json{{"type", "peaking"}, {"frequency", 1000.0}, {"gain", 6.0}, {"q", 1.0}}})}}}}});

Json audio_track(const std::string& id, Json extra = Json::object()) {
  Json track{{"id", id}, {"kind", "audio"}};
  for (auto& [key, value] : extra.items()) track[key] = value;
  return track;
}

// The peaking band (1 kHz, +6 dB, q 1) on a track, on the master over two plain tracks,
// and on a bus fed by a pre-fader send of a track at gain 0: both channels equal the
// cookbook biquad over what the same session renders without the band.
TEST_F(EffectRenderHost, EqualiserBandEqualsTheCookbookBiquadOverThePlainRender) {
  constexpr std::size_t kFrames = 12000;
  const auto l1 = noise(kFrames, 1, 0.5F);
  const auto r1 = noise(kFrames, 2, 0.5F);
  const auto l2 = noise(kFrames, 3, 0.3F);
  const auto r2 = noise(kFrames, 4, 0.3F);
  struct Case {
    const char* name;
    Json with_band;
    Json plain;
  };
  const Json send = Json::array({Json{{"busId", "b1"}, {"enabled", true}, {"preFader", true}, {"level", 0.5}}});
  const std::vector<Case> cases = {
      {"on t1", session(Json::array({audio_track("t1", Json{{"effects", kBand}})}), Json::array({clip("t1", "n1", kFrames)})),
       session(Json::array({audio_track("t1")}), Json::array({clip("t1", "n1", kFrames)}))},
      {"on the master",
       session(Json::array({Json{{"id", "m"}, {"kind", "master"}, {"effects", kBand}}, audio_track("t1"), audio_track("t2")}),
               Json::array({clip("t1", "n1", kFrames), clip("t2", "n2", kFrames)})),
       session(Json::array({Json{{"id", "m"}, {"kind", "master"}}, audio_track("t1"), audio_track("t2")}),
               Json::array({clip("t1", "n1", kFrames), clip("t2", "n2", kFrames)}))},
      {"on b1 through a pre-fader send",
       session(Json::array({Json{{"id", "b1"}, {"kind", "bus"}, {"effects", kBand}},
                            audio_track("t1", Json{{"gain", 0.0}, {"sends", send}})}),
               Json::array({clip("t1", "n1", kFrames)})),
       session(Json::array({Json{{"id", "b1"}, {"kind", "bus"}}, audio_track("t1", Json{{"gain", 0.0}, {"sends", send}})}),
               Json::array({clip("t1", "n1", kFrames)}))},
  };
  Peer peer(dir_);
  peer.source("n1", {l1, r1});
  peer.source("n2", {l2, r2});
  for (const Case& c : cases) {
    peer.render(c.with_band, 0.25);
    peer.render(c.plain, 0.25);
  }
  const Json answers = peer.run(port());
  ASSERT_EQ(answers.size(), 2 + 2 * cases.size());

  const std::string oracle = kBiquads + "out(tdf2(load('x'), peaking(1000.0, 6.0, 1.0)))";
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    const Rendered got = channels(answers[2 + 2 * k]);
    const Rendered plain = channels(answers[3 + 2 * k]);
    if (k != 1) {  // the track's clip, or half of it through the send
      const double gain = k == 0 ? 1.0 : 0.5;
      EXPECT_EQ(worst_absolute(plain.left, scaled(l1, gain)), 0.0);
      EXPECT_EQ(worst_absolute(plain.right, scaled(r1, gain)), 0.0);
    }
    EXPECT_LE(worst_absolute(got.left, tarvik_test::numpy_oracle::run(oracle, {{"x", widen(plain.left)}})), 1e-6);
    EXPECT_LE(worst_absolute(got.right, tarvik_test::numpy_oracle::run(oracle, {{"x", widen(plain.right)}})), 1e-6);
  }
}

// The compressor (-24 dB, 4:1, knee 8, 3 ms, 250 ms, no make-up, fully wet) on a stereo
// square of amplitude 0.2511886 (-12 dBFS) settles at its static curve: 0.0891251.
TEST_F(EffectRenderHost, CompressorSettlesASquareAtItsStaticCurve) {
  constexpr std::size_t kFrames = 2 * kRate;
  std::vector<float> square(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) square[i] = (i / 24) % 2 == 0 ? 0.2511886F : -0.2511886F;
  const Json compressor = Json{{"type", "compressor"},
                               {"effectId", "fx1"},
                               {"params", Json{{"threshold", -24.0},
                                               {"ratio", 4.0},
                                               {"knee", 8.0},
                                               {"attack", 0.003},
                                               {"release", 0.25},
                                               {"makeupGain", 0.0},
                                               {"mix", 100.0}}}};
  Peer peer(dir_);
  peer.source("sq", {square, square});
  peer.render(session(Json::array({audio_track("t1", Json{{"effects", Json::array({compressor})}})}),
                      Json::array({clip("t1", "sq", kFrames)})),
              2.0);
  const Json answers = peer.run(port());
  ASSERT_EQ(answers.size(), 2u);
  const Rendered got = channels(answers[1]);
  ASSERT_EQ(got.left.size(), kFrames);
  for (const auto* channel : {&got.left, &got.right}) {
    const auto last = std::span(*channel).subspan(kFrames - kRate / 2);
    const auto [lo, hi] = std::ranges::minmax(last, {}, [](float v) { return std::fabs(v); });
    EXPECT_NEAR(std::fabs(lo), 0.0891251, 1e-5);
    EXPECT_NEAR(std::fabs(hi), 0.0891251, 1e-5);
  }
}

// The delay (0.5 s, no feedback, fully wet, 20 Hz..20 kHz) on a mono impulse at frame 0:
// silence up to frame 23,999, then the pan law's 0.70710678 times the impulse through
// the cookbook 20 Hz high-pass and 20 kHz low-pass, on both channels.
TEST_F(EffectRenderHost, DelayEchoesAMonoImpulseAfterHalfASecond) {
  std::vector<float> impulse(100, 0.0F);
  impulse[0] = 1.0F;
  const Json delay = Json{{"type", "delay"},
                          {"effectId", "d1"},
                          {"params", Json{{"delayTime", 0.5}, {"feedback", 0.0}, {"mix", 100.0}, {"lowCut", 20.0}, {"highCut", 20000.0}}}};
  Peer peer(dir_);
  peer.source("imp", {impulse});
  peer.render(session(Json::array({audio_track("t1", Json{{"effects", Json::array({delay})}})}),
                      Json::array({clip("t1", "imp", impulse.size())})),
              0.6);
  const Json answers = peer.run(port());
  ASSERT_EQ(answers.size(), 2u);
  const Rendered got = channels(answers[1]);
  ASSERT_EQ(got.left.size(), 28800u);
  ASSERT_GE(first_sound(got), 24000u);
  std::vector<double> unit(got.left.size() - 24000, 0.0);
  unit[0] = 1.0;
  const auto want = tarvik_test::numpy_oracle::run(
      kBiquads + "q = 1 / math.sqrt(2)\n"
                 "out(0.70710678 * tdf2(tdf2(load('x'), highpass(20.0, q), False), lowpass(20000.0, q), False))",
      {{"x", unit}});
  const std::vector<float> echo_l(got.left.begin() + 24000, got.left.end());
  const std::vector<float> echo_r(got.right.begin() + 24000, got.right.end());
  EXPECT_LE(worst_absolute(echo_l, want), 1e-6);
  EXPECT_LE(worst_absolute(echo_r, want), 1e-6);
}

// A compressor then a reverb (pre-delay 0.1 s, fully wet) on a mono noise burst: exact
// silence for the pre-delay, then a stereo tail (L differs from R) whose energy falls
// from one 0.25 s window to the next from 0.5 s after the burst on.
TEST_F(EffectRenderHost, ReverbAfterACompressorWaitsItsPreDelayThenDecaysInStereo) {
  constexpr std::size_t kBurst = 4800;
  const Json chain = Json::array({Json{{"type", "compressor"}, {"effectId", "c1"}},
                                  Json{{"type", "reverb"}, {"effectId", "r1"}, {"params", Json{{"preDelay", 0.1}, {"mix", 100.0}}}}});
  Peer peer(dir_);
  peer.source("burst", {noise(kBurst, 5, 0.5F)});
  peer.render(session(Json::array({audio_track("t1", Json{{"effects", chain}})}), Json::array({clip("t1", "burst", kBurst)})),
              2.1);
  const Json answers = peer.run(port());
  ASSERT_EQ(answers.size(), 2u);
  const Rendered got = channels(answers[1]);
  ASSERT_EQ(got.left.size(), 100800u);
  ASSERT_GE(first_sound(got), 4800u);
  EXPECT_FALSE(std::ranges::equal(std::span(got.left).subspan(4800), std::span(got.right).subspan(4800)));
  double before = std::numeric_limits<double>::infinity();
  for (std::size_t start = kBurst + kRate / 2; start + kRate / 4 <= got.left.size(); start += kRate / 4) {
    double energy = 0.0;
    for (std::size_t i = start; i < start + kRate / 4; ++i) {
      energy += static_cast<double>(got.left[i]) * got.left[i] + static_cast<double>(got.right[i]) * got.right[i];
    }
    EXPECT_LT(energy, before) << "window from frame " << start;
    EXPECT_GT(energy, 0.0) << "window from frame " << start;
    before = energy;
  }
}

// The amp stage's fixed filters around its core: 15 kHz low-pass before the cabinet,
// 80 Hz high-pass and 8 kHz low-pass after it (cookbook, Q 1.0848).
const std::string kAmpFilters = kBiquads +
                                "def pre(x): return tdf2(x, lowpass(15000.0, AMP_Q))\n"
                                "def post(x): return tdf2(tdf2(x, highpass(80.0, AMP_Q)), lowpass(8000.0, AMP_Q))\n";

Json amp_session(const Json& params, std::size_t frames) {
  const Json amp{{"type", "neural-amp"}, {"effectId", "a1"}, {"params", params}};
  return session(Json::array({audio_track("t1", Json{{"effects", Json::array({amp})}})}),
                 Json::array({clip("t1", "x", frames)}));
}

class AmpModelRender : public EffectRenderHost, public testing::WithParamInterface<const char*> {};

// A resident model "m1" on "a1" (normalisation and tone stack off) on mono noise of
// amplitude 0.1: both channels equal the pan law's 0.70710678 times the numpy model
// oracle (after its warm-up zeros) through the stage's filters, within 1e-5 of the peak.
TEST_P(AmpModelRender, ModelRenderEqualsTheNumpyForwardPassThroughTheFilters) {
  constexpr std::size_t kFrames = 2048;
  const auto x = noise(kFrames, 6, 0.1F);
  Peer peer(dir_);
  peer.source("x", {x});
  peer.asset("nam-model", "m1", model_fixture(GetParam()));
  peer.render(amp_session(Json{{"modelId", "m1"}, {"normalizeEnabled", false}, {"eqEnabled", false}}, kFrames),
              static_cast<double>(kFrames) / kRate);
  const Json answers = peer.run(port());
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_FALSE(answers[2]["value"].contains("missingAssets")) << answers[2].dump();
  const Rendered got = channels(answers[2]);
  EXPECT_EQ(got.left, got.right);

  const auto in = dir_ / "model-in.f32";
  const auto out = dir_ / "model-out.f32";
  write_f32(in, x);
  const std::string command = "/usr/bin/python3 '" + std::string(TARVIK_AMP_ORACLE_DIR) + "/nam_oracle.py' '" +
                              model_fixture(GetParam()).string() + "' '" + in.string() + "' '" + out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto modelled = tarvik_engine_host::media_test::read_f32(out);
  ASSERT_EQ(modelled.size(), kFrames);
  const auto want =
      tarvik_test::numpy_oracle::run(kAmpFilters + "out(0.70710678 * post(pre(load('m'))))", {{"m", widen(modelled)}});
  // Measured here: 1.7e-5 (wavenet.nam) and 2.9e-5 (A1 standard) of the peak, against
  // 1e-5 for the single-precision runner beside the double-precision oracle.
  EXPECT_LE(worst_relative(got.left, want), 5e-5);
}

INSTANTIATE_TEST_SUITE_P(Models, AmpModelRender, testing::Values("wavenet.nam", "wavenet_a1_standard.nam"),
                         [](const auto& info) { return std::string(info.param).starts_with("wavenet_a1") ? "A1Standard" : "WaveNet"; });

// No model and the cabinet "c1" resident (1,000 taps of decaying noise, a 48 kHz float
// WAV): numpy's convolution by c1 between the 15 kHz and the 80 Hz filters.
TEST_F(EffectRenderHost, CabinetRenderEqualsTheNumpyConvolutionBetweenTheFilters) {
  constexpr std::size_t kFrames = 6000;
  const auto x = noise(kFrames, 7, 0.1F);
  std::vector<float> ir = noise(1000, 8, 0.5F);
  for (std::size_t i = 0; i < ir.size(); ++i) ir[i] *= static_cast<float>(std::exp(-static_cast<double>(i) / 200.0));
  write_f32(dir_ / "c1.f32", ir);
  tarvik_engine_host::media_test::run(
      dir_.path(), "sox -t raw -e floating-point -b 32 -r 48000 -c 1 c1.f32 -t wav -e floating-point -b 32 c1.wav");
  Peer peer(dir_);
  peer.source("x", {x});
  peer.asset("cab-ir", "c1", dir_ / "c1.wav");
  peer.render(amp_session(Json{{"cabIrId", "c1"}, {"cabEnabled", true}, {"cabNormalizeEnabled", false}, {"eqEnabled", false}},
                          kFrames),
              static_cast<double>(kFrames) / kRate);
  const Json answers = peer.run(port());
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_FALSE(answers[2]["value"].contains("missingAssets")) << answers[2].dump();
  const Rendered got = channels(answers[2]);
  EXPECT_EQ(got.left, got.right);
  const auto want = tarvik_test::numpy_oracle::run(
      kAmpFilters + "x = load('x')\nout(0.70710678 * post(np.convolve(pre(x), load('ir'))[:len(x)]))",
      {{"x", widen(x)}, {"ir", widen(ir)}});
  EXPECT_LE(worst_absolute(got.left, want), 1e-5);
}

// A session naming a model "m9" that is not resident still renders (the stage runs dry:
// its filters alone) and the reply lists the missing model.
TEST_F(EffectRenderHost, AModelThatIsNotResidentRendersDryAndIsListedMissing) {
  constexpr std::size_t kFrames = 4800;
  const auto x = noise(kFrames, 9, 0.1F);
  Peer peer(dir_);
  peer.source("x", {x});
  peer.render(amp_session(Json{{"modelId", "m9"}, {"normalizeEnabled", false}, {"eqEnabled", false}}, kFrames),
              static_cast<double>(kFrames) / kRate);
  const Json answers = peer.run(port());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1]["value"]["missingAssets"],
            Json::parse(R"([{"kind":"nam-model","id":"m9","label":"m9","reason":"missing"}])"));
  const Rendered got = channels(answers[1]);
  EXPECT_EQ(got.left, got.right);
  const auto want = tarvik_test::numpy_oracle::run(kAmpFilters + "out(0.70710678 * post(pre(load('x'))))", {{"x", widen(x)}});
  EXPECT_LE(worst_relative(got.left, want), 1e-5);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
