#!/usr/bin/env python3
"""NeMo's own modules as an independent reference for Parakeet TDT v3.

Builds NeMo's preprocessor, FastConformer encoder, prediction network and joint from the
checkpoint's configuration facts, loads the transformers-format weights into them by an explicit
name map (every tensor used once, shapes checked), decodes with NeMo's greedy TDT search, and
compares each stage with transformers' ParakeetForTDT on the same audio.

    nemo_reference.py [--local DIR | --checkpoint NAME] [--json OUT]
                      [--speech SET [--variant clean] [--limit N]] [WAV...]
"""
import argparse
import json
import os
import re
import sys
import wave

import numpy as np
import torch

SAMPLE_RATE = 16000
LAYERS = 24
DURATIONS = [0, 1, 2, 3, 4]
VOCAB = 8192


def fail(message):
    print(f"nemo_reference: {message}", file=sys.stderr)
    sys.exit(1)


def read_wav(path):
    try:
        with wave.open(path) as w:
            if w.getframerate() != SAMPLE_RATE or w.getsampwidth() != 2 or w.getnchannels() != 1:
                fail(f"{path}: expected 16 kHz mono 16-bit PCM")
            data = w.readframes(w.getnframes())
    except (OSError, wave.Error) as e:
        fail(f"{path}: {e}")
    return np.frombuffer(data, dtype=np.int16).astype(np.float32) / 32768.0


def name_map():
    """transformers name -> NeMo (module, name), for every weight of the v3 layout."""
    m = {}
    for i in (0, 2, 3, 5, 6):
        for p in ("weight", "bias"):
            m[f"encoder.subsampling.layers.{i}.{p}"] = ("encoder", f"pre_encode.conv.{i}.{p}")
    for p in ("weight", "bias"):
        m[f"encoder.subsampling.linear.{p}"] = ("encoder", f"pre_encode.out.{p}")
    per_layer = {
        "feed_forward1.linear1.weight": "feed_forward1.linear1.weight",
        "feed_forward1.linear2.weight": "feed_forward1.linear2.weight",
        "feed_forward2.linear1.weight": "feed_forward2.linear1.weight",
        "feed_forward2.linear2.weight": "feed_forward2.linear2.weight",
        "conv.pointwise_conv1.weight": "conv.pointwise_conv1.weight",
        "conv.depthwise_conv.weight": "conv.depthwise_conv.weight",
        "conv.pointwise_conv2.weight": "conv.pointwise_conv2.weight",
        "conv.norm.weight": "conv.batch_norm.weight",
        "conv.norm.bias": "conv.batch_norm.bias",
        "conv.norm.running_mean": "conv.batch_norm.running_mean",
        "conv.norm.running_var": "conv.batch_norm.running_var",
        "conv.norm.num_batches_tracked": "conv.batch_norm.num_batches_tracked",
        "self_attn.q_proj.weight": "self_attn.linear_q.weight",
        "self_attn.k_proj.weight": "self_attn.linear_k.weight",
        "self_attn.v_proj.weight": "self_attn.linear_v.weight",
        "self_attn.o_proj.weight": "self_attn.linear_out.weight",
        "self_attn.relative_k_proj.weight": "self_attn.linear_pos.weight",
        "self_attn.bias_u": "self_attn.pos_bias_u",
        "self_attn.bias_v": "self_attn.pos_bias_v",
    }
    for norm in ("norm_feed_forward1", "norm_conv", "norm_self_att", "norm_feed_forward2", "norm_out"):
        for p in ("weight", "bias"):
            per_layer[f"{norm}.{p}"] = f"{norm}.{p}"
    for layer in range(LAYERS):
        for hf, nemo in per_layer.items():
            m[f"encoder.layers.{layer}.{hf}"] = ("encoder", f"layers.{layer}.{nemo}")
    m["decoder.embedding.weight"] = ("decoder", "prediction.embed.weight")
    for layer in range(2):
        for p in ("weight_ih", "weight_hh", "bias_ih", "bias_hh"):
            m[f"decoder.lstm.{p}_l{layer}"] = ("decoder", f"prediction.dec_rnn.lstm.{p}_l{layer}")
    for p in ("weight", "bias"):
        m[f"decoder.decoder_projector.{p}"] = ("joint", f"pred.{p}")
        m[f"encoder_projector.{p}"] = ("joint", f"enc.{p}")
        m[f"joint.head.{p}"] = ("joint", f"joint_net.2.{p}")
    return m


def build_nemo():
    from nemo.collections.asr.modules import (AudioToMelSpectrogramPreprocessor, ConformerEncoder,
                                              RNNTDecoder, RNNTJoint)
    pre = AudioToMelSpectrogramPreprocessor(
        sample_rate=SAMPLE_RATE, normalize="per_feature", window_size=0.025, window_stride=0.01,
        window="hann", features=128, n_fft=512, log=True, frame_splicing=1, dither=0.0, pad_to=0,
        pad_value=0.0, preemph=0.97)
    encoder = ConformerEncoder(
        feat_in=128, n_layers=LAYERS, d_model=1024, feat_out=-1, subsampling="dw_striding",
        subsampling_factor=8, subsampling_conv_channels=256, ff_expansion_factor=4,
        self_attention_model="rel_pos", n_heads=8, att_context_size=[-1, -1], xscaling=False,
        untie_biases=True, pos_emb_max_len=5000, conv_kernel_size=9, conv_norm_type="batch_norm",
        use_bias=False, dropout=0.1, dropout_pre_encoder=0.1, dropout_emb=0.0, dropout_att=0.1)
    decoder = RNNTDecoder(prednet={"pred_hidden": 640, "pred_rnn_layers": 2, "dropout": 0.2},
                          vocab_size=VOCAB, blank_as_pad=True)
    joint = RNNTJoint(jointnet={"joint_hidden": 640, "activation": "relu", "encoder_hidden": 1024,
                                "pred_hidden": 640, "dropout": 0.2},
                      num_classes=VOCAB, num_extra_outputs=len(DURATIONS))
    return {"pre": pre.eval(), "encoder": encoder.eval(), "decoder": decoder.eval(), "joint": joint.eval()}


def load_weights(modules, weights_path):
    from safetensors import safe_open
    mapping = name_map()
    targets = {name: modules[name].state_dict() for name in ("encoder", "decoder", "joint")}
    filled = {name: {} for name in targets}
    with safe_open(weights_path, "pt") as f:
        keys = set(f.keys())
        unmapped = sorted(keys - set(mapping))
        if unmapped:
            fail(f"{weights_path}: tensor {unmapped[0]} has no place in NeMo's modules")
        missing = sorted(set(mapping) - keys)
        if missing:
            fail(f"{weights_path}: tensor {missing[0]} is missing")
        for hf, (module, nemo) in mapping.items():
            tensor = f.get_tensor(hf)
            if nemo not in targets[module]:
                fail(f"{weights_path}: NeMo's {module} has no {nemo} (for {hf})")
            want = tuple(targets[module][nemo].shape)
            if tuple(tensor.shape) != want:
                fail(f"{weights_path}: {hf} has shape {tuple(tensor.shape)}, NeMo's {nemo} wants {want}")
            filled[module][nemo] = tensor
    for module, state in targets.items():
        # Persistent buffers NeMo computes itself are not weights of the checkpoint.
        left = sorted(set(state) - set(filled[module]))
        if left:
            fail(f"{weights_path}: NeMo's {module}.{left[0]} got no tensor")
        modules[module].load_state_dict(filled[module], strict=True)


def nemo_greedy(modules):
    from nemo.collections.asr.parts.submodules.rnnt_greedy_decoding import GreedyTDTInfer
    return GreedyTDTInfer(decoder_model=modules["decoder"], joint_model=modules["joint"],
                          blank_index=VOCAB, durations=DURATIONS, max_symbols_per_step=10)


def rel(a, b):
    """Largest absolute difference over the largest absolute value of b."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return float("inf")
    scale = np.abs(b).max()
    return float(np.abs(a - b).max() / scale) if scale > 0 else float(np.abs(a - b).max())


class Reference:
    def __init__(self, checkpoint_dir):
        from tokenizers import Tokenizer
        from transformers import AutoProcessor, ParakeetForTDT
        self.modules = build_nemo()
        load_weights(self.modules, os.path.join(checkpoint_dir, "model.safetensors"))
        self.greedy = nemo_greedy(self.modules)
        self.tokenizer = Tokenizer.from_file(os.path.join(checkpoint_dir, "tokenizer.json"))
        self.proc = AutoProcessor.from_pretrained(checkpoint_dir)
        self.hf = ParakeetForTDT.from_pretrained(checkpoint_dir).eval()

    def text(self, ids):
        return self.tokenizer.decode([int(i) for i in ids if int(i) < VOCAB]).strip()

    @torch.no_grad()
    def run(self, audio):
        m = self.modules
        signal = torch.from_numpy(audio)[None]
        length = torch.tensor([len(audio)])
        mel, mel_len = m["pre"](input_signal=signal, length=length)
        enc, enc_len = m["encoder"](audio_signal=mel, length=mel_len)
        hyp = self.greedy(encoder_output=enc, encoded_lengths=enc_len)[0][0]
        nemo_text = self.text(hyp.y_sequence.tolist())

        inp = self.proc(audio, sampling_rate=SAMPLE_RATE, return_tensors="pt")
        feats, mask = inp["input_features"], inp["attention_mask"]
        hf_len = int(mask.sum())
        hf_enc = self.hf.encoder(input_features=feats, attention_mask=mask).last_hidden_state
        out = self.hf.generate(input_features=feats, attention_mask=mask)
        seq = out.sequences if hasattr(out, "sequences") else out
        hf_text = self.proc.batch_decode(seq, skip_special_tokens=True)[0].strip()

        n = int(mel_len)
        nemo_mel = mel[0, :, :n].numpy()
        hf_mel = feats[0, :hf_len].T.numpy()
        t = int(enc_len)
        # Each encoder also on the other's features: which stage moves the transcript.
        enc_on_hf, _ = m["encoder"](audio_signal=feats.transpose(1, 2)[:, :, :hf_len],
                                    length=torch.tensor([hf_len]))
        hyp_x = self.greedy(encoder_output=enc_on_hf, encoded_lengths=enc_len)[0][0]
        hf_enc_on_nemo = self.hf.encoder(input_features=mel[:, :, :n].transpose(1, 2),
                                         attention_mask=torch.ones(1, n, dtype=torch.long)).last_hidden_state
        return {
            "nemo": nemo_text,
            "transformers": hf_text,
            "nemo_on_transformers_features": self.text(hyp_x.y_sequence.tolist()),
            "mel_frames": [n, hf_len],
            "mel_rel": rel(hf_mel, nemo_mel) if hf_len == n else None,
            "encoder_frames": [t, int(hf_enc.shape[1])],
            "encoder_rel": rel(hf_enc[0, :t].numpy(), enc[0, :, :t].T.numpy()) if hf_enc.shape[1] >= t else None,
            "encoder_same_features_rel": rel(hf_enc_on_nemo[0, :t].numpy(), enc[0, :, :t].T.numpy()),
        }


def words(s):
    return re.sub(r"[^\w' ]", " ", s.lower()).split()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("wavs", nargs="*")
    ap.add_argument("--local", help="checkpoint folder (config.json, model.safetensors, tokenizer.json)")
    ap.add_argument("--checkpoint", default="nvidia/parakeet-tdt-0.6b-v3")
    ap.add_argument("--speech", help="speech set folder (bench/speech's manifest.json)")
    ap.add_argument("--variant", default="clean", help="which copy of each utterance (clean, noisy, reverb)")
    ap.add_argument("--limit", type=int, default=20)
    ap.add_argument("--json", help="write the per-file results here")
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    checkpoint_dir = args.local
    if not checkpoint_dir:
        from huggingface_hub import snapshot_download
        checkpoint_dir = snapshot_download(args.checkpoint)
    files = [(w, None) for w in args.wavs]
    if args.speech:
        manifest_path = os.path.join(args.speech, "manifest.json")
        try:
            with open(manifest_path) as f:
                manifest = json.load(f)
        except (OSError, ValueError) as e:
            fail(f"{manifest_path}: {e}")
        entries = manifest if isinstance(manifest, list) else manifest.get("utterances", [])
        for e in entries[:args.limit]:
            if args.variant not in e:
                fail(f"{manifest_path}: utterance {e.get('id')} has no {args.variant} audio")
            files.append((os.path.join(args.speech, e[args.variant]), e.get("text")))
    ref = Reference(checkpoint_dir)
    results = []
    for path, truth in files:
        r = ref.run(read_wav(path))
        r["file"] = path
        if truth is not None:
            r["truth"] = truth
        results.append(r)
        same = "same" if r["nemo"] == r["transformers"] else "DIFFER"
        print(f"{os.path.basename(path)}: {same} mel_rel={r['mel_rel']} enc_rel={r['encoder_rel']} "
              f"enc_same_feat_rel={r['encoder_same_features_rel']:.2e} frames={r['mel_frames']}")
        print(f"  nemo: {r['nemo']!r}")
        if same != "same":
            print(f"  transformers: {r['transformers']!r}")
        if r["nemo_on_transformers_features"] != r["nemo"]:
            print(f"  nemo on transformers' features: {r['nemo_on_transformers_features']!r}")
        sys.stdout.flush()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    differ = sum(r["nemo"] != r["transformers"] for r in results)
    print(f"{len(results)} files, {differ} transcripts differ")


if __name__ == "__main__":
    main()
