// Instrument previews on JACK: the real engine host in audio mode on a JACK server with the
// dummy driver, TimGM6mb mounted, the transport stopped; an independent client
// (instrument_peer.py) plays previews on an "ora", a "gm-player" and a drum track while
// jack_rec records the engine's output ports, and numpy measures the recording.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "real_banks.hpp"
#include "support/host_process.hpp"
#include "support/instrument_oracles.hpp"
#include "support/jack_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace oracles = tarvik_test::instrument_oracles;

std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

nlohmann::json json_of(const std::pair<int, std::string>& r) {
  EXPECT_EQ(r.first, 0) << r.second;
  auto parsed = nlohmann::json::parse(r.second, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

// The numpy measurement of the recording (argv: wav, kick.raw as float32, the peer's JSON
// answer). Times come from the signal, placed by the peer's send times: the recording's
// offset is taken from the "ora" note's first sound.
constexpr const char* kMeasure = R"(
import json, sys, wave, numpy as np
w = wave.open(sys.argv[1]); rate = w.getframerate(); ch = w.getnchannels(); width = w.getsampwidth()
x = np.frombuffer(w.readframes(w.getnframes()), dtype='<i%d' % width).astype(np.float64).reshape(-1, ch)
x /= 2.0 ** (8 * width - 1)
kick = np.fromfile(sys.argv[2], dtype='<f4').astype(np.float64)
sent = json.loads(open(sys.argv[3]).read())['sent']
out = {'rate': rate, 'channels': ch, 'channelsEqual': bool(np.array_equal(x[:, 0], x[:, 1]))}
y = x[:, 0]
on = int(np.argmax(np.abs(y) > 1e-3))
shift = on / rate - sent['oraOn']
def at(name): return int(round((sent[name] + shift) * rate))
period = rate / 220.0
# The held note: the longest stretch of the 220 Hz recurrence between 0.1 s after the
# first sound and the note off, and a sine fitted to it.
held = y[on + rate // 10:at('oraOff')]
k = 2 * np.cos(2 * np.pi * 220 / rate)
bad = np.where(np.abs(held[2:] - (k * held[1:-1] - held[:-2])) > 1e-4)[0] + 2
edges = np.concatenate([[0], bad, [len(held)]])
i = int(np.argmax(np.diff(edges)))
seg = held[edges[i]:edges[i + 1]]
t = np.arange(len(seg)) / rate
a = np.column_stack([np.sin(2 * np.pi * 220 * t), np.cos(2 * np.pi * 220 * t)])
coef = np.linalg.lstsq(a, seg, rcond=None)[0]
out['oraAmplitude'] = float(np.hypot(*coef)); out['oraStretch'] = len(seg)
out['oraBrokenBlocks'] = len(set(int(b) // 128 for b in bad))
# The release: peaks per period from the note off; the time constant of a line fitted to
# their logarithms while they fall from 0.3 to 0.003 of the held level.
tail = y[at('oraOff') - rate // 20:at('gmOn') - rate // 20]
n = int(len(tail) // period)
env = np.array([np.max(np.abs(tail[int(j * period):int((j + 1) * period)])) for j in range(n)])
amp = out['oraAmplitude']
start = int(np.argmax(env < 0.99 * amp))
sel = [j for j in range(start, n) if 0.003 * amp < env[j] < 0.3 * amp]
slope = np.polyfit(np.array(sel) * period / rate, np.log(env[sel]), 1)[0] if len(sel) > 4 else 0.0
out['releaseTau'] = float(-1.0 / slope) if slope < 0 else 0.0
rel = at('oraOff') - rate // 20 + int(start * period)
silent = np.nonzero(tail[int(start * period) + rate:])[0]
out['releaseSilentAfter'] = float((int(start * period) + rate) / rate) if len(silent) == 0 else -1.0
out['releaseEnd'] = float((int(start * period) + int(np.max(np.nonzero(tail)[0]) if np.any(tail) else 0)) / rate)
# The "gm-player" note: its first sound near the send time, its pitch over 0.4 s from
# 50 ms in, silence in the last 0.3 s before the drum hit.
g0 = at('gmOn') - rate // 10
gon = g0 + int(np.argmax(np.abs(y[g0:]) > 1e-3))
out['gmLate'] = float((gon - at('gmOn')) / rate)
seg = y[gon + rate // 20:gon + rate // 20 + int(0.4 * rate)]
crossings = np.sum((seg[1:] < 0) != (seg[:-1] < 0))
spec = np.abs(np.fft.rfft(seg * np.hanning(len(seg)), 16 * len(seg)))
freqs = np.fft.rfftfreq(16 * len(seg), 1.0 / rate)
band = (freqs > 200) & (freqs < 1000)
out['gmPeakHz'] = float(freqs[band][np.argmax(spec[band])])
quiet = y[at('drumOn') - int(0.3 * rate):at('drumOn') - rate // 20]
out['gmQuietMax'] = float(np.max(np.abs(quiet)))
# The kick: the recording at the drum hit's first sound against the decoded sample.
d0 = at('drumOn') - rate // 10
don = d0 + int(np.argmax(np.abs(y[d0:]) > 0))
first = int(np.argmax(np.abs(kick) > 0))
got = y[don - first:don - first + len(kick)]
out['drumLate'] = float((don - at('drumOn')) / rate)
out['kickError'] = float(np.max(np.abs(got - kick))) if len(got) == len(kick) else 1.0
print(json.dumps(out))
)";

TEST(InstrumentJack, PreviewsSoundOnTheJackOutputs) {
  tarvik_engine_host::test_support::JackServer jack(48000, 128);
  ASSERT_TRUE(jack.ok());
  tarvik_test::TempDir dir;
  tarvik_test::HostProcess host({"--audio", "--instrument-bank", tarvik_soundfont::testkit::timgm6mb_path()},
                                {"TARVIK_SIM_AUDIO_DRIVER=jack"});
  const std::string wav = (dir / "previews.wav").string();
  const nlohmann::json played =
      json_of(run("/usr/bin/python3 " + std::string(TARVIK_SOURCE_DIR) +
                  "/packages/engine-host/tests/host/instrument_peer.py previews " + std::to_string(host.port()) +
                  " '" + wav + "' '" + oracles::electric_synth_folder() + "'"));
  ASSERT_TRUE(played.contains("sent")) << played.dump();
  EXPECT_EQ(played["recorder"], 0);
  EXPECT_EQ(played["kitStates"].size(), 1u) << played.dump();

  // The meters of the "ora" track while its note was held.
  ASSERT_FALSE(played["oraPeaks"].empty()) << played.dump();
  for (const auto& pair : played["oraPeaks"]) {
    EXPECT_NEAR(pair[0].get<double>(), 0.354, 0.354 * 0.01) << played.dump();
    EXPECT_NEAR(pair[1].get<double>(), 0.354, 0.354 * 0.01) << played.dump();
  }

  const std::vector<float> kick = oracles::flac_decode(oracles::electric_synth_folder() + "36-kick.flac");
  std::ofstream(dir / "kick.raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(kick.data()), std::streamsize(kick.size() * sizeof(float)));
  std::ofstream(dir / "played.json") << played.dump();
  std::ofstream(dir / "measure.py") << kMeasure;
  const nlohmann::json m = json_of(run("/usr/bin/python3 '" + (dir / "measure.py").string() + "' '" + wav + "' '" +
                                       (dir / "kick.raw").string() + "' '" + (dir / "played.json").string() + "'"));
  ASSERT_TRUE(m.contains("kickError")) << m.dump();
  EXPECT_EQ(m["rate"], 48000);
  EXPECT_TRUE(m["channelsEqual"].get<bool>()) << m.dump();
  // The held "ora" note: the sine at 0.5 x cos(pi/4). The dummy driver without real-time
  // scheduling on a loaded machine may miss a cycle now and then (an xrun breaks the
  // recording at a block boundary), so the level is fitted over the longest stretch
  // between breaks, at least 0.1 s.
  EXPECT_NEAR(m["oraAmplitude"].get<double>(), 0.35355, 0.35355 * 0.005) << m.dump();
  EXPECT_GE(m["oraStretch"].get<double>(), 4800.0) << m.dump();
  // The release: 1/e per 0.1 s, then exact zeros within a second.
  EXPECT_NEAR(m["releaseTau"].get<double>(), 0.1, 0.005) << m.dump();
  EXPECT_GE(m["releaseSilentAfter"].get<double>(), 0.0) << m.dump();
  // The "gm-player" note at 440 Hz, then silence after "stopAll".
  EXPECT_NEAR(m["gmPeakHz"].get<double>(), 440.0, 4.4) << m.dump();
  EXPECT_EQ(m["gmQuietMax"].get<double>(), 0.0) << m.dump();
  // The kick, sample for sample within the recording's 32-bit quantisation.
  EXPECT_LT(m["kickError"].get<double>(), 1e-6) << m.dump();
  EXPECT_LT(std::abs(m["gmLate"].get<double>()), 0.1) << m.dump();
  EXPECT_LT(std::abs(m["drumLate"].get<double>()), 0.1) << m.dump();
}

}  // namespace
