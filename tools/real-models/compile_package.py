#!/usr/bin/env python3
"""Turns a Core ML package into the compiled bundle folder the runtime loads.

    compile_package.py PACKAGE.mlpackage OUT.mlmodelc

A package (what coremltools writes) holds the model as a protobuf Model message and its weights
in blob storage; a compiled bundle holds the program as text (model.mil), the same weight files,
metadata.json (the description) and coremldata.bin. The program text is printed from the
protobuf: every function with its opset, operations with arguments sorted by name, nested blocks,
and the inputs' shape ranges as FlexibleShapeInformation, so a function other than the default
keeps its own ranges. Weight files are copied byte for byte; offsets stay valid.

The same package gives the same bytes: maps are printed in sorted order, nothing records a time
or a path, and the folder is written beside OUT and renamed into place.

Importable: compile_package(package, out) does the job and raises CompileError with a one-line
message naming the file at fault.
"""

from __future__ import annotations

import importlib
import importlib.util
import json
import math
import os
import re
import shutil
import struct
import sys
import tempfile
import types
from pathlib import Path

__all__ = ["CompileError", "compile_package", "program_text"]


class CompileError(Exception):
    pass


# ---- protobuf classes -----------------------------------------------------------------------

_PROTO = None


def _proto():
    """coremltools' generated protobuf modules, without importing the whole of coremltools (slow,
    and it probes for native libraries) unless it is already imported."""
    global _PROTO
    if _PROTO is not None:
        return _PROTO
    if "coremltools" in sys.modules:
        from coremltools.proto import MIL_pb2, Model_pb2  # noqa: PLC0415

        _PROTO = (Model_pb2, MIL_pb2)
        return _PROTO
    spec = importlib.util.find_spec("coremltools")
    if spec is None or not spec.submodule_search_locations:
        raise CompileError("coremltools is not installed (its protobuf classes read the package)")
    folder = os.path.join(list(spec.submodule_search_locations)[0], "proto")
    package = types.ModuleType("_vantrel_coreml_proto")
    package.__path__ = [folder]
    sys.modules[package.__name__] = package
    model_pb2 = importlib.import_module(package.__name__ + ".Model_pb2")
    mil_pb2 = importlib.import_module(package.__name__ + ".MIL_pb2")
    _PROTO = (model_pb2, mil_pb2)
    return _PROTO


# ---- reading the package ----------------------------------------------------------------------

_MAX_SPEC_BYTES = 1 << 30


def _read_manifest(package: Path) -> tuple[Path, Path]:
    """The model specification file and the folder holding the weights."""
    manifest_path = package / "Manifest.json"
    if not package.is_dir():
        raise CompileError(f"{package}: not a package folder")
    if not manifest_path.is_file():
        raise CompileError(f"{manifest_path}: missing (not a Core ML package)")
    try:
        manifest = json.loads(manifest_path.read_text(encoding="utf-8"))
        entries = manifest["itemInfoEntries"]
        root = entries[manifest["rootModelIdentifier"]]
        relative = root["path"]
    except (ValueError, KeyError, TypeError) as e:
        raise CompileError(f"{manifest_path}: no root model entry ({e.__class__.__name__}: {e})") from None
    data = package / "Data"
    spec_path = _inside(data, relative, manifest_path)
    if not spec_path.is_file():
        raise CompileError(f"{spec_path}: the manifest's root model file is missing")
    weights = spec_path.parent / "weights"
    for entry in entries.values():
        if isinstance(entry, dict) and entry.get("name") == "weights" and isinstance(entry.get("path"), str):
            weights = _inside(data, entry["path"], manifest_path)
    return spec_path, weights


def _inside(base: Path, relative: str, source: Path) -> Path:
    if not isinstance(relative, str) or relative.startswith("/") or any(p in ("..", "") for p in relative.split("/")):
        raise CompileError(f"{source}: path '{relative}' is not a plain relative path")
    return base / relative


def _read_spec(spec_path: Path):
    model_pb2, _ = _proto()
    size = spec_path.stat().st_size
    if size > _MAX_SPEC_BYTES:
        raise CompileError(f"{spec_path}: too large for a model specification ({size} bytes)")
    spec = model_pb2.Model()
    try:
        spec.ParseFromString(spec_path.read_bytes())
    except Exception as e:  # the protobuf runtime raises its own DecodeError
        raise CompileError(f"{spec_path}: not a model specification ({e})") from None
    kind = spec.WhichOneof("Type")
    if kind != "mlProgram":
        raise CompileError(f"{spec_path}: holds a {kind or 'empty'} model; only ML Programs compile to model.mil")
    return spec


# ---- printing the program -------------------------------------------------------------------

_DTYPES = {
    "BOOL": "bool", "STRING": "string", "FLOAT8E4M3FN": "fp8e4m3fn", "FLOAT8E5M2": "fp8e5m2",
    "FLOAT16": "fp16", "FLOAT32": "fp32", "FLOAT64": "fp64", "BFLOAT16": "bf16",
    "INT4": "int4", "INT8": "int8", "INT16": "int16", "INT32": "int32", "INT64": "int64",
    "UINT1": "uint1", "UINT2": "uint2", "UINT3": "uint3", "UINT4": "uint4", "UINT6": "uint6",
    "UINT8": "uint8", "UINT16": "uint16", "UINT32": "uint32", "UINT64": "uint64",
}
_SUB_BYTE = {"int4": 4, "uint1": 1, "uint2": 2, "uint3": 3, "uint4": 4, "uint6": 6}
_BYTE_FORMS = {"fp16": "e", "int8": "b", "uint8": "B", "uint32": "I", "int16": "h", "uint16": "H",
               "int32": "i", "fp32": "f", "bf16": "H"}
_FLOATS = {"fp16", "fp32", "fp64", "bf16", "fp8e4m3fn", "fp8e5m2"}
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_.@]*\Z")


class _Where:
    """What is being printed, for error messages."""

    def __init__(self, path: Path):
        self.path = path
        self.context = "the program"

    def fail(self, message: str):
        raise CompileError(f"{self.path}: {self.context}: {message}")


def _dtype(where: _Where, code: int) -> str:
    _, mil_pb2 = _proto()
    try:
        name = mil_pb2.DataType.Name(code)
    except ValueError:
        where.fail(f"unknown data type {code}")
    if name not in _DTYPES:
        where.fail(f"data type {name} has no text form")
    return _DTYPES[name]


def _ident(where: _Where, name: str) -> str:
    if not _NAME.match(name):
        where.fail(f"name '{name}' is not an identifier of the text form")
    return name


def _string(s: str) -> str:
    out = ['"']
    for c in s:
        if c == '"' or c == "\\":
            out.append("\\" + c)
        elif c == "\n":
            out.append("\\n")
        elif c == "\t":
            out.append("\\t")
        elif c == "\r":
            out.append("\\r")
        elif c == "\0":
            out.append("\\0")
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def _tensor_shape(where: _Where, t) -> list | None:
    """Dimensions (None for one known only at run time), or None when the rank is not known."""
    dims = []
    for d in t.dimensions:
        kind = d.WhichOneof("dimension")
        if kind == "constant":
            dims.append(int(d.constant.size))
        elif kind == "unknown":
            if d.unknown.variadic:
                return None
            dims.append(None)
        else:
            where.fail("a dimension with neither a size nor a mark of unknown")
    if t.rank < 0 and not dims:
        return None
    if t.rank != len(dims):
        where.fail(f"tensor type of rank {t.rank} lists {len(dims)} dimensions")
    return dims


def _type(where: _Where, vt) -> str:
    kind = vt.WhichOneof("type")
    if kind == "tensorType":
        t = vt.tensorType
        dtype = _dtype(where, t.dataType)
        shape = _tensor_shape(where, t)
        if shape is None:
            return f"tensor<{dtype}, *>"
        if not shape:
            return dtype
        return f"tensor<{dtype}, [{', '.join('?' if d is None else str(d) for d in shape)}]>"
    if kind == "listType":
        length = vt.listType.length
        n = str(length.constant.size) if length.WhichOneof("dimension") == "constant" else "?"
        return f"list<{_type(where, vt.listType.type)}, {n}>"
    if kind == "tupleType":
        return "tuple<" + ", ".join(_type(where, t) for t in vt.tupleType.types) + ">"
    if kind == "dictionaryType":
        return f"dict<{_type(where, vt.dictionaryType.keyType)}, {_type(where, vt.dictionaryType.valueType)}>"
    if kind == "stateType":
        return f"state<{_type(where, vt.stateType.wrappedType)}>"
    where.fail("a value without a type")


def _number(dtype: str, v) -> str:
    if dtype == "bool":
        return "true" if v else "false"
    if dtype in _FLOATS:
        v = float(v)
        if math.isnan(v):
            return "nan"
        if math.isinf(v):
            return "inf" if v > 0 else "-inf"
        # Hexadecimal floats are exact, as the platform's compiler writes them.
        h = v.hex()
        mantissa, exponent = h.split("p")
        if "." in mantissa:
            mantissa = mantissa.rstrip("0").rstrip(".")
        return f"{mantissa}p{exponent}"
    return str(int(v))


def _bf16(bits: int) -> float:
    return struct.unpack("<f", struct.pack("<I", (bits & 0xFFFF) << 16))[0]


def _tensor_items(where: _Where, dtype: str, count: int, tv) -> list:
    kind = tv.WhichOneof("value")
    if kind is None:
        items = []
    elif kind == "bytes":
        raw = tv.bytes.values
        if dtype in _SUB_BYTE:
            bits = _SUB_BYTE[dtype]
            stream = int.from_bytes(raw, "little")
            if len(raw) * 8 < bits * count:
                where.fail(f"{len(raw)} bytes hold fewer than {count} {dtype} values")
            items = [(stream >> (k * bits)) & ((1 << bits) - 1) for k in range(count)]
            if dtype == "int4":
                items = [v - 16 if v >= 8 else v for v in items]
        elif dtype in _BYTE_FORMS:
            form = _BYTE_FORMS[dtype]
            size = struct.calcsize(form)
            if len(raw) != size * count:
                where.fail(f"{len(raw)} bytes do not hold {count} {dtype} values")
            items = list(struct.unpack(f"<{count}{form}", raw))
            if dtype == "bf16":
                items = [_bf16(v) for v in items]
        else:
            where.fail(f"{dtype} values given as bytes")
    else:
        items = list(getattr(tv, kind).values)
        if kind == "strings":
            return items
    if len(items) != count:
        where.fail(f"a tensor value holds {len(items)} elements, its type needs {count}")
    return items


def _nested(items: list, shape: list, render) -> str:
    if not shape:
        return render(items[0])
    if len(shape) == 1:
        return "[" + ", ".join(render(v) for v in items) + "]"
    step = len(items) // shape[0] if shape[0] else 0
    return "[" + ", ".join(_nested(items[k * step:(k + 1) * step], shape[1:], render) for k in range(shape[0])) + "]"


def _payload(where: _Where, value) -> str:
    """A value's literal without its type: what containers and typed literals wrap."""
    kind = value.WhichOneof("value")
    if kind == "blobFileValue":
        b = value.blobFileValue
        return f"BLOBFILE(path = string({_string(b.fileName)}), offset = uint64({int(b.offset)}))"
    if kind != "immediateValue":
        where.fail("a value that is neither immediate nor in blob storage")
    iv = value.immediateValue
    ikind = iv.WhichOneof("value")
    if ikind == "tensor":
        vt = value.type
        if vt.WhichOneof("type") != "tensorType":
            where.fail("a tensor value whose type is not a tensor")
        dtype = _dtype(where, vt.tensorType.dataType)
        shape = _tensor_shape(where, vt.tensorType)
        if shape is None or any(d is None for d in shape):
            where.fail("a tensor value of a shape not fully known")
        count = math.prod(shape)
        items = _tensor_items(where, dtype, count, iv.tensor)
        if dtype == "string":
            render = lambda s: _string(s.decode("utf-8") if isinstance(s, bytes) else s)  # noqa: E731
        else:
            render = lambda v: _number(dtype, v)  # noqa: E731
        return _nested(items, shape, render)
    if ikind == "tuple":
        return "(" + ", ".join(_payload(where, v) for v in iv.tuple.values) + ")"
    if ikind == "list":
        return "[" + ", ".join(_payload(where, v) for v in iv.list.values) + "]"
    if ikind == "dictionary":
        return "{" + ", ".join(
            "{" + _payload(where, p.key) + ", " + _payload(where, p.value) + "}" for p in iv.dictionary.values) + "}"
    where.fail("an empty immediate value")


def _literal(where: _Where, value) -> str:
    return f"{_type(where, value.type)}({_payload(where, value)})"


def _sorted_attributes(attributes) -> list:
    keys = sorted(attributes.keys(), key=lambda k: (k != "name", k))
    return [(k, attributes[k]) for k in keys]


def _operation(where: _Where, op, indent: str, out: list) -> None:
    name_attr = op.attributes.get("name") if "name" in op.attributes else None
    label = op.outputs[0].name if op.outputs else op.type
    if name_attr is not None and name_attr.immediateValue.tensor.strings.values:
        label = name_attr.immediateValue.tensor.strings.values[0]
    saved = where.context
    where.context = f"operation '{label}' ({op.type})"
    if not op.outputs:
        where.fail("an operation without outputs has no text form")
    outputs = ", ".join(f"{_type(where, o.type)} {_ident(where, o.name)}" for o in op.outputs)
    arguments = []
    for key in sorted(op.inputs.keys()):
        bindings = []
        for b in op.inputs[key].arguments:
            which = b.WhichOneof("binding")
            if which == "name":
                bindings.append(_ident(where, b.name))
            elif which == "value":
                bindings.append(_literal(where, b.value))
            else:
                where.fail(f"argument '{key}' has an empty binding")
        if not bindings:
            where.fail(f"argument '{key}' binds nothing")
        arguments.append(f"{_ident(where, key)} = " + (bindings[0] if len(bindings) == 1 else "(" + ", ".join(bindings) + ")"))
    text = f"{indent}{outputs} = {_ident(where, op.type)}({', '.join(arguments)})"
    attributes = [f"{_ident(where, k)} = {_literal(where, v)}" for k, v in _sorted_attributes(op.attributes)]
    if attributes:
        text += "[" + ", ".join(attributes) + "]"
    if op.blocks:
        blocks = []
        for block in op.blocks:
            inputs = ", ".join(f"{_type(where, i.type)} {_ident(where, i.name)}" for i in block.inputs)
            inner: list = []
            for nested in block.operations:
                _operation(where, nested, indent + "    ", inner)
            body = "\n".join(inner)
            blocks.append(f"({inputs}) {{\n{body}\n{indent}}} -> ({', '.join(_ident(where, n) for n in block.outputs)})")
        text += " " + ", ".join(blocks)
    out.append(text + ";")
    where.context = saved


def _opset_name(opset: str) -> str:
    m = re.fullmatch(r"CoreML(\d+)", opset)
    if m:
        # CoreML5 is the opset of iOS 15, and so on up to CoreML8 (iOS 18); later platforms jumped to 26.
        n = int(m.group(1))
        return f"ios{n + 10}" if n <= 8 else f"ios{n + 17}"
    return opset


def _shape_attribute(inputs: list) -> str | None:
    """FlexibleShapeInformation of one function, from its description's ranges and enumerations."""
    defaults, ranges, enumerated = [], [], []
    for f in inputs:
        if f.type.WhichOneof("Type") != "multiArrayType":
            continue
        a = f.type.multiArrayType
        shape = [int(d) for d in a.shape]
        flexibility = a.WhichOneof("ShapeFlexibility")
        if flexibility == "shapeRange" and len(a.shapeRange.sizeRanges) == len(shape):
            r = [(int(s.lowerBound), int(s.upperBound)) for s in a.shapeRange.sizeRanges]
            if any(lo != hi for lo, hi in r):
                defaults.append((f.name, shape))
                ranges.append((f.name, r))
        elif flexibility == "enumeratedShapes" and a.enumeratedShapes.shapes:
            defaults.append((f.name, shape))
            enumerated.append((f.name, [[int(d) for d in s.shape] for s in a.enumeratedShapes.shapes]))
    if not defaults:
        return None
    ints = lambda v: "[" + ", ".join(str(x) for x in v) + "]"  # noqa: E731
    entries = ['("DefaultShapes", {' + ", ".join(f"{{{_string(n)}, {ints(s)}}}" for n, s in defaults) + "})"]
    types_ = ["tuple<string, dict<string, tensor<int32, [?]>>>"]
    if ranges:
        entries.append('("RangeDims", {' + ", ".join(
            f"{{{_string(n)}, [" + ", ".join(ints(p) for p in r) + "]}" for n, r in ranges) + "})")
        types_.append("tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>")
    if enumerated:
        entries.append('("EnumeratedShapes", {' + ", ".join(
            f"{{{_string(n)}, {{" + ", ".join(f'{{"s{k}", {ints(s)}}}' for k, s in enumerate(shapes)) + "}}"
            for n, shapes in enumerated) + "})")
        types_.append("tuple<string, dict<string, dict<string, tensor<int32, [?]>>>>")
    return f"FlexibleShapeInformation = tuple<{', '.join(types_)}>(({', '.join(entries)}))"


def _program_version(spec_version: int) -> str:
    # The program text carries a version that follows the Core ML format version: 1.3 from 9 on.
    return {7: "1.1", 8: "1.2"}.get(spec_version, "1.3" if spec_version >= 9 else "1.0")


def program_text(spec, source: Path = Path("model.mlmodel")) -> str:
    """The program of a parsed Model message as model.mil text."""
    where = _Where(source)
    program = spec.mlProgram
    lines = [f"program({_program_version(spec.specificationVersion)})"]
    attributes = [f"{_ident(where, k)} = {_literal(where, v)}" for k, v in _sorted_attributes(program.attributes)]
    if attributes:
        lines.append("[" + ", ".join(attributes) + "]")
    lines.append("{")
    descriptions = _function_descriptions(spec)
    for name in _function_order(spec):
        fn = program.functions[name]
        where.context = f"function '{name}'"
        block = fn.block_specializations.get(fn.opset) if fn.opset in fn.block_specializations else None
        if block is None:
            where.fail(f"no block for its opset '{fn.opset}'")
        inputs = ", ".join(f"{_type(where, i.type)} {_ident(where, i.name)}" for i in fn.inputs)
        header = f"    func {_ident(where, name)}<{_opset_name(fn.opset)}>({inputs})"
        fattrs = [f"{_ident(where, k)} = {_literal(where, v)}" for k, v in _sorted_attributes(fn.attributes)
                  if k != "FlexibleShapeInformation"]
        flexible = _shape_attribute(descriptions.get(name, {}).get("input", []))
        if flexible:
            fattrs.append(flexible)
        if fattrs:
            header += " [" + ", ".join(fattrs) + "]"
        lines.append(header + " {")
        body: list = []
        for op in block.operations:
            _operation(where, op, "            ", body)
        lines.extend(body)
        where.context = f"function '{name}'"
        lines.append(f"        }} -> ({', '.join(_ident(where, n) for n in block.outputs)});")
    lines.append("}")
    return "\n".join(lines) + "\n"


def _function_order(spec) -> list:
    names = sorted(spec.mlProgram.functions.keys())
    default = _default_function(spec)
    if default in names:
        names.remove(default)
        names.insert(0, default)
    return names


def _default_function(spec) -> str:
    d = spec.description
    if d.defaultFunctionName:
        return d.defaultFunctionName
    return "main"


def _function_descriptions(spec) -> dict:
    """Each function's inputs, outputs and states from the description (a multi-function
    description lists them per function; otherwise the top level describes main)."""
    d = spec.description
    if d.functions:
        return {f.name: {"input": list(f.input), "output": list(f.output), "state": list(f.state)} for f in d.functions}
    return {_default_function(spec): {"input": list(d.input), "output": list(d.output), "state": list(d.state)}}


# ---- metadata.json ----------------------------------------------------------------------------

_ARRAY_TYPES = {"FLOAT16": "Float16", "FLOAT32": "Float32", "DOUBLE": "Double", "INT32": "Int32", "INT8": "Int8"}


def _program_types(spec, function: str) -> dict:
    """Names to their printed types in one function, for features the description leaves open."""
    fn = spec.mlProgram.functions.get(function) if function in spec.mlProgram.functions else None
    if fn is None:
        return {}
    out = {i.name: i.type for i in fn.inputs}
    block = fn.block_specializations.get(fn.opset) if fn.opset in fn.block_specializations else None
    if block is not None:
        for op in block.operations:
            for o in op.outputs:
                out[o.name] = o.type
    return out


def _feature_json(spec, f, program_types: dict, state: bool = False) -> dict:
    model_pb2, _ = _proto()
    kind = f.type.WhichOneof("Type")
    entry = {"name": f.name, "shortDescription": f.shortDescription, "isOptional": "1" if f.type.isOptional else "0"}
    array = None
    if kind == "multiArrayType":
        array = f.type.multiArrayType
    elif kind == "stateType" and f.type.stateType.WhichOneof("Type") == "arrayType":
        array = f.type.stateType.arrayType
    if array is None:
        entry["type"] = {"int64Type": "Int64", "doubleType": "Double", "stringType": "String", "imageType": "Image",
                         "dictionaryType": "Dictionary", "sequenceType": "Sequence"}.get(kind, kind or "Invalid")
        entry["hasShapeFlexibility"] = "0"
        return entry
    entry["type"] = "State" if state else "MultiArray"
    dtype_name = model_pb2.ArrayFeatureType.ArrayDataType.Name(array.dataType)
    entry["dataType"] = _ARRAY_TYPES.get(dtype_name, dtype_name.title())
    shape = [int(d) for d in array.shape]
    if not shape and f.name in program_types:
        t = program_types[f.name]
        if t.WhichOneof("type") == "tensorType":
            dims = [d.constant.size if d.WhichOneof("dimension") == "constant" else None for d in t.tensorType.dimensions]
            if dims and all(d is not None for d in dims):
                shape = [int(d) for d in dims]
    flexible = False
    which = array.WhichOneof("ShapeFlexibility") if not state else None
    if which == "shapeRange" and array.shapeRange.sizeRanges:
        r = [[int(s.lowerBound), int(s.upperBound)] for s in array.shapeRange.sizeRanges]
        flexible = any(lo != hi for lo, hi in r)
        if flexible:
            entry["shapeRange"] = json.dumps(r)
    elif which == "enumeratedShapes" and array.enumeratedShapes.shapes:
        flexible = True
        entry["enumeratedShapes"] = json.dumps([[int(d) for d in s.shape] for s in array.enumeratedShapes.shapes])
    entry["hasShapeFlexibility"] = "1" if flexible else "0"
    if shape:
        entry["shape"] = "[" + ", ".join(str(d) for d in shape) + "]"
        entry["formattedType"] = f"{entry['type']} ({entry['dataType']} {' × '.join(str(d) for d in shape)})"
    else:
        entry["formattedType"] = f"{entry['type']} ({entry['dataType']})"
    return entry


def _histogram(spec) -> dict:
    counts: dict = {}

    def camel(s: str) -> str:
        parts = s.split("_")
        return parts[0] + "".join(p[:1].upper() + p[1:] for p in parts[1:])

    def walk(block, opset: str):
        for op in block.operations:
            if op.type != "const":
                key = f"{opset[:1].upper()}{opset[1:]}.{camel(op.type)}"
                counts[key] = counts.get(key, 0) + 1
            for nested in op.blocks:
                walk(nested, opset)

    for name in sorted(spec.mlProgram.functions.keys()):
        fn = spec.mlProgram.functions[name]
        if fn.opset in fn.block_specializations:
            walk(fn.block_specializations[fn.opset], _opset_name(fn.opset))
    return dict(sorted(counts.items()))


def metadata(spec) -> list:
    d = spec.description
    default = _default_function(spec)
    descriptions = _function_descriptions(spec)

    def schemas(name: str) -> dict:
        types_ = _program_types(spec, name)
        fd = descriptions.get(name, {"input": [], "output": [], "state": []})
        return {
            "inputSchema": [_feature_json(spec, f, types_) for f in fd["input"]],
            "outputSchema": [_feature_json(spec, f, types_) for f in fd["output"]],
            "stateSchema": [_feature_json(spec, f, types_, state=True) for f in fd["state"]],
        }

    m = {
        "metadataOutputVersion": "3.0",
        "specificationVersion": int(spec.specificationVersion),
        "author": d.metadata.author,
        "license": d.metadata.license,
        "shortDescription": d.metadata.shortDescription,
        "version": d.metadata.versionString,
        "modelType": {"name": "MLModelType_mlProgram"},
        **schemas(default),
        "mlProgramOperationTypeHistogram": _histogram(spec),
        "userDefinedMetadata": dict(sorted(d.metadata.userDefined.items())),
    }
    if len(spec.mlProgram.functions) > 1 or d.functions:
        m["defaultFunctionName"] = default
        m["functions"] = [{"name": name, **schemas(name)} for name in _function_order(spec)]
    return [m]


# ---- writing the bundle -----------------------------------------------------------------------

_BLOB_PREFIX = "@model_path/"


def _blob_files(spec, where: _Where) -> list:
    """Every weight file the program cites, as paths relative to the bundle."""
    files: set = set()

    def value(v):
        kind = v.WhichOneof("value")
        if kind == "blobFileValue":
            name = v.blobFileValue.fileName
            if not name.startswith(_BLOB_PREFIX):
                where.fail(f"weights file '{name}' is not inside the model")
            rel = name[len(_BLOB_PREFIX):]
            if any(p in ("", ".", "..") for p in rel.split("/")):
                where.fail(f"weights file '{name}' is not a plain relative path")
            files.add(rel)
        elif kind == "immediateValue":
            iv = v.immediateValue
            which = iv.WhichOneof("value")
            if which in ("tuple", "list"):
                for item in getattr(iv, which).values:
                    value(item)
            elif which == "dictionary":
                for p in iv.dictionary.values:
                    value(p.key)
                    value(p.value)

    def block(b):
        for op in b.operations:
            for a in op.attributes.values():
                value(a)
            for arg in op.inputs.values():
                for binding in arg.arguments:
                    if binding.WhichOneof("binding") == "value":
                        value(binding.value)
            for nested in op.blocks:
                block(nested)

    for fn in spec.mlProgram.functions.values():
        for b in fn.block_specializations.values():
            block(b)
    return sorted(files)


def _coremldata(spec) -> bytes:
    # Opaque to this runtime (the platform's compiler writes its own binary description here);
    # it names what made the folder so a reader can tell the two apart.
    return f"vantrel compile_package\nspecificationVersion {int(spec.specificationVersion)}\n".encode()


def compile_package(package, out) -> None:
    """Writes the compiled bundle folder `out` from the package folder `package` (replacing `out`)."""
    package = Path(package)
    out = Path(out)
    spec_path, weights = _read_manifest(package)
    spec = _read_spec(spec_path)
    where = _Where(spec_path)
    text = program_text(spec, spec_path)
    blobs = _blob_files(spec, where)
    for rel in blobs:
        if not rel.startswith("weights/"):
            where.fail(f"weights file '@model_path/{rel}' is outside the package's weights folder")
        src = weights / rel[len("weights/"):]
        if not src.is_file():
            raise CompileError(f"{src}: missing (cited by {spec_path})")
    out.parent.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=f".{out.name}.", dir=out.parent))
    try:
        (staging / "model.mil").write_text(text, encoding="utf-8")
        meta = json.dumps(metadata(spec), indent=2, ensure_ascii=False, sort_keys=False)
        (staging / "metadata.json").write_text(meta + "\n", encoding="utf-8")
        (staging / "coremldata.bin").write_bytes(_coremldata(spec))
        for rel in blobs:
            dst = staging / rel
            dst.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(weights / rel[len("weights/"):], dst)
        for p in [staging, *staging.rglob("*")]:
            os.chmod(p, 0o755 if p.is_dir() else 0o644)
        if out.is_symlink() or out.is_file():
            out.unlink()
        elif out.exists():
            shutil.rmtree(out)
        os.replace(staging, out)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise


def main(argv: list) -> int:
    if len(argv) != 2:
        print("usage: compile_package.py PACKAGE.mlpackage OUT.mlmodelc", file=sys.stderr)
        return 2
    try:
        compile_package(argv[0], argv[1])
    except CompileError as e:
        print(f"compile_package: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"compile_package: {e.filename or argv[0]}: {e.strerror or e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
