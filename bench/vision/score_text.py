#!/usr/bin/python3
"""Scores what each system read on the frames of make_text_set.py (the pred-*.tsv files of a folder).

Usage: score_text.py FOLDER

A known word is found when a reported word with the same text (punctuation at either end ignored,
case kept) has its centre inside the known word's box grown by a third of its height; each reported
word finds at most one known word. Recall: found / known words; precision: reported words that found
a known word / reported words; both on the caption frames and on the page frames apart. False lines:
lines reported on the textless frames, per 100 frames.
"""
import glob
import os
import sys
from collections import defaultdict

PUNCT = ".,;:!?\"'()[]{}-_"


def truth(folder):
    frames = {}
    for row in open(os.path.join(folder, "text.tsv")):
        row = row.rstrip("\n")
        if not row:
            continue
        name, setname, cell = (row.split("\t") + [""])[:3]
        words = []
        for item in filter(None, cell.split("|")):
            w, box = item.rsplit("@", 1)
            words.append((w, tuple(float(v) for v in box.split(","))))
        frames[name] = (setname, words)
    return frames


def predictions(path):
    out = defaultdict(list)
    for row in open(path):
        row = row.rstrip("\n")
        if not row:
            continue
        name, line, word, box = row.split("\t")
        out[name].append((int(line), word, tuple(float(v) for v in box.split(","))))
    return out


def match(known, reported):
    used = set()
    found = 0
    for w, (x, y, bw, bh) in known:
        g = bh / 3
        for k, (_, rw, (rx, ry, rww, rwh)) in enumerate(reported):
            if k in used or rw.strip(PUNCT) != w.strip(PUNCT) or not rw:
                continue
            cx, cy = rx + rww / 2, ry + rwh / 2
            if x - g <= cx <= x + bw + g and y - g <= cy <= y + bh + g:
                used.add(k)
                found += 1
                break
    return found, len(used)


def score(frames, pred):
    tallies = defaultdict(lambda: [0, 0, 0, 0])  # known, found, reported, right
    false_lines = 0
    textless = 0
    for name, (setname, words) in frames.items():
        reported = [r for r in pred.get(name, []) if r[1]]
        if setname == "textless":
            textless += 1
            false_lines += len({r[0] for r in pred.get(name, [])})
            continue
        found, right = match(words, reported)
        for key in (setname, "captions" if setname.startswith("caption") else setname):
            t = tallies[key]
            t[0] += len(words)
            t[1] += found
            t[2] += len(reported)
            t[3] += right
    return tallies, 100.0 * false_lines / max(1, textless)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    frames = truth(folder)
    files = sorted(glob.glob(os.path.join(folder, "pred-*.tsv")))
    if not files:
        sys.exit("score_text: no pred-*.tsv in " + folder + " (run text_bench first)")
    results = {os.path.basename(f)[5:-4]: score(frames, predictions(f)) for f in files}
    keys = sorted({k for t, _ in results.values() for k in t}, key=lambda k: (k != "captions", k))
    print("| set | " + " | ".join("%s recall / precision" % s for s in results) + " |")
    print("|---|" + "---|" * len(results))
    for k in keys:
        cells = []
        for s, (t, _) in results.items():
            known, found, reported, right = t[k]
            cells.append("%.3f / %.3f" % (found / max(1, known), right / max(1, reported)))
        print("| %s | %s |" % (k, " | ".join(cells)))
    print("| false lines per 100 textless frames | " + " | ".join("%.1f" % f for _, f in results.values()) + " |")


if __name__ == "__main__":
    main()
