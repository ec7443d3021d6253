#!/usr/bin/env python3
"""Exports nvidia/parakeet-tdt-0.6b-v3 (transformers' ParakeetForTDT) to ONNX in the split that
transducer runtimes such as sherpa-onnx use, and quantises each part with onnxruntime's dynamic
int8 quantisation:

  encoder(.int8).onnx  input_features [1, T, 128], attention_mask [1, T] -> encoder [1, T', 640]
                       (projected to the joint's width), lengths [1]
  decoder(.int8).onnx  token [1, 1], h, c [2, 1, 640] -> decoder [1, 1, 640], h, c
  joint(.int8).onnx    encoder [1, 640], decoder [1, 640] -> logits [1, 8193 + 5]

  export_onnx.py OUTDIR
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

import torch

PARAKEET = "nvidia/parakeet-tdt-0.6b-v3"


class Encoder(torch.nn.Module):
    def __init__(self, model):
        super().__init__()
        self.model = model

    def forward(self, input_features, attention_mask):
        out = self.model.get_audio_features(input_features=input_features, attention_mask=attention_mask,
                                            output_attention_mask=True)
        return out.pooler_output, out.attention_mask.sum(-1)


class Decoder(torch.nn.Module):
    def __init__(self, decoder):
        super().__init__()
        self.decoder = decoder

    def forward(self, token, h, c):
        out, (h2, c2) = self.decoder.lstm(self.decoder.embedding(token), (h, c))
        return self.decoder.decoder_projector(out), h2, c2


class Joint(torch.nn.Module):
    def __init__(self, joint):
        super().__init__()
        self.joint = joint

    def forward(self, encoder, decoder):
        return self.joint.head(self.joint.activation(encoder + decoder))


def main() -> int:
    out = Path(sys.argv[1]).resolve()
    out.mkdir(parents=True, exist_ok=True)
    from transformers import ParakeetForTDT
    from onnxruntime.quantization import QuantType, quantize_dynamic

    torch.set_num_threads(4)
    model = ParakeetForTDT.from_pretrained(PARAKEET, dtype="float32").eval()
    cfg = model.config
    frames = 300
    with torch.inference_mode():
        if not (out / "encoder.onnx").exists():
            torch.onnx.export(
                Encoder(model), (torch.randn(1, frames, 128), torch.ones(1, frames, dtype=torch.long)),
                str(out / "encoder.onnx"), input_names=["input_features", "attention_mask"],
                output_names=["encoder", "lengths"], opset_version=17, dynamo=False,
                dynamic_axes={"input_features": {1: "T"}, "attention_mask": {1: "T"}, "encoder": {1: "F"}})
        width, layers = cfg.decoder_hidden_size, cfg.num_decoder_layers
        torch.onnx.export(
            Decoder(model.decoder), (torch.zeros(1, 1, dtype=torch.long), torch.zeros(layers, 1, width),
                                     torch.zeros(layers, 1, width)),
            str(out / "decoder.onnx"), input_names=["token", "h", "c"],
            output_names=["decoder", "h_out", "c_out"], opset_version=17, dynamo=False)
        torch.onnx.export(
            Joint(model.joint), (torch.zeros(1, width), torch.zeros(1, width)), str(out / "joint.onnx"),
            input_names=["encoder", "decoder"], output_names=["logits"], opset_version=17, dynamo=False)
    del model
    for name in ("encoder", "decoder", "joint"):
        quantize_dynamic(str(out / f"{name}.onnx"), str(out / f"{name}.int8.onnx"),
                         weight_type=QuantType.QInt8, use_external_data_format=(name == "encoder"))
    (out / "config.json").write_text(json.dumps({
        "checkpoint": PARAKEET, "blank_token_id": cfg.blank_token_id, "vocab_size": cfg.vocab_size,
        "durations": list(cfg.durations), "max_symbols_per_step": cfg.max_symbols_per_step,
        "num_decoder_layers": cfg.num_decoder_layers, "decoder_hidden_size": cfg.decoder_hidden_size,
    }, indent=1), encoding="utf-8")
    print(f"export: {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
