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
namespace TARVIK_UNITY_ID {

namespace oracles = tarvik_test::instrument_oracles;

const auto& run = tarvik_test::run_command;

nlohmann::json json_of(const std::pair<int, std::string>& r) {
  EXPECT_EQ(r.first, 0) << r.second;
  auto parsed = nlohmann::json::parse(r.second, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

// The numpy measurement of the recording (argv: wav, kick.raw as float32). The dummy
// driver without real-time scheduling runs behind the wall clock on a loaded machine, so
// the previews are found in the signal: three sounds ("ora", "gm-player", the kick)
// separated by exact zeros.
constexpr const char* kMeasure = R"(
import json, sys, wave, numpy as np
w = wave.open(sys.argv[1]); rate = w.getframerate(); ch = w.getnchannels(); width = w.getsampwidth()
x = np.frombuffer(w.readframes(w.getnframes()), dtype='<i%d' % width).astype(np.float64).reshape(-1, ch)
x /= 2.0 ** (8 * width - 1)
kick = np.fromfile(sys.argv[2], dtype='<f4').astype(np.float64)
y = x[:, 0]
# An xrun drops or repeats a period of the recording, so the signal can break only where
# one 128-frame block of the recording meets the next. A linear predictor fitted inside
# blocks must predict each block's first samples from the block before; the longest run
# of blocks joined without a break, within [s0, s1):
def unbroken(s0, s1, p=24):
    idx = np.arange(s0 + p, s1)
    X = np.stack([y[idx - j] for j in range(p, 0, -1)], axis=1); t = y[idx]
    inside = (idx % 128) >= p
    coef = np.linalg.lstsq(X[inside], t[inside], rcond=None)[0]
    e = np.abs(X @ coef - t)
    cut = np.unique(idx[~inside & (e > 20 * np.percentile(e[inside], 99))] // 128 * 128)
    edges = np.concatenate([[s0], cut, [s1]])
    return max((int(b - a), int(a), int(b)) for a, b in zip(edges[:-1], edges[1:]))[1:]
# Sign changes per second from interpolated crossing times (exact for a sine, whatever the
# stretch's length).
def crossings_per_second(seg):
    i = np.nonzero((seg[1:] < 0) != (seg[:-1] < 0))[0]
    t = i + seg[i] / (seg[i] - seg[i + 1])
    return float((len(t) - 1) / (t[-1] - t[0]) * rate)
# Runs of sound (above -100 dBFS), joined across quieter gaps shorter than 50 ms.
nz = np.nonzero(np.abs(y) > 1e-5)[0]
cuts = np.where(np.diff(nz) > rate // 20)[0]
starts = np.concatenate([[nz[0]], nz[cuts + 1]]) if len(nz) else np.array([])
ends = np.concatenate([nz[cuts], [nz[-1]]]) + 1 if len(nz) else np.array([])
out = {'rate': rate, 'channels': ch, 'sounds': len(starts)}
if len(starts) != 3:
    print(json.dumps(out)); sys.exit(0)
(a0, a1, a2), (b0, b1, b2) = [int(v) for v in starts], [int(v) for v in ends]
out['oraChannelsEqual'] = bool(np.array_equal(x[a0:b0, 0], x[a0:b0, 1]))
# The held note: the longest stretch of the 220 Hz recurrence from 0.1 s in, and its
# peak. Only stretches at the held level count: the quiet end of the release also
# satisfies the recurrence within the threshold, and on a loaded machine it can outlast
# every unbroken stretch of the note.
held = y[a0 + rate // 10:b0]
k = 2 * np.cos(2 * np.pi * 220 / rate)
bad = np.where(np.abs(held[2:] - (k * held[1:-1] - held[:-2])) > 1e-4)[0] + 2
edges = np.concatenate([[0], bad, [len(held)]])
top = float(np.max(np.abs(held)))
stretches = [(int(e1 - e0), int(e0), int(e1)) for e0, e1 in zip(edges[:-1], edges[1:])
             if e1 - e0 > 2 and np.max(np.abs(held[e0:e1])) >= 0.9 * top]
_, s0, s1 = max(stretches)
seg = held[s0:s1]
amp = float(np.max(np.abs(seg)))
out['oraAmplitude'] = amp; out['oraStretch'] = len(seg)
out['oraCrossingsPerSecond'] = crossings_per_second(seg)
# The release: peaks per period; its start is the first period below 0.99 of the held
# peak; the time constant of a line through the logarithms of the peaks from 0.3 down to
# 0.003 of it, over the release's longest unbroken stretch; then the seconds from the
# start of the release to the last non-zero sample before the next sound.
period = rate / 220.0
body = y[a0:a1]
nzb = np.nonzero(body)[0]
gaps = np.where(np.diff(nzb) > rate // 20)[0]
body = body[:int(nzb[gaps[0]] if len(gaps) else nzb[-1]) + 1]
n = int(len(body) // period)
env = np.array([np.max(np.abs(body[int(j * period):int((j + 1) * period)])) for j in range(n)])
start = int(np.argmax((env < 0.99 * amp) & (np.arange(n) * period > rate // 5)))
sel = [j for j in range(start, n) if 0.003 * amp < env[j] < 0.3 * amp]
out['releaseTau'] = 0.0
if len(sel) > 4:
    r0, r1 = unbroken(a0 + int(sel[0] * period), a0 + int((sel[-1] + 1) * period))
    m = int((r1 - r0) // period)
    renv = np.array([np.max(np.abs(y[r0 + int(j * period):r0 + int((j + 1) * period)])) for j in range(m)])
    if m > 4:
        slope = np.polyfit(np.arange(m) * period / rate, np.log(renv), 1)[0]
        out['releaseTau'] = float(-1.0 / slope) if slope < 0 else 0.0
    out['releaseStretch'] = int(r1 - r0)
out['releaseSeconds'] = float((len(body) - start * period) / rate)
# The "gm-player" note: its pitch over the longest unbroken stretch between 50 ms and
# 0.5 s in (its "stopAll"); how long it sounds above -100 dBFS, and the loudest sample
# between it and the kick.
def peak_hz(seg):
    spec = np.abs(np.fft.rfft(seg * np.hanning(len(seg)), 64 * len(seg)))
    freqs = np.fft.rfftfreq(64 * len(seg), 1.0 / rate)
    band = (freqs > 200) & (freqs < 1000)
    return float(freqs[band][np.argmax(spec[band])])
g0, g1 = unbroken(a1 + rate // 20, a1 + rate // 2)
out['gmPeakHz'] = peak_hz(y[g0:g1]); out['gmStretch'] = int(g1 - g0)
out['gmSeconds'] = float((b1 - a1) / rate)
out['gmTailMax'] = float(np.max(np.abs(y[b1:a2])))
# The kick: the recording against the decoded sample at the best offset near the hit's
# first sound (the "gm-player" release may still add a little below -100 dBFS). A loaded
# machine may drop a period from the recording, repeat one, or record one torn (a client
# late in its cycle leaves part of its output unwritten): block by block from there, each
# 128 recorded frames must be the sample's on both channels at the same or a later offset,
# a repeat of the block recorded before it, or a broken block after which the next block
# picks the sample up again (or the last block before the recording or the sample ends,
# which nothing follows to check). Both channels are compared only over the matched
# blocks.
tol = 1.0 / 32768
errors = [(float(np.max(np.abs(y[o:o + 128] - kick[:128]))), o) for o in range(max(a2 - 256, 0), a2 + 256)]
err, o = min(errors)
out['kickError'] = err
def find(block, at):
    for j in range(at, len(kick) - 127):
        if np.max(np.abs(block - kick[j:j + 128, None])) < tol:
            return j
    return None
at, matched, repeated, broken, blocks, apart = 0, 0, 0, 0, 0, 0.0
while at + 128 <= len(kick) and o + 128 <= len(x):
    block = x[o:o + 128]
    blocks += 1
    j = find(block, at)
    if j is not None:
        if matched == 0: out['kickFirstBlockAt'] = j
        matched += 1; at = j + 128
        apart = max(apart, float(np.max(np.abs(block[:, 0] - block[:, 1]))))
    elif blocks > 1 and np.max(np.abs(block - x[o - 128:o])) < tol:
        repeated += 1
    elif blocks > 1 and o + 256 <= len(x) and find(x[o + 128:o + 256], at) is not None:
        broken += 1
    elif blocks > 1 and (o + 256 > len(x) or at + 256 > len(kick)):
        broken += 1
    else:
        break
    o += 128
out['kickBlocks'] = blocks; out['kickBlocksMatched'] = matched
out['kickBlocksRepeated'] = repeated; out['kickBlocksBroken'] = broken
out['kickChannelsApart'] = apart
out['kickSeconds'] = float((b2 - a2) / rate)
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
  // The kit is prepared before the previews start.
  ASSERT_FALSE(played["kitStates"].empty()) << played.dump();
  EXPECT_EQ(played["kitStates"].back()["state"]["status"], "ready") << played.dump();

  // The meters of the "ora" track while its note was held.
  ASSERT_FALSE(played["oraPeaks"].empty()) << played.dump();
  for (const auto& pair : played["oraPeaks"]) {
    EXPECT_NEAR(pair[0].get<double>(), 0.354, 0.354 * 0.01) << played.dump();
    EXPECT_NEAR(pair[1].get<double>(), 0.354, 0.354 * 0.01) << played.dump();
  }

  const std::vector<float> kick = oracles::flac_decode(oracles::electric_synth_folder() + "36-kick.flac");
  std::ofstream(dir / "kick.raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(kick.data()), std::streamsize(kick.size() * sizeof(float)));
  std::ofstream(dir / "measure.py") << kMeasure;
  const nlohmann::json m = json_of(run("/usr/bin/python3 '" + (dir / "measure.py").string() + "' '" + wav + "' '" +
                                       (dir / "kick.raw").string() + "'"));
  ASSERT_EQ(m["sounds"], 3) << m.dump();
  EXPECT_EQ(m["rate"], 48000);
  EXPECT_TRUE(m["oraChannelsEqual"].get<bool>()) << m.dump();
  EXPECT_LT(m["kickChannelsApart"].get<double>(), 1.0 / 32768) << m.dump();
  // The held "ora" note: the 220 Hz sine at 0.5 x cos(pi/4), over at least 0.1 s.
  EXPECT_NEAR(m["oraAmplitude"].get<double>(), 0.35355, 0.35355 * 0.005) << m.dump();
  EXPECT_NEAR(m["oraCrossingsPerSecond"].get<double>(), 440.0, 1.0) << m.dump();
  EXPECT_GE(m["oraStretch"].get<double>(), 4800.0) << m.dump();
  // The release: 1/e per 0.1 s (over at least 50 ms without a break), then exact zeros
  // within a second.
  EXPECT_NEAR(m["releaseTau"].get<double>(), 0.1, 0.005) << m.dump();
  EXPECT_GE(m["releaseStretch"].get<double>(), 2400.0) << m.dump();
  EXPECT_LT(m["releaseSeconds"].get<double>(), 1.0) << m.dump();
  // The "gm-player" note at 440 Hz; "stopAll" half a second in ends it: its release falls
  // below -100 dBFS well before the drum hit 1.3 s later.
  EXPECT_NEAR(m["gmPeakHz"].get<double>(), 440.0, 4.4) << m.dump();
  EXPECT_GE(m["gmStretch"].get<double>(), 2400.0) << m.dump();
  EXPECT_LT(m["gmSeconds"].get<double>(), 1.5) << m.dump();
  EXPECT_LT(m["gmTailMax"].get<double>(), 1e-5) << m.dump();
  // The kick, sample for sample within a 16-bit step (its own samples are 16-bit; what is
  // left of the "gm-player" release lies far below that), its first block where the hit
  // sounds and every later block in order.
  // The hit's first block is the sample's first 128 frames, unless a dropped or torn
  // period took it (the recording then picks the sample up one or two periods in).
  EXPECT_TRUE(m["kickError"].get<double>() < 1.0 / 32768 ||
              (m.contains("kickFirstBlockAt") && m["kickFirstBlockAt"].get<int>() <= 256))
      << m.dump();
  // Every block accounted for, and at least three in four the sample itself.
  EXPECT_GE(m["kickBlocks"].get<double>(), 10.0) << m.dump();
  EXPECT_EQ(m["kickBlocksMatched"].get<int>() + m["kickBlocksRepeated"].get<int>() +
                m["kickBlocksBroken"].get<int>(),
            m["kickBlocks"].get<int>())
      << m.dump();
  EXPECT_GE(4 * m["kickBlocksMatched"].get<int>(), 3 * m["kickBlocks"].get<int>()) << m.dump();
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
