"""Independent numpy model of the polyphase Kaiser resampler.

usage: resample_oracle.py L M T A c input.f32 taps.f64 output.f32
Reads float32 samples, writes the design's taps (float64) and the converted channel
(float32), computed from the written formulas with numpy vector operations.
"""
import sys

import numpy as np


def i0(x):
    total = 1.0
    power = 1.0
    for k in range(1, 64):
        power *= (x / 2.0) / k
        term = power * power
        total += term
        if term < 1e-18 * total:
            break
    return total


def design(L, M, T, A, c):
    H = T * max(L, M)
    fc = c * 0.5 / max(L, M)
    beta = 0.1102 * (A - 8.7)
    off = np.arange(2 * H + 1, dtype=np.float64) - H
    sinc = np.sinc(2.0 * fc * off)
    r = off / H
    arg = beta * np.sqrt(np.maximum(1.0 - r * r, 0.0))
    window = np.array([i0(a) for a in arg]) / i0(beta)
    taps = sinc * window
    phase = np.mod(off.astype(np.int64), L)
    sums = np.bincount(phase, weights=taps, minlength=L)
    div = sums[phase]
    return np.where(div != 0.0, taps / np.where(div != 0.0, div, 1.0), taps), H


def convert(x, taps, H, L, M):
    n = len(x)
    frames = -(-n * L // M)
    out = np.zeros(frames, dtype=np.float32)
    xd = x.astype(np.float64)
    for f in range(frames):
        centre = M * f
        first = max(-((H - centre) // L), 0)
        last = min((centre + H) // L, n - 1)
        if last < first:
            continue
        k = np.arange(first, last + 1)
        out[f] = np.float32(np.dot(taps[H + centre - L * k], xd[k]))
    return out


def main():
    L, M, T = (int(v) for v in sys.argv[1:4])
    A, c = float(sys.argv[4]), float(sys.argv[5])
    x = np.fromfile(sys.argv[6], dtype=np.float32)
    taps, H = design(L, M, T, A, c)
    taps.astype(np.float64).tofile(sys.argv[7])
    convert(x, taps, H, L, M).tofile(sys.argv[8])


if __name__ == "__main__":
    main()
