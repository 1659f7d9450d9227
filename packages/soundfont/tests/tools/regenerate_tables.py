#!/usr/bin/env python3
"""Independent regeneration of the synthesiser's lookup tables: each rule in double
precision, rounded to the nearest 32-bit float with struct (overflow to +inf), the listed
edge entries applied. Writes one little-endian f32 file per table into the folder given."""
import hashlib
import math
import struct
import sys


def f32(x):
    try:
        return struct.pack('<f', x)
    except OverflowError:
        return struct.pack('<f', math.inf if x > 0 else -math.inf)


def table(n, rule):
    return [rule(i) for i in range(n)]


def tables():
    k = 400.0 / 960.0
    convex = table(16385, lambda i: 1.0 + k * math.log10(i / 16384.0) if i > 0 else 0.0)
    convex[0], convex[16383], convex[16384] = 0.0, 0.0, 1.0
    concave = table(16385, lambda i: -k * math.log10(1.0 - i / 16384.0) if i < 16384 else 1.0)
    concave[0], concave[1], concave[16384] = 0.0, 0.0, 1.0
    pan_left = table(1001, lambda i: math.cos(math.pi / 2.0 * i / 1000.0))
    pan_right = table(1001, lambda i: math.sin(math.pi / 2.0 * i / 1000.0))
    timecents = table(30001, lambda i: math.pow(2.0, (i - 15000) / 1200.0))
    absolute_cents = table(36501, lambda i: 440.0 * math.pow(2.0, ((i - 20000) - 6900) / 1200.0))
    centibel = table(32601, lambda i: math.pow(10.0, -(i - 16600) / 200.0))
    out = {
        'convex': b''.join(f32(v) for v in convex),
        'concave': b''.join(f32(v) for v in concave),
        'pan_left': b''.join(f32(v) for v in pan_left),
        'pan_right': b''.join(f32(v) for v in pan_right),
        'timecents': b''.join(f32(v) for v in timecents),
        'absolute_cents': b''.join(f32(v) for v in absolute_cents),
        'centibel_attenuation': b''.join(f32(v) for v in centibel),
    }
    convex_bytes = out['convex']
    out['modulation_attack'] = b''.join(
        convex_bytes[4 * int(math.floor(i / 1000.0 * 16384.0)):4 * int(math.floor(i / 1000.0 * 16384.0)) + 4]
        for i in range(1000))
    return out


if __name__ == '__main__':
    folder = sys.argv[1] if len(sys.argv) > 1 else None
    for name, data in tables().items():
        print(name, len(data), hashlib.sha256(data).hexdigest())
        if folder:
            with open(f'{folder}/{name}.f32', 'wb') as f:
                f.write(data)
