#!/usr/bin/python3
"""Checks deploy/container/vantrel-av.def as Apptainer would read it: header, known sections, shell
sections that parse, an image of the Debian release the package is built for, and the package
copied in and installed by apt. With --self-test, checks that each kind of fault is caught.
Usage: check_apptainer.py [--self-test] SOURCE_DIR"""
import os
import re
import subprocess
import sys

SECTIONS = {"setup", "files", "post", "environment", "runscript", "startscript", "test", "labels", "help"}
SHELL = ("setup", "post", "environment", "runscript", "startscript", "test")


def parse(text):
    """(header dict, {section: body}, problems) of a definition file."""
    header, sections, problems, current = {}, {}, [], None
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        m = re.match(r"^%(\S+)\s*(.*)$", line)
        if m:
            current = m.group(1)
            if current in sections:
                problems.append("line %d: section %%%s given twice" % (number, current))
            sections[current] = []
            continue
        if current is None:
            if not stripped or stripped.startswith("#"):
                continue
            m = re.match(r"^([A-Za-z]+):\s*(\S.*)$", stripped)
            if not m:
                problems.append("line %d: not a header keyword: %r" % (number, stripped))
            else:
                header[m.group(1)] = m.group(2).strip()
            continue
        sections[current].append(line)
    return header, {k: "\n".join(v) for k, v in sections.items()}, problems


def check(text):
    header, sections, problems = parse(text)
    for name in sections:
        if name not in SECTIONS and not name.startswith("app"):
            problems.append("unknown section %%%s" % name)
    if header.get("Bootstrap") != "docker":
        problems.append("Bootstrap is %r, not docker" % header.get("Bootstrap"))
    if header.get("From") != "debian:12":
        problems.append("the image is %r, not debian:12, the release the package is built for" % header.get("From"))
    for name in SHELL:
        if name in sections:
            r = subprocess.run(["/bin/bash", "-n"], input=sections[name], text=True, capture_output=True)
            if r.returncode != 0:
                problems.append("%%%s does not parse as shell: %s" % (name, r.stderr.strip()))
    copied = [l.split() for l in sections.get("files", "").splitlines() if l.strip() and not l.strip().startswith("#")]
    debs = [c[1] if len(c) > 1 else c[0] for c in copied if c[0].endswith(".deb")]
    if not debs:
        problems.append("%files copies no Debian package into the image")
    post = sections.get("post", "")
    for deb in debs:
        if not re.search(r"apt-get install\b[^\n]*\s" + re.escape(deb) + r"(\s|$)", post):
            problems.append("%%post does not install %s with apt-get (which resolves its dependencies)" % deb)
    if "apt-get update" not in post:
        problems.append("%post installs without apt-get update: the base image has no package lists")
    if not re.search(r"^\s*exec /usr/bin/vantrel-av \"\$@\"\s*$", sections.get("runscript", ""), re.M):
        problems.append("%runscript does not hand its arguments to /usr/bin/vantrel-av")
    return problems


def main():
    args = sys.argv[1:]
    self_test = bool(args) and args[0] == "--self-test"
    with open(os.path.join(args[-1], "deploy/container/vantrel-av.def")) as f:
        text = f.read()
    problems = check(text)
    if problems:
        for p in problems:
            print("apptainer: " + p, file=sys.stderr)
        return 1
    if not self_test:
        print("apptainer: vantrel-av.def parses and installs the package")
        return 0
    drifts = {
        "another Debian release": text.replace("From: debian:12", "From: debian:11"),
        "misspelt section": text.replace("%environment", "%enviroment"),
        "shell that does not parse": text.replace("set -eu", "if then"),
        "package not copied": re.sub(r"(?m)^\s+\S+\.deb .*$", "", text),
        "package copied but not installed": text.replace("apt-get install -y --no-install-recommends /opt/vantrel-av.deb",
                                                         "dpkg -i /opt/vantrel-av.deb"),
        "no package lists": text.replace("apt-get update", "true"),
        "runscript drops its arguments": text.replace('exec /usr/bin/vantrel-av "$@"', "exec /usr/bin/vantrel-av"),
        "header line broken": text.replace("Bootstrap: docker", "Bootstrap docker"),
    }
    missed = [name for name, altered in drifts.items() if altered == text or not check(altered)]
    for m in missed:
        print("apptainer: fault not caught: " + m, file=sys.stderr)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
