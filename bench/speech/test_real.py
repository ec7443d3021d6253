#!/usr/bin/env python3
"""The tool on real speech with real models: run by scripts/test-real (see there)."""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import speechset as ss

HERE = Path(__file__).resolve().parent
# Smallest first: the first one served is the one the words are checked with.
RECOGNISERS = ("nvidia/parakeet-tdt_ctc-110m", "nvidia/parakeet-tdt-0.6b-v2", "nvidia/parakeet-tdt-0.6b-v3")
DIARIZERS = ("nvidia/diar_streaming_sortformer_4spk-v2.1", "nvidia/diar_streaming_sortformer_4spk-v2")
DIARIZER_REPO = "Tarnwell/diar-streaming-sortformer-coreml"
RECOGNISER_REPO = "Tarnwell/parakeet-zenith-coreml"
MAX_WER = 0.1
TURN_TOLERANCE = 0.5
# A recording that opens on speech at full level must still give its words: at least this many a
# second of speech (piper speaks about 2.5).
MIN_WORDS_PER_SECOND = 0.5


def say(text: str) -> None:
    print(f"test-real: {text}", file=sys.stderr, flush=True)


def hub_answer(repo: str) -> str:
    """What the hub answers for the repository's description: "HTTP 200" when it is served."""
    from huggingface_hub import HfApi
    from huggingface_hub.errors import HfHubHTTPError

    try:
        HfApi().model_info(repo)
        return "HTTP 200"
    except HfHubHTTPError as e:
        response = getattr(e, "response", None)
        return f"HTTP {response.status_code}" if response is not None else f"no answer ({e})"
    except Exception as e:  # the client's transport errors share no base class but Exception
        return f"no answer ({type(e).__name__}: {e})"


def answers(names) -> str:
    return ", ".join(f"{n}: {s}" for n, s in names)


def transcribe(binary: Path, wav: Path, diarize: bool, env: dict) -> dict:
    cmd = [str(binary), "transcribe", str(wav)] + ([] if diarize else ["--no-diarize"])
    res = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if res.returncode != 0:
        raise SystemExit(f"test-real: vantrel-av transcribe {wav} failed: {res.stderr.strip()}")
    return json.loads(res.stdout)


def cut_at_onset(audio, after: int = 0):
    """The audio from the first 20 ms frame at or after `after` whose RMS reaches 30 % of the
    loudest frame's: a recording that opens on speech at full level."""
    import numpy as np

    frame = 320
    n = len(audio) // frame
    rms = np.sqrt(np.mean(audio[: n * frame].reshape(n, frame) ** 2, axis=1))
    loud = np.nonzero(rms[after // frame:] >= 0.3 * rms.max())[0]
    start = (after // frame + int(loud[0])) * frame if loud.size else after
    return audio[start:]


def match_turns(reference: list[dict], turns: list[dict]) -> list[str]:
    """Problems found comparing the tool's turns with the reference: two speakers, and every
    reference turn met by a turn of one consistent label whose start and end are each within
    the tolerance."""
    problems = []
    labels = sorted({t["spk"] for t in turns})
    if len(labels) != 2:
        problems.append(f"{len(labels)} speakers found ({', '.join(labels) or 'none'}), expected 2")
    mapping: dict[str, str] = {}
    for ref in reference:
        near = [t for t in turns if abs(t["s"] - ref["start"]) <= TURN_TOLERANCE
                and abs(t["e"] - ref["end"]) <= TURN_TOLERANCE]
        if not near:
            problems.append(f"no turn within {TURN_TOLERANCE} s of {ref['speaker']} "
                            f"{ref['start']:.2f}-{ref['end']:.2f}")
            continue
        label = near[0]["spk"]
        if mapping.setdefault(ref["speaker"], label) != label:
            problems.append(f"{ref['speaker']} at {ref['start']:.2f} is {label}, earlier {mapping[ref['speaker']]}")
    if len(set(mapping.values())) < len(mapping):
        problems.append("both voices were given the same label")
    return problems


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--hub", type=Path, required=True, help="folder scripts/real-models writes")
    p.add_argument("--bin", type=Path, required=True)
    p.add_argument("--work", type=Path, required=True)
    p.add_argument("--real-models", type=Path, required=True)
    args = p.parse_args()
    t0 = time.monotonic()

    recognisers = [(n, hub_answer(n)) for n in RECOGNISERS]
    diarizers = [(n, hub_answer(n)) for n in DIARIZERS]
    say(f"recognisers: {answers(recognisers)}")
    say(f"diarizers: {answers(diarizers)}")
    if not any(s == "HTTP 200" for _, s in recognisers):
        say(f"FAILED: no real recogniser is served ({answers(recognisers)})")
        return 1

    if not args.real_models.exists():
        say(f"FAILED: {args.real_models} is missing, so nothing converts the served checkpoints")
        return 1
    say(f"converting into {args.hub}")
    subprocess.run([str(args.real_models), str(args.hub)], check=True)
    if not (args.hub / RECOGNISER_REPO).is_dir():
        say(f"FAILED: {args.real_models} wrote no {RECOGNISER_REPO} into {args.hub}")
        return 1
    diarizer_served = any(s == "HTTP 200" for _, s in diarizers)
    if diarizer_served and not (args.hub / DIARIZER_REPO).is_dir():
        say(f"FAILED: a diarizer is served but {args.real_models} wrote no {DIARIZER_REPO} into {args.hub}")
        return 1
    say(f"models ready after {time.monotonic() - t0:.0f} s")

    speech = args.work / "speech"
    subprocess.run([sys.executable, str(HERE / "make_set.py"), str(speech), "--sentences", "9",
                    "--dialogues", "1", "--overlap", "0", "--long-minutes", "0", "--no-copies",
                    "--jobs", "2"], check=True)
    manifest = json.loads((speech / "manifest.json").read_text(encoding="utf-8"))
    say(f"speech ready after {time.monotonic() - t0:.0f} s")

    port_file = args.work / "port"
    hub = subprocess.Popen([str(args.bin / "local-hub"), "--root", str(args.hub), "--port", "0",
                            "--port-file", str(port_file), "--exit-with-parent"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if port_file.exists() and port_file.read_text().strip():
                break
            time.sleep(0.05)
        env = dict(os.environ, REGISTRY_URL=f"http://127.0.0.1:{port_file.read_text().strip()}",
                   XDG_DATA_HOME=str(args.work / "data"), VANTREL_NO_PROGRESS="1")
        refs, hyps = [], []
        for u in manifest["utterances"]:
            got = transcribe(args.bin / "vantrel-av", speech / u["clean"], False, env)
            refs.append(u["text"])
            hyps.append(" ".join(w["w"] for w in got["words"]))
        dialogue = manifest["dialogues"][0]
        got = transcribe(args.bin / "vantrel-av", speech / dialogue["wav"], diarizer_served, env)
        refs.append(dialogue["text"])
        hyps.append(" ".join(w["w"] for w in got["words"]))
        # Cut at a speech onset: each utterance, and the dialogue's last ten seconds.
        cuts = []
        for k, u in enumerate(manifest["utterances"]):
            cuts.append((f"onset-u{k}.wav", cut_at_onset(ss.read_wav(speech / u["clean"]))))
        whole = ss.read_wav(speech / dialogue["wav"])
        cuts.append(("onset-dialogue-tail.wav", cut_at_onset(whole, max(len(whole) - 10 * ss.RATE, 0))))
        silent_cuts = []
        for name, audio in cuts:
            ss.write_wav(args.work / name, audio)
            words = transcribe(args.bin / "vantrel-av", args.work / name, False, env)["words"]
            start, end = ss.speech_extent(audio)
            if len(words) < MIN_WORDS_PER_SECOND * (end - start) / ss.RATE:
                silent_cuts.append(f"{name}: {len(words)} words in {(end - start) / ss.RATE:.1f} s of speech")
    finally:
        hub.terminate()
        hub.wait()

    score = ss.wer(refs, hyps)
    for r, h in zip(refs, hyps):
        if ss.normalise(r) != ss.normalise(h):
            say(f"  said:  {r}\n           heard: {h}")
    words_ok = score["wer"] <= MAX_WER
    say(f"words {'passed' if words_ok else 'FAILED'}: WER {score['wer']:.3f} (at most {MAX_WER}) over "
        f"{len(refs)} recordings, {score['words']} words, {score['identical']} word-identical")

    onsets_ok = not silent_cuts
    say(f"speech onsets passed: {len(cuts)} recordings opening on speech give their words" if onsets_ok
        else "speech onsets FAILED: " + "; ".join(silent_cuts))

    speakers_ok = True
    if diarizer_served:
        problems = match_turns(dialogue["turns"], got["turns"])
        speakers_ok = not problems
        say("speakers passed: two found, every turn within 0.5 s" if speakers_ok
            else "speakers FAILED: " + "; ".join(problems))
    else:
        say(f"speakers NOT CHECKED: no real diarizer is served ({answers(diarizers)}); "
            "this is not a pass")
    say(f"took {time.monotonic() - t0:.0f} s")
    return 0 if words_ok and onsets_ok and speakers_ok else 1


if __name__ == "__main__":
    sys.exit(main())
