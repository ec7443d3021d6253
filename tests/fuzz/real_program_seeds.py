#!/usr/bin/env python3
"""Seeds for fuzz_real_program: each program text given, framed as the target reads it (a 4-byte
little-endian length, the text, no weight edits).

    real_program_seeds.py OUT_DIR FOLDER_OR_MODEL_MIL...
"""
import os
import struct
import sys


def main():
    out, sources = sys.argv[1], sys.argv[2:]
    os.makedirs(out, exist_ok=True)
    for src in sources:
        path = os.path.join(src, "model.mil") if os.path.isdir(src) else src
        if not path.endswith(".mil") or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            text = f.read()
        name = os.path.basename(os.path.dirname(os.path.abspath(path))) or "seed"
        with open(os.path.join(out, name + ".seed"), "wb") as f:
            f.write(struct.pack("<I", len(text)) + text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
