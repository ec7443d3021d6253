#!/usr/bin/env python3
"""Evaluates a .tflite file with NumPy, op by op, as an independent reference for the C++ loader.

Usage: tflite_reference.py MODEL INPUT.f32 OUTPUT.f32   (raw little-endian float32, NHWC)
       tflite_reference.py --dump MODEL
"""
import struct
import sys

import numpy as np


class Table:
    def __init__(self, buf, pos):
        self.buf = buf
        self.pos = pos
        vt = pos - struct.unpack_from('<i', buf, pos)[0]
        self.vt = vt
        self.vt_len = struct.unpack_from('<H', buf, vt)[0]

    def _off(self, slot):
        o = 4 + 2 * slot
        if o >= self.vt_len:
            return 0
        return struct.unpack_from('<H', self.buf, self.vt + o)[0]

    def scalar(self, slot, fmt, default=0):
        o = self._off(slot)
        return default if o == 0 else struct.unpack_from('<' + fmt, self.buf, self.pos + o)[0]

    def _ref(self, slot):
        o = self._off(slot)
        if o == 0:
            return None
        p = self.pos + o
        return p + struct.unpack_from('<I', self.buf, p)[0]

    def table(self, slot):
        p = self._ref(slot)
        return None if p is None else Table(self.buf, p)

    def vector(self, slot, fmt):
        p = self._ref(slot)
        if p is None:
            return []
        n = struct.unpack_from('<I', self.buf, p)[0]
        return list(struct.unpack_from('<%d%s' % (n, fmt), self.buf, p + 4))

    def bytes(self, slot):
        p = self._ref(slot)
        if p is None:
            return b''
        n = struct.unpack_from('<I', self.buf, p)[0]
        return self.buf[p + 4:p + 4 + n]

    def string(self, slot):
        return self.bytes(slot).decode()

    def tables(self, slot):
        p = self._ref(slot)
        if p is None:
            return []
        n = struct.unpack_from('<I', self.buf, p)[0]
        out = []
        for i in range(n):
            e = p + 4 + 4 * i
            out.append(Table(self.buf, e + struct.unpack_from('<I', self.buf, e)[0]))
        return out


BUILTIN = {0: 'ADD', 1: 'AVERAGE_POOL_2D', 2: 'CONCATENATION', 3: 'CONV_2D', 4: 'DEPTHWISE_CONV_2D',
           6: 'DEQUANTIZE', 9: 'FULLY_CONNECTED', 14: 'LOGISTIC', 17: 'MAX_POOL_2D', 18: 'MUL', 19: 'RELU',
           21: 'RELU6', 22: 'RESHAPE', 23: 'RESIZE_BILINEAR', 25: 'SOFTMAX', 28: 'TANH', 32: 'CUSTOM',
           34: 'PAD', 40: 'MEAN', 41: 'SUB', 42: 'DIV', 55: 'MAXIMUM', 57: 'MINIMUM', 67: 'TRANSPOSE_CONV',
           97: 'RESIZE_NEAREST_NEIGHBOR', 99: 'SQUARED_DIFFERENCE', 117: 'HARD_SWISH'}
DTYPES = {0: np.float32, 1: np.float16, 2: np.int32, 3: np.uint8, 4: np.int64, 9: np.int8}


class Model:
    def __init__(self, path):
        buf = open(path, 'rb').read()
        root = Table(buf, struct.unpack_from('<I', buf, 0)[0])
        self.codes = []
        for oc in root.tables(1):
            code = max(oc.scalar(0, 'b'), oc.scalar(3, 'i'))
            self.codes.append(oc.string(1) if code == 32 else BUILTIN.get(code, 'builtin%d' % code))
        buffers = []
        for b in root.tables(4):
            off, size = b.scalar(1, 'Q'), b.scalar(2, 'Q')
            buffers.append(buf[off:off + size] if off > 1 else b.bytes(0))
        sg = root.tables(2)[0]
        self.tensors = []
        self.values = {}
        for i, t in enumerate(sg.tables(0)):
            shape = t.vector(0, 'i')
            dt = DTYPES[t.scalar(1, 'b')]
            data = buffers[t.scalar(2, 'I')]
            self.tensors.append((t.string(3), shape, dt))
            if len(data):
                self.values[i] = np.frombuffer(data, dtype=dt).reshape(shape)
                q = t.table(4)
                if q is not None and dt in (np.int8, np.uint8):
                    scale = np.array(q.vector(2, 'f'))
                    zero = np.array(q.vector(3, 'q') or [0] * len(scale))
                    axis = q.scalar(6, 'i')
                    v = self.values[i].astype(np.float64)
                    if len(scale) > 1:
                        bshape = [1] * len(shape)
                        bshape[axis] = len(scale)
                        scale, zero = scale.reshape(bshape), zero.reshape(bshape)
                    self.values[i] = (v - zero) * scale
        self.inputs = sg.vector(1, 'i')
        self.outputs = sg.vector(2, 'i')
        self.ops = []
        for op in sg.tables(3):
            self.ops.append((self.codes[op.scalar(0, 'I')], op.vector(1, 'i'), op.vector(2, 'i'),
                             op.table(4), op.bytes(5)))


def act(x, code):
    if code == 1:
        return np.maximum(x, 0)
    if code == 2:
        return np.clip(x, -1, 1)
    if code == 3:
        return np.clip(x, 0, 6)
    if code == 4:
        return np.tanh(x)
    assert code == 0, code
    return x


def same_pad(size, k, s, d=1):
    out = (size + s - 1) // s
    total = max((out - 1) * s + (k - 1) * d + 1 - size, 0)
    return out, total // 2, total - total // 2


def patches(x, kh, kw, sh, sw, padding, dh=1, dw=1, fill=0.0):
    """Returns (N, OH, OW, KH, KW, C) windows and a validity mask of the same window shape."""
    n, h, w, c = x.shape
    if padding == 0:
        oh, pt, pb = same_pad(h, kh, sh, dh)
        ow, pl, pr = same_pad(w, kw, sw, dw)
    else:
        oh = (h - (kh - 1) * dh - 1) // sh + 1
        ow = (w - (kw - 1) * dw - 1) // sw + 1
        pt = pb = pl = pr = 0
    xp = np.pad(x, ((0, 0), (pt, pb + sh), (pl, pr + sw), (0, 0)), constant_values=fill)
    valid = np.pad(np.ones((h, w), np.float64), ((pt, pb + sh), (pl, pr + sw)))
    win = np.empty((n, oh, ow, kh, kw, c), x.dtype)
    vm = np.empty((oh, ow, kh, kw))
    for i in range(kh):
        for j in range(kw):
            ys, xs = i * dh, j * dw
            win[:, :, :, i, j, :] = xp[:, ys:ys + oh * sh:sh, xs:xs + ow * sw:sw, :]
            vm[:, :, i, j] = valid[ys:ys + oh * sh:sh, xs:xs + ow * sw:sw]
    return win, vm


def resize_bilinear(x, oh, ow, align, half):
    n, h, w, c = x.shape

    def coords(out, inp):
        scale = (inp - 1) / (out - 1) if align and out > 1 else inp / out
        v = np.arange(out, dtype=np.float64)
        v = (v + 0.5) * scale - 0.5 if half else v * scale
        lo = np.maximum(np.floor(v), 0).astype(int)
        hi = np.minimum(np.ceil(v), inp - 1).astype(int)
        return v - lo, lo, hi
    fy, y0, y1 = coords(oh, h)
    fx, x0, x1 = coords(ow, w)
    fy = fy[None, :, None, None]
    fx = fx[None, None, :, None]
    a = x[:, y0][:, :, x0]
    b = x[:, y0][:, :, x1]
    cc = x[:, y1][:, :, x0]
    d = x[:, y1][:, :, x1]
    return a * (1 - fy) * (1 - fx) + b * (1 - fy) * fx + cc * fy * (1 - fx) + d * fy * fx


def transpose_conv(x, w, b, oh, ow, sh, sw, same):
    n, h, wd, c = x.shape
    kh, kw = w.shape[1], w.shape[2]
    full = np.zeros((n, (h - 1) * sh + kh, (wd - 1) * sw + kw, w.shape[0]))
    contrib = np.einsum('nyxc,oijc->nyxijo', x, w, optimize=True)
    for i in range(kh):
        for j in range(kw):
            full[:, i:i + (h - 1) * sh + 1:sh, j:j + (wd - 1) * sw + 1:sw, :] += contrib[:, :, :, i, j, :]
    pt = max((h - 1) * sh + kh - oh, 0) // 2 if same else 0
    pl = max((wd - 1) * sw + kw - ow, 0) // 2 if same else 0
    r = full[:, pt:pt + oh, pl:pl + ow, :]
    return r + b if b is not None else r


def resize_nearest(x, oh, ow, align, half):
    n, h, w, c = x.shape

    def idx(out, inp):
        scale = (inp - 1) / (out - 1) if align and out > 1 else inp / out
        v = (np.arange(out, dtype=np.float64) + (0.5 if half else 0.0)) * scale
        k = np.floor(v + 0.5) if align else np.floor(v)  # halves round away from zero
        return np.clip(k.astype(int), 0, inp - 1)
    return x[:, idx(oh, h)][:, :, idx(ow, w)]


def run(model, inp):
    v = {k: a.astype(np.float64) if a.dtype == np.float32 or a.dtype == np.float16 else a
         for k, a in model.values.items()}
    v[model.inputs[0]] = inp.astype(np.float64)
    for name, ins, outs, opt, custom in model.ops:
        x = [v[i] if i >= 0 else None for i in ins]
        if name == 'DEQUANTIZE':
            r = x[0].astype(np.float64)
        elif name == 'CONV_2D':
            pad, sw, sh, fa = opt.scalar(0, 'b'), opt.scalar(1, 'i'), opt.scalar(2, 'i'), opt.scalar(3, 'b')
            dw, dh = opt.scalar(4, 'i', 1), opt.scalar(5, 'i', 1)
            w = x[1]
            win, _ = patches(x[0], w.shape[1], w.shape[2], sh, sw, pad, dh, dw)
            r = np.einsum('nyxijc,oijc->nyxo', win, w, optimize=True)
            if len(x) > 2 and x[2] is not None:
                r = r + x[2]
            r = act(r, fa)
        elif name == 'DEPTHWISE_CONV_2D':
            pad, sw, sh = opt.scalar(0, 'b'), opt.scalar(1, 'i'), opt.scalar(2, 'i')
            mult, fa = opt.scalar(3, 'i'), opt.scalar(4, 'b')
            dw, dh = opt.scalar(5, 'i', 1), opt.scalar(6, 'i', 1)
            w = x[1]  # [1, KH, KW, C*mult]
            win, _ = patches(x[0], w.shape[1], w.shape[2], sh, sw, pad, dh, dw)
            win = np.repeat(win, mult, axis=5) if mult > 1 else win
            r = np.einsum('nyxijc,ijc->nyxc', win, w[0], optimize=True)
            if len(x) > 2 and x[2] is not None:
                r = r + x[2]
            r = act(r, fa)
        elif name in ('AVERAGE_POOL_2D', 'MAX_POOL_2D'):
            pad, sw, sh = opt.scalar(0, 'b'), opt.scalar(1, 'i'), opt.scalar(2, 'i')
            fw, fh, fa = opt.scalar(3, 'i'), opt.scalar(4, 'i'), opt.scalar(5, 'b')
            if name == 'AVERAGE_POOL_2D':
                win, vm = patches(x[0], fh, fw, sh, sw, pad)
                r = win.sum(axis=(3, 4)) / vm.sum(axis=(2, 3))[None, :, :, None]
            else:
                win, _ = patches(x[0], fh, fw, sh, sw, pad, fill=-np.inf)
                r = win.max(axis=(3, 4))
            r = act(r, fa)
        elif name in ('ADD', 'MUL', 'SUB', 'DIV'):
            fa = opt.scalar(0, 'b') if opt is not None else 0
            f = {'ADD': np.add, 'MUL': np.multiply, 'SUB': np.subtract, 'DIV': np.divide}[name]
            r = act(f(x[0], x[1]), fa)
        elif name == 'HARD_SWISH':
            r = x[0] * np.clip(x[0] + 3, 0, 6) / 6
        elif name == 'RELU':
            r = np.maximum(x[0], 0)
        elif name == 'RELU6':
            r = np.clip(x[0], 0, 6)
        elif name == 'LOGISTIC':
            r = 1 / (1 + np.exp(-x[0]))
        elif name == 'TANH':
            r = np.tanh(x[0])
        elif name == 'MEAN':
            keep = opt.scalar(0, 'b') if opt is not None else 0
            axes = tuple(int(a) % x[0].ndim for a in np.atleast_1d(x[1]))
            r = x[0].mean(axis=axes, keepdims=bool(keep))
        elif name == 'RESIZE_BILINEAR':
            align, half = opt.scalar(2, 'b'), opt.scalar(3, 'b')
            oh, ow = (int(s) for s in x[1])
            r = resize_bilinear(x[0], oh, ow, align, half)
        elif name == 'Convolution2DTransposeBias':
            pad, sw, sh = struct.unpack_from('<iii', custom, 0)  # padding: 1 same, 2 valid
            oshape = model.tensors[outs[0]][1]
            r = transpose_conv(x[0], x[1], x[2], oshape[1], oshape[2], sh, sw, pad == 1)
        elif name == 'TRANSPOSE_CONV':
            pad, sw, sh = opt.scalar(0, 'b'), opt.scalar(1, 'i'), opt.scalar(2, 'i')
            oshape = model.tensors[outs[0]][1]
            b = x[3] if len(x) > 3 else None
            r = transpose_conv(x[2], x[1], b, oshape[1], oshape[2], sh, sw, pad == 0)
        elif name in ('MAXIMUM', 'MINIMUM', 'SQUARED_DIFFERENCE'):
            f = {'MAXIMUM': np.maximum, 'MINIMUM': np.minimum,
                 'SQUARED_DIFFERENCE': lambda a, b: (a - b) ** 2}[name]
            r = f(x[0], x[1])
        elif name == 'RESIZE_NEAREST_NEIGHBOR':
            align, half = opt.scalar(0, 'b'), opt.scalar(1, 'b')
            oh, ow = (int(s) for s in x[1])
            r = resize_nearest(x[0], oh, ow, align, half)
        elif name == 'SOFTMAX':
            beta = opt.scalar(0, 'f') if opt is not None else 0.0
            z = (x[0] - x[0].max(axis=-1, keepdims=True)) * beta
            e = np.exp(z)
            r = e / e.sum(axis=-1, keepdims=True)
        elif name == 'RESHAPE':
            r = x[0].reshape(model.tensors[outs[0]][1])
        elif name == 'CONCATENATION':
            axis, fa = opt.scalar(0, 'i'), opt.scalar(1, 'b')
            r = act(np.concatenate(x, axis=axis), fa)
        elif name == 'PAD':
            r = np.pad(x[0], [(int(a), int(b)) for a, b in np.asarray(x[1]).reshape(-1, 2)])
        elif name == 'FULLY_CONNECTED':
            fa = opt.scalar(0, 'b') if opt is not None else 0
            w = x[1]
            r = x[0].reshape(-1, w.shape[1]) @ w.T
            if len(x) > 2 and x[2] is not None:
                r = r + x[2]
            r = act(r, fa).reshape(model.tensors[outs[0]][1])
        else:
            raise SystemExit('reference: unsupported op ' + name)
        v[outs[0]] = r
    return v[model.outputs[0]]


def main():
    if sys.argv[1] == '--dump':
        m = Model(sys.argv[2])
        for i, (n, s, d) in enumerate(m.tensors):
            print('T%d %s %s %s%s' % (i, n, s, d.__name__, ' const' if i in m.values else ''))
        for name, ins, outs, opt, custom in m.ops:
            print(name, ins, outs, custom.hex() if custom else '')
        print('inputs', m.inputs, 'outputs', m.outputs)
        return
    m = Model(sys.argv[1])
    shape = m.tensors[m.inputs[0]][1]
    inp = np.fromfile(sys.argv[2], dtype='<f4').reshape(shape)
    run(m, inp).astype('<f4').tofile(sys.argv[3])


if __name__ == '__main__':
    main()
