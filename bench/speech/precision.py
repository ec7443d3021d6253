#!/usr/bin/env python3
"""Which products may run in reduced precision: the real recogniser (transformers' ParakeetForTDT,
the checkpoint the tool's bundles are converted from) run over real speech with the operands of
one op type at a time rounded as a reduced-precision product would see them, summing in float32.

  precision.py SET OUT.json [--limit N] [--conditions clean,noisy] [--threads T] [--wer]
               [--choices fp32,bf16:linear,...]

A choice is FORM:OPS with FORM bf16 (both operands rounded to bfloat16, nearest even) or int8
(activations quantised per row to 8 bits with their own scale and offset, weights per output
channel symmetric to 8 bits: what a VNNI product with dynamically quantised activations computes)
and OPS a "+"-joined list of linear, conv (1x1 and subsampling convolutions), depthwise, matmul
(attention's batched products of two activations), lstm (the prediction network's gates: inputs
and weights rounded; the recurrent state inside the fused cell stays float32). Each utterance is
run teacher-forced on its reference tokens, so the joint's whole lattice (every frame against
every prefix) sees all three networks' products. Per choice: the encoder output's largest and
mean absolute difference from float32 (and the largest relative to the float32 output's largest
magnitude), the lattice logits' largest difference, and the share of lattice points whose best
token changes. --wer also decodes with generate for a corpus WER (slow: about 2.6x real time).
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import speechset as ss  # noqa: E402

PARAKEET = "nvidia/parakeet-tdt-0.6b-v3"


def bf16(t):
    import torch

    return t.to(torch.bfloat16).to(torch.float32) if t.dtype == torch.float32 else t


def int8_rows(t):
    """Asymmetric 8-bit per row (last axis), as dynamically quantised activations."""
    import torch

    lo = torch.minimum(t.amin(dim=-1, keepdim=True), torch.zeros((), dtype=t.dtype))
    hi = torch.maximum(t.amax(dim=-1, keepdim=True), torch.zeros((), dtype=t.dtype))
    scale = torch.clamp((hi - lo) / 255.0, min=1e-12)
    zero = torch.round(-lo / scale)
    q = torch.clamp(torch.round(t / scale) + zero, 0, 255)
    return (q - zero) * scale


def int8_cols(w, axis: int):
    """Symmetric 8-bit per output channel (`axis` indexes output channels)."""
    import torch

    dims = [d for d in range(w.dim()) if d != axis]
    amax = w.abs().amax(dim=dims, keepdim=True)
    scale = torch.clamp(amax / 127.0, min=1e-12)
    return torch.clamp(torch.round(w / scale), -127, 127) * scale


class Rounding:
    """A TorchFunctionMode rounding the operands of the chosen products."""

    def __init__(self, form: str, ops: set[str]):
        self.form, self.ops = form, ops

    def act(self, t, axis=-1):
        if self.form == "bf16":
            return bf16(t)
        if axis != -1:
            return int8_rows(t.movedim(axis, -1)).movedim(-1, axis)
        return int8_rows(t)

    def weight(self, w, out_axis: int):
        return bf16(w) if self.form == "bf16" else int8_cols(w, out_axis)

    def mode(self):
        import torch
        from torch.overrides import TorchFunctionMode

        outer = self
        F = torch.nn.functional

        class Mode(TorchFunctionMode):
            def __torch_function__(self, func, types, args=(), kwargs=None):
                kwargs = kwargs or {}
                if func is F.linear and "linear" in outer.ops:
                    x, w = args[0], args[1]
                    rest = list(args[2:])
                    return func(outer.act(x), outer.weight(w, 0), *rest, **kwargs)
                if func in (F.conv1d, F.conv2d):
                    x, w = args[0], args[1]
                    groups = kwargs.get("groups", args[6] if len(args) > 6 else 1)
                    kind = "depthwise" if groups > 1 else "conv"
                    if kind in outer.ops:
                        # A convolution's product row is one output position across channels and
                        # taps: per row of the im2col matrix, approximated per position over channels.
                        xa = outer.act(x, axis=1)
                        return func(xa, outer.weight(w, 0), *args[2:], **kwargs)
                if func in (torch.matmul, torch.Tensor.matmul, torch.Tensor.__matmul__) and "matmul" in outer.ops:
                    a, b = args[0], args[1]
                    if outer.form == "bf16":
                        return func(bf16(a), bf16(b), **kwargs)
                    # Rows of a by the reduction axis, columns of b by theirs.
                    return func(int8_rows(a), int8_rows(b.transpose(-1, -2)).transpose(-1, -2), **kwargs)
                return func(*args, **kwargs)

        return Mode()


def lstm_hooks(model, rounding: Rounding):
    import torch

    handles = []
    for m in model.modules():
        if isinstance(m, torch.nn.LSTM):
            with torch.no_grad():
                for name, p in m.named_parameters():
                    if name.startswith("weight"):
                        p.copy_(rounding.weight(p, 0))
            handles.append(m.register_forward_pre_hook(
                lambda mod, args: (rounding.act(args[0]),) + tuple(args[1:])))
    return handles


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("set", type=Path)
    ap.add_argument("out", type=Path)
    ap.add_argument("--limit", type=int, default=20)
    ap.add_argument("--conditions", default="clean,noisy")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--wer", action="store_true", help="also decode with generate (slow: about 2.6x real time)")
    ap.add_argument("--choices", default="fp32,bf16:linear,bf16:conv,bf16:depthwise,bf16:matmul,bf16:lstm,"
                    "bf16:linear+conv+lstm,bf16:linear+conv+depthwise+matmul+lstm,int8:linear,int8:conv,"
                    "int8:depthwise,int8:matmul,int8:lstm,int8:linear+conv+lstm")
    args = ap.parse_args()

    import warnings

    import torch
    from transformers import AutoProcessor, ParakeetForTDT

    warnings.filterwarnings("ignore", message=".*max_length.*")
    torch.set_num_threads(args.threads)
    torch.set_num_interop_threads(1)
    processor = AutoProcessor.from_pretrained(PARAKEET)
    manifest = json.loads((args.set / "manifest.json").read_text())
    items = []
    for cond in args.conditions.split(","):
        for u in manifest["utterances"][: args.limit]:
            items.append((cond, u["text"], ss.read_wav(args.set / u[cond])))

    results = json.loads(args.out.read_text()) if args.out.exists() else {}
    reference: dict[int, tuple] = {}
    model = None
    for choice in args.choices.split(","):
        # A fresh model per choice: the LSTM's weights are rounded in place.
        del model
        model = ParakeetForTDT.from_pretrained(PARAKEET, dtype="float32").eval()
        blank = model.config.blank_token_id
        form, _, ops = choice.partition(":")
        rounding = Rounding(form, set(ops.split("+")) if ops else set())
        handles = lstm_hooks(model, rounding) if "lstm" in rounding.ops else []
        hyps: dict[str, list[str]] = {}
        enc_err, logit_err, changed, positions, t0 = [], [], 0, 0, time.time()
        for i, (cond, text, audio) in enumerate(items):
            inputs = processor(audio, sampling_rate=ss.RATE, return_tensors="pt")
            # The lattice of the reference's tokens: every frame against every prefix, the
            # products of all three networks in it.
            tokens = processor.tokenizer(text, add_special_tokens=False).input_ids
            dec_in = torch.tensor([[blank] + tokens])
            with torch.inference_mode(), (rounding.mode() if form != "fp32" else torch.inference_mode()):
                out = model(**inputs, decoder_input_ids=dec_in, output_hidden_states=False)
                enc = model.get_audio_features(input_features=inputs["input_features"],
                                               attention_mask=inputs.get("attention_mask")).pooler_output
                if args.wer:
                    seq = model.generate(**inputs).sequences
                    hyps.setdefault(cond, []).append(processor.batch_decode(seq, skip_special_tokens=True)[0])
            e, lg = enc[0].float().numpy(), out.logits[0].float().numpy()
            if form == "fp32":
                reference[i] = (e, lg, lg.argmax(-1))
            else:
                re_, rl, ra = reference[i]
                enc_err.append((float(np.abs(e - re_).max()), float(np.abs(e - re_).mean()), float(np.abs(re_).max())))
                logit_err.append(float(np.abs(lg - rl).max()))
                changed += int((lg.argmax(-1) != ra).sum())
                positions += ra.size
        for h in handles:
            h.remove()
        row: dict = {"seconds": round(time.time() - t0, 1)}
        for cond in hyps:
            row[cond] = ss.wer([t for c, t, _ in items if c == cond], hyps[cond])
        if enc_err:
            row["encoder_max_abs"] = max(d[0] for d in enc_err)
            row["encoder_mean_abs"] = float(np.mean([d[1] for d in enc_err]))
            row["encoder_max_rel"] = max(d[0] / d[2] for d in enc_err)
            row["logits_max_abs"] = max(logit_err)
            row["argmax_changed"] = changed / positions
        results[choice] = row
        args.out.write_text(json.dumps(results, indent=1))
        wers = " ".join(f"WER {c} {100 * row[c]['wer']:.2f} %" for c in hyps)
        err = (f" encoder max {row['encoder_max_abs']:.3g} mean {row['encoder_mean_abs']:.3g} "
               f"rel {row['encoder_max_rel']:.3g}; logits max {row['logits_max_abs']:.3g}, "
               f"best token changed at {100 * row['argmax_changed']:.3f} % of lattice points" if enc_err else "")
        print(f"{choice}: {wers}{err} ({row['seconds']} s)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
