"""Shared pieces of the speech set: the texts, the piper voices, synthesis, WAV files and the
text normalisation every score uses."""

from __future__ import annotations

import json
import re
import wave
from dataclasses import dataclass
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
RATE = 16000
VOICES = ("en_US-ljspeech-medium", "en_US-john-medium", "en_GB-cori-high")
VOICE_REPO = "rhasspy/piper-voices"


@dataclass(frozen=True)
class Sentence:
    index: int
    source: str
    text: str


def read_sentences(path: Path = HERE / "texts.txt") -> list[Sentence]:
    out: list[Sentence] = []
    source = ""
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if line.startswith("## "):
            source = line[3:]
        elif line and not line.startswith("#"):
            out.append(Sentence(len(out), source, line))
    return out


def voice_files(name: str) -> tuple[str, str]:
    """Fetches a piper voice by name from the hub (or its cache): the network and its config."""
    from huggingface_hub import hf_hub_download

    lang, speaker, quality = name.split("-")
    folder = f"{lang.split('_')[0]}/{lang}/{speaker}/{quality}/{name}"
    return (hf_hub_download(VOICE_REPO, folder + ".onnx"),
            hf_hub_download(VOICE_REPO, folder + ".onnx.json"))


class Speaker:
    """One piper voice on a single-threaded session whose generator noise is seeded, so the same
    texts spoken in the same order give the same samples."""

    def __init__(self, name: str, seed: int):
        import onnxruntime
        from piper import PiperVoice
        from piper.config import PiperConfig

        model, config = voice_files(name)
        onnxruntime.set_seed(seed)
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = 1
        options.inter_op_num_threads = 1
        self.name = name
        self.voice = PiperVoice(
            config=PiperConfig.from_dict(json.loads(Path(config).read_text(encoding="utf-8"))),
            session=onnxruntime.InferenceSession(model, sess_options=options,
                                                 providers=["CPUExecutionProvider"]))

    def speak(self, text: str) -> np.ndarray:
        """The text as float32 samples at 16 kHz; piper's sentence pieces joined by 0.25 s."""
        from scipy.signal import resample_poly

        rate = self.voice.config.sample_rate
        gap = np.zeros(int(0.25 * rate), dtype=np.float32)
        pieces: list[np.ndarray] = []
        for chunk in self.voice.synthesize(text):
            if pieces:
                pieces.append(gap)
            pieces.append(chunk.audio_float_array)
        audio = np.concatenate(pieces) if pieces else np.zeros(0, dtype=np.float32)
        if rate != RATE:
            g = np.gcd(rate, RATE)
            audio = resample_poly(audio, RATE // g, rate // g).astype(np.float32)
        # Normalised to 0.9 of full scale by piper; keep that headroom after resampling.
        peak = float(np.max(np.abs(audio))) if audio.size else 0.0
        if peak > 0:
            audio *= 0.9 / peak
        return audio


def speech_extent(audio: np.ndarray, frame: int = 320) -> tuple[int, int]:
    """First and one-past-last sample of the frames within 40 dB of the loudest frame."""
    n = len(audio) // frame
    if n == 0:
        return 0, len(audio)
    rms = np.sqrt(np.mean(audio[: n * frame].reshape(n, frame) ** 2, axis=1) + 1e-12)
    active = np.nonzero(rms > rms.max() * 0.01)[0]
    if active.size == 0:
        return 0, 0
    return int(active[0] * frame), int(min(len(audio), (active[-1] + 1) * frame))


def write_wav(path: Path, audio: np.ndarray) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    pcm = np.clip(np.round(audio * 32767.0), -32768, 32767).astype("<i2")
    tmp = path.with_name(path.name + ".tmp")
    with wave.open(str(tmp), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())
    tmp.replace(path)


def read_wav(path: Path) -> np.ndarray:
    with wave.open(str(path), "rb") as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2 or w.getframerate() != RATE:
            raise ValueError(f"{path}: not 16 kHz mono 16-bit PCM")
        data = w.readframes(w.getnframes())
    return np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0


# --- text normalisation -------------------------------------------------------------------------
# Lowercase; British spellings mapped to American (the list Whisper's English normaliser uses, from
# openai/whisper-tiny's normalizer.json); the titles Mr, Mrs, Dr spelt out; numbers written as
# spoken (years of the form 1872 as "eighteen seventy two", other numbers as cardinals, 8:35 as
# "eight thirty five", ordinals such as 21st as words); hyphens and dashes split words; all other
# punctuation, apostrophes included, removed.

_ONES = ("zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
         "fifteen sixteen seventeen eighteen nineteen").split()
_TENS = "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split()
_ORDINAL_WORDS = {"one": "first", "two": "second", "three": "third", "five": "fifth",
                  "eight": "eighth", "nine": "ninth", "twelve": "twelfth"}
_TITLES = {"mr": "mister", "mrs": "missus", "dr": "doctor", "st": "saint"}


def _below_100(n: int) -> list[str]:
    if n < 20:
        return [_ONES[n]]
    return [_TENS[n // 10]] + ([_ONES[n % 10]] if n % 10 else [])


def cardinal(n: int) -> list[str]:
    if n < 100:
        return _below_100(n)
    if n < 1000:
        rest = cardinal(n % 100) if n % 100 else []
        return [_ONES[n // 100], "hundred"] + rest
    for size, name in ((10**12, "trillion"), (10**9, "billion"), (10**6, "million"), (1000, "thousand")):
        if n >= size:
            rest = cardinal(n % size) if n % size else []
            return cardinal(n // size) + [name] + rest
    raise AssertionError(n)


def number_words(digits: str) -> list[str]:
    n = int(digits)
    if len(digits) == 4 and 1100 <= n <= 1999:
        hi, lo = divmod(n, 100)
        if lo == 0:
            return cardinal(hi) + ["hundred"]
        return cardinal(hi) + (["oh"] + cardinal(lo) if lo < 10 else cardinal(lo))
    if len(digits) > 1 and digits.startswith("0"):
        return [_ONES[int(d)] for d in digits]
    return cardinal(n)


def ordinal(n: int) -> list[str]:
    words = cardinal(n)
    last = words[-1]
    if last in _ORDINAL_WORDS:
        words[-1] = _ORDINAL_WORDS[last]
    elif last.endswith("y"):
        words[-1] = last[:-1] + "ieth"
    else:
        words[-1] = last + "th"
    return words


_spelling: dict[str, str] | None = None


def _spellings() -> dict[str, str]:
    global _spelling
    if _spelling is None:
        from huggingface_hub import hf_hub_download

        path = hf_hub_download("openai/whisper-tiny", "normalizer.json")
        _spelling = json.loads(Path(path).read_text(encoding="utf-8"))
    return _spelling


def normalise(text: str) -> str:
    text = text.lower().replace("\u2019", "'")
    text = re.sub(r"(\d+):(\d\d)\b", lambda m: " ".join(number_words(m[1]) +
                  (number_words(m[2]) if m[2] != "00" else [])), text)
    text = re.sub(r"(\d+),(?=\d{3}\b)", r"\1", text)
    text = re.sub(r"\b(\d+)(st|nd|rd|th)\b", lambda m: " ".join(ordinal(int(m[1]))), text)
    text = re.sub(r"\d+", lambda m: " " + " ".join(number_words(m[0])) + " ", text)
    text = re.sub(r"[-\u2013\u2014/]", " ", text)
    text = re.sub(r"[^\w\s]", "", text)
    spell = _spellings()
    words = []
    for w in text.split():
        w = _TITLES.get(w, w)
        words.extend(spell.get(w, w).split())
    return " ".join(words)


def wer(references: list[str], hypotheses: list[str]) -> dict:
    """Corpus word error rate over normalised texts, with its counts."""
    import jiwer

    refs = [normalise(r) for r in references]
    hyps = [normalise(h) for h in hypotheses]
    # jiwer rejects empty references; an empty pair adds nothing to the counts anyway.
    pairs = [(r, h) for r, h in zip(refs, hyps) if r]
    out = jiwer.process_words([r for r, _ in pairs], [h for _, h in pairs])
    words = sum(len(r.split()) for r, _ in pairs)
    return {"wer": out.wer, "words": words, "substitutions": out.substitutions,
            "deletions": out.deletions, "insertions": out.insertions,
            "identical": sum(1 for r, h in pairs if r == h), "utterances": len(pairs)}
