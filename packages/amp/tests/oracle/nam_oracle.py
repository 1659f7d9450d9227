"""Independent numpy forward pass of Neural Amp Modeler model files.

usage: nam_oracle.py model.nam input.f32 output.f32
Written from the format's description: A1 WaveNet (layer arrays of dilated causal
convolutions with an input mixin, 1x1 residual and a head accumulator), LSTM, and a
SlimmableContainer running its last submodel. The model first hears
ceil(receptive_field / 128) blocks of 128 zeros (LSTM: receptive field round(0.5 s)),
then the input; the output for the input is written as float32. Arithmetic is float64
on float32 weights.
"""
import json
import math
import sys

import numpy as np


def act(name, x):
    if name in ("Tanh", "Fasttanh"):
        return np.tanh(x)
    if name == "ReLU":
        return np.maximum(x, 0.0)
    if name == "Sigmoid":
        return 1.0 / (1.0 + np.exp(-x))
    if name == "Hardtanh":
        return np.clip(x, -1.0, 1.0)
    if name == "LeakyReLU":
        return np.where(x > 0.0, x, 0.01 * x)
    raise ValueError(name)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


class Weights:
    def __init__(self, values):
        self.w = np.asarray(values, dtype=np.float32).astype(np.float64)
        self.i = 0

    def take(self, *shape):
        n = int(np.prod(shape))
        out = self.w[self.i:self.i + n].reshape(shape)
        self.i += n
        return out


def shift(a, s):
    """Delays every row by s samples, zeros coming in."""
    if s == 0:
        return a
    out = np.zeros_like(a)
    out[:, s:] = a[:, :-s]
    return out


def wavenet(config, weights, x):
    w = Weights(weights)
    cond = x[np.newaxis, :]
    arrays = []
    for la in config["layers"]:
        C, K, cin = la["channels"], la["kernel_size"], la["input_size"]
        cz = 2 * C if la["gated"] else C
        p = {"rechannel": w.take(C, cin), "layers": []}
        for d in la["dilations"]:
            conv = w.take(cz, C, K)
            p["layers"].append({
                "d": d, "conv": conv, "bias": w.take(cz), "mixin": w.take(cz, la["condition_size"]),
                "w1": w.take(C, C), "b1": w.take(C)})
        p["head_w"] = w.take(la["head_size"], C)
        p["head_b"] = w.take(la["head_size"]) if la["head_bias"] else np.zeros(la["head_size"])
        arrays.append((la, p))
    head_scale = w.take(1)[0]
    assert w.i == len(w.w), (w.i, len(w.w))

    inp = cond
    head = None
    for la, p in arrays:
        C, K = la["channels"], la["kernel_size"]
        r = p["rechannel"] @ inp
        acc = np.zeros((C, x.size)) if head is None else head
        for layer in p["layers"]:
            z = np.zeros((layer["conv"].shape[0], x.size))
            for k in range(K):
                z += layer["conv"][:, :, k] @ shift(r, layer["d"] * (K - 1 - k))
            z += layer["bias"][:, np.newaxis]
            z += layer["mixin"] @ cond
            if la["gated"]:
                a = act(la["activation"], z[:C]) * sigmoid(z[C:])
            else:
                a = act(la["activation"], z)
            acc = acc + a
            r = r + layer["w1"] @ a + layer["b1"][:, np.newaxis]
        head = p["head_w"] @ acc + p["head_b"][:, np.newaxis]
        inp = r
    return head_scale * head[0]


def wavenet_rf(config):
    return 1 + sum((la["kernel_size"] - 1) * d for la in config["layers"] for d in la["dilations"])


def lstm(config, weights, x):
    w = Weights(weights)
    H, L = config["hidden_size"], config["num_layers"]
    layers = []
    for i in range(L):
        cin = config["input_size"] if i == 0 else H
        layers.append({"W": w.take(4 * H, cin + H), "b": w.take(4 * H), "h": w.take(H).copy(),
                       "c": w.take(H).copy()})
    head_w, head_b = w.take(H), w.take(1)[0]
    assert w.i == len(w.w)
    y = np.zeros(x.size)
    for t in range(x.size):
        inp = np.array([x[t]])
        for s in layers:
            g = s["W"] @ np.concatenate([inp, s["h"]]) + s["b"]
            i, f, gg, o = sigmoid(g[:H]), sigmoid(g[H:2 * H]), np.tanh(g[2 * H:3 * H]), sigmoid(g[3 * H:])
            s["c"] = f * s["c"] + i * gg
            s["h"] = o * np.tanh(s["c"])
            inp = s["h"]
        y[t] = head_w @ layers[-1]["h"] + head_b
    return y


def main():
    model = json.load(open(sys.argv[1]))
    x = np.fromfile(sys.argv[2], dtype=np.float32).astype(np.float64)
    rate = model.get("sample_rate") or 48000
    if model["architecture"] == "SlimmableContainer":
        model = model["config"]["submodels"][-1]["model"]
    if model["architecture"] == "WaveNet":
        rf = wavenet_rf(model["config"])
        run = wavenet
    else:
        rf = int(math.floor(0.5 * rate + 0.5))
        run = lstm
    warm = -(-rf // 128) * 128
    signal = np.concatenate([np.zeros(warm), x])
    y = run(model["config"], model["weights"], signal)[warm:]
    y.astype(np.float32).tofile(sys.argv[3])


if __name__ == "__main__":
    main()
