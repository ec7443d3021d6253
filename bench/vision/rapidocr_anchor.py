"""Reads the frames of make_text_set.py with PP-OCR (rapidocr's ONNX models, a third party's
conversion: an anchor to measure against, never shipped) and writes <folder>/pred-rapidocr.tsv in
text_bench's form for score_text.py.

Usage: "$(scripts/python-env --rapidocr)/bin/python" bench/vision/rapidocr_anchor.py FOLDER [PROCESSES]

Pinned like text_bench: PROCESSES worker processes (6 unless given), each with one onnxruntime thread
(intra- and inter-op), each frame timed on its process's processor clock. PP-OCR gives lines; their
words get boxes shared out along the line by character count.
"""
import os
import sys
import time
from multiprocessing import Pool

# The anchor's own arithmetic (onnxruntime's MLAS) uses no BLAS; these are unset so that nothing
# below picks up the forced kernels of these machines. Every pool numpy and OpenCV may start is held
# to one thread, as each text_bench worker is: the figure is processor time per frame.
for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(var, None)
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

ENGINE = None


def engine():
    global ENGINE
    if ENGINE is None:
        import cv2
        from rapidocr_onnxruntime import RapidOCR
        cv2.setNumThreads(1)
        ENGINE = RapidOCR(intra_op_num_threads=1, inter_op_num_threads=1)
    return ENGINE


def read(job):
    folder, name = job
    import numpy as np
    from PIL import Image
    img = np.asarray(Image.open(os.path.join(folder, name)).convert("RGB"))[:, :, ::-1].copy()
    t0 = time.process_time()
    result, _ = engine()(img)
    seconds = time.process_time() - t0
    rows = []
    for i, (quad, text, score) in enumerate(result or []):
        xs = [p[0] for p in quad]
        ys = [p[1] for p in quad]
        x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
        if not text.strip():
            rows.append("%s\t%d\t\t%.1f,%.1f,%.1f,%.1f" % (name, i, x0, y0, x1 - x0, y1 - y0))
            continue
        per = (x1 - x0) / max(1, len(text))
        pos = 0
        for word in text.split(" "):
            if word:
                start = text.index(word, pos)
                pos = start + len(word)
                rows.append("%s\t%d\t%s\t%.1f,%.1f,%.1f,%.1f" % (name, i, word, x0 + start * per, y0,
                                                                 len(word) * per, y1 - y0))
    return name, seconds, rows


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    processes = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    names = [row.split("\t")[0] for row in open(os.path.join(folder, "text.tsv")) if row.strip()]
    sets = {row.split("\t")[0]: row.split("\t")[1].split("-")[0] for row in open(os.path.join(folder, "text.tsv"))
            if row.strip()}
    from threadpoolctl import threadpool_info
    import numpy  # noqa: F401  (loads the BLAS threadpoolctl reports)
    print("rapidocr BLAS as threadpoolctl reports it: " + "; ".join(
        "%s %s %s %d threads" % (p.get("internal_api"), p.get("version"), p.get("architecture", ""),
                                 p.get("num_threads", 0)) for p in threadpool_info()))
    with Pool(processes) as pool:
        out = pool.map(read, [(folder, n) for n in names], chunksize=4)
    with open(os.path.join(folder, "pred-rapidocr.tsv"), "w") as f:
        for _, _, rows in out:
            for r in rows:
                f.write(r + "\n")
    by_set = {}
    for name, seconds, _ in out:
        by_set.setdefault(sets[name], []).append(seconds)
    total = sum(s for _, s, _ in out) / len(out)
    print("rapidocr (PP-OCR, onnxruntime %d processes x 1 thread): all %.1f ms  %s" % (
        processes, 1000 * total, "  ".join("%s %.1f ms" % (k, 1000 * sum(v) / len(v)) for k, v in sorted(by_set.items()))))


if __name__ == "__main__":
    main()
