"""fidelity.py: the converted recogniser against the checkpoint's own PyTorch modules.

    fidelity.py --hub OUT --build BUILD [--speech DIR | --sentences N] [--bundles K] [--json FILE]

1. Per bundle, on real speech: the compiled bundle run by the project's runtime (`ml-run`) against
   transformers' modules on the CPU, as the largest absolute difference relative to the largest
   reference value (preprocessor, encoder, decoder, joint), and, with --torch-only, the
   converter's PyTorch modules instead of the runtime, which separates conversion faults from
   runtime faults.
2. End to end: `vantrel-av transcribe --no-diarize` served by `local-hub --root OUT` against
   transformers' own greedy TDT transcript of the same file, word for word; with --align-frames
   transformers decodes the file with the zeros that the engine appends up to a whole encoder
   frame (1280 samples) and declares as audio, which moves the front end's normalisation.

Speech is a folder of 16 kHz WAV files (--speech) or sentences spoken by espeak-ng (--sentences N,
the text taken in a fixed order from the licence texts Debian ships).
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np
import torch

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import checkpoint as ck  # noqa: E402
import parakeet_modules as pm  # noqa: E402

VOICES = ("en-us", "en-gb", "en-us+m3", "en-gb-x-rp", "en-us+f2")
TEXT_SOURCES = ("/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0",
                "/usr/share/common-licenses/LGPL-3", "/usr/share/common-licenses/MPL-2.0")


def sentences(count):
    """Plain sentences of 6 to 24 words, in file order."""
    found = []
    for source in TEXT_SOURCES:
        if not os.path.exists(source):
            continue
        text = re.sub(r"\s+", " ", Path(source).read_text(errors="replace"))
        for s in re.split(r"(?<=[.!?])\s+", text):
            words = s.split()
            if 6 <= len(words) <= 24 and re.fullmatch(r"[A-Za-z ,.;'\-]+", s) and s not in found:
                found.append(s)
                if len(found) == count:
                    return found
    return found


def speak(texts, folder):
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for i, text in enumerate(texts):
        path = folder / f"utt{i:03d}.wav"
        raw = folder / f"utt{i:03d}.raw.wav"
        subprocess.run(["espeak-ng", "-v", VOICES[i % len(VOICES)], "-s", str(150 + 10 * (i % 4)),
                        "-w", str(raw), text], check=True)
        subprocess.run(["sox", str(raw), "-r", "16000", "-c", "1", "-b", "16", str(path)], check=True)
        raw.unlink()
        paths.append(path)
    return paths


def read_wav(path):
    with wave.open(str(path)) as w:
        if w.getframerate() != 16000 or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise SystemExit(f"{path}: needs 16 kHz mono 16-bit PCM")
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return data.astype(np.float32) / 32768.0


def rel_error(actual, reference):
    scale = float(np.max(np.abs(reference)))
    return float(np.max(np.abs(actual - reference))) / scale if scale > 0 else float(np.max(np.abs(actual)))


def run_bundle(ml_run, bundle, inputs, work, function=None):
    """Outputs by name of one prediction of `bundle` by ml-run on the given arrays."""
    out = Path(tempfile.mkdtemp(dir=work))
    args = [str(ml_run), str(bundle), "--out", str(out)]
    if function:
        args += ["--function", function]
    for name, value in inputs.items():
        np.save(out / f"in_{name}.npy", value)
        args += ["--input", f"{name}={out / f'in_{name}.npy'}"]
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"ml-run {Path(bundle).name}: {done.stderr.strip()}")
    return {p.stem: np.load(p) for p in out.glob("*.npy") if not p.stem.startswith("in_")}


class Runtime:
    """Bundles run by ml-run on .npy inputs."""

    def __init__(self, build, repo, work, float_encoder=None):
        self.ml_run = Path(build) / "bin" / "ml-run"
        self.repo = Path(repo)
        self.work = Path(work)
        self.float_encoder = float_encoder

    def run(self, bundle, inputs, function=None):
        path = self.float_encoder if bundle == "EncoderFloat" else self.repo / f"{bundle}.mlmodelc"
        return run_bundle(self.ml_run, path, inputs, self.work, function)


class Wrappers:
    """The converter's own PyTorch modules (what was traced), for the same calls."""

    def __init__(self, model, mel_filters):
        self.modules = {"Preprocessor": pm.Preprocessor(mel_filters), "Decoder": pm.Decoder(model.decoder),
                        "JointDecisionv3": pm.JointDecision(model, 8193)}
        self.encoders = {}
        self.model = model

    def run(self, bundle, inputs, function=None):
        if bundle == "Encoder":
            frames = inputs["mel"].shape[2]
            if frames not in self.encoders:
                self.encoders[frames] = pm.Encoder(self.model.encoder, frames)
            module, names = self.encoders[frames], ("encoder", "encoder_length")
        else:
            module = self.modules[bundle]
            names = {"Preprocessor": ("mel", "mel_length"), "Decoder": ("decoder", "h_out", "c_out"),
                     "JointDecisionv3": ("token_id", "token_prob", "duration", "top_k_ids", "top_k_logits")}[bundle]
        with torch.no_grad():
            outs = module(*[torch.from_numpy(v) for v in inputs.values()])
        return {n: o.numpy() for n, o in zip(names, outs)}


def bundle_errors(model, processor, runner, audio_list):
    """Largest relative error per bundle over the utterances, each bundle fed the reference's own
    inputs so that errors do not compound."""
    errors = {"preprocessor": 0.0, "encoder": 0.0, "decoder": 0.0, "joint": 0.0, "joint_token_agreement": [0, 0]}
    rng = np.random.default_rng(0)
    for audio in audio_list:
        n = min(len(audio), pm.WINDOW_SAMPLES)
        ref = processor(audio[:n], sampling_rate=16000, return_tensors="pt")
        feats, mask = ref["input_features"], ref["attention_mask"]
        valid = int(mask.sum())
        padded = np.zeros((1, pm.WINDOW_SAMPLES), np.float32)
        padded[0, :n] = audio[:n]
        out = runner.run("Preprocessor", {"audio_signal": padded, "audio_length": np.array([n], np.int32)})
        mel = out["mel"]
        reference_mel = feats[0, :valid].numpy().T
        errors["preprocessor"] = max(errors["preprocessor"], rel_error(mel[0, :, :valid], reference_mel))

        mel_in = np.zeros((1, 128, pm.mel_frames(pm.WINDOW_SAMPLES)), np.float32)
        mel_in[0, :, :valid] = reference_mel
        with torch.no_grad():
            enc_ref = model.encoder(input_features=feats, attention_mask=mask).last_hidden_state[0].numpy()
        frames = pm.encoder_frames(valid)
        out = runner.run("Encoder", {"mel": mel_in, "mel_length": np.array([valid], np.int32)})
        errors["encoder"] = max(errors["encoder"], rel_error(out["encoder"][0, :, :frames].T, enc_ref[:frames]))
        if getattr(runner, "float_encoder", None):
            out = runner.run("EncoderFloat", {"mel": mel_in, "mel_length": np.array([valid], np.int32)})
            errors["encoder_float"] = max(errors.get("encoder_float", 0.0),
                                          rel_error(out["encoder"][0, :, :frames].T, enc_ref[:frames]))

        # Decoder: a few tokens from a random state; joint: frames of this utterance with them.
        with torch.no_grad():
            for _ in range(4):
                token = int(rng.integers(0, 8193))
                h = rng.standard_normal((2, 1, 640)).astype(np.float32) * 0.5
                c = rng.standard_normal((2, 1, 640)).astype(np.float32) * 0.5
                emb = model.decoder.embedding(torch.tensor([[token]]))
                y, (h2, c2) = model.decoder.lstm(emb, (torch.from_numpy(h), torch.from_numpy(c)))
                dec_ref = model.decoder.decoder_projector(y).numpy()
                out = runner.run("Decoder", {"targets": np.array([[token]], np.int32),
                                             "target_length": np.array([1], np.int32), "h_in": h, "c_in": c})
                errors["decoder"] = max(errors["decoder"], rel_error(out["decoder"].reshape(1, 1, 640), dec_ref),
                                        rel_error(out["h_out"], h2.numpy()), rel_error(out["c_out"], c2.numpy()))
                t = int(rng.integers(0, frames))
                enc_t = torch.from_numpy(enc_ref[t:t + 1][None])  # [1, 1, 1024]
                logits = model.joint(decoder_hidden_states=torch.from_numpy(dec_ref),
                                     encoder_hidden_states=model.encoder_projector(enc_t))[0, 0].numpy()
                tok = logits[:8193]
                probs = np.exp(tok - tok.max())
                probs /= probs.sum()
                out = runner.run("JointDecisionv3", {"encoder_step": enc_ref[t][None, :, None].astype(np.float32),
                                                     "decoder_step": dec_ref.reshape(1, 640, 1)})
                best = int(np.argmax(tok))
                errors["joint_token_agreement"][0] += int(out["token_id"].item() == best)
                errors["joint_token_agreement"][1] += 1
                top = np.sort(tok)[::-1][: out["top_k_logits"].size]
                errors["joint"] = max(errors["joint"], rel_error(out["top_k_logits"].ravel(), top),
                                      abs(float(out["token_prob"].item()) - float(probs[best])))
    return errors


def difference_kind(engine, reference):
    """"same"; "end" when the two agree up to the last word of the shorter one, the last word
    included or not (the two searches end a window differently: transformers stops at the last
    frame, the engine's search flushes the final frames); "inside" otherwise."""
    if engine is None:
        return "inside"
    a, b = engine.split(), reference.split()
    if a == b:
        return "same"
    common = 0
    while common < min(len(a), len(b)) and a[common] == b[common]:
        common += 1
    return "end" if common >= min(len(a), len(b)) - 1 else "inside"


FRAME = 1280  # samples of one encoder frame


def frame_aligned(audio):
    """The samples a single-window pass of the engine declares: zeros appended up to a whole
    encoder frame, counted as audio (the front end normalises over them too)."""
    return np.pad(audio, (0, -len(audio) % FRAME))


def reference_transcripts(model, processor, audio_list, align=False):
    texts = []
    for audio in audio_list:
        if align:
            audio = frame_aligned(audio)
        inputs = processor(audio, sampling_rate=16000, return_tensors="pt")
        with torch.no_grad():
            out = model.generate(input_features=inputs["input_features"], attention_mask=inputs["attention_mask"])
        sequences = out.sequences if hasattr(out, "sequences") else out
        texts.append(processor.batch_decode(sequences, skip_special_tokens=True)[0].strip())
    return texts


def engine_transcripts(build, hub_root, paths, work):
    """`vantrel-av transcribe --no-diarize` of each file, the models fetched through local-hub."""
    port_file = Path(work) / "port"
    hub = subprocess.Popen([str(Path(build) / "bin" / "local-hub"), "--root", str(hub_root), "--port-file",
                            str(port_file), "--exit-with-parent"], stdout=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if port_file.exists() and port_file.read_text().strip():
                break
            time.sleep(0.1)
        env = dict(os.environ, REGISTRY_URL=f"http://127.0.0.1:{port_file.read_text().strip()}",
                   XDG_DATA_HOME=str(Path(work) / "data"), VANTREL_NO_PROGRESS="1")
        texts, seconds = [], []
        for path in paths:
            started = time.monotonic()
            done = subprocess.run([str(Path(build) / "bin" / "vantrel-av"), "transcribe", str(path), "--no-diarize"],
                                  capture_output=True, text=True, env=env)
            seconds.append(time.monotonic() - started)
            if done.returncode != 0:
                texts.append(None)
                print(f"fidelity: {path}: {done.stderr.strip()}", file=sys.stderr)
                continue
            texts.append(" ".join(w["w"] for w in json.loads(done.stdout)["words"]))
        return texts, seconds
    finally:
        hub.terminate()
        hub.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hub", type=Path, help="root written by scripts/real-models")
    parser.add_argument("--build", type=Path, default=HERE.parent.parent / "build")
    parser.add_argument("--checkpoint", default="nvidia/parakeet-tdt-0.6b-v3")
    parser.add_argument("--speech", type=Path, help="folder of 16 kHz mono WAV files")
    parser.add_argument("--sentences", type=int, default=60, help="espeak-ng sentences when no --speech")
    parser.add_argument("--limit", type=int, default=0, help="the first N files of --speech")
    parser.add_argument("--bundles", type=int, default=5, help="utterances for the per-bundle errors")
    parser.add_argument("--torch-only", action="store_true", help="the converter's PyTorch modules, no runtime")
    parser.add_argument("--float-encoder", type=Path, help="a float32 Encoder.mlmodelc to measure beside the int8 one")
    parser.add_argument("--align-frames", action="store_true",
                        help="transformers decodes each file with the zeros the engine appends up to a whole frame")
    parser.add_argument("--reference-from", type=Path, help="reuse the transformers transcripts of an earlier --json")
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    torch.set_num_threads(int(os.environ.get("VANTREL_FIDELITY_THREADS", "6")))

    from transformers import AutoProcessor
    checkpoint = ck.fetch(args.checkpoint)
    model = ck.load_model(checkpoint)
    processor = AutoProcessor.from_pretrained(checkpoint.folder)
    with tempfile.TemporaryDirectory(prefix="fidelity-") as work:
        work = Path(work)
        paths = (sorted(args.speech.glob("*.wav"))[: args.limit or None] if args.speech
                 else speak(sentences(args.sentences), work / "speech"))
        audio = [read_wav(p) for p in paths]
        report = {"utterances": len(paths), "seconds": round(sum(len(a) for a in audio) / 16000, 1)}
        if args.torch_only:
            runner = Wrappers(model, processor.feature_extractor.mel_filters)
        else:
            runner = Runtime(args.build, args.hub / "Tarnwell" / "parakeet-zenith-coreml", work, args.float_encoder)
        report["bundle_errors"] = bundle_errors(model, processor, runner, audio[: args.bundles])
        print(json.dumps(report["bundle_errors"]), file=sys.stderr, flush=True)
        names = [p.name for p in paths]
        if args.reference_from:
            earlier = json.loads(args.reference_from.read_text())
            if earlier.get("files") != names:
                raise SystemExit(f"{args.reference_from}: transcripts of other files")
            reference = earlier["reference"]
        else:
            reference = reference_transcripts(model, processor, audio, args.align_frames)
        report["reference_input"] = "frame-aligned" if args.align_frames else "as recorded"
        report["files"] = names
        report["reference"] = reference
        if not args.torch_only:
            engine, seconds = engine_transcripts(args.build, args.hub, paths, work)
            same = [e is not None and e.split() == r.split() for e, r in zip(engine, reference)]
            report["engine"] = engine
            report["equal"] = sum(same)
            kinds = [difference_kind(e, r) for e, r in zip(engine, reference)]
            report["differ_at_end_only"] = kinds.count("end")
            report["differ_inside"] = kinds.count("inside")
            report["differing"] = [{"file": p.name, "kind": k, "reference": r, "engine": e}
                                   for p, r, e, k in zip(paths, reference, engine, kinds) if k != "same"]
            report["engine_seconds"] = round(sum(seconds), 1)
    text = json.dumps(report, indent=2, ensure_ascii=False)
    if args.json:
        args.json.write_text(text + "\n")
    print(json.dumps({k: v for k, v in report.items() if k not in ("reference", "engine")}, ensure_ascii=False))


if __name__ == "__main__":
    main()
