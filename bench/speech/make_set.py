#!/usr/bin/env python3
"""Makes the speech set under OUT from a fixed seed: every sentence of texts.txt spoken by one of
the three piper voices, noisy and reverberant copies, dialogues of two and three voices with
reference RTTM, and a long recording. Run through bench/speech/make-set (its virtual environment).

OUT/manifest.json lists everything with its reference text; the audio is 16 kHz mono 16-bit WAV.
A rerun with the same seed and options writes the same files; finished synthesis batches are kept.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import wave
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np

import speechset as ss

SNR_DB = 10.0
BATCH = 8
# reverberance %, HF damping %, room scale %, stereo depth %, pre-delay ms, wet gain dB
REVERB = ["reverb", "60", "50", "100", "100", "20", "0"]


def synthesise_batch(job: tuple[str, int, list[tuple[int, str]], str]) -> None:
    """One voice, one seeded session, its sentences in a fixed order; the batch is marked done
    only when all its files are written, so a rerun repeats a whole batch or none of it."""
    voice, seed, items, folder = job
    out = Path(folder)
    done = out / f".batch-{voice}-{seed}.done"
    if done.exists():
        return
    speaker = ss.Speaker(voice, seed)
    for index, text in items:
        ss.write_wav(out / f"u{index:03d}.wav", speaker.speak(text))
    done.write_text("", encoding="utf-8")


def pink_noise(n: int, rng: np.random.Generator) -> np.ndarray:
    white = rng.standard_normal(n)
    spectrum = np.fft.rfft(white)
    f = np.arange(len(spectrum), dtype=np.float64)
    f[0] = 1.0
    noise = np.fft.irfft(spectrum / np.sqrt(f), n)
    return noise / (np.std(noise) + 1e-12)


def add_noise(audio: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    a, b = ss.speech_extent(audio)
    power = float(np.mean(audio[a:b] ** 2)) if b > a else 0.0
    noise = pink_noise(len(audio), rng) * np.sqrt(power / 10 ** (SNR_DB / 10))
    mixed = audio + noise.astype(np.float32)
    peak = float(np.max(np.abs(mixed))) if mixed.size else 0.0
    return mixed * (0.95 / peak) if peak > 0.95 else mixed


def reverberate(src: Path, dst: Path) -> None:
    # -R: repeatable; 6 dB of headroom before the wet signal is added, mono out, then normalised
    # back to -1 dBFS.
    tmp = dst.with_name(dst.name + ".tmp.wav")
    subprocess.run(["sox", "-R", str(src), "-r", "16000", "-b", "16", "-c", "1", str(tmp), "gain", "-6",
                    *REVERB, "remix", "-", "norm", "-1"], check=True)
    tmp.replace(dst)


def wav_seconds(path: Path) -> float:
    with wave.open(str(path), "rb") as w:
        return w.getnframes() / w.getframerate()


def make_dialogues(out: Path, utterances: list[dict], count: int, overlap: float,
                   rng: np.random.Generator) -> list[dict]:
    pools: dict[str, list[dict]] = {v: [] for v in ss.VOICES}
    for u in utterances:
        if len(u["text"].split()) <= 22:
            pools[u["voice"]].append(u)
    dialogues = []
    for d in range(count):
        n_speakers = 2 if d % 2 == 0 else 3
        speakers = [ss.VOICES[i] for i in rng.choice(len(ss.VOICES), n_speakers, replace=False)]
        wanted = int(rng.integers(6, 10))
        used: set[int] = set()
        turns = []
        cursor = 0.5
        previous = None
        for _ in range(wanted):
            choices = [s for s in speakers if s != previous and any(u["index"] not in used for u in pools[s])]
            if not choices:
                break
            speaker = choices[int(rng.integers(len(choices)))]
            free = [u for u in pools[speaker] if u["index"] not in used]
            u = free[int(rng.integers(len(free)))]
            used.add(u["index"])
            audio = ss.read_wav(out / u["clean"])
            a, b = ss.speech_extent(audio)
            audio = audio[a:b]
            if turns and rng.random() < overlap:
                # Overlap: start before the previous turn ends, but well after it began.
                last = turns[-1]
                start = max(last["start"] + 0.5, last["end"] - float(rng.uniform(0.3, 1.0)))
            elif turns:
                start = turns[-1]["end"] + float(rng.uniform(0.25, 1.2))
            else:
                start = cursor
            turns.append({"speaker": speaker, "start": round(start, 4),
                          "end": round(start + len(audio) / ss.RATE, 4), "text": u["text"],
                          "utterance": u["id"], "_audio": audio})
            previous = speaker
        if len({t["speaker"] for t in turns}) < 2:
            raise SystemExit(f"make-set: too few sentences for dialogue {d + 1} (use more --sentences)")
        length = int((max(t["end"] for t in turns) + 0.5) * ss.RATE) + 1
        mix = np.zeros(length, dtype=np.float32)
        for t in turns:
            s = int(round(t["start"] * ss.RATE))
            mix[s:s + len(t["_audio"])] += t.pop("_audio")
        peak = float(np.max(np.abs(mix)))
        if peak > 0.95:
            mix *= 0.95 / peak
        name = f"d{d + 1:02d}"
        ss.write_wav(out / "dialogues" / f"{name}.wav", mix)
        rttm = "".join(f"SPEAKER {name} 1 {t['start']:.3f} {t['end'] - t['start']:.3f} <NA> <NA> "
                       f"{t['speaker']} <NA> <NA>\n" for t in turns)
        (out / "dialogues" / f"{name}.rttm").write_text(rttm, encoding="utf-8")
        ordered = sorted(turns, key=lambda t: t["start"])
        dialogues.append({"id": name, "wav": f"dialogues/{name}.wav", "rttm": f"dialogues/{name}.rttm",
                          "speakers": speakers, "turns": ordered,
                          "text": " ".join(t["text"] for t in ordered),
                          "duration": round(len(mix) / ss.RATE, 3)})
    return dialogues


def make_long(out: Path, utterances: list[dict], minutes: float, rng: np.random.Generator) -> dict:
    """Utterances back to back with pauses: the clean copies in a seeded order, then the
    reverberant ones in another, until the length is reached. Written as it goes."""
    target = minutes * 60.0
    path = out / "long" / "long.wav"
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name("long.wav.tmp")
    segments = []
    t = 0.0
    with wave.open(str(tmp), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(ss.RATE)
        rounds = 0
        while t < target:
            kind = ("clean", "reverb")[rounds % 2] if utterances[0].get("reverb") else "clean"
            for i in rng.permutation(len(utterances)):
                if t >= target:
                    break
                u = utterances[int(i)]
                pause = np.zeros(int(float(rng.uniform(0.3, 1.5)) * ss.RATE), dtype=np.float32)
                audio = np.concatenate([pause, ss.read_wav(out / u[kind])])
                w.writeframes(np.clip(np.round(audio * 32767), -32768, 32767).astype("<i2").tobytes())
                start = t + len(pause) / ss.RATE
                t += len(audio) / ss.RATE
                segments.append({"utterance": u["id"], "copy": kind, "speaker": u["voice"],
                                 "start": round(start, 3), "end": round(t, 3), "text": u["text"]})
            rounds += 1
    tmp.replace(path)
    rttm = "".join(f"SPEAKER long 1 {s['start']:.3f} {s['end'] - s['start']:.3f} <NA> <NA> "
                   f"{s['speaker']} <NA> <NA>\n" for s in segments)
    (out / "long" / "long.rttm").write_text(rttm, encoding="utf-8")
    return {"wav": "long/long.wav", "rttm": "long/long.rttm", "duration": round(t, 3),
            "text": " ".join(s["text"] for s in segments), "segments": segments}


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out", type=Path)
    p.add_argument("--seed", type=int, default=1859)
    p.add_argument("--sentences", type=int, default=0, help="a seeded subset of this many (0: all)")
    p.add_argument("--dialogues", type=int, default=24)
    p.add_argument("--overlap", type=float, default=0.3,
                   help="share of dialogue turns that overlap the one before")
    p.add_argument("--long-minutes", type=float, default=60.0, help="0 leaves the long recording out")
    p.add_argument("--no-copies", action="store_true", help="leave the noisy and reverberant copies out")
    p.add_argument("--jobs", type=int, default=max(1, min(6, (os.cpu_count() or 2))))
    args = p.parse_args()

    out = args.out.resolve()
    rng = np.random.default_rng(args.seed)
    sentences = ss.read_sentences()
    order = rng.permutation(len(sentences))
    if args.sentences:
        order = np.sort(order[: args.sentences])
    # Voices dealt round the seeded order, so each speaks about a third of the texts.
    voice_of = {int(i): ss.VOICES[k % len(ss.VOICES)] for k, i in enumerate(rng.permutation(order))}
    clean = out / "clean"
    clean.mkdir(parents=True, exist_ok=True)

    # Batches of a fixed size, each with its own seed, so the samples depend on the seed and the
    # texts alone, never on how many processes share the work.
    jobs = []
    for v, voice in enumerate(ss.VOICES):
        items = [(i, sentences[i].text) for i in sorted(voice_of) if voice_of[i] == voice]
        for b in range(0, len(items), BATCH):
            part = items[b:b + BATCH]
            jobs.append((voice, args.seed * 1000 + part[0][0], part, str(clean)))
    print(f"make-set: speaking {len(voice_of)} sentences in {len(jobs)} batches", file=sys.stderr)
    with ProcessPoolExecutor(max_workers=args.jobs) as pool:
        list(pool.map(synthesise_batch, jobs))

    utterances = []
    for i in sorted(voice_of):
        s = sentences[i]
        u = {"id": f"u{i:03d}", "index": i, "voice": voice_of[i], "source": s.source, "text": s.text,
             "clean": f"clean/u{i:03d}.wav"}
        u["duration"] = round(wav_seconds(out / u["clean"]), 3)
        if not args.no_copies:
            noisy = out / "noisy" / f"u{i:03d}.wav"
            if not noisy.exists():
                noise_rng = np.random.default_rng([args.seed, i])
                ss.write_wav(noisy, add_noise(ss.read_wav(out / u["clean"]), noise_rng))
            reverb = out / "reverb" / f"u{i:03d}.wav"
            reverb.parent.mkdir(parents=True, exist_ok=True)
            if not reverb.exists():
                reverberate(out / u["clean"], reverb)
            u["noisy"] = f"noisy/u{i:03d}.wav"
            u["reverb"] = f"reverb/u{i:03d}.wav"
        utterances.append(u)

    print("make-set: dialogues", file=sys.stderr)
    dialogues = make_dialogues(out, utterances, args.dialogues, args.overlap,
                               np.random.default_rng([args.seed, 2]))
    long = None
    if args.long_minutes > 0:
        print("make-set: long recording", file=sys.stderr)
        long = make_long(out, utterances, args.long_minutes, np.random.default_rng([args.seed, 3]))

    manifest = {
        "seed": args.seed, "rate": ss.RATE, "voices": list(ss.VOICES), "snr_db": SNR_DB,
        "reverb": " ".join(REVERB), "utterances": utterances, "dialogues": dialogues, "long": long,
        "minutes": {"utterances": round(sum(u["duration"] for u in utterances) / 60, 2),
                    "dialogues": round(sum(d["duration"] for d in dialogues) / 60, 2),
                    "long": round(long["duration"] / 60, 2) if long else 0.0},
    }
    tmp = out / "manifest.json.tmp"
    tmp.write_text(json.dumps(manifest, indent=1), encoding="utf-8")
    tmp.replace(out / "manifest.json")
    m = manifest["minutes"]
    print(f"make-set: {len(utterances)} utterances ({m['utterances']} min), {len(dialogues)} dialogues "
          f"({m['dialogues']} min), long recording {m['long']} min -> {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
