#!/usr/bin/env python3
"""Evaluates a compiled bundle's model.mil with NumPy, as a reference for the runtime's results.

Written from the operation definitions alone, sharing nothing with the runtime: its own parser,
its own weight reader and one NumPy expression per operation. Floating values are computed in
float32, a cast to fp16 rounds to half precision, and outputs declared fp16 are rounded too.

    mil_eval.py BUNDLE --input NAME=FILE.npy ... --outdir DIR [--function NAME]

writes DIR/<output name>.npy for every output of the function.
"""
import argparse
import math
import mmap
import os
import re
import struct
import sys

import numpy as np

# ---------------------------------------------------------------- text

_TOKEN = re.compile(r"""
    (?P<space>\s+|//[^\n]*)
  | (?P<string>"(?:[^"\\]|\\.)*")
  | (?P<number>[-+]?0[xX][0-9a-fA-F]*\.?[0-9a-fA-F]*(?:[pP][-+]?\d+)?|[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?|[-+]?inf\b|nan\b)
  | (?P<arrow>->)
  | (?P<ident>[A-Za-z_][A-Za-z0-9_.]*)
  | (?P<punct>[()\[\]{}<>,=;?])
""", re.VERBOSE)

SCALAR_TYPES = {"fp16", "fp32", "fp64", "bf16", "int8", "uint8", "int16", "uint16", "int32", "uint32",
                "int64", "uint64", "bool", "string", "int4", "uint4", "uint1", "uint2", "uint3", "uint6"}


def tokenize(text):
    out = []
    pos = 0
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m:
            raise SyntaxError("bad character at offset %d: %r" % (pos, text[pos:pos + 20]))
        pos = m.end()
        kind = m.lastgroup
        if kind == "space":
            continue
        out.append((kind, m.group(kind)))
    out.append(("end", ""))
    return out


class Type:
    def __init__(self, kind, dtype=None, shape=None, args=None):
        self.kind, self.dtype, self.shape, self.args = kind, dtype, shape, args or []


class Parser:
    def __init__(self, text):
        self.t = tokenize(text)
        self.i = 0

    def peek(self, k=0):
        return self.t[self.i + k]

    def take(self, value=None):
        kind, v = self.t[self.i]
        if value is not None and v != value:
            raise SyntaxError("expected %r, found %r (token %d)" % (value, v, self.i))
        self.i += 1
        return v

    def accept(self, value):
        if self.t[self.i][1] == value and self.t[self.i][0] != "string":
            self.i += 1
            return True
        return False

    def program(self):
        self.take("program")
        self.take("(")
        version = self.take()
        self.take(")")
        if self.peek()[1] == "[":
            self.attributes()
        self.take("{")
        functions = {}
        while self.accept("func"):
            f = self.function()
            functions[f["name"]] = f
        self.take("}")
        return {"version": version, "functions": functions}

    def attributes(self):
        attrs = {}
        self.take("[")
        while not self.accept("]"):
            name = self.take()
            self.take("=")
            attrs[name] = self.value()
            self.accept(",")
        return attrs

    def function(self):
        name = self.take()
        opset = None
        if self.accept("<"):
            opset = self.take()
            self.take(">")
        self.take("(")
        inputs = []
        while not self.accept(")"):
            ty = self.type()
            inputs.append((ty, self.take()))
            self.accept(",")
        if self.peek()[1] == "[":
            self.attributes()
        ops, outs = self.block()
        return {"name": name, "opset": opset, "inputs": inputs, "ops": ops, "outputs": outs}

    def block(self):
        self.take("{")
        ops = []
        while not self.accept("}"):
            ops.append(self.statement())
        self.take("->")
        self.take("(")
        outs = []
        while not self.accept(")"):
            outs.append(self.take())
            self.accept(",")
        self.take(";")
        return ops, outs

    def type(self):
        word = self.take()
        if word == "tensor":
            self.take("<")
            dtype = self.take()
            self.take(",")
            shape = self.dims()
            self.take(">")
            return Type("tensor", dtype, shape)
        if word in SCALAR_TYPES:
            return Type("tensor", word, [])
        args = []
        if self.accept("<"):
            while not self.accept(">"):
                if self.peek()[1] == "[":
                    args.append(self.dims())
                elif self.peek()[0] == "number" or self.peek()[1] == "?":
                    args.append(self.take())
                else:
                    args.append(self.type())
                self.accept(",")
        return Type(word, None, None, args)

    def dims(self):
        self.take("[")
        shape = []
        while not self.accept("]"):
            v = self.take()
            shape.append(-1 if v == "?" else int(v))
            self.accept(",")
        return shape

    def statement(self):
        outputs = []
        while True:
            ty = self.type()
            outputs.append((ty, self.take()))
            if not self.accept(","):
                break
        self.take("=")
        op = self.take()
        self.take("(")
        args = {}
        while not self.accept(")"):
            name = self.take()
            self.take("=")
            args[name] = self.value()
            self.accept(",")
        attrs = self.attributes() if self.peek()[1] == "[" else {}
        if self.peek()[1] in ("(", "{"):
            raise SyntaxError("nested blocks are not evaluated")
        self.take(";")
        return {"op": op, "args": args, "attrs": attrs, "outputs": outputs}

    def value(self):
        kind, v = self.peek()
        if kind == "string":
            self.i += 1
            return ("lit", bytes(v[1:-1], "utf-8").decode("unicode_escape"))
        if kind == "number":
            self.i += 1
            return ("num", v)
        if v == "[":
            self.take("[")
            items = []
            while not self.accept("]"):
                items.append(self.value())
                self.accept(",")
            return ("list", items)
        if v == "(":
            self.take("(")
            items = []
            while not self.accept(")"):
                items.append(self.value())
                self.accept(",")
            return ("tuple", items)
        if v == "{":
            depth = 0
            while True:  # dictionaries only carry build information: skipped
                w = self.take()
                depth += {"{": 1, "}": -1}.get(w, 0)
                if depth == 0:
                    return ("dict", None)
        if kind == "ident" and v in ("true", "false"):
            self.i += 1
            return ("bool", v == "true")
        if kind == "ident" and v == "BLOBFILE":
            self.take()
            self.take("(")
            fields = {}
            while not self.accept(")"):
                name = self.take()
                self.take("=")
                fields[name] = self.value()
                self.accept(",")
            return ("blob", literal_of(fields["path"]), int(literal_of(fields["offset"])))
        if kind == "ident" and (v in SCALAR_TYPES or v in ("tensor", "dict", "list", "tuple")) and \
                (self.peek(1)[1] in ("(", "<")):
            ty = self.type()
            self.take("(")
            inner = self.value()
            self.take(")")
            return ("typed", ty, inner)
        if kind == "ident":
            self.i += 1
            return ("name", v)
        raise SyntaxError("unexpected %r" % (v,))


def literal_of(v):
    if v[0] == "typed":
        return literal_of(v[2])
    if v[0] == "num":
        return parse_number(v[1])
    if v[0] in ("lit", "bool"):
        return v[1]
    raise ValueError("not a literal: %r" % (v,))


def parse_number(s):
    low = s.lower()
    if "0x" in low:
        return float.fromhex(s) if ("p" in low or "." in low) else int(s, 16)
    if any(c in low for c in ".en") or "inf" in low:
        return float(s)
    return int(s)

# ---------------------------------------------------------------- weights

BLOB_TYPES = {1: np.float16, 2: np.float32, 3: np.uint8, 4: np.int8, 6: np.int16, 7: np.uint16,
              14: np.int32, 15: np.uint32}


class Weights:
    def __init__(self, bundle):
        self.bundle = bundle
        self.files = {}

    def read(self, path, offset, dtype, shape):
        prefix = "@model_path/"
        if not path.startswith(prefix):
            raise ValueError("weights path %s is outside the bundle" % path)
        full = os.path.join(self.bundle, path[len(prefix):])
        if full not in self.files:
            with open(full, "rb") as f:
                self.files[full] = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        m = self.files[full]
        sentinel, code, size, data = struct.unpack_from("<IIQQ", m, offset)
        if sentinel != 0xDEADBEEF:
            raise ValueError("no blob at offset %d" % offset)
        stored = BLOB_TYPES[code]
        count = int(np.prod(shape)) if shape else 1
        arr = np.frombuffer(m, dtype=stored, count=count, offset=data).reshape(shape)
        return to_compute(arr, dtype)

# ---------------------------------------------------------------- values

FLOATS = {"fp16", "fp32", "fp64", "bf16"}


def to_compute(a, dtype):
    """Floating values are held as float32, integers as int64, bool as bool."""
    a = np.asarray(a)
    if dtype in FLOATS:
        return a.astype(np.float32)
    if dtype == "bool":
        return a.astype(bool)
    if dtype == "string":
        return a
    return a.astype(np.int64)


INT_RANGE = {"int8": (-128, 127), "uint8": (0, 255), "int16": (-32768, 32767), "uint16": (0, 65535),
             "int32": (-2 ** 31, 2 ** 31 - 1)}


def cast(x, dtype):
    x = np.asarray(x)
    if dtype == "fp16":
        return x.astype(np.float16).astype(np.float32)
    if dtype in FLOATS:
        return x.astype(np.float32)
    if dtype == "bool":
        return x != 0
    lo, hi = INT_RANGE.get(dtype, INT_RANGE["int32"])
    if x.dtype.kind == "f":
        x = np.trunc(np.nan_to_num(x))
    return np.clip(x, lo, hi).astype(np.int64)


def erf(x):
    # Abramowitz and Stegun 7.1.26 in float64: absolute error under 1.5e-7.
    x = x.astype(np.float64)
    s = np.sign(x)
    a = np.abs(x)
    t = 1.0 / (1.0 + 0.3275911 * a)
    y = 1.0 - (((((1.061405429 * t - 1.453152027) * t) + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t * np.exp(-a * a)
    return (s * y).astype(np.float32)


def axis_of(a, rank):
    a = int(a)
    return a + rank if a < 0 else a


def ints(v):
    return [int(i) for i in np.asarray(v).reshape(-1)]


def slice_by_index(x, begin, end, stride=None, begin_mask=None, end_mask=None, squeeze_mask=None):
    r = x.ndim
    stride = ints(stride) if stride is not None else [1] * r
    begin, end = ints(begin), ints(end)
    bm = list(np.asarray(begin_mask).reshape(-1)) if begin_mask is not None else [False] * r
    em = list(np.asarray(end_mask).reshape(-1)) if end_mask is not None else [False] * r
    sm = list(np.asarray(squeeze_mask).reshape(-1)) if squeeze_mask is not None else [False] * r
    index = []
    for k in range(r):
        if sm[k]:
            index.append(begin[k])
            continue
        b = None if bm[k] else begin[k]
        e = None if em[k] else end[k]
        index.append(slice(b, e, stride[k]))
    return x[tuple(index)]


def softmax(x, axis):
    m = np.max(x, axis=axis, keepdims=True)
    e = np.exp(x - m)
    return e / np.sum(e, axis=axis, keepdims=True)


def conv(x, weight, bias=None, strides=None, pad_type="valid", pad=None, dilations=None, groups=1):
    spatial = x.ndim - 2
    strides = ints(strides) if strides is not None else [1] * spatial
    dil = ints(dilations) if dilations is not None else [1] * spatial
    groups = int(groups)
    ksize = weight.shape[2:]
    eff = [(k - 1) * d + 1 for k, d in zip(ksize, dil)]
    if pad_type == "valid":
        pads = [(0, 0)] * spatial
    elif pad_type == "custom":
        p = ints(pad)
        pads = [(p[2 * i], p[2 * i + 1]) for i in range(spatial)]
    else:  # same / same_lower
        pads = []
        for i in range(spatial):
            size = x.shape[2 + i]
            out = -(-size // strides[i])
            total = max(0, (out - 1) * strides[i] + eff[i] - size)
            small, big = total // 2, total - total // 2
            pads.append((big, small) if pad_type == "same_lower" else (small, big))
    xp = np.pad(x, [(0, 0), (0, 0)] + pads)
    n, cin = x.shape[:2]
    cout = weight.shape[0]
    outs = [(xp.shape[2 + i] - eff[i]) // strides[i] + 1 for i in range(spatial)]
    cg, og = cin // groups, cout // groups
    y = np.zeros((n, cout) + tuple(outs), np.float32)
    for g in range(groups):
        xg = xp[:, g * cg:(g + 1) * cg]
        wg = weight[g * og:(g + 1) * og]
        for kidx in np.ndindex(*ksize):
            sl = tuple(slice(kidx[i] * dil[i], kidx[i] * dil[i] + (outs[i] - 1) * strides[i] + 1, strides[i])
                       for i in range(spatial))
            patch = xg[(slice(None), slice(None)) + sl]  # n, cg, *outs
            w = wg[(slice(None), slice(None)) + kidx]  # og, cg
            y[:, g * og:(g + 1) * og] += np.einsum("nc...,oc->no...", patch, w)
    if bias is not None:
        y += bias.reshape((1, -1) + (1,) * spatial)
    return y


def binary(f):
    def run(x, y):
        return f(x, y)
    return run


def real_div(x, y):
    if x.dtype.kind in "iub" and y.dtype.kind in "iub":
        return np.trunc(x / np.where(y == 0, 1, y)).astype(np.int64)
    return (x / y).astype(np.float32)


def reduce_l2_norm(x, axes=None, keep_dims=False):
    ax = tuple(axis_of(a, x.ndim) for a in ints(axes)) if axes is not None else None
    return np.sqrt(np.sum(x.astype(np.float64) ** 2, axis=ax, keepdims=bool(keep_dims))).astype(np.float32)


def reshape(x, shape):
    s = ints(shape)
    s = [x.shape[k] if d == 0 and k < x.ndim else d for k, d in enumerate(s)]
    return x.reshape(s)


def split(x, axis, num_splits=None, split_sizes=None, outputs=1):
    axis = axis_of(axis, x.ndim)
    if split_sizes is not None:
        points = np.cumsum(ints(split_sizes))[:-1]
    else:
        n = int(num_splits)
        each = -(-x.shape[axis] // n)
        points = [each * k for k in range(1, n)]
    return np.split(x, points, axis=axis)


def concat(values, axis, interleave=False):
    if not isinstance(values, list):  # one value written without a tuple
        values = [values]
    values = [np.reshape(v, (1,)) if np.ndim(v) == 0 else v for v in values]
    axis = axis_of(axis, values[0].ndim)
    if interleave:
        st = np.stack(values, axis=axis + 1)
        shape = list(values[0].shape)
        shape[axis] *= len(values)
        return st.reshape(shape)
    return np.concatenate(values, axis=axis)


def gather(x, indices, axis=0, batch_dims=0, validate_indices=False):
    axis = axis_of(axis, x.ndim)
    indices = np.asarray(indices).astype(np.int64)
    indices = np.where(indices < 0, indices + x.shape[axis], indices)
    bd = int(batch_dims)
    if bd == 0:
        return np.take(x, indices, axis=axis)
    raise NotImplementedError("gather with batch_dims")


def layer_norm(x, axes, gamma=None, beta=None, epsilon=1e-5):
    ax = tuple(axis_of(a, x.ndim) for a in ints(axes))
    x64 = x.astype(np.float64)
    mean = x64.mean(axis=ax, keepdims=True)
    var = ((x64 - mean) ** 2).mean(axis=ax, keepdims=True)
    y = (x64 - mean) / np.sqrt(var + float(epsilon))
    if gamma is not None:
        y = y * gamma
    if beta is not None:
        y = y + beta
    return y.astype(np.float32)


def sdpa(query, key, value, attn_mask=None):
    d = query.shape[-1]
    scores = np.matmul(query, np.swapaxes(key, -1, -2)) / np.float32(math.sqrt(d))
    if attn_mask is not None:
        if attn_mask.dtype == bool:
            scores = np.where(attn_mask, scores, -np.inf)
        else:
            scores = scores + attn_mask
    return np.matmul(softmax(scores, -1), value).astype(np.float32)


def gelu(x, mode="EXACT"):
    if mode == "EXACT":
        return (0.5 * x * (1.0 + erf(x / np.float32(math.sqrt(2.0))))).astype(np.float32)
    if mode == "TANH_APPROXIMATION":
        return (0.5 * x * (1 + np.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))).astype(np.float32)
    return (x / (1 + np.exp(-1.702 * x))).astype(np.float32)


OPS = {
    "identity": lambda x: x,
    "add": binary(np.add), "sub": binary(np.subtract), "mul": binary(np.multiply), "real_div": real_div,
    "maximum": binary(np.maximum), "minimum": binary(np.minimum),
    "greater_equal": binary(np.greater_equal), "greater": binary(np.greater), "less": binary(np.less),
    "less_equal": binary(np.less_equal), "equal": binary(np.equal), "not_equal": binary(np.not_equal),
    "floor_div": lambda x, y: np.floor_divide(x, y),
    "relu": lambda x: np.maximum(x, 0).astype(x.dtype),
    "tanh": lambda x: np.tanh(x), "sigmoid": lambda x: (1 / (1 + np.exp(-x))).astype(np.float32),
    "exp": lambda x: np.exp(x), "sqrt": lambda x: np.sqrt(x), "rsqrt": lambda x, epsilon=1e-12: 1 / np.sqrt(x + epsilon),
    "gelu": gelu,
    "cast": lambda x, dtype: cast(x, dtype),
    "linear": lambda x, weight, bias=None: (np.matmul(x, weight.T) + (0 if bias is None else bias)).astype(np.float32),
    "matmul": lambda x, y, transpose_x=False, transpose_y=False: np.matmul(
        np.swapaxes(x, -1, -2) if transpose_x else x, np.swapaxes(y, -1, -2) if transpose_y else y).astype(np.float32),
    "transpose": lambda x, perm: np.transpose(x, ints(perm)),
    "reshape": reshape,
    "squeeze": lambda x, axes=None: np.squeeze(x, axis=tuple(axis_of(a, x.ndim) for a in ints(axes)))
    if axes is not None else np.squeeze(x),
    "expand_dims": lambda x, axes: np.expand_dims(x, tuple(axis_of(a, x.ndim + len(ints(axes))) for a in ints(axes))),
    "tile": lambda x, reps: np.tile(x, ints(reps)) if x.ndim else x,
    "concat": concat,
    "stack": lambda values, axis: np.stack(values if isinstance(values, list) else [values],
                                           axis=axis_of(axis, np.ndim(values[0] if isinstance(values, list) else values) + 1)),
    "split": split,
    "gather": gather,
    "select": lambda cond, a, b: np.where(cond, a, b),
    "slice_by_index": slice_by_index,
    "softmax": lambda x, axis: softmax(x, axis_of(axis, x.ndim)).astype(np.float32),
    "layer_norm": layer_norm,
    "reduce_l2_norm": reduce_l2_norm,
    "reduce_mean": lambda x, axes=None, keep_dims=False: np.mean(
        x, axis=None if axes is None else tuple(axis_of(a, x.ndim) for a in ints(axes)), keepdims=bool(keep_dims)),
    "scaled_dot_product_attention": sdpa,
    "conv": conv,
    "shape": lambda x: np.array(x.shape, np.int64),
}

# ---------------------------------------------------------------- running


def evaluate(bundle, inputs, function=None):
    with open(os.path.join(bundle, "model.mil"), encoding="utf-8") as f:
        program = Parser(f.read()).program()
    fns = program["functions"]
    fn = fns[function] if function else fns.get("main") or next(iter(fns.values()))
    weights = Weights(bundle)
    env = {}
    for ty, name in fn["inputs"]:
        env[name] = to_compute(inputs[name], ty.dtype)
    # Each value is dropped after its last reader, so large programs fit in memory.
    last = {}
    for k, op in enumerate(fn["ops"]):
        for v in op["args"].values():
            for n in names_in(v):
                last[n] = k
    keep = set(fn["outputs"])

    def resolve(v, declared=None):
        kind = v[0]
        if kind == "name":
            return env[v[1]]
        if kind == "typed":
            ty, inner = v[1], v[2]
            if inner[0] == "blob":
                return weights.read(inner[1], inner[2], ty.dtype, ty.shape)
            raw = resolve(inner, ty)
            if ty.dtype == "string":
                return raw
            return to_compute(np.asarray(raw).reshape(ty.shape or []), ty.dtype)
        if kind == "num":
            return parse_number(v[1])
        if kind in ("lit", "bool"):
            return v[1]
        if kind == "list":
            return [resolve(i) for i in v[1]]
        if kind == "tuple":
            return [resolve(i) for i in v[1]]
        raise ValueError("cannot evaluate %r" % (v,))

    for k, op in enumerate(fn["ops"]):
        outs = op["outputs"]
        if op["op"] == "const":
            val = op["attrs"].get("val", op["args"].get("val"))
            env[outs[0][1]] = resolve(val)
            continue
        if op["op"] not in OPS:
            raise NotImplementedError("operation %s is not evaluated" % op["op"])
        args = {}
        for name, v in op["args"].items():
            val = resolve(v)
            if v[0] != "tuple" and isinstance(val, list):
                val = np.asarray(val)
            args[name] = val
        if op["op"] == "split":
            args["outputs"] = len(outs)
        result = OPS[op["op"]](**args)
        results = result if isinstance(result, list) else [result]
        if len(results) != len(outs):
            raise ValueError("%s gave %d results for %d outputs" % (op["op"], len(results), len(outs)))
        for (ty, name), r in zip(outs, results):
            r = np.asarray(r)
            if ty.dtype in FLOATS:
                r = r.astype(np.float32)
            if ty.shape is not None and all(d >= 0 for d in ty.shape) and list(r.shape) != list(ty.shape):
                raise ValueError("%s: computed shape %s for '%s', declared %s" % (op["op"], r.shape, name, ty.shape))
            env[name] = r
        for v in op["args"].values():
            for n in names_in(v):
                if last.get(n) == k and n not in keep:
                    env.pop(n, None)
    declared = {}
    for op in fn["ops"]:
        for ty, name in op["outputs"]:
            declared[name] = ty
    for ty, name in fn["inputs"]:
        declared[name] = ty
    result = {}
    for name in fn["outputs"]:
        v = env[name]
        if declared[name].dtype == "fp16":
            v = v.astype(np.float16)
        result[name] = v
    return result


def names_in(v):
    if v[0] == "name":
        yield v[1]
    elif v[0] == "tuple":
        for i in v[1]:
            yield from names_in(i)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bundle")
    ap.add_argument("--input", action="append", default=[])
    ap.add_argument("--outdir", required=True)
    ap.add_argument("--function")
    a = ap.parse_args()
    inputs = {}
    for spec in a.input:
        name, path = spec.split("=", 1)
        inputs[name] = np.load(path)
    try:
        outs = evaluate(a.bundle, inputs, a.function)
    except Exception as e:  # one line for the test's failure message
        print("mil_eval: %s: %s: %s" % (a.bundle, type(e).__name__, e), file=sys.stderr)
        return 1
    os.makedirs(a.outdir, exist_ok=True)
    for name, v in outs.items():
        np.save(os.path.join(a.outdir, name + ".npy"), v)
    return 0


if __name__ == "__main__":
    sys.exit(main())
