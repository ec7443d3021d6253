"""Fetching a published recogniser checkpoint by name and checking that it is what it claims."""

import hashlib
import json
from dataclasses import dataclass
from pathlib import Path

FILES = ("config.json", "model.safetensors", "tokenizer.json", "processor_config.json")
WEIGHTS = "model.safetensors"


class CheckpointError(Exception):
    """A checkpoint that cannot be used; the text is one line naming the repository or file."""


@dataclass(frozen=True)
class Checkpoint:
    repo_id: str
    revision: str  # the commit the files came from
    folder: Path
    weights_sha256: str

    def file(self, name):
        return self.folder / name


# What the v3 family of the engine requires of a checkpoint (ParakeetForTDT config keys).
V3_LAYOUT = {
    "vocab_size": 8193,
    "blank_token_id": 8192,
    "durations": [0, 1, 2, 3, 4],
    "num_decoder_layers": 2,
    "decoder_hidden_size": 640,
}
V3_ENCODER = {"hidden_size": 1024, "num_hidden_layers": 24, "num_mel_bins": 128, "subsampling_factor": 8}


def sha256_of(path, chunk=1 << 24):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(chunk):
            digest.update(block)
    return digest.hexdigest()


def fetch(repo_id, revision="main"):
    """Downloads (or finds in the hub cache) the checkpoint's files at one commit and checks the
    weights against the SHA-256 the hub publishes for them (the ETag of a large file)."""
    from huggingface_hub import get_hf_file_metadata, hf_hub_download, hf_hub_url
    from huggingface_hub.errors import HfHubHTTPError

    try:
        meta = get_hf_file_metadata(hf_hub_url(repo_id, WEIGHTS, revision=revision))
    except HfHubHTTPError as e:
        status = getattr(e.response, "status_code", None)
        raise CheckpointError(f"checkpoint {repo_id}@{revision} is not served (HTTP {status})") from None
    except OSError as e:
        raise CheckpointError(f"checkpoint {repo_id}@{revision} could not be reached: {e}") from None
    commit, published = meta.commit_hash, (meta.etag or "").strip('"')
    if not commit or len(published) != 64:
        raise CheckpointError(f"checkpoint {repo_id}@{revision}: {WEIGHTS} carries no published SHA-256")
    folder = None
    try:
        for name in FILES:
            folder = Path(hf_hub_download(repo_id, name, revision=commit)).parent
    except HfHubHTTPError as e:
        status = getattr(e.response, "status_code", None)
        raise CheckpointError(f"checkpoint {repo_id}@{commit}: {name} is not served (HTTP {status})") from None
    verify_weights(folder / WEIGHTS, published, f"{repo_id}@{commit}")
    return Checkpoint(repo_id, commit, folder, published)


def verify_weights(path, published, label):
    """The weights file must have the SHA-256 its hub publishes: a truncated or altered copy in a
    cache would otherwise convert into a plausible but wrong model."""
    actual = sha256_of(path)
    if actual != published:
        raise CheckpointError(f"{path}: SHA-256 {actual} is not the published {published} of {label}")


def local(folder, repo_id="local"):
    """A checkpoint already on disk (tests, offline runs); its digest is computed, not checked."""
    folder = Path(folder)
    for name in FILES:
        if not (folder / name).is_file():
            raise CheckpointError(f"{folder}: checkpoint file {name} is missing")
    return Checkpoint(repo_id, "local", folder, sha256_of(folder / WEIGHTS))


def check_config(checkpoint):
    """The architecture keys the converted bundles depend on."""
    path = checkpoint.file("config.json")
    try:
        config = json.loads(path.read_text())
    except (OSError, ValueError) as e:
        raise CheckpointError(f"{path}: unreadable configuration ({e})") from None
    if "ParakeetForTDT" not in config.get("architectures", []):
        raise CheckpointError(f"{path}: not a ParakeetForTDT checkpoint (architectures {config.get('architectures')})")
    for key, want in V3_LAYOUT.items():
        if config.get(key) != want:
            raise CheckpointError(f"{path}: {key} is {config.get(key)!r}, the v3 layout needs {want!r}")
    encoder = config.get("encoder_config", {})
    for key, want in V3_ENCODER.items():
        if encoder.get(key) != want:
            raise CheckpointError(f"{path}: encoder_config.{key} is {encoder.get(key)!r}, the v3 layout needs {want!r}")
    return config


def read_vocabulary(checkpoint, size):
    """Token pieces by id from tokenizer.json; every id below `size` exactly once."""
    path = checkpoint.file("tokenizer.json")
    try:
        vocab = json.loads(path.read_text())["model"]["vocab"]
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise CheckpointError(f"{path}: no token vocabulary ({e})") from None
    if not isinstance(vocab, dict) or len(vocab) != size:
        raise CheckpointError(f"{path}: {len(vocab)} tokens, the v3 layout needs {size}")
    pieces = [None] * size
    for piece, index in vocab.items():
        if not isinstance(index, int) or not 0 <= index < size or pieces[index] is not None:
            raise CheckpointError(f"{path}: token id {index!r} of {piece!r} is out of range or repeated")
        pieces[index] = piece
    return pieces


def check_weights(checkpoint, model):
    """Every weight the configured model has is in the file, with its shape, and nothing else: a
    file of another layout is refused by name before anything is loaded."""
    from safetensors import safe_open

    path = checkpoint.file(WEIGHTS)
    try:
        with safe_open(str(path), framework="pt") as f:
            stored = {k: list(f.get_slice(k).get_shape()) for k in f.keys()}
    except Exception as e:  # safetensors raises its own error types for malformed headers
        raise CheckpointError(f"{path}: unreadable weights ({str(e).splitlines()[0] if str(e) else type(e).__name__})") from None
    wanted = {k: list(v.shape) for k, v in model.state_dict().items()}
    for name, shape in wanted.items():
        if name not in stored:
            raise CheckpointError(f"{path}: weight {name} is missing")
        if stored[name] != shape:
            raise CheckpointError(f"{path}: weight {name} has shape {stored[name]}, the configuration needs {shape}")
    extra = sorted(set(stored) - set(wanted))
    if extra:
        raise CheckpointError(f"{path}: weight {extra[0]} is not part of the configured model")


def load_model(checkpoint):
    """The transformers model in float32 with plain (eager) attention, its weights checked first."""
    import torch
    from transformers import ParakeetForTDT, ParakeetTDTConfig

    try:
        config = ParakeetTDTConfig.from_pretrained(checkpoint.folder)
    except (OSError, ValueError) as e:
        raise CheckpointError(f"{checkpoint.file('config.json')}: unusable configuration ({e})") from None
    config.encoder_config._attn_implementation = "eager"
    with torch.device("meta"):
        check_weights(checkpoint, ParakeetForTDT(config))
    model = ParakeetForTDT.from_pretrained(checkpoint.folder, attn_implementation="eager", dtype=torch.float32)
    return model.eval()
