"""real_models.py OUT: the recogniser repository of the tool, converted from NVIDIA's checkpoint.

Writes OUT/Tarnwell/parakeet-zenith-coreml/ (the layout `local-hub --root OUT` serves) and
OUT/real-models.json (what was converted from what). Conversions are kept in a cache keyed by
the checkpoint's SHA-256 and the converter's own sources, so a second run copies the cached
result; the same checkpoint always gives the same bytes.
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import checkpoint as ck  # noqa: E402

DEFAULT_CHECKPOINT = "nvidia/parakeet-tdt-0.6b-v3"
REPOSITORY = "Tarnwell/parakeet-zenith-coreml"
BUNDLES = ("Preprocessor", "Encoder", "Decoder", "JointDecisionv3")
VOCABULARY = "parakeet_vocab.json"
TOKENS = 8192
# Scratch space at the peak of a conversion: the float32 encoder package, its quantised copy, the
# ladder function's, the joined package and the compiled bundles.
NEEDED_BYTES = 6 * 2**30


class ConversionError(Exception):
    pass


def converter_digest():
    """Digest of everything that decides the output bytes besides the checkpoint."""
    digest = hashlib.sha256()
    for path in sorted(p for p in HERE.glob("*.py") if p.name != "fidelity.py") + [HERE / "requirements.txt"]:
        digest.update(path.name.encode() + b"\0" + path.read_bytes() + b"\0")
    return digest.hexdigest()


def default_cache():
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(os.environ.get("VANTREL_REAL_MODELS_CACHE", Path(base) / "vantrel-av" / "real-models"))


def compile_package(package, destination):
    """The package form into the compiled folder the runtime loads."""
    tool = HERE / "compile_package.py"
    if not tool.is_file():
        raise ConversionError(f"{tool}: missing; it turns {package.name} into {destination.name}")
    done = subprocess.run([sys.executable, str(tool), str(package), str(destination)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        lines = (done.stderr or done.stdout).strip().splitlines()
        raise ConversionError(f"{package}: compiling failed: {lines[-1] if lines else done.returncode}")


def _quiet_coremltools():
    import logging
    import warnings
    warnings.filterwarnings("ignore")
    logging.getLogger("coremltools").setLevel(logging.ERROR)


def convert(checkpoint, repo_folder, scratch, log):
    """All bundles and the vocabulary of the repository, into repo_folder."""
    import torch
    from transformers import AutoProcessor

    import convert as cv

    _quiet_coremltools()
    torch.manual_seed(0)
    ck.check_config(checkpoint)
    pieces = ck.read_vocabulary(checkpoint, TOKENS)
    model = ck.load_model(checkpoint)
    mel_filters = AutoProcessor.from_pretrained(checkpoint.folder).feature_extractor.mel_filters
    repo_folder.mkdir(parents=True)
    steps = [
        ("Preprocessor", lambda path: cv.convert_preprocessor(mel_filters).save(str(path))),
        ("Decoder", lambda path: cv.convert_decoder(model.decoder, 2, 640).save(str(path))),
        ("JointDecisionv3", lambda path: cv.convert_joint(model, TOKENS + 1, 1024, 640).save(str(path))),
        ("Encoder", lambda path: cv.save_encoder(model.encoder, path, scratch)),
    ]
    for name, write in steps:
        started = time.monotonic()
        package = scratch / f"{name}.mlpackage"
        try:
            write(package)
        except (RuntimeError, OSError, ValueError) as e:
            # coremltools reports a package it could not write (a full disk, most often) only
            # as a missing manifest later on; say where and how much room there was.
            first = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
            free = shutil.disk_usage(scratch).free / 2**30
            raise ConversionError(f"{package}: converting {name} failed ({first}; {free:.1f} GB free there)") from None
        compile_package(package, repo_folder / f"{name}.mlmodelc")
        shutil.rmtree(package)
        log(f"real-models: {name} converted in {time.monotonic() - started:.0f} s")
    cv.write_vocabulary(pieces, repo_folder / VOCABULARY)


def provenance(checkpoint, digest):
    import coremltools
    import torch
    import transformers
    return {
        "checkpoint": checkpoint.repo_id,
        "revision": checkpoint.revision,
        "weights_sha256": checkpoint.weights_sha256,
        "converter": digest,
        "coremltools": coremltools.__version__,
        "torch": torch.__version__,
        "transformers": transformers.__version__,
        "repository": REPOSITORY,
    }


def cached_conversion(checkpoint, cache_root, log):
    """The converted OUT tree for this checkpoint, from the cache or made now."""
    digest = converter_digest()
    key = hashlib.sha256(f"{checkpoint.weights_sha256}:{digest}".encode()).hexdigest()[:24]
    entry = cache_root / key
    stamp = entry / "real-models.json"
    if stamp.is_file():
        log(f"real-models: {checkpoint.repo_id} already converted ({entry})")
        return entry
    cache_root.mkdir(parents=True, exist_ok=True)
    free = shutil.disk_usage(cache_root).free
    if free < NEEDED_BYTES:
        raise ConversionError(f"{cache_root}: {free / 2**30:.1f} GB free, converting needs about "
                              f"{NEEDED_BYTES / 2**30:.0f} GB (the float32 encoder is written once before quantising)")
    with tempfile.TemporaryDirectory(dir=cache_root, prefix=f".{key}-") as work:
        work = Path(work)
        tree = work / "tree"
        scratch = work / "scratch"
        scratch.mkdir()
        # coremltools keeps every converted program in a temporary package until exit: keep those
        # here, removed with the rest however the run ends.
        tempfile.tempdir = str(scratch)
        convert(checkpoint, tree / REPOSITORY, scratch, log)
        (tree / "real-models.json").write_text(json.dumps(provenance(checkpoint, digest), indent=2) + "\n")
        if entry.exists():
            shutil.rmtree(entry)
        tree.rename(entry)
    return entry


def copy_tree(source, out):
    """Writes each file of the cached tree into OUT, replacing what is there."""
    for path in sorted(source.rglob("*")):
        target = out / path.relative_to(source)
        if path.is_dir():
            target.mkdir(parents=True, exist_ok=True)
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            tmp = target.with_name(target.name + ".partial")
            shutil.copyfile(path, tmp)
            tmp.replace(target)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", type=Path, help="root of the hub layout to write")
    parser.add_argument("--checkpoint", default=DEFAULT_CHECKPOINT, help="hub id of the checkpoint")
    parser.add_argument("--revision", default="main")
    parser.add_argument("--local", type=Path, help="use a checkpoint folder on disk instead of the hub")
    parser.add_argument("--cache", type=Path, default=None, help="conversion cache (default ~/.cache/vantrel-av/real-models)")
    args = parser.parse_args(argv)

    def log(text):
        print(text, file=sys.stderr, flush=True)

    try:
        checkpoint = ck.local(args.local, args.checkpoint) if args.local else ck.fetch(args.checkpoint, args.revision)
        tree = cached_conversion(checkpoint, args.cache or default_cache(), log)
        copy_tree(tree, args.out)
    except (ck.CheckpointError, ConversionError) as e:
        print(f"real-models: {e}", file=sys.stderr)
        return 1
    log(f"real-models: {REPOSITORY} from {checkpoint.repo_id}@{checkpoint.revision} written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
