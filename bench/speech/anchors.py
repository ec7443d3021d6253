#!/usr/bin/env python3
"""Runs one recogniser over a list of WAV files and writes its transcripts and timings as JSON.

  anchors.py SYSTEM FILES.json OUT.json [--threads N] [--onnx-dir DIR] [--tool BIN]

SYSTEM is one of: parakeet-torch (transformers' ParakeetForTDT, greedy TDT through generate),
parakeet-onnx-fp32 and parakeet-onnx-int8 (the same checkpoint exported by export_onnx.py, run by
onnxruntime with a greedy TDT loop here), whisper-tiny, whisper-base, whisper-small (transformers,
greedy, English), vantrel-av (the tool, one process a file, words joined, no diarization) and
vantrel-av-diarize (the same with speaker turns). Model loading is timed
apart from the files. Threads are set through each program's own setting; the caller pins cores.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import speechset as ss

PARAKEET = "nvidia/parakeet-tdt-0.6b-v3"


def torch_threads(n: int) -> None:
    import torch

    torch.set_num_threads(n)
    torch.set_num_interop_threads(1)


class ParakeetTorch:
    def __init__(self, threads: int):
        torch_threads(threads)
        from transformers import AutoProcessor, ParakeetForTDT

        self.processor = AutoProcessor.from_pretrained(PARAKEET)
        self.model = ParakeetForTDT.from_pretrained(PARAKEET, dtype="float32").eval()

    def __call__(self, audio: np.ndarray) -> str:
        import torch

        inputs = self.processor(audio, sampling_rate=ss.RATE, return_tensors="pt")
        with torch.inference_mode():
            out = self.model.generate(**inputs)
        return self.processor.batch_decode(out.sequences, skip_special_tokens=True)[0]


class ParakeetOnnx:
    """Encoder, prediction network and joint as three onnxruntime sessions; greedy TDT: at each
    frame the best token and the best duration, a blank advancing at least one frame, at most
    max_symbols tokens on one frame."""

    def __init__(self, threads: int, folder: Path, int8: bool):
        import onnxruntime as ort
        from transformers import AutoProcessor

        self.processor = AutoProcessor.from_pretrained(PARAKEET)
        config = json.loads((folder / "config.json").read_text(encoding="utf-8"))
        self.blank = config["blank_token_id"]
        self.vocab = config["vocab_size"]
        self.durations = config["durations"]
        self.max_symbols = config["max_symbols_per_step"]
        self.layers = config["num_decoder_layers"]
        self.width = config["decoder_hidden_size"]
        options = ort.SessionOptions()
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = 1
        suffix = ".int8.onnx" if int8 else ".onnx"

        def session(name: str):
            return ort.InferenceSession(str(folder / (name + suffix)), sess_options=options,
                                        providers=["CPUExecutionProvider"])

        self.encoder = session("encoder")
        self.decoder = session("decoder")
        self.joint = session("joint")

    def __call__(self, audio: np.ndarray) -> str:
        inputs = self.processor(audio, sampling_rate=ss.RATE, return_tensors="np")
        features = inputs["input_features"].astype(np.float32)
        mask = inputs["attention_mask"].astype(np.int64)
        enc, length = self.encoder.run(None, {"input_features": features, "attention_mask": mask})
        frames = int(length[0])
        h = np.zeros((self.layers, 1, self.width), np.float32)
        c = np.zeros_like(h)
        token = np.array([[self.blank]], np.int64)
        dec, h, c = self.decoder.run(None, {"token": token, "h": h, "c": c})
        tokens: list[int] = []
        t = 0
        on_frame = 0
        while t < frames:
            logits = self.joint.run(None, {"encoder": enc[:, t], "decoder": dec[:, 0]})[0][0]
            k = int(np.argmax(logits[: self.vocab]))
            d = self.durations[int(np.argmax(logits[self.vocab:]))]
            if k == self.blank:
                t += max(d, 1)
                on_frame = 0
                continue
            tokens.append(k)
            dec, h, c = self.decoder.run(None, {"token": np.array([[k]], np.int64), "h": h, "c": c})
            on_frame += 1
            if d > 0:
                t += d
                on_frame = 0
            elif on_frame >= self.max_symbols:
                t += 1
                on_frame = 0
        return self.processor.batch_decode([tokens], skip_special_tokens=True)[0]


class Whisper:
    def __init__(self, threads: int, size: str):
        torch_threads(threads)
        from transformers import WhisperForConditionalGeneration, WhisperProcessor

        name = f"openai/whisper-{size}"
        self.processor = WhisperProcessor.from_pretrained(name)
        self.model = WhisperForConditionalGeneration.from_pretrained(name, dtype="float32").eval()

    def __call__(self, audio: np.ndarray) -> str:
        import torch

        long = len(audio) > 30 * ss.RATE
        # Past 30 s transformers decodes the whole input window after window (its long form).
        inputs = self.processor(audio, sampling_rate=ss.RATE, return_tensors="pt",
                                **({"truncation": False, "padding": "longest",
                                    "return_attention_mask": True} if long else {}))
        with torch.inference_mode():
            ids = self.model.generate(**inputs, language="en", task="transcribe", num_beams=1,
                                      do_sample=False, condition_on_prev_tokens=False,
                                      **({"return_timestamps": True} if long else {}))
        return self.processor.batch_decode(ids, skip_special_tokens=True)[0]


class Tool:
    """The tool, as users run it: one process a file; the environment (REGISTRY_URL,
    XDG_DATA_HOME) is the caller's."""

    def __init__(self, binary: str, diarize: bool):
        self.binary = binary
        self.diarize = diarize

    def run_file(self, path: Path) -> dict:
        cmd = [self.binary, "transcribe", str(path)] + ([] if self.diarize else ["--no-diarize"])
        res = subprocess.run(cmd, capture_output=True, text=True)
        if res.returncode != 0:
            raise RuntimeError(f"{path}: vantrel-av failed: {res.stderr.strip()}")
        doc = json.loads(res.stdout)
        out = {"text": " ".join(w["w"] for w in doc["words"])}
        if self.diarize:
            out["turns"] = doc.get("turns", [])
        return out


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("system")
    p.add_argument("files", type=Path)
    p.add_argument("out", type=Path)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--onnx-dir", type=Path)
    p.add_argument("--tool", default="vantrel-av")
    args = p.parse_args()

    files = [Path(f) for f in json.loads(args.files.read_text(encoding="utf-8"))]
    t0 = time.perf_counter()
    s = args.system
    if s == "parakeet-torch":
        model = ParakeetTorch(args.threads)
    elif s in ("parakeet-onnx-fp32", "parakeet-onnx-int8"):
        if not args.onnx_dir:
            p.error(f"{s} needs --onnx-dir (made by export_onnx.py)")
        model = ParakeetOnnx(args.threads, args.onnx_dir, int8=s.endswith("int8"))
    elif s.startswith("whisper-"):
        model = Whisper(args.threads, s.split("-", 1)[1])
    elif s in ("vantrel-av", "vantrel-av-diarize"):
        model = Tool(args.tool, diarize=s.endswith("diarize"))
    else:
        p.error(f"unknown system {s}")
    load = time.perf_counter() - t0
    if not isinstance(model, Tool):
        model(np.zeros(ss.RATE, np.float32))  # warm-up, as a long-running service would be
    results = {}
    for f in files:
        t = time.perf_counter()
        got = model.run_file(f) if isinstance(model, Tool) else {"text": model(ss.read_wav(f))}
        results[str(f)] = dict(got, seconds=time.perf_counter() - t)
    info = {"system": s, "threads": args.threads, "load_seconds": load, "files": results}
    if isinstance(model, Tool):
        import resource

        # The largest of the tool's processes alone, without this driver.
        info["tool_peak_mb"] = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    if not isinstance(model, Tool):
        from threadpoolctl import threadpool_info

        info["blas"] = [{k: i.get(k) for k in ("internal_api", "num_threads", "architecture")}
                        for i in threadpool_info()]
    args.out.write_text(json.dumps(info, indent=1), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
