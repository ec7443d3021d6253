#!/usr/bin/env python3
"""Times one 15 s encoder window of the real recogniser in an anchor, for the precision figures.

  encoder_window.py SYSTEM THREADS REPEAT [--onnx-dir DIR]

SYSTEM: torch-fp32 (transformers' ParakeetForTDT encoder, float32), onnx-fp32 or onnx-int8 (the
export_onnx.py files: float32, and onnxruntime's dynamic int8 quantisation). The input is 1501
mel frames of seeded noise (the window the tool's encoder takes; the speed does not depend on the
values). Threads through each program's own setting (torch.set_num_threads, intra_op_num_threads,
inter-op 1); the caller pins cores and unsets OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE. Prints one
JSON line: best and median seconds and the BLAS libraries threadpoolctl reports.
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import time
from pathlib import Path

import numpy as np

PARAKEET = "nvidia/parakeet-tdt-0.6b-v3"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("system", choices=["torch-fp32", "onnx-fp32", "onnx-int8"])
    ap.add_argument("threads", type=int)
    ap.add_argument("repeat", type=int)
    ap.add_argument("--onnx-dir", type=Path)
    args = ap.parse_args()
    features = np.random.default_rng(7).standard_normal((1, 1501, 128)).astype(np.float32)
    mask = np.ones((1, 1501), dtype=np.int64)
    if args.system == "torch-fp32":
        import torch
        from transformers import ParakeetForTDT

        torch.set_num_threads(args.threads)
        torch.set_num_interop_threads(1)
        model = ParakeetForTDT.from_pretrained(PARAKEET, dtype="float32").eval()
        x, m = torch.from_numpy(features), torch.from_numpy(mask)

        def run():
            with torch.inference_mode():
                model.encoder(x, attention_mask=m)
    else:
        import onnxruntime as ort

        if not args.onnx_dir:
            sys.exit("encoder_window.py: onnx systems need --onnx-dir")
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = args.threads
        opts.inter_op_num_threads = 1
        name = "encoder.int8.onnx" if args.system == "onnx-int8" else "encoder.onnx"
        session = ort.InferenceSession(str(args.onnx_dir / name), opts, providers=["CPUExecutionProvider"])

        def run():
            session.run(None, {"input_features": features, "attention_mask": mask})

    run()  # warm-up
    times = []
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        run()
        times.append(time.perf_counter() - t0)
    try:
        from threadpoolctl import threadpool_info

        blas = "; ".join(f"{i.get('internal_api')} {i.get('version')} {i.get('architecture', '')} "
                         f"{i.get('num_threads')} threads" for i in threadpool_info())
    except ImportError:
        blas = "threadpoolctl not installed"
    print(json.dumps({"system": args.system, "threads": args.threads, "best": min(times),
                      "median": statistics.median(times), "blas": blas}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
