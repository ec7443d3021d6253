"""PyTorch modules with exactly the inputs and outputs the engine's recogniser bundles have.

Each wraps the weights of a transformers `ParakeetForTDT` and is traced for coremltools. They
compute what the checkpoint's own modules compute, written with fixed shapes and explicit masks
so that the traced graph has no data-dependent Python and the true lengths travel as tensors:
the engine always feeds one fixed window and declares the valid part in "audio_length" and
"mel_length".
"""

import math

import numpy as np
import torch
from torch import nn

SAMPLE_RATE = 16000
WINDOW_SAMPLES = 240000  # 15 s, the one input shape the engine feeds the preprocessor
N_FFT = 512
WIN_LENGTH = 400
HOP = 160
PREEMPHASIS = 0.97
LOG_GUARD = 2.0**-24
NORM_EPSILON = 1e-5
MASKED_SCORE = -1.0e4  # added to the attention scores of padding keys; exp() of it is 0 in float32
TOP_K = 64


def mel_frames(samples):
    """Mel frames of a centred STFT over `samples` samples."""
    return samples // HOP + 1


def encoder_frames(frames, stages=3):
    """Frames after the stride-2, kernel-3, padding-1 subsampling stages."""
    for _ in range(stages):
        frames = (frames - 1) // 2 + 1
    return frames


def _dft_basis():
    """Real and imaginary DFT rows of the Hann-windowed frame, as one [2*bins, 1, N_FFT] kernel.

    The symmetric 400-tap window sits centred in the 512-sample frame, as torch.stft places a
    window shorter than the transform.
    """
    window = np.hanning(WIN_LENGTH)  # symmetric, as torch.hann_window(periodic=False)
    padded = np.zeros(N_FFT)
    left = (N_FFT - WIN_LENGTH) // 2
    padded[left:left + WIN_LENGTH] = window
    bins = N_FFT // 2 + 1
    n = np.arange(N_FFT)
    k = np.arange(bins)[:, None]
    angle = 2.0 * np.pi * k * n / N_FFT
    real = np.cos(angle) * padded
    imag = -np.sin(angle) * padded
    return torch.from_numpy(np.concatenate([real, imag]).astype(np.float32)[:, None, :])


class Preprocessor(nn.Module):
    """audio_signal [1, N], audio_length [1] -> mel [1, 128, N/160+1], mel_length [1].

    Pre-emphasis, centred STFT (zero padding), power, slaney mel, log with a guard, then each mel
    band normalised to zero mean and unit variance over the valid frames; frames past the valid
    length are zero.
    """

    def __init__(self, mel_filters, samples=WINDOW_SAMPLES):
        super().__init__()
        self.samples = samples
        self.frames = mel_frames(samples)
        self.register_buffer("basis", _dft_basis())
        self.register_buffer("mel_filters", mel_filters.to(torch.float32).clone())  # [128, 257]

    def forward(self, audio_signal, audio_length):
        x = audio_signal
        length = audio_length.to(torch.int32)
        positions = torch.arange(self.samples, dtype=torch.int32).unsqueeze(0)
        valid_samples = (positions < length.unsqueeze(1)).to(torch.float32)
        emphasised = torch.cat([x[:, :1], x[:, 1:] - PREEMPHASIS * x[:, :-1]], dim=1) * valid_samples
        padded = nn.functional.pad(emphasised.unsqueeze(1), (N_FFT // 2, N_FFT // 2))
        spectrum = nn.functional.conv1d(padded, self.basis, stride=HOP)  # [1, 2*bins, frames]
        bins = N_FFT // 2 + 1
        power = spectrum[:, :bins] ** 2 + spectrum[:, bins:] ** 2
        mel = torch.log(torch.matmul(self.mel_filters, power) + LOG_GUARD)  # [1, 128, frames]

        mel_length = torch.div(length, HOP, rounding_mode="floor")
        frame_ids = torch.arange(self.frames, dtype=torch.int32).unsqueeze(0)
        valid = (frame_ids < mel_length.unsqueeze(1)).to(torch.float32).unsqueeze(1)  # [1, 1, frames]
        count = mel_length.to(torch.float32).view(1, 1, 1)
        mean = (mel * valid).sum(dim=2, keepdim=True) / count
        variance = (((mel - mean) * valid) ** 2).sum(dim=2, keepdim=True) / (count - 1.0)
        normalised = (mel - mean) / (torch.sqrt(variance) + NORM_EPSILON) * valid
        return normalised, mel_length


class Encoder(nn.Module):
    """mel [1, 128, F], mel_length [1] -> encoder [1, 1024, T], encoder_length [1].

    The checkpoint's FastConformer: 8x convolutional subsampling with the padding frames zeroed
    after each convolution, relative-position multi-head attention over the valid frames only,
    and the convolution module with padding frames zeroed before its depthwise convolution.
    Frames past encoder_length hold values that no valid frame depends on.
    """

    def __init__(self, encoder, mel_frame_count):
        super().__init__()
        self.encoder = encoder
        config = encoder.config
        self.heads = config.num_attention_heads
        self.width = config.hidden_size
        self.head_dim = self.width // self.heads
        self.mel_frames = mel_frame_count
        self.frames = encoder_frames(mel_frame_count)
        self.input_scale = math.sqrt(config.hidden_size) if config.scale_input else 1.0
        with torch.no_grad():
            positions = encoder.encode_positions(torch.zeros(1, self.frames, self.width))
        self.register_buffer("positions", positions.to(torch.float32))  # [1, 2T-1, width]

    @staticmethod
    def _stage_length(length):
        return torch.div(length - 1, 2, rounding_mode="floor") + 1

    def _subsample(self, mel, mel_length):
        sub = self.encoder.subsampling
        h = mel.transpose(1, 2).unsqueeze(1)  # [1, 1, F, 128]
        length = mel_length
        time = self.mel_frames
        for layer in sub.layers:
            h = layer(h)
            if isinstance(layer, nn.Conv2d):
                # Every convolution re-zeroes the padding frames (the pointwise ones too: their
                # bias would otherwise reach the last valid frames through the next stride).
                if layer.stride != (1, 1):
                    length = self._stage_length(length)
                    time = (time - 1) // 2 + 1
                ids = torch.arange(time, dtype=torch.int32).unsqueeze(0)
                h = h * (ids < length.unsqueeze(1)).to(torch.float32)[:, None, :, None]
        h = h.transpose(1, 2).reshape(1, time, -1)
        return sub.linear(h), length

    def _attention(self, attn, x, key_bias):
        T, H, D = self.frames, self.heads, self.head_dim
        q = attn.q_proj(x).view(1, T, H, D).transpose(1, 2)
        k = attn.k_proj(x).view(1, T, H, D).transpose(1, 2)
        v = attn.v_proj(x).view(1, T, H, D).transpose(1, 2)
        q_u = q + attn.bias_u.view(1, H, 1, D)
        q_v = q + attn.bias_v.view(1, H, 1, D)
        p = attn.relative_k_proj(self.positions).view(1, 2 * T - 1, H, D)
        bd = torch.matmul(q_v, p.permute(0, 2, 3, 1))  # [1, H, T, 2T-1]
        # Relative shift: row i takes the positions T-1-i ... 2T-2-i.
        bd = nn.functional.pad(bd, (1, 0)).view(1, H, 2 * T, T)[:, :, 1:].reshape(1, H, T, 2 * T - 1)
        bd = bd[..., :T]
        ac = torch.matmul(q_u, k.transpose(2, 3))
        scores = (ac + bd) * attn.scaling + key_bias
        weights = torch.softmax(scores, dim=-1)
        out = torch.matmul(weights, v).transpose(1, 2).reshape(1, T, H * D)
        return attn.o_proj(out)

    def _convolution(self, conv, x, valid):
        h = conv.pointwise_conv1(x.transpose(1, 2))
        h = nn.functional.glu(h, dim=1) * valid.unsqueeze(1)
        h = conv.depthwise_conv(h)
        h = conv.norm(h)
        h = conv.activation(h)
        return conv.pointwise_conv2(h).transpose(1, 2)

    def forward(self, mel, mel_length):
        length = mel_length.to(torch.int32)
        h, encoder_length = self._subsample(mel, length)
        h = h * self.input_scale
        ids = torch.arange(self.frames, dtype=torch.int32).unsqueeze(0)
        valid = (ids < encoder_length.unsqueeze(1)).to(torch.float32)  # [1, T]
        key_bias = ((1.0 - valid) * MASKED_SCORE).view(1, 1, 1, self.frames)
        for block in self.encoder.layers:
            h = h + 0.5 * block.feed_forward1(block.norm_feed_forward1(h))
            h = h + self._attention(block.self_attn, block.norm_self_att(h), key_bias)
            h = h + self._convolution(block.conv, block.norm_conv(h), valid)
            h = h + 0.5 * block.feed_forward2(block.norm_feed_forward2(h))
            h = block.norm_out(h)
        return h.transpose(1, 2), encoder_length


class Decoder(nn.Module):
    """targets [1, 1], target_length [1], h_in, c_in [layers, 1, 640] -> decoder [1, 1, 640], h_out, c_out.

    The prediction network: embedding, the LSTM stack and the projection that the joint adds to
    the projected encoder frame (the projection sits here so it runs once per emitted token, not
    once per joint step).
    """

    def __init__(self, decoder):
        super().__init__()
        self.decoder = decoder

    def forward(self, targets, target_length, h_in, c_in):
        del target_length  # one step at a time; declared because the engine feeds it
        embedded = self.decoder.embedding(targets.to(torch.int64))
        output, (h_out, c_out) = self.decoder.lstm(embedded, (h_in, c_in))
        return self.decoder.decoder_projector(output), h_out, c_out


class JointDecision(nn.Module):
    """encoder_step [1, 1024, 1], decoder_step [1, 640, 1] -> the greedy decision of one step.

    token_id (arg-max over the tokens and blank), token_prob (its softmax probability), duration
    (arg-max duration bin), each [1, 1, 1], and the top tokens with their logits for the engine's
    script filter.
    """

    def __init__(self, model, vocab_size):
        super().__init__()
        self.encoder_projector = model.encoder_projector
        self.joint = model.joint
        self.vocab_size = vocab_size  # tokens + blank

    def forward(self, encoder_step, decoder_step):
        e = self.encoder_projector(encoder_step.transpose(1, 2))  # [1, 1, 640]
        logits = self.joint(decoder_hidden_states=decoder_step.transpose(1, 2), encoder_hidden_states=e)
        token_logits = logits[..., : self.vocab_size]
        duration_logits = logits[..., self.vocab_size:]
        token_id = torch.argmax(token_logits, dim=-1)
        token_prob = torch.amax(torch.softmax(token_logits, dim=-1), dim=-1)
        duration = torch.argmax(duration_logits, dim=-1)
        top_logits, top_ids = torch.topk(token_logits, TOP_K, dim=-1)
        return (token_id.to(torch.int32).view(1, 1, 1), token_prob.view(1, 1, 1),
                duration.to(torch.int32).view(1, 1, 1), top_ids.to(torch.int32).view(1, TOP_K),
                top_logits.view(1, TOP_K))
