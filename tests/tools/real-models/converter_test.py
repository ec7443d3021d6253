"""The converter's modules against transformers' own, its bundles through the runtime, and the
checks that refuse a checkpoint that is not what it claims.

    converter_test.py BUILD_DIR   (run with the converter's environment: scripts/python-env)

Models are transformers' Parakeet classes at a tiny random size (every interface the same, the
layers narrow), so the whole file runs in about a minute.
"""

import json
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np
import torch

SOURCE = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(SOURCE / "tools" / "real-models"))

import checkpoint as ck  # noqa: E402
import compile_package  # noqa: E402
import convert as cv  # noqa: E402
import fidelity  # noqa: E402
import parakeet_modules as pm  # noqa: E402

BUILD = Path(sys.argv.pop(1)) if len(sys.argv) > 1 else SOURCE / "build"
VOCAB = 100  # tokens; blank is VOCAB


def tiny_model(seed=0):
    from transformers import ParakeetForTDT, ParakeetTDTConfig
    torch.manual_seed(seed)
    config = ParakeetTDTConfig(
        vocab_size=VOCAB + 1, blank_token_id=VOCAB, decoder_hidden_size=32, num_decoder_layers=2,
        durations=[0, 1, 2, 3, 4],
        encoder_config={"hidden_size": 48, "num_hidden_layers": 2, "num_attention_heads": 4,
                        "num_key_value_heads": 4, "intermediate_size": 96, "conv_kernel_size": 9,
                        "subsampling_conv_channels": 8, "num_mel_bins": 128, "subsampling_factor": 8})
    config.encoder_config._attn_implementation = "eager"
    model = ParakeetForTDT(config).eval()
    with torch.no_grad():  # weights that initialisation leaves at zero or one would hide faults
        for name, p in model.named_parameters():
            if "bias_u" in name or "bias_v" in name or "bias" in name:
                p.normal_(0.0, 0.1)
        for m in model.modules():
            if isinstance(m, torch.nn.BatchNorm1d):
                m.running_mean.normal_(0.0, 0.2)
                m.running_var.uniform_(0.5, 1.5)
    return model


def speech_like(n, seed):
    """Noise under a few moving tones: a spectrum that changes from frame to frame."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / pm.SAMPLE_RATE
    tone = sum(np.sin(2 * np.pi * (f0 + 40 * np.sin(t * (1 + k))) * t) for k, f0 in enumerate((220, 700, 1800)))
    return (0.05 * tone + 0.02 * rng.standard_normal(n)).astype(np.float32)


def rel(actual, reference):
    actual, reference = (x.detach().numpy() if torch.is_tensor(x) else np.asarray(x) for x in (actual, reference))
    return float(np.max(np.abs(actual - reference)) / np.max(np.abs(reference)))


def reference_features(samples):
    from transformers import ParakeetFeatureExtractor
    fe = ParakeetFeatureExtractor(feature_size=128)
    out = fe(samples, sampling_rate=16000, return_tensors="pt")
    return fe, out["input_features"], out["attention_mask"]


class ModulesMatchTransformers(unittest.TestCase):
    """What is traced computes what the checkpoint's modules compute, on padded fixed-size input."""

    def test_preprocessor_valid_frames_and_padding(self):
        # lengths: a partial last hop, an exact number of hops, one window exactly
        for n in (16000 + 37, 160 * 500, pm.WINDOW_SAMPLES):
            with self.subTest(samples=n):
                samples = speech_like(n, n)
                fe, feats, mask = reference_features(samples)
                audio = np.zeros((1, pm.WINDOW_SAMPLES), np.float32)
                audio[0, :n] = samples
                mel, mel_length = pm.Preprocessor(fe.mel_filters)(torch.from_numpy(audio), torch.tensor([n], dtype=torch.int32))
                valid = int(mask.sum())
                self.assertEqual(int(mel_length[0]), valid)
                self.assertLess(rel(mel[0, :, :valid].T, feats[0, :valid]), 1e-4)
                self.assertEqual(float(mel[0, :, valid:].abs().max()) if valid < mel.shape[2] else 0.0, 0.0)

    def test_encoder_ignores_padding(self):
        model = tiny_model()
        frames = 301
        for valid in (frames - 1, 157, 64):  # full, odd, a multiple of the subsampling
            with self.subTest(mel_frames=valid):
                feats = torch.randn(1, valid, 128)
                mask = torch.ones(1, valid, dtype=torch.long)
                with torch.no_grad():
                    reference = model.encoder(input_features=feats, attention_mask=mask)
                    padded = torch.zeros(1, 128, frames)
                    padded[0, :, :valid] = feats[0].T
                    out, length = pm.Encoder(model.encoder, frames)(padded, torch.tensor([valid], dtype=torch.int32))
                t = int(reference.attention_mask.sum())
                self.assertEqual(int(length[0]), t)
                self.assertLess(rel(out[0, :, :t].T, reference.last_hidden_state[0, :t]), 1e-5)

    def test_decoder_and_joint(self):
        model = tiny_model()
        h = torch.randn(2, 1, 32)
        c = torch.randn(2, 1, 32)
        with torch.no_grad():
            for token in (0, 57, VOCAB):  # first, inner, blank
                emb = model.decoder.embedding(torch.tensor([[token]]))
                y, (h2, c2) = model.decoder.lstm(emb, (h, c))
                projected = model.decoder.decoder_projector(y)
                out, h_out, c_out = pm.Decoder(model.decoder)(torch.tensor([[token]], dtype=torch.int32),
                                                             torch.ones(1, dtype=torch.int32), h, c)
                self.assertLess(rel(out, projected), 1e-6)
                self.assertLess(rel(h_out, h2), 1e-6)
                self.assertLess(rel(c_out, c2), 1e-6)

            encoder_frame = torch.randn(1, 1, 48)
            logits = model.joint(decoder_hidden_states=projected,
                                 encoder_hidden_states=model.encoder_projector(encoder_frame))[0, 0]
            token_id, token_prob, duration, top_ids, top_logits = pm.JointDecision(model, VOCAB + 1)(
                encoder_frame.transpose(1, 2), projected.transpose(1, 2))
        tokens = logits[: VOCAB + 1]
        self.assertEqual(int(token_id), int(tokens.argmax()))
        self.assertAlmostEqual(float(token_prob), float(torch.softmax(tokens, -1).max()), places=6)
        self.assertEqual(int(duration), int(logits[VOCAB + 1:].argmax()))
        self.assertEqual(top_ids.ravel().tolist(), torch.topk(tokens, pm.TOP_K).indices.tolist())


def ml_run(bundle, inputs, work, function=None):
    try:
        return fidelity.run_bundle(BUILD / "bin" / "ml-run", bundle, inputs, work, function)
    except RuntimeError as e:
        raise AssertionError(str(e)) from None


class ConvertedBundles(unittest.TestCase):
    """Converted and compiled bundles, run by the project's runtime against the traced modules."""

    @classmethod
    def setUpClass(cls):
        if not (BUILD / "bin" / "ml-run").is_file():
            raise AssertionError(f"{BUILD / 'bin' / 'ml-run'}: missing (build the project first)")
        cls.model = tiny_model()
        cls.work = Path(tempfile.mkdtemp(prefix="converter-test-"))
        tempfile.tempdir = str(cls.work)  # coremltools' temporary packages too

    @classmethod
    def tearDownClass(cls):
        tempfile.tempdir = None
        shutil.rmtree(cls.work, ignore_errors=True)

    def compiled(self, name, write):
        package = self.work / f"{name}.mlpackage"
        write(package)
        bundle = self.work / f"{name}.mlmodelc"
        compile_package.compile_package(package, bundle)
        return bundle

    def test_encoder_functions_float_and_int8(self):
        frames = {"main": pm.mel_frames(pm.WINDOW_SAMPLES), "enc_2000ms": pm.mel_frames(32000)}
        for quantize, bound in ((False, 1e-4), (True, 0.05)):
            with self.subTest(int8=quantize):
                bundle = self.compiled(f"Encoder-{quantize}", lambda p: cv.save_encoder(
                    self.model.encoder, p, self.work, quantize=quantize, ladder_ms=(2000,)))
                text = (bundle / "model.mil").read_text()
                self.assertEqual("constexpr_affine_dequantize" in text, quantize)
                for function, count in frames.items():
                    valid = count - 40
                    mel = np.zeros((1, 128, count), np.float32)
                    mel[0, :, :valid] = np.random.default_rng(count).standard_normal((128, valid))
                    length = np.array([valid], np.int32)
                    with torch.no_grad():
                        ref, ref_len = pm.Encoder(self.model.encoder, count)(torch.from_numpy(mel), torch.from_numpy(length))
                    out = ml_run(bundle, {"mel": mel, "mel_length": length}, self.work, function)
                    t = int(ref_len[0])
                    self.assertEqual(int(out["encoder_length"].ravel()[0]), t)
                    self.assertEqual(out["encoder"].shape, tuple(ref.shape))
                    self.assertLess(rel(out["encoder"][0, :, :t], ref[0, :, :t]), bound, function)

    def test_preprocessor_decoder_joint(self):
        fe, _, _ = reference_features(speech_like(1600, 1))
        cases = [
            ("Preprocessor", lambda p: cv.convert_preprocessor(fe.mel_filters).save(str(p)),
             pm.Preprocessor(fe.mel_filters),
             {"audio_signal": np.pad(speech_like(50000, 2), (0, pm.WINDOW_SAMPLES - 50000))[None],
              "audio_length": np.array([50000], np.int32)}, ("mel", "mel_length")),
            ("Decoder", lambda p: cv.convert_decoder(self.model.decoder, 2, 32).save(str(p)),
             pm.Decoder(self.model.decoder),
             {"targets": np.array([[42]], np.int32), "target_length": np.array([1], np.int32),
              "h_in": np.random.default_rng(3).standard_normal((2, 1, 32)).astype(np.float32),
              "c_in": np.random.default_rng(4).standard_normal((2, 1, 32)).astype(np.float32)},
             ("decoder", "h_out", "c_out")),
            ("Joint", lambda p: cv.convert_joint(self.model, VOCAB + 1, 48, 32).save(str(p)),
             pm.JointDecision(self.model, VOCAB + 1),
             {"encoder_step": np.random.default_rng(5).standard_normal((1, 48, 1)).astype(np.float32),
              "decoder_step": np.random.default_rng(6).standard_normal((1, 32, 1)).astype(np.float32)},
             ("token_id", "token_prob", "duration", "top_k_ids", "top_k_logits")),
        ]
        for name, write, module, inputs, names in cases:
            with self.subTest(bundle=name):
                out = ml_run(self.compiled(name, write), inputs, self.work)
                with torch.no_grad():
                    ref = dict(zip(names, module(*[torch.from_numpy(v) for v in inputs.values()])))
                for key, value in ref.items():
                    value = value.numpy()
                    self.assertEqual(out[key].size, value.size, key)
                    if value.dtype in (np.int32, np.int64):
                        np.testing.assert_array_equal(out[key].ravel(), value.ravel(), key)
                    else:
                        self.assertLess(rel(out[key].reshape(value.shape), value), 1e-4, key)

    def test_conversion_is_deterministic(self):
        def files(folder):
            return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}
        first = self.compiled("Again-1", lambda p: cv.save_encoder(self.model.encoder, p, self.work, ladder_ms=(2000,)))
        second = self.compiled("Again-2", lambda p: cv.save_encoder(self.model.encoder, p, self.work, ladder_ms=(2000,)))
        self.assertEqual(files(first), files(second))


class CheckpointChecks(unittest.TestCase):
    """A checkpoint that is not what it claims fails with one line naming the file."""

    def folder(self, config=None, vocab=None):
        folder = Path(tempfile.mkdtemp(prefix="checkpoint-"))
        self.addCleanup(shutil.rmtree, folder, True)
        base = {"architectures": ["ParakeetForTDT"], **ck.V3_LAYOUT, "encoder_config": dict(ck.V3_ENCODER)}
        for key, value in (config or {}).items():
            if key.startswith("encoder."):
                base["encoder_config"][key[len("encoder."):]] = value
            else:
                base[key] = value
        (folder / "config.json").write_text(json.dumps(base))
        pieces = vocab if vocab is not None else {f"p{i}": i for i in range(8192)}
        (folder / "tokenizer.json").write_text(json.dumps({"model": {"vocab": pieces}}))
        (folder / "processor_config.json").write_text("{}")
        (folder / "model.safetensors").write_bytes(b"weights")
        return ck.Checkpoint("test/model", "local", folder, "")

    def assertFails(self, call, *fragments):
        with self.assertRaises(ck.CheckpointError) as caught:
            call()
        text = str(caught.exception)
        self.assertNotIn("\n", text)
        for fragment in fragments:
            self.assertIn(fragment, text)

    def test_configuration_and_vocabulary(self):
        self.assertEqual(ck.check_config(self.folder())["vocab_size"], 8193)
        self.assertEqual(len(ck.read_vocabulary(self.folder(), 8192)), 8192)
        bad_configs = [
            ({"vocab_size": 1025}, "vocab_size"),
            ({"durations": [0, 1, 2]}, "durations"),
            ({"encoder.hidden_size": 512}, "encoder_config.hidden_size"),
            ({"architectures": ["ParakeetForCTC"]}, "ParakeetForTDT"),
        ]
        for change, fragment in bad_configs:
            with self.subTest(config=change):
                c = self.folder(config=change)
                self.assertFails(lambda: ck.check_config(c), str(c.file("config.json")), fragment)
        bad_vocabularies = [
            ({f"p{i}": i for i in range(1024)}, "1024 tokens"),
            ({**{f"p{i}": i for i in range(8191)}, "again": 5}, "repeated"),
            ({**{f"p{i}": i for i in range(8191)}, "far": 9000}, "out of range"),
        ]
        for pieces, fragment in bad_vocabularies:
            with self.subTest(vocabulary=fragment):
                c = self.folder(vocab=pieces)
                self.assertFails(lambda: ck.read_vocabulary(c, 8192), str(c.file("tokenizer.json")), fragment)

    def test_weights_digest_and_shapes(self):
        c = self.folder()
        path = c.file("model.safetensors")
        ck.verify_weights(path, ck.sha256_of(path), "test/model@x")
        self.assertFails(lambda: ck.verify_weights(path, "0" * 64, "test/model@x"), str(path), "test/model@x")
        # Weights of another size than the configuration's, and weights missing
        from safetensors.torch import save_file
        tiny_model().config.save_pretrained(c.folder)
        state = {k: v.contiguous() for k, v in tiny_model().state_dict().items()}
        state["joint.head.weight"] = torch.zeros(7, 32)
        save_file(state, str(path))
        self.assertFails(lambda: ck.load_model(c), str(path), "joint.head.weight")
        del state["joint.head.weight"]
        save_file(state, str(path))
        self.assertFails(lambda: ck.load_model(c), str(path), "joint.head.weight is missing")


if __name__ == "__main__":
    unittest.main(verbosity=2)
