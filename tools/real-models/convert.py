"""Converts a Parakeet TDT v3 checkpoint into the recogniser bundles of the engine, with coremltools.

Each bundle is traced from the modules of parakeet_modules.py, converted to an ML Program and
saved in the package form; the encoder's functions (the full window and the shorter ladder
entries) are converted one by one, their weights quantised to int8 per output channel, and
joined into one multi-function package whose functions share one copy of the weights.
"""

import gc
import json
import shutil
from pathlib import Path

import numpy as np
import torch

import parakeet_modules as pm

# Deployment target of the tool's recogniser: int8 weights as per-channel affine constants, which
# every runtime of the version `zenith` reads.
TARGET = "iOS17"
# Encoder functions beside "main" (a full window): the engine picks the shortest that holds the
# audio, so short utterances run a smaller program.
LADDER_MS = (5000,)


def _ct():
    import coremltools as ct
    return ct


def _convert(module, example, inputs, outputs):
    ct = _ct()
    with torch.no_grad():
        traced = torch.jit.trace(module.eval(), example, check_trace=False)
    return ct.convert(
        traced,
        inputs=inputs,
        outputs=outputs,
        convert_to="mlprogram",
        compute_precision=ct.precision.FLOAT32,
        minimum_deployment_target=getattr(ct.target, TARGET),
        skip_model_load=True,
    )


def _tensor(name, shape, dtype):
    return _ct().TensorType(name=name, shape=shape, dtype=dtype)


def _out(name, dtype=None):
    return _ct().TensorType(name=name, dtype=dtype) if dtype is not None else _ct().TensorType(name=name)


def convert_preprocessor(mel_filters):
    module = pm.Preprocessor(mel_filters)
    example = (torch.zeros(1, pm.WINDOW_SAMPLES), torch.tensor([pm.WINDOW_SAMPLES], dtype=torch.int32))
    return _convert(module, example,
                    [_tensor("audio_signal", (1, pm.WINDOW_SAMPLES), np.float32),
                     _tensor("audio_length", (1,), np.int32)],
                    [_out("mel"), _out("mel_length", np.int32)])


def convert_encoder_function(encoder, mel_frame_count, quantize):
    module = pm.Encoder(encoder, mel_frame_count)
    example = (torch.zeros(1, 128, mel_frame_count), torch.tensor([mel_frame_count - 1], dtype=torch.int32))
    mlmodel = _convert(module, example,
                       [_tensor("mel", (1, 128, mel_frame_count), np.float32), _tensor("mel_length", (1,), np.int32)],
                       [_out("encoder"), _out("encoder_length", np.int32)])
    if quantize:
        import coremltools.optimize.coreml as cto
        config = cto.OptimizationConfig(
            global_config=cto.OpLinearQuantizerConfig(mode="linear_symmetric", dtype="int8",
                                                      granularity="per_channel", weight_threshold=2048))
        mlmodel = cto.linear_quantize_weights(mlmodel, config=config)
    return mlmodel


def convert_decoder(decoder, layers, width):
    module = pm.Decoder(decoder)
    state = torch.zeros(layers, 1, width)
    example = (torch.zeros(1, 1, dtype=torch.int32), torch.ones(1, dtype=torch.int32), state, state)
    return _convert(module, example,
                    [_tensor("targets", (1, 1), np.int32), _tensor("target_length", (1,), np.int32),
                     _tensor("h_in", (layers, 1, width), np.float32), _tensor("c_in", (layers, 1, width), np.float32)],
                    [_out("decoder"), _out("h_out"), _out("c_out")])


def convert_joint(model, vocab_size, encoder_width, decoder_width):
    module = pm.JointDecision(model, vocab_size)
    example = (torch.zeros(1, encoder_width, 1), torch.zeros(1, decoder_width, 1))
    return _convert(module, example,
                    [_tensor("encoder_step", (1, encoder_width, 1), np.float32),
                     _tensor("decoder_step", (1, decoder_width, 1), np.float32)],
                    [_out("token_id", np.int32), _out("token_prob"), _out("duration", np.int32),
                     _out("top_k_ids", np.int32), _out("top_k_logits")])


def save_encoder(encoder, destination, scratch, quantize=True, ladder_ms=LADDER_MS):
    """One package with "main" (a full window) and one "enc_<N>ms" function per ladder length."""
    ct = _ct()
    functions = [("main", pm.mel_frames(pm.WINDOW_SAMPLES))]
    functions += [(f"enc_{ms}ms", ms * pm.SAMPLE_RATE // 1000 // pm.HOP + 1) for ms in ladder_ms]
    parts = []
    for name, frames in functions:
        part = Path(scratch) / f"Encoder-{name}.mlpackage"
        mlmodel = convert_encoder_function(encoder, frames, quantize)
        mlmodel.save(str(part))
        del mlmodel
        gc.collect()
        parts.append((name, part))
    if len(parts) == 1:
        shutil.move(str(parts[0][1]), destination)
        return
    descriptor = ct.utils.MultiFunctionDescriptor()
    for name, part in parts:
        descriptor.add_function(str(part), src_function_name="main", target_function_name=name)
    descriptor.default_function_name = "main"
    ct.utils.save_multifunction(descriptor, str(destination))
    for _, part in parts:
        shutil.rmtree(part)


def write_vocabulary(pieces, path):
    """Token pieces keyed by decimal id, in id order."""
    text = json.dumps({str(i): p for i, p in enumerate(pieces)}, ensure_ascii=False, indent=0)
    Path(path).write_text(text + "\n", encoding="utf-8")
