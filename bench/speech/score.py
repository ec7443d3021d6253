#!/usr/bin/env python3
"""Scores recognisers on the speech set made by make_set.py: word error rate, real-time factor
and peak memory of the whole process tree, each system pinned to the same cores with the same
thread count; DER at a 0.25 s collar for systems that give speaker turns.

  score.py SET RESULTS [--systems S1,S2,...] [--conditions clean,noisy,reverb,dialogues,long]
           [--limit N] [--cores 11-14] [--threads 4] [--onnx-dir DIR] [--tool BIN] [--hub DIR]

--limit N scores N utterances spread evenly over the manifest in each condition.
Each system runs as its own process per condition (anchors.py); RESULTS gets one raw file per run
and summary.json, and the table is printed in Markdown.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

import speechset as ss

HERE = Path(__file__).resolve().parent


def tree_rss(pid: int) -> int:
    import psutil

    try:
        root = psutil.Process(pid)
        procs = [root] + root.children(recursive=True)
    except psutil.NoSuchProcess:
        return 0
    total = 0
    for p in procs:
        try:
            total += p.memory_info().rss
        except psutil.NoSuchProcess:
            pass
    return total


def run_measured(cmd: list[str], env: dict) -> tuple[int, float, int]:
    """Runs cmd; returns its status, wall seconds and the peak of the summed resident memory of
    the process and all its descendants, sampled every 50 ms."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env)
    peak = 0
    done = threading.Event()

    def sample():
        nonlocal peak
        while not done.is_set():
            peak = max(peak, tree_rss(proc.pid))
            done.wait(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    status = proc.wait()
    done.set()
    sampler.join()
    return status, time.perf_counter() - t0, peak


def rttm_annotation(text: str, uri: str):
    from pyannote.core import Annotation, Segment

    ann = Annotation(uri=uri)
    for k, line in enumerate(text.splitlines()):
        f = line.split()
        if len(f) >= 8 and f[0] == "SPEAKER":
            start, dur = float(f[3]), float(f[4])
            ann[Segment(start, start + dur), k] = f[7]
    return ann


def der(reference_rttms: list[tuple[str, str]], hypotheses: list) -> float:
    """Diarization error rate over files, with a collar of 0.25 s on each side of every reference
    boundary (pyannote.metrics takes the collar's whole width) and overlap scored."""
    from pyannote.metrics.diarization import DiarizationErrorRate

    metric = DiarizationErrorRate(collar=0.5, skip_overlap=False)
    for (uri, rttm), hyp in zip(reference_rttms, hypotheses):
        metric(rttm_annotation(rttm, uri), hyp)
    return abs(metric)


def turns_annotation(turns: list[dict], uri: str):
    from pyannote.core import Annotation, Segment

    ann = Annotation(uri=uri)
    for k, t in enumerate(turns):
        ann[Segment(t["s"], t["e"]), k] = t["spk"]
    return ann


def one_speaker(rttm: str, uri: str):
    """The floor any diarizer must beat: all speech of the reference given to one speaker."""
    from pyannote.core import Annotation

    ref = rttm_annotation(rttm, uri)
    hyp = Annotation(uri=uri)
    for k, seg in enumerate(ref.get_timeline().support()):
        hyp[seg, k] = "A"
    return hyp


def conditions_of(manifest: dict, names: list[str], limit: int, root: Path) -> dict:
    out = {}
    utts = manifest["utterances"]
    if limit and limit < len(utts):
        # Evenly spread over the texts, so every book and voice is represented.
        utts = [utts[k * len(utts) // limit] for k in range(limit)]
    for c in names:
        if c in ("clean", "noisy", "reverb"):
            out[c] = [(root / u[c], u["text"], u["duration"], None) for u in utts]
        elif c == "dialogues":
            out[c] = [(root / d["wav"], d["text"], d["duration"], root / d["rttm"]) for d in manifest["dialogues"]]
        elif c == "long" and manifest.get("long"):
            lg = manifest["long"]
            out[c] = [(root / lg["wav"], lg["text"], lg["duration"], root / lg["rttm"])]
        else:
            raise SystemExit(f"score: unknown or missing condition {c}")
    return out


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("set", type=Path)
    p.add_argument("results", type=Path)
    p.add_argument("--systems", default="", help="none: only print the table of RESULTS/summary.json")
    p.add_argument("--conditions", default="clean,noisy,reverb")
    p.add_argument("--limit", type=int, default=0)
    p.add_argument("--cores", default="11-14")
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--onnx-dir", type=Path)
    p.add_argument("--tool", default="vantrel-av")
    p.add_argument("--hub", type=Path, help="serve this folder of repositories to the tool with local-hub")
    args = p.parse_args()

    root = args.set.resolve()
    manifest = json.loads((root / "manifest.json").read_text(encoding="utf-8"))
    conditions = conditions_of(manifest, args.conditions.split(","), args.limit, root)
    args.results.mkdir(parents=True, exist_ok=True)
    summary_path = args.results / "summary.json"
    summary = json.loads(summary_path.read_text(encoding="utf-8")) if summary_path.exists() else {}

    tool_env = dict(os.environ)
    hub = None
    if args.hub and any(s.startswith("vantrel-av") for s in args.systems.split(",")):
        hub, tool_env = serve(args, tool_env)
    try:
        score_systems(args, conditions, summary, summary_path, tool_env)
    finally:
        if hub:
            hub.terminate()
            hub.wait()

    if "dialogues" in conditions:
        refs = [(d["id"], (root / d["rttm"]).read_text(encoding="utf-8")) for d in manifest["dialogues"]]
        summary["one-speaker-baseline"] = {"dialogues": {"der": der(refs, [one_speaker(r, u) for u, r in refs])}}
        summary_path.write_text(json.dumps(summary, indent=1), encoding="utf-8")
    add_agreement(args.results, summary)
    summary_path.write_text(json.dumps(summary, indent=1), encoding="utf-8")
    print_table(summary)
    return 0


# transformers' Parakeet on PyTorch; where it did not run, its ONNX float32 export (the same
# words on every clean file measured).
REFERENCE_SYSTEMS = ("parakeet-torch", "parakeet-onnx-fp32")


def add_agreement(results: Path, summary: dict) -> None:
    """For each run, the share of files whose normalised words equal the reference
    implementation's on the same files, and which reference that was."""
    for system, rows in summary.items():
        for cond, row in rows.items():
            mine = results / f"{system}-{cond}.json"
            refs = [r for r in REFERENCE_SYSTEMS if (results / f"{r}-{cond}.json").exists()]
            if not refs or system == refs[0] or "wer" not in row or not mine.exists():
                continue
            theirs = results / f"{refs[0]}-{cond}.json"
            row["reference"] = refs[0]
            a = json.loads(mine.read_text(encoding="utf-8"))["files"]
            b = json.loads(theirs.read_text(encoding="utf-8"))["files"]
            common = [f for f in a if f in b]
            same = sum(1 for f in common if ss.normalise(a[f]["text"]) == ss.normalise(b[f]["text"]))
            row["same_as_reference"] = [same, len(common)]


def serve(args, env: dict):
    """local-hub on the folder, and a model cache of the results folder's own, filled by one
    untimed run so the scored runs load from the cache as users' second runs do."""
    binary = Path(args.tool).resolve()
    port_file = args.results / "hub.port"
    port_file.unlink(missing_ok=True)
    hub = subprocess.Popen([str(binary.parent / "local-hub"), "--root", str(args.hub), "--port", "0",
                            "--port-file", str(port_file), "--exit-with-parent"], stdout=subprocess.DEVNULL)
    for _ in range(200):
        if port_file.exists() and port_file.read_text().strip():
            break
        time.sleep(0.05)
    env = dict(env, REGISTRY_URL=f"http://127.0.0.1:{port_file.read_text().strip()}",
               XDG_DATA_HOME=str(args.results / "data"), VANTREL_NO_PROGRESS="1")
    warm = args.results / "warm.wav"
    ss.write_wav(warm, np.zeros(ss.RATE, np.float32))
    subprocess.run([str(binary), "transcribe", str(warm), "--no-diarize"], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    return hub, env


def score_systems(args, conditions: dict, summary: dict, summary_path: Path, tool_env: dict) -> None:
    for system in filter(None, args.systems.split(",")):
        tool = system.startswith("vantrel-av")
        env = dict(tool_env if tool else os.environ)
        if not tool:
            # The anchors run with the BLAS kernels they would pick themselves.
            env.pop("OPENBLAS_CORETYPE", None)
            env.pop("OPENBLAS_L2_SIZE", None)
            # Their BLAS and OpenMP pools get the same count as their own API settings.
            for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
                env[name] = str(args.threads)
        for cond, items in conditions.items():
            files = args.results / f"{system}-{cond}.files.json"
            files.write_text(json.dumps([str(f) for f, *_ in items]), encoding="utf-8")
            raw = args.results / f"{system}-{cond}.json"
            cmd = ["taskset", "-c", args.cores, sys.executable, str(HERE / "anchors.py"), system,
                   str(files), str(raw), "--threads", str(args.threads), "--tool", args.tool]
            if args.onnx_dir:
                cmd += ["--onnx-dir", str(args.onnx_dir)]
            print(f"score: {system} on {cond} ({len(items)} files)", file=sys.stderr, flush=True)
            status, wall, peak = run_measured(cmd, env)
            if status != 0:
                print(f"score: {system} on {cond} failed with status {status}", file=sys.stderr)
                summary.setdefault(system, {})[cond] = {"error": f"status {status}"}
                continue
            got = json.loads(raw.read_text(encoding="utf-8"))
            hyps = [got["files"][str(f)]["text"] for f, *_ in items]
            audio = sum(d for _, _, d, _ in items)
            compute = sum(got["files"][str(f)]["seconds"] for f, *_ in items)
            row = ss.wer([t for _, t, _, _ in items], hyps)
            row.update({"audio_seconds": round(audio, 2), "compute_seconds": round(compute, 2),
                        "rtf": compute / audio, "rtf_with_load": wall / audio,
                        "load_seconds": round(got["load_seconds"], 2), "peak_mb": round(peak / 2**20),
                        "blas": got.get("blas"), "cores": args.cores, "threads": args.threads})
            if "tool_peak_mb" in got:
                row["tool_peak_mb"] = round(got["tool_peak_mb"])
            if items[0][3] is not None and all("turns" in got["files"][str(f)] for f, *_ in items):
                row["der"] = der([(f.stem, r.read_text(encoding="utf-8")) for f, _, _, r in items],
                                 [turns_annotation(got["files"][str(f)]["turns"], f.stem) for f, *_ in items])
            summary.setdefault(system, {})[cond] = row
            summary_path.write_text(json.dumps(summary, indent=1), encoding="utf-8")
            print(f"score: {system} {cond}: WER {100 * row['wer']:.2f} % RTF {row['rtf']:.3f} "
                  f"peak {row['peak_mb']} MB", file=sys.stderr, flush=True)



def print_table(summary: dict) -> None:
    print("| system | condition | utterances | words | WER % | identical | same as reference | DER % | RTF "
          "| RTF with load | peak MB |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for system, rows in summary.items():
        for cond, r in rows.items():
            if "wer" in r:
                der_text = f"{100 * r['der']:.2f}" if "der" in r else ""
                same = ("{}/{} ({})".format(*r["same_as_reference"], r["reference"])
                        if "same_as_reference" in r else "")
                print(f"| {system} | {cond} | {r['utterances']} | {r['words']} | {100 * r['wer']:.2f} | "
                      f"{r['identical']} | {same} | {der_text} | {r['rtf']:.3f} | {r['rtf_with_load']:.3f} | "
                      f"{r['peak_mb']} |")
            elif "der" in r:
                print(f"| {system} | {cond} | | | | | | {100 * r['der']:.2f} | | | |")


if __name__ == "__main__":
    sys.exit(main())
