#!/usr/bin/env python3
"""The scale encoder's graph in PyTorch (CPU, float32), with the same weights.

Reads the weight layout that make-scale-models writes (scale-manifest.json), dequantises the int8
weights to float32 once, runs one 15 s window from MEL.npy, compares with REFERENCE.npy (the
runtime's output for the same input) and prints one JSON line: the best and median seconds per
window and the largest difference. The caller sets OMP_NUM_THREADS and OPENBLAS_NUM_THREADS; the
thread count is also given to torch.set_num_threads.

usage: encoder_torch.py MANIFEST MEL.npy REFERENCE.npy THREADS REPEAT
"""
import json
import math
import statistics
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F


def load(manifest_path):
    with open(manifest_path) as f:
        m = json.load(f)
    raw = np.memmap(m["weightFile"], dtype=np.uint8, mode="r")
    kinds = {"fp32": np.float32, "fp16": np.float16, "int8": np.int8}

    def blob(key):
        b = m["blobs"][key]
        count = int(np.prod(b["shape"])) if b["shape"] else 1
        dt = np.dtype(kinds[b["type"]])
        data = np.frombuffer(raw, dtype=dt, count=count, offset=b["offset"])
        return data.reshape(b["shape"]).astype(np.float32)

    def weight(key):
        if key in m["blobs"]:
            return torch.from_numpy(blob(key).copy())
        q = blob(key + "_q")
        scale = blob(key + "_scale")
        if key + "_zp" in m["blobs"]:  # per output channel
            zp = blob(key + "_zp")
            shape = (-1,) + (1,) * (q.ndim - 1)
            w = (q - zp.reshape(shape)) * scale.reshape(shape)
        else:  # blocks of the input axis
            offset = blob(key + "_offset")
            reps = [q.shape[d] // scale.shape[d] for d in range(q.ndim)]
            w = (q - np.repeat(np.repeat(offset, reps[0], 0), reps[1], 1)) * np.repeat(
                np.repeat(scale, reps[0], 0), reps[1], 1)
        return torch.from_numpy(np.ascontiguousarray(w, dtype=np.float32))

    return m, weight


class Encoder:
    def __init__(self, m, weight):
        self.m = m
        self.w = {}
        for key in m["blobs"]:
            base = key
            for suffix in ("_q", "_zp", "_scale", "_offset"):
                if key.endswith(suffix) and key[: -len(suffix)] + "_q" in m["blobs"]:
                    base = key[: -len(suffix)]
            if base not in self.w:
                self.w[base] = weight(base)

    def linear(self, x, key):
        return F.linear(x, self.w[key + "_w"], self.w[key + "_b"])

    def conv(self, x, key, stride, pad, groups, two_d):
        f = F.conv2d if two_d else F.conv1d
        return f(x, self.w[key + "_w"], self.w[key + "_b"], stride=stride, padding=pad, groups=groups)

    def norm(self, x, key):
        return F.layer_norm(x, x.shape[-1:], self.w[key + "_gamma"], self.w[key + "_beta"], 1e-5)

    def ff(self, x, key, act):
        return self.linear(act(self.linear(self.norm(x, key + "_norm"), key + "_up")), key + "_down")

    def attention(self, x, mask, heads, key):
        _, t, d = x.shape
        dh = d // heads

        def split(v):
            return v.reshape(1, t, heads, dh).transpose(1, 2)

        q = split(self.linear(x, key + "_q") * (1.0 / math.sqrt(dh)))
        k = split(self.linear(x, key + "_k"))
        v = split(self.linear(x, key + "_v"))
        p = torch.softmax(torch.matmul(q, k.transpose(-1, -2)) + mask, dim=-1)
        return self.linear(torch.matmul(p, v).transpose(1, 2).reshape(1, t, d), key + "_o")

    def block(self, x, mask, key):
        m = self.m
        d = m["width"]
        x = x + 0.5 * self.ff(x, key + "_ff1", F.silu)
        x = x + self.attention(self.norm(x, key + "_attn_norm"), mask, m["heads"], key + "_attn")
        c = self.norm(x, key + "_conv_norm").transpose(1, 2)
        c = self.conv(c, key + "_conv_pw1", 1, 0, 1, False)
        c = c[:, :d] * torch.sigmoid(c[:, d:])
        c = self.conv(c, key + "_conv_dw", 1, (m["kernel"] - 1) // 2, d, False)
        bn = key + "_conv_bn"
        c = F.batch_norm(c, self.w[bn + "_mean"], self.w[bn + "_var"], self.w[bn + "_gamma"], self.w[bn + "_beta"],
                         False, 0.0, 1e-5)
        c = self.conv(F.silu(c), key + "_conv_pw2", 1, 0, 1, False)
        x = x + c.transpose(1, 2)
        x = x + 0.5 * self.ff(x, key + "_ff2", F.silu)
        return self.norm(x, key + "_out_norm")

    def __call__(self, mel, mel_length):
        m = self.m
        ch = m["subsamplingChannels"]
        x = mel.transpose(1, 2).reshape(1, 1, mel.shape[2], mel.shape[1])
        x = F.relu(self.conv(x, "pre_conv0", 2, 1, 1, True))
        for s in (1, 2):
            x = self.conv(x, "pre_conv%d_dw" % s, 2, 1, ch, True)
            x = F.relu(self.conv(x, "pre_conv%d_pw" % s, 1, 0, 1, True))
        x = x.permute(0, 2, 1, 3)
        x = self.linear(x.reshape(1, x.shape[1], x.shape[2] * x.shape[3]), "pre_out")
        t = x.shape[1]
        x = x + self.w["pos_%d" % t]
        valid = min(max((mel_length + 7) // 8, 0), t)
        mask = torch.where(torch.arange(t) >= valid, torch.tensor(-10000.0), torch.tensor(0.0)).reshape(1, 1, 1, t)
        for layer in range(m["layers"]):
            x = self.block(x, mask, "layer%d" % layer)
        if m["width"] != m["outputWidth"]:
            x = self.linear(x, "out_proj")
        return x.transpose(1, 2)


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    manifest, mel_path, ref_path, threads, repeat = sys.argv[1:]
    torch.set_num_threads(int(threads))
    torch.set_num_interop_threads(1)
    m, weight = load(manifest)
    encoder = Encoder(m, weight)
    mel = torch.from_numpy(np.load(mel_path).astype(np.float32))
    reference = np.load(ref_path)
    with torch.inference_mode():
        out = encoder(mel, mel.shape[2]).numpy()  # warm-up
        times = []
        for _ in range(int(repeat)):
            t0 = time.perf_counter()
            out = encoder(mel, mel.shape[2]).numpy()
            times.append(time.perf_counter() - t0)
    diff = float(np.max(np.abs(out - reference)))
    scale = float(np.max(np.abs(reference)))
    try:
        from threadpoolctl import threadpool_info

        blas = "; ".join(f"{i.get('internal_api')} {i.get('version')} {i.get('architecture', '')} "
                         f"{i.get('num_threads')} threads" for i in threadpool_info())
    except ImportError:
        blas = "threadpoolctl not installed"
    print(json.dumps({"blas": blas, "threads": int(threads), "best": min(times), "median": statistics.median(times),
                      "maxAbsDiff": diff, "maxAbsReference": scale, "torch": torch.__version__,
                      "torchThreads": torch.get_num_threads()}))


if __name__ == "__main__":
    main()
