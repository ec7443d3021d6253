#!/usr/bin/env python3
"""Real coremltools conversions, compiled by compile_package.py and run by ml-run, against PyTorch.

    compile_package_test.py ML_RUN [unittest arguments, e.g. -k lstm]

Each case converts a small PyTorch module with coremltools (ML Program, iOS 18), in float32,
float16, or with int8 weights (per output channel and per block), compiles the package into a
bundle folder and runs it on .npy inputs. The error is the largest absolute difference relative
to the largest reference value. Quantised cases are held to two standards: against PyTorch at the
tolerance of 8-bit weights, and against the same package with its weights decompressed by
coremltools itself (float32 constants instead of the constexpr operations), run the same way, at
float32 tolerance, so a wrong scale axis or block shows as a large error instead of hiding in the
quantisation's own.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import warnings
from pathlib import Path

import numpy as np

warnings.filterwarnings("ignore")
import coremltools as ct  # noqa: E402
import coremltools.optimize.coreml as cto  # noqa: E402
import torch  # noqa: E402
from torch import nn  # noqa: E402

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tools" / "real-models"))
import compile_package  # noqa: E402

ML_RUN = None
QUANT_THRESHOLD = 256  # elements: quantise the small test weights too


# ---- modules ------------------------------------------------------------------------------------


class LinearStack(nn.Module):
    def __init__(self):
        super().__init__()
        self.a = nn.Linear(48, 64)
        self.b = nn.Linear(64, 32)

    def forward(self, x):
        y = torch.relu(self.a(x))
        z = self.b(y)
        return torch.cat([z, torch.tanh(z) * 2.0], dim=-1), z.sum(-1)


class ConvModule(nn.Module):
    """The conformer convolution block: pointwise, GLU, depthwise, batch norm, SiLU, pointwise."""

    def __init__(self, c=32, k=9):
        super().__init__()
        self.pw1 = nn.Conv1d(c, 2 * c, 1)
        self.dw = nn.Conv1d(c, c, k, padding=k // 2, groups=c)
        self.bn = nn.BatchNorm1d(c)
        self.pw2 = nn.Conv1d(c, c, 1)
        with torch.no_grad():
            self.bn.running_mean.uniform_(-0.5, 0.5)
            self.bn.running_var.uniform_(0.5, 2.0)

    def forward(self, x):
        y = nn.functional.glu(self.pw1(x), dim=1)
        y = nn.functional.silu(self.bn(self.dw(y)))
        return self.pw2(y) + x


class Subsampling(nn.Module):
    """2-D convolutions with stride 2 over (time, mel), then a projection, as speech encoders start."""

    def __init__(self):
        super().__init__()
        self.c1 = nn.Conv2d(1, 8, 3, stride=2, padding=1)
        self.c2 = nn.Conv2d(8, 8, 3, stride=2, padding=1, groups=8)
        self.c3 = nn.Conv2d(8, 8, 1)
        self.out = nn.Linear(8 * 20, 32)

    def forward(self, x):  # x: [1, T, 80]
        y = torch.relu(self.c1(x.unsqueeze(1)))
        y = torch.relu(self.c3(self.c2(y)))
        return self.out(y.transpose(1, 2).flatten(2))


class Attention(nn.Module):
    def __init__(self, d=64, heads=4):
        super().__init__()
        self.heads = heads
        self.qkv = nn.Linear(d, 3 * d)
        self.o = nn.Linear(d, d)
        self.norm = nn.LayerNorm(d)

    def forward(self, x):
        d = self.o.in_features
        q, k, v = self.qkv(self.norm(x)).chunk(3, dim=-1)
        q, k, v = (a.reshape(1, -1, self.heads, d // self.heads).transpose(1, 2) for a in (q, k, v))
        y = nn.functional.scaled_dot_product_attention(q, k, v)
        return self.o(y.transpose(1, 2).reshape(1, -1, d)) + x


class PredictionNetwork(nn.Module):
    """Embedding, a 2-layer LSTM with its states in and out, a projection."""

    def __init__(self, vocab=65, hidden=64, layers=2):
        super().__init__()
        self.embedding = nn.Embedding(vocab, hidden)
        self.lstm = nn.LSTM(hidden, hidden, num_layers=layers, batch_first=True)
        self.proj = nn.Linear(hidden, hidden)

    def forward(self, targets, h, c):
        y, (h2, c2) = self.lstm(self.embedding(targets), (h, c))
        return self.proj(y), h2, c2


class Joint(nn.Module):
    """Encoder and decoder projections, ReLU, a head over tokens and durations; argmax and top-k."""

    def __init__(self, enc=64, dec=48, hidden=64, vocab=33, durations=5):
        super().__init__()
        self.enc = nn.Linear(enc, hidden)
        self.dec = nn.Linear(dec, hidden)
        self.head = nn.Linear(hidden, vocab + durations)
        self.vocab = vocab

    def forward(self, e, d):
        logits = self.head(torch.relu(self.enc(e) + self.dec(d)))
        tokens, durations = logits[..., : self.vocab], logits[..., self.vocab:]
        top_values, top_ids = torch.topk(torch.log_softmax(tokens, dim=-1), k=4, dim=-1)
        return tokens.argmax(-1).to(torch.int32), durations.argmax(-1).to(torch.int32), top_values, top_ids.to(torch.int32)


class MelFrontEnd(nn.Module):
    """Pre-emphasis, a Hann-windowed STFT, power, mel filters, log, per-feature normalisation."""

    def __init__(self, samples=16000, n_fft=512, hop=160, win=400, mels=80, use_conv=False):
        super().__init__()
        self.n_fft, self.hop, self.win, self.use_conv = n_fft, hop, win, use_conv
        self.frames = samples // hop + 1 if samples else None  # None: any length
        window = torch.zeros(n_fft)
        start = (n_fft - win) // 2
        window[start:start + win] = torch.hann_window(win, periodic=False)
        self.register_buffer("window", window)
        g = torch.Generator().manual_seed(7)
        self.register_buffer("mel", torch.rand(mels, n_fft // 2 + 1, generator=g) * 0.05)
        k = torch.arange(n_fft // 2 + 1).float()[:, None]
        n = torch.arange(n_fft).float()[None, :]
        angle = 2 * torch.pi * k * n / n_fft
        basis = torch.cat([torch.cos(angle), -torch.sin(angle)], 0) * window
        self.register_buffer("basis", basis.unsqueeze(1))

    def normalise(self, m):
        if self.frames is None:
            return (m - m.mean(dim=2, keepdim=True)) / (m.std(dim=2, keepdim=True) + 1e-5)
        mean = m.mean(dim=2, keepdim=True)
        std = torch.sqrt(((m - mean) ** 2).sum(dim=2, keepdim=True) / (self.frames - 1)) + 1e-5
        return (m - mean) / std

    def forward(self, audio):  # audio: [1, N]
        x = torch.cat([audio[:, :1], audio[:, 1:] - 0.97 * audio[:, :-1]], dim=1)
        if self.use_conv:
            padded = nn.functional.pad(x.unsqueeze(1), (self.n_fft // 2, self.n_fft // 2), mode="reflect")
            spec = nn.functional.conv1d(padded, self.basis, stride=self.hop)
            re, im = spec.chunk(2, dim=1)
            power = re * re + im * im
        else:
            # Padded here rather than by center=True: coremltools 9.0 under NumPy 2 fails on the
            # size arithmetic torch.stft traces for its own padding.
            padded = nn.functional.pad(x.unsqueeze(1), (self.n_fft // 2, self.n_fft // 2), mode="reflect")[:, 0]
            s = torch.stft(padded, self.n_fft, self.hop, self.n_fft, self.window, center=False, return_complex=True)
            power = s.real ** 2 + s.imag ** 2
        return self.normalise(torch.log(torch.matmul(self.mel, power) + 2.0 ** -24))


def parakeet_encoder(masked: bool = False):
    from transformers import ParakeetEncoder, ParakeetEncoderConfig

    config = ParakeetEncoderConfig(num_hidden_layers=2, hidden_size=64, num_attention_heads=4, intermediate_size=128,
                                   subsampling_conv_channels=16, num_mel_bins=80, conv_kernel_size=9,
                                   dropout=0.0, layerdrop=0.0, activation_dropout=0.0, attention_dropout=0.0)
    torch.manual_seed(3)
    encoder = ParakeetEncoder(config).eval()

    class Wrapped(nn.Module):
        def __init__(self):
            super().__init__()
            self.encoder = encoder

        def forward(self, features):  # [1, 80, T] as the preprocessor writes them
            return self.encoder(features.transpose(1, 2)).last_hidden_state.transpose(1, 2)

    class Masked(nn.Module):
        def __init__(self):
            super().__init__()
            self.encoder = encoder

        def forward(self, features, length):  # frames past `length` are padding
            frames = torch.arange(features.shape[2], dtype=torch.int32)[None, :]
            mask = (frames < length[:, None]).to(torch.int32)
            out = self.encoder(features.transpose(1, 2), attention_mask=mask)
            return out.last_hidden_state.transpose(1, 2), out.attention_mask.sum(-1).to(torch.int32)

    return Masked() if masked else Wrapped()


# ---- conversion and comparison -------------------------------------------------------------------


def _quantiser(**options):
    config = cto.OptimizationConfig(global_config=cto.OpLinearQuantizerConfig(
        weight_threshold=QUANT_THRESHOLD, **options))
    return lambda model: cto.linear_quantize_weights(model, config)


# The weight compressions of coremltools.optimize, by variant name.
COMPRESSIONS = {
    "channel": _quantiser(mode="linear_symmetric", dtype="int8", granularity="per_channel"),
    "block": _quantiser(mode="linear_symmetric", dtype="int8", granularity="per_block", block_size=16),
    "asym": _quantiser(mode="linear", dtype="int8", granularity="per_channel"),
    "uint8": _quantiser(mode="linear", dtype="uint8", granularity="per_block", block_size=16),
    "int4": _quantiser(mode="linear_symmetric", dtype="int4", granularity="per_block", block_size=16),
    "palette": lambda model: cto.palettize_weights(model, cto.OptimizationConfig(global_config=cto.OpPalettizerConfig(
        mode="uniform", nbits=4, granularity="per_grouped_channel", group_size=16, weight_threshold=QUANT_THRESHOLD))),
}


def convert(module, inputs, input_types, precision, quant, outputs=None, target="ios18"):
    traced = torch.jit.trace(module, tuple(torch.from_numpy(v) for v in inputs.values()))
    model = ct.convert(traced, inputs=input_types, outputs=outputs, convert_to="mlprogram",
                       minimum_deployment_target=ct.target.iOS17 if target == "ios17" else ct.target.iOS18,
                       compute_precision=ct.precision.FLOAT16 if precision == "fp16" else ct.precision.FLOAT32)
    if quant:
        model = COMPRESSIONS[quant](model)
    return model


def run_bundle(bundle: Path, inputs: dict, work: Path, function: str | None = None) -> dict:
    args = [ML_RUN, str(bundle)]
    if function:
        args += ["--function", function]
    for name, value in inputs.items():
        path = work / f"in_{name}.npy"
        np.save(path, value)
        args += ["--input", f"{name}={path}"]
    out = work / "out"
    out.mkdir(exist_ok=True)
    args += ["--out", str(out)]
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError(f"ml-run failed on {bundle}: {r.stderr.strip()}")
    return {p.stem: np.load(p) for p in out.glob("*.npy")}


def relative_error(got: np.ndarray, want: np.ndarray) -> float:
    got = got.astype(np.float64)
    want = want.astype(np.float64)
    if got.shape != want.shape:
        raise AssertionError(f"shape {got.shape}, PyTorch gives {want.shape}")
    scale = max(float(np.abs(want).max()), 1e-12)
    return float(np.abs(got - want).max()) / scale


def flexible(name, shape, axis, lo, hi, dtype=np.float32):
    dims = list(shape)
    dims[axis] = ct.RangeDim(lo, hi, default=shape[axis])
    return ct.TensorType(name=name, shape=tuple(dims), dtype=dtype)


rng = np.random.default_rng(5)


def cases():
    """(name, module factory, inputs, input types, output names, tolerances by variant)."""
    f32 = lambda *s: rng.standard_normal(s).astype(np.float32)  # noqa: E731
    audio = (np.sin(np.arange(16000) * 0.05) * 0.3 + rng.standard_normal(16000) * 0.05).astype(np.float32)[None]
    return [
        ("linear", LinearStack, {"x": f32(1, 7, 48)}, [flexible("x", (1, 7, 48), 1, 1, 64)], ["y", "s"]),
        ("conv_module", ConvModule, {"x": f32(1, 32, 50)}, [ct.TensorType(name="x", shape=(1, 32, 50))], ["y"]),
        ("subsampling", Subsampling, {"x": f32(1, 40, 80)}, [ct.TensorType(name="x", shape=(1, 40, 80))], ["y"]),
        ("attention", Attention, {"x": f32(1, 12, 64)}, [flexible("x", (1, 12, 64), 1, 1, 128)], ["y"]),
        ("prediction", PredictionNetwork,
         {"targets": np.array([[3]], dtype=np.int32), "h": f32(2, 1, 64) * 0.5, "c": f32(2, 1, 64) * 0.5},
         [ct.TensorType(name="targets", shape=(1, 1), dtype=np.int32), ct.TensorType(name="h", shape=(2, 1, 64)),
          ct.TensorType(name="c", shape=(2, 1, 64))], ["decoder", "h_out", "c_out"]),
        ("joint", Joint, {"e": f32(1, 1, 64), "d": f32(1, 1, 48)},
         [ct.TensorType(name="e", shape=(1, 1, 64)), ct.TensorType(name="d", shape=(1, 1, 48))],
         ["token", "duration", "top_values", "top_ids"]),
        ("mel_stft", lambda: MelFrontEnd(use_conv=False), {"audio": audio},
         [ct.TensorType(name="audio", shape=(1, 16000))], ["features"]),
        ("mel_conv", lambda: MelFrontEnd(use_conv=True), {"audio": audio},
         [ct.TensorType(name="audio", shape=(1, 16000))], ["features"]),
        ("mel_conv_flexible", lambda: MelFrontEnd(samples=None, use_conv=True), {"audio": audio[:, :12345]},
         [flexible("audio", (1, 12345), 1, 1000, 480000)], ["features"]),
        ("mel_stft_flexible", lambda: MelFrontEnd(samples=None, use_conv=False), {"audio": audio[:, :12345]},
         [flexible("audio", (1, 12345), 1, 1000, 480000)], ["features"]),
        ("parakeet_encoder", parakeet_encoder, {"features": f32(1, 80, 64)},
         [ct.TensorType(name="features", shape=(1, 80, 64))], ["encoded"]),
        ("parakeet_encoder_flexible", parakeet_encoder, {"features": f32(1, 80, 72)},
         [flexible("features", (1, 80, 72), 2, 16, 256)], ["encoded"]),
        ("parakeet_encoder_masked", lambda: parakeet_encoder(masked=True),
         {"features": f32(1, 80, 64), "length": np.array([50], dtype=np.int32)},
         [ct.TensorType(name="features", shape=(1, 80, 64)), ct.TensorType(name="length", shape=(1,), dtype=np.int32)],
         ["encoded", "encoded_length"]),
    ]


# Largest error relative to the largest reference value. float16 programs round weights and, in the
# converter's casts, activations to float16; the runtime computes in float32 between them.
TOLERANCE = {"fp32": 1e-4, "fp16": 2e-2, "channel": 6e-2, "block": 6e-2, "asym": 6e-2, "uint8": 6e-2,
             "fp16_channel": 6e-2, "fp16_block": 6e-2, "int4": 0.5, "palette": 0.5}
# Outputs compared exactly (indices).
EXACT = {"token", "duration", "top_ids", "encoded_length"}
VARIANTS = {
    "linear": ["fp32", "fp16", "channel", "block", "asym", "uint8", "int4", "palette", "ios17_fp16", "ios17_channel"],
    "conv_module": ["fp32", "fp16", "channel", "block", "asym", "int4", "palette", "ios17_channel"],
    "subsampling": ["fp32", "fp16", "channel"],
    "attention": ["fp32", "fp16", "channel", "block"],
    "prediction": ["fp32", "fp16", "channel", "block", "fp16_channel", "asym", "int4", "ios17_fp32", "ios17_channel"],
    "joint": ["fp32", "channel", "fp16_channel", "ios17_fp32"],
    "mel_stft": ["fp32"],
    "mel_conv": ["fp32"],
    "mel_conv_flexible": ["fp32", "fp16", "ios17_fp32"],
    "mel_stft_flexible": ["fp32"],
    "parakeet_encoder": ["fp32", "fp16", "channel", "block", "fp16_channel", "fp16_block", "ios17_channel"],
    "parakeet_encoder_flexible": ["fp32", "fp16"],
    # float16 programs of this mask are left out: the converter casts float32's lowest value, the
    # mask's fill, to -inf, so rows that are all padding become NaN in any IEEE arithmetic.
    "parakeet_encoder_masked": ["fp32", "block"],
}


class CompileAndRun(unittest.TestCase):
    def compare(self, label, got, want, tolerance):
        for out_name, w in want.items():
            self.assertIn(out_name, got, f"{label}: ml-run wrote no output '{out_name}'")
            if out_name in EXACT:
                differ = int(np.sum(got[out_name].astype(np.int64) != w.astype(np.int64)))
                self.assertEqual(differ, 0, f"{label} {out_name}: {differ} indices differ")
            else:
                err = relative_error(got[out_name], w)
                print(f"{label} {out_name}: {err:.2e}", file=sys.stderr)
                self.assertLessEqual(err, tolerance, f"{label} {out_name}")

    @staticmethod
    def compile_and_run(_, model, work: Path, stem: str, inputs: dict) -> tuple[dict, str]:
        model.save(str(work / f"{stem}.mlpackage"))
        compile_package.compile_package(work / f"{stem}.mlpackage", work / f"{stem}.mlmodelc")
        run = work / f"run_{stem}"
        run.mkdir()
        return run_bundle(work / f"{stem}.mlmodelc", inputs, run), (work / f"{stem}.mlmodelc" / "model.mil").read_text()

    def check_case(self, name, factory, inputs, input_types, output_names, variant):
        torch.manual_seed(11)
        module = factory().eval()
        label = f"{name}/{variant}"
        with tempfile.TemporaryDirectory() as tmp:
            work = Path(tmp)
            # Variants: [ios17_][fp16_]compression, or a precision alone; iOS 18 unless named.
            parts = variant.split("_")
            target = parts.pop(0) if parts[0] == "ios17" else "ios18"
            precision = "fp16" if "fp16" in parts else "fp32"
            quant = parts[-1] if parts[-1] in COMPRESSIONS else None
            model = convert(module, inputs, input_types, precision, quant,
                            outputs=[ct.TensorType(name=n) for n in output_names], target=target)
            got, text = CompileAndRun.compile_and_run(self, model, work, "m", inputs)
            with torch.no_grad():
                want = module(*(torch.from_numpy(v) for v in inputs.values()))
            want = dict(zip(output_names, (w.numpy() for w in (want if isinstance(want, tuple) else (want,)))))
            if not quant:
                self.compare(label, got, want, TOLERANCE[variant.removeprefix("ios17_")])
                return
            self.assertIn("constexpr_", text, f"{label}: the quantiser left no compressed weight")
            self.assertIn(f"<{target}>", text)
            plain, _ = CompileAndRun.compile_and_run(self, cto.decompress_weights(model), work, "plain", inputs)
            self.compare(label + " against decompressed", got, plain, TOLERANCE[precision])
            self.compare(label + " against PyTorch", got, {k: v for k, v in want.items() if k not in EXACT},
                         TOLERANCE[variant.removeprefix("ios17_")])


class Packages(unittest.TestCase):
    """What the table of cases does not show: several functions, determinism, refused packages."""

    def test_functions_come_through_sharing_their_weights(self):
        for target in ("ios17", "ios18"):
            with self.subTest(target=target):
                self.check_functions(target)

    def check_functions(self, target):
        torch.manual_seed(2)
        module = nn.Sequential(nn.Linear(64, 48), nn.SiLU(), nn.Linear(48, 16)).eval()
        with tempfile.TemporaryDirectory() as tmp:
            work = Path(tmp)
            descriptor = ct.utils.MultiFunctionDescriptor()
            for name, frames in (("main", 10), ("enc_2000ms", 20), ("enc_500ms", 5)):
                x = {"x": rng.standard_normal((1, frames, 64)).astype(np.float32)}
                model = convert(module, x, [ct.TensorType(name="x", shape=(1, frames, 64))], "fp32", "channel",
                                outputs=[ct.TensorType(name="y")], target=target)
                model.save(str(work / f"{name}.mlpackage"))
                descriptor.add_function(str(work / f"{name}.mlpackage"), "main", name)
            descriptor.default_function_name = "main"
            ct.utils.save_multifunction(descriptor, str(work / "multi.mlpackage"))
            compile_package.compile_package(work / "multi.mlpackage", work / "multi.mlmodelc")
            text = (work / "multi.mlmodelc" / "model.mil").read_text()
            # Joining functions moves them to the iOS 18 opset; iOS 17's parts keep their
            # compression operation, its parameters in the attribute bracket.
            self.assertLess(text.index("func main<ios18>"), text.index("func enc_2000ms<ios18>"))
            if target == "ios17":
                self.assertIn("constexpr_affine_dequantize()[", text)
            offsets = re.findall(r"offset = uint64\((\d+)\)", text)
            self.assertGreater(len(offsets), 0)
            self.assertEqual(len(offsets), 3 * len(set(offsets)), "each function cites the same stored weights")
            for name, frames in (("enc_2000ms", 20), ("main", 10), ("enc_500ms", 5)):
                x = {"x": rng.standard_normal((1, frames, 64)).astype(np.float32)}
                run = work / name
                run.mkdir()
                got = run_bundle(work / "multi.mlmodelc", x, run, function=name)
                plain, _ = CompileAndRun.compile_and_run(
                    self, cto.decompress_weights(ct.models.MLModel(str(work / f"{name}.mlpackage"))), work,
                    f"plain_{name}", x)
                self.assertEqual(got["y"].shape, (1, frames, 16))
                self.assertLessEqual(relative_error(got["y"], plain["y"]), TOLERANCE["fp32"], name)

    def test_constants_keep_their_type_and_value(self):
        from coremltools.converters.mil import Builder as mb

        indices = {"int8": np.array([0, 127, 3, 9], np.int8), "uint8": np.array([255, 0, 128, 4], np.uint8),
                   "int16": np.array([300, 0, 299, 1], np.int16), "uint16": np.array([511, 2, 400, 7], np.uint16),
                   "int32": np.array([510, 1, 2, 3], np.int32)}
        f16 = np.array([0.1, -65504, 6e-8, -0.0], np.float16)
        f32 = np.array([1.5, -0.0, 1e-45, -0.1], np.float32)
        mask = np.array([True, False, False, True])

        @mb.program(input_specs=[mb.TensorSpec(shape=(512,))], opset_version=ct.target.iOS18)
        def program(x):
            outs = [mb.gather(x=x, indices=v, axis=0, name=f"out_{k}") for k, v in indices.items()]
            head = mb.slice_by_size(x=x, begin=[0], size=[4])
            outs.append(mb.add(x=mb.cast(x=head, dtype="fp16"), y=f16, name="out_fp16"))
            outs.append(mb.mul(x=head, y=f32, name="out_fp32"))
            outs.append(mb.select(cond=mask, a=head, b=f32, name="out_bool"))
            return tuple(outs)

        model = ct.convert(program, convert_to="mlprogram", minimum_deployment_target=ct.target.iOS18,
                           compute_precision=ct.precision.FLOAT32)
        x = np.arange(512, dtype=np.float32) * 0.5 - 3
        with tempfile.TemporaryDirectory() as tmp:
            got, text = CompileAndRun.compile_and_run(self, model, Path(tmp), "m", {"x": x})
        # Written in place in the text, each in its own type (the bytes and integer forms of the protobuf).
        for literal in ("tensor<uint8, [4]>([255, 0, 128, 4])", "tensor<uint16, [4]>([511, 2, 400, 7])",
                        "tensor<fp16, [4]>([0x1.998p-4, -0x1.ffcp+15, 0x1p-24, -0x0p+0])",
                        "tensor<fp32, [4]>([0x1.8p+0, -0x0p+0, 0x1p-149, -0x1.99999ap-4])",
                        "tensor<bool, [4]>([true, false, false, true])"):
            self.assertIn(literal, text)
        for k, v in indices.items():
            np.testing.assert_array_equal(got[f"out_{k}"], x[v.astype(np.int64)], err_msg=k)
        head = x[:4]
        np.testing.assert_array_equal(got["out_fp16"], head.astype(np.float16) + f16)
        np.testing.assert_array_equal(got["out_fp32"], head * f32)
        np.testing.assert_array_equal(got["out_bool"], np.where(mask, head, f32))

    def test_enumerated_shapes_bound_the_inputs(self):
        module = LinearStack().eval()
        x = {"x": rng.standard_normal((1, 7, 48)).astype(np.float32)}
        shapes = ct.EnumeratedShapes(shapes=[(1, 3, 48), (1, 7, 48), (1, 12, 48)], default=(1, 7, 48))
        model = convert(module, x, [ct.TensorType(name="x", shape=shapes)], "fp32", None,
                        outputs=[ct.TensorType(name="y"), ct.TensorType(name="s")])
        with tempfile.TemporaryDirectory() as tmp:
            work = Path(tmp)
            got, text = CompileAndRun.compile_and_run(self, model, work, "m", x)
            self.assertRegex(text, r'\("EnumeratedShapes", \{\{"x", \{\{"s0", \[1, 7, 48\]\}, \{"s1", \[1, 3, 48\]\}')
            with torch.no_grad():
                want = module(torch.from_numpy(x["x"]))[0].numpy()
            self.assertLessEqual(relative_error(got["y"], want), TOLERANCE["fp32"])
            r = subprocess.run([ML_RUN, "--describe", str(work / "m.mlmodelc")], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("enumeratedShapes", r.stdout)
            (work / "other").mkdir()
            with self.assertRaisesRegex(AssertionError, "has shape \\[1, 5, 48\\]"):
                run_bundle(work / "m.mlmodelc", {"x": np.zeros((1, 5, 48), np.float32)}, work / "other")

    def test_same_package_same_bytes(self):
        module = LinearStack().eval()
        x = {"x": rng.standard_normal((1, 7, 48)).astype(np.float32)}
        with tempfile.TemporaryDirectory() as tmp:
            work = Path(tmp)
            convert(module, x, [flexible("x", (1, 7, 48), 1, 1, 64)], "fp16", "block",
                    outputs=[ct.TensorType(name="y"), ct.TensorType(name="s")]).save(str(work / "m.mlpackage"))
            compile_package.compile_package(work / "m.mlpackage", work / "a.mlmodelc")
            compile_package.compile_package(work / "m.mlpackage", work / "b.mlmodelc")
            # Compiling over an existing folder replaces it whole.
            (work / "b.mlmodelc" / "stale.bin").write_bytes(b"x")
            compile_package.compile_package(work / "m.mlpackage", work / "b.mlmodelc")
            files = lambda d: sorted(p.relative_to(d) for p in d.rglob("*") if p.is_file())  # noqa: E731
            self.assertEqual(files(work / "a.mlmodelc"), files(work / "b.mlmodelc"))
            for rel in files(work / "a.mlmodelc"):
                self.assertEqual((work / "a.mlmodelc" / rel).read_bytes(), (work / "b.mlmodelc" / rel).read_bytes(), rel)
            self.assertEqual(sorted(str(p) for p in work.iterdir() if p.name.startswith(".")), [], "no staging left")

    def test_refused_packages_name_the_file(self):
        module = LinearStack().eval()
        x = {"x": rng.standard_normal((1, 7, 48)).astype(np.float32)}
        with tempfile.TemporaryDirectory() as tmp:
            work = Path(tmp)
            good = work / "m.mlpackage"
            convert(module, x, [ct.TensorType(name="x", shape=(1, 7, 48))], "fp32", None,
                    outputs=[ct.TensorType(name="y"), ct.TensorType(name="s")]).save(str(good))
            spec = good / "Data" / "com.apple.CoreML" / "model.mlmodel"
            weights = good / "Data" / "com.apple.CoreML" / "weights" / "weight.bin"

            def broken(name, change):
                target = work / name
                shutil.copytree(good, target)
                change(target)
                return target

            cases = [
                (work / "absent.mlpackage", "absent.mlpackage: not a package folder"),
                (broken("no_manifest.mlpackage", lambda p: (p / "Manifest.json").unlink()), "Manifest.json: missing"),
                (broken("bad_manifest.mlpackage", lambda p: (p / "Manifest.json").write_text("{")), "no root model entry"),
                (broken("escape.mlpackage", lambda p: (p / "Manifest.json").write_text(
                    (p / "Manifest.json").read_text().replace("com.apple.CoreML/model.mlmodel", "../../etc/passwd"))),
                 "is not a plain relative path"),
                (broken("garbage.mlpackage", lambda p: (p / spec.relative_to(good)).write_bytes(b"\xff" * 64)),
                 "model.mlmodel: not a model specification"),
                (broken("no_weights.mlpackage", lambda p: (p / weights.relative_to(good)).unlink()),
                 "weight.bin: missing (cited by"),
            ]
            for package, message in cases:
                with self.subTest(package=package.name):
                    out = work / f"{package.stem}.mlmodelc"
                    r = subprocess.run([sys.executable, str(ROOT / "tools" / "real-models" / "compile_package.py"),
                                        str(package), str(out)], capture_output=True, text=True)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    lines = r.stderr.strip().splitlines()
                    self.assertEqual(len(lines), 1, r.stderr)
                    self.assertIn(message, lines[0])
                    self.assertIn(package.name, lines[0])
                    self.assertFalse(out.exists())


def _add_tests():
    for case in cases():
        def test(self, case=case):
            for variant in VARIANTS[case[0]]:
                with self.subTest(variant=variant):
                    self.check_case(*case, variant)

        setattr(CompileAndRun, f"test_{case[0]}", test)


_add_tests()

if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: compile_package_test.py ML_RUN [unittest arguments]")
    ML_RUN = sys.argv.pop(1)
    unittest.main()
