#!/usr/bin/python3
"""Runs the README's shell examples as a newcomer would: in the folder `scripts/demo --keep` leaves,
with its env.sh sourced, one line after another. Each line that starts one of the project's programs
must succeed; a comment that reads "<program>: ..." is the error line that command must fail with
(status 1); a comment after "> FILE" is FILE's first line. Other lines (scripts, builds) are named
and left out. Usage: readme_examples.py SOURCE_DIR BIN_DIR"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

PROGRAMS = {"vantrel-av", "vantrel-av-export", "vantrel-av-report", "vantrel-av-batch", "local-hub", "ml-run"}


def examples(readme):
    """The lines of every ```sh block, continuation lines joined."""
    lines, block, pending = [], False, ""
    for raw in readme.splitlines():
        if raw.strip().startswith("```"):
            block = raw.strip() == "```sh"
            continue
        if not block:
            continue
        text = pending + raw.strip()
        if text.endswith("\\"):
            pending = text[:-1] + " "
            continue
        pending = ""
        if text:
            lines.append(text)
    return lines


def split_comment(line):
    m = re.match(r"^(.*?)\s+#\s(.*)$", line)
    return (m.group(1), m.group(2).strip()) if m else (line, None)


def main():
    source, bin_dir = sys.argv[1], sys.argv[2]
    with open(os.path.join(source, "README.md")) as f:
        lines = examples(f.read())
    work = tempfile.mkdtemp(prefix="vantrel-readme-")
    try:
        demo = subprocess.run([os.path.join(source, "scripts/demo"), "--keep", work, "--bin", bin_dir],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if demo.returncode != 0:
            print("readme: scripts/demo --keep failed:\n" + demo.stderr, file=sys.stderr)
            return 1
        env = {k: v for k, v in os.environ.items() if k not in ("REGISTRY_URL", "MODEL_REGISTRY_URL", "HF_TOKEN")}
        env["VANTREL_NO_PROGRESS"] = "1"
        failures, ran, left = [], 0, []
        for line in lines:
            command, comment = split_comment(line)
            if command.split()[0] not in PROGRAMS:
                left.append(command)
                continue
            ran += 1
            r = subprocess.run(["/bin/bash", "-c", ". ./env.sh && set -o pipefail && " + command], cwd=work, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            program = command.split()[0]
            expected_error = comment if comment and comment.startswith(program + ": ") else None
            if expected_error:
                if r.returncode != 1 or r.stderr != expected_error + "\n":
                    failures.append("%s: wanted status 1 and %r, got %d and %r" % (command, expected_error,
                                                                                   r.returncode, r.stderr))
                continue
            if r.returncode != 0:
                failures.append("%s: status %d: %s" % (command, r.returncode, r.stderr.strip()[-500:]))
                continue
            target = re.search(r">\s*(\S+)\s*$", command)
            if comment and target:
                with open(os.path.join(work, target.group(1))) as f:
                    first = f.readline().rstrip("\n")
                if first != comment:
                    failures.append("%s: the first line of %s is %r, not %r" % (command, target.group(1), first, comment))
        print("readme: %d examples run in a kept demo folder; left out: %s" % (ran, "; ".join(left)))
        for f in failures:
            print("readme: FAILED " + f, file=sys.stderr)
        if ran == 0:
            print("readme: FAILED no example found", file=sys.stderr)
            return 1
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
