"""Tests of the speech set's own code: the text normalisation every score rests on, the DER
collar, the speaker check of test-real and the set's reproducibility. Run by scripts/test-real
(python -m unittest in the speak environment)."""

from __future__ import annotations

import hashlib
import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import speechset as ss

HERE = Path(__file__).resolve().parent


class Normalise(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("It is a truth, universally acknowledged!", "it is a truth universally acknowledged"),
            ("Mr. Bennet and Mrs. Long met Dr. Watson", "mister bennet and missus long met doctor watson"),
            ("in 1872, at number 7", "in eighteen seventy two at number seven"),
            ("in 1805 and 1900", "in eighteen oh five and nineteen hundred"),
            ("2500 men, 2,500 men", "two thousand five hundred men two thousand five hundred men"),
            ("at 8:35 on the 1st", "at eight thirty five on the first"),
            ("the 21st and 40th", "the twenty first and fortieth"),
            ("the neighbourhood's humour", "the neighborhoods humor"),
            ("don't \u2019tis", "dont tis"),
            ("nut-brown, door\u2014nail", "nut brown door nail"),
            ("   ", ""),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(ss.normalise(text), want)

    def test_word_error_rate_counts(self):
        got = ss.wer(["the cat sat", "on the mat", ""], ["the cat sat", "on a mat too", "noise"])
        # The empty reference is left out; one substitution and one insertion over six words.
        self.assertEqual((got["words"], got["substitutions"], got["insertions"], got["deletions"]), (6, 1, 1, 0))
        self.assertAlmostEqual(got["wer"], 2 / 6)
        self.assertEqual(got["identical"], 1)


class Scores(unittest.TestCase):
    def test_der_collar_is_a_quarter_second_each_side(self):
        import score
        from pyannote.core import Annotation, Segment

        ref = "SPEAKER f 1 0 10 <NA> <NA> A <NA> <NA>\nSPEAKER f 1 10 10 <NA> <NA> B <NA> <NA>\n"
        hyp = Annotation(uri="f")
        hyp[Segment(0, 10.3)] = "x"
        hyp[Segment(10.3, 20)] = "y"
        # 0.3 s of confusion after the change at 10 s; the collar takes 10.00-10.25 of it.
        scored = 20 - 0.25 - 0.5 - 0.25
        self.assertAlmostEqual(score.der([("f", ref)], [hyp]), 0.05 / scored, places=6)
        self.assertAlmostEqual(score.der([("f", ref)], [score.one_speaker(ref, "f")]), 9.5 / scored, places=6)


class Turns(unittest.TestCase):
    REF = [{"speaker": "a", "start": 0.5, "end": 3.0}, {"speaker": "b", "start": 3.5, "end": 6.0},
           {"speaker": "a", "start": 6.4, "end": 8.0}]

    def check(self, turns):
        import test_real

        return test_real.match_turns(self.REF, [{"spk": s, "s": b, "e": e} for s, b, e in turns])

    def test_cases(self):
        cases = [
            ("exact", [("S1", 0.5, 3.0), ("S2", 3.5, 6.0), ("S1", 6.4, 8.0)], 0),
            ("within the tolerance", [("S2", 0.9, 2.6), ("S1", 3.1, 6.4), ("S2", 6.0, 8.4)], 0),
            ("a boundary 0.6 s off", [("S1", 0.5, 3.0), ("S2", 3.5, 6.6), ("S1", 6.4, 8.0)], 1),
            ("one label for both", [("S1", 0.5, 3.0), ("S1", 3.5, 6.0), ("S1", 6.4, 8.0)], 2),
            ("labels swapped midway", [("S1", 0.5, 3.0), ("S2", 3.5, 6.0), ("S2", 6.4, 8.0)], 1),
            ("a third speaker", [("S1", 0.5, 3.0), ("S2", 3.5, 6.0), ("S1", 6.4, 8.0), ("S3", 9, 9.5)], 1),
            ("nothing", [], 4),
        ]
        for name, turns, problems in cases:
            with self.subTest(name):
                self.assertEqual(len(self.check(turns)), problems, self.check(turns))


class Reproducible(unittest.TestCase):
    def test_same_seed_same_bytes_whatever_the_jobs(self):
        def make(folder: Path, jobs: int) -> dict:
            subprocess.run([sys.executable, str(HERE / "make_set.py"), str(folder), "--sentences", "4",
                            "--dialogues", "0", "--long-minutes", "0.2", "--jobs", str(jobs)],
                           check=True, stderr=subprocess.DEVNULL)
            return {str(p.relative_to(folder)): hashlib.sha256(p.read_bytes()).hexdigest()
                    for p in sorted(folder.rglob("*")) if p.is_file() and not p.name.startswith(".")}

        with tempfile.TemporaryDirectory() as tmp:
            one = make(Path(tmp) / "one", 1)
            three = make(Path(tmp) / "three", 3)
            self.assertEqual(one, three)
            manifest = json.loads((Path(tmp) / "one" / "manifest.json").read_text(encoding="utf-8"))
            self.assertEqual(len(manifest["utterances"]), 4)
            for key in ("clean/", "noisy/", "reverb/", "long/long.wav"):
                self.assertTrue(any(k.startswith(key) for k in one), key)


if __name__ == "__main__":
    unittest.main()
