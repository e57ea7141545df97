"""Write src/CorvantisIntegratedModule/__init__.pyi from the built package.

Every signature is read with inspect.signature, which sees the text signatures the
extension's functions carry; the declared parameter and result types that an extension
function cannot carry come from DECLARED below and from the DECLARED table of every
tools/stub_types/*.py file. Run after a build:

    python tools/make_stub.py

Callables whose signature cannot be read are written as taking anything and are listed on
stderr.
"""
import ast
import dataclasses
import enum
import importlib.util
import inspect
import pathlib
import sys

import CorvantisIntegratedModule as pkg

TOOLS = pathlib.Path(__file__).resolve().parent

# (owner, function) -> ({parameter: type}, result type); owner "" for module functions.
DECLARED = {
    ("HNSW", "to_dict"): ({}, "dict"),
    ("PerHeadMemory", "to_dict"): ({}, "dict"),
    ("Transformer", "clip_gradients"): ({"grads": "dict", "max_norm": "float"}, None),
    ("MLP", "_pad_ragged_to_array"): ({}, "np.ndarray"),
    ("MLP", "_coerce_to_2d_float"): ({}, "np.ndarray"),
    ("MLP", "_safe_to_2d_float"): ({}, "np.ndarray"),
    ("MLP", "_convert_to_2d_float"): ({}, "np.ndarray"),
    ("MLP", "_normalize_to_2d"): ({"X": "np.ndarray"}, "np.ndarray"),
    ("LSTMCell", "__init__"): ({"input_size": "int", "hidden_size": "int", "seed": "int"}, None),
    ("LSTMCell", "forward"): ({"x_seq": "np.ndarray"}, None),
    ("LSTMCell", "backward"): ({"dhs": "np.ndarray"}, None),
    ("LSTMEngine", "__init__"): ({"pipeline": "Any", "model_network": "LSTMNetwork", "dropout": "float",
                                  "n_samples": "int"}, None),
    ("LSTMEngine", "_mc_forward"): ({"x_seq": "np.ndarray"}, "np.ndarray"),
    ("LSTMEngine", "_gate_uncertainty"): ({"x_seq": "np.ndarray", "CMR": "float"}, "np.ndarray"),
    ("LSTMEngine", "predict"): ({"x_seq": "np.ndarray", "label_bins": "dict", "confidence_level": "float"}, "Any"),
    ("LSTMEngine", "architectural_summary"): ({"model": "LSTMNetwork"}, None),
    ("ModelStorage", "load_mlp_weights"): ({"memory_name": "str"}, None),
    ("ModelStorage", "save_transformer_weights"): ({"memory_name": "str"}, None),
    ("ModelStorage", "save_mlp_weights"): ({"mlp": "Any", "memory_name": "str"}, None),
    ("ModelStorage", "load_transformer_weights"): ({"memory_name": "str"}, "bool"),
    ("RateLimiter", "__init__"): ({"requests_per_minute": "int", "per_key": "bool", "max_keys": "int"}, None),
    ("RateLimiter", "acquire"): ({"key": "str"}, "bool"),
    ("RateLimiter", "_acquire_global"): ({}, "bool"),
    ("RateLimiter", "_acquire_keyed"): ({"key": "str"}, "bool"),
    ("RateLimiter", "get_wait_time"): ({"key": "str"}, "float"),
    ("RateLimiter", "get_stats"): ({}, "Dict"),
}

MISSING = []


def load_declared():
    """DECLARED of this file, updated by every tools/stub_types/*.py in name order."""
    table = dict(DECLARED)
    for path in sorted((TOOLS / "stub_types").glob("*.py")):
        location = importlib.util.spec_from_file_location(f"_stub_types_{path.stem}", path)
        module = importlib.util.module_from_spec(location)
        location.loader.exec_module(module)
        table.update(getattr(module, "DECLARED", {}))
    return table


def default_text(value):
    """A default as the stub writes it: the literal itself when it reads back equal, else `...`."""
    try:
        text = repr(value)
        back = ast.literal_eval(text)
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        return "..."
    if type(back) is not type(value) or back != value:
        return "..."
    return text


def annotation_text(param, declared):
    if param.name in declared:
        return declared[param.name]
    ann = param.annotation
    if ann is inspect.Parameter.empty:
        return None
    return ann if isinstance(ann, str) else getattr(ann, "__name__", None)


def params_text(sig, declared):
    out = []
    kinds = [p.kind for p in sig.parameters.values()]
    for i, p in enumerate(sig.parameters.values()):
        if p.kind is p.KEYWORD_ONLY and inspect.Parameter.VAR_POSITIONAL not in kinds and \
                (i == 0 or kinds[i - 1] is not p.KEYWORD_ONLY):
            out.append("*")
        ann = annotation_text(p, declared)
        # A None default makes the declared type optional (type checkers allow no implicit one).
        if ann and p.default is None and ann != "Any" and not ann.startswith("Optional[") and "None" not in ann:
            ann = f"Optional[{ann}]"
        text = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "") + p.name
        if ann:
            text += f": {ann}"
        if p.default is not p.empty:
            text += (" = " if ann else "=") + default_text(p.default)
        out.append(text)
        if p.kind is p.POSITIONAL_ONLY and (i + 1 == len(kinds) or kinds[i + 1] is not p.POSITIONAL_ONLY):
            out.append("/")
    return ", ".join(out)


def render(owner, name, func, table, first=None, prefix="def"):
    """One stub line. `first` names the parameter an unreadable method gets first."""
    declared, result = table.get((owner, name), ({}, None))
    try:
        sig = inspect.signature(func)
    except (TypeError, ValueError):
        MISSING.append(f"{owner}.{name}" if owner else name)
        params = ", ".join(([first] if first else []) + ["*args", "**kwargs"])
    else:
        params = params_text(sig, declared)
        if result is None and sig.return_annotation is not sig.empty and isinstance(sig.return_annotation, str):
            result = sig.return_annotation
    ret = f" -> {result}" if result else ""
    return f"{prefix} {name}({params}){ret}: ..."


def method_lines(owner, cls, attr, value, table):
    """Stub lines of one class attribute (decorators included)."""
    if isinstance(value, staticmethod):
        return ["@staticmethod", render(owner, attr, value.__func__, table)]
    if isinstance(value, classmethod):
        return ["@classmethod", render(owner, attr, value.__func__, table, first="cls")]
    if isinstance(value, property):
        result = table.get((owner, attr), ({}, None))[1] or "Any"
        return ["@property", f"def {attr}(self) -> {result}: ..."]
    if callable(value):
        func = getattr(cls, attr)
        prefix = "async def" if inspect.iscoroutinefunction(func) or hands_on_coroutine(cls, value) else "def"
        return [render(owner, attr, func, table, first="self", prefix=prefix)]
    return [f"{attr}: Any"]


def hands_on_coroutine(cls, func):
    """True for a plain method that checks its arguments and returns `self._inner(...)` of a
    coroutine method: to its callers it is a coroutine method."""
    if not inspect.isfunction(func):
        return False
    try:
        tree = ast.parse(inspect.cleandoc("\n" + inspect.getsource(func)))
    except (OSError, TypeError, SyntaxError):
        return False
    body = tree.body[0].body if tree.body and isinstance(tree.body[0], ast.FunctionDef) else []
    if not body or not isinstance(body[-1], ast.Return):
        return False
    call = body[-1].value
    if not (isinstance(call, ast.Call) and isinstance(call.func, ast.Attribute)
            and isinstance(call.func.value, ast.Name) and call.func.value.id == "self"):
        return False
    inner = getattr(cls, call.func.attr, None)
    return inner is not None and (inspect.iscoroutinefunction(inner) or hands_on_coroutine(cls, inner))


def record_lines(name, cls, table):
    lines = []
    if issubclass(cls, enum.Enum):
        base = "IntEnum" if issubclass(cls, int) else "Enum"
        lines.append(f"class {name}({base}):")
        for member in cls:
            lines.append(f"    {member.name} = {member.value!r}")
    elif dataclasses.is_dataclass(cls):
        lines.append("@dataclass")
        lines.append(f"class {name}:")
        for f in dataclasses.fields(cls):
            ann = f.type if isinstance(f.type, str) else getattr(f.type, "__name__", "Any")
            has_default = f.default is not dataclasses.MISSING or f.default_factory is not dataclasses.MISSING
            lines.append(f"    {f.name}: {ann}" + (" = ..." if has_default else ""))
        for attr, value in cls.__dict__.items():
            if isinstance(value, property):
                lines.extend("    " + line for line in method_lines(name, cls, attr, value, table))
            elif inspect.isfunction(value) and (not attr.startswith("__") or attr in (
                    "__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__", "__hash__")):
                lines.extend("    " + line for line in method_lines(name, cls, attr, value, table))
    elif issubclass(cls, BaseException):
        lines.append(f"class {name}(Exception): ...")
    else:
        public = [b for b in cls.__bases__ if b is not object and
                  (getattr(pkg, b.__name__, None) is b or b.__module__ == "builtins")]
        bases = ", ".join(b.__name__ for b in public)
        lines.append(f"class {name}({bases}):" if bases else f"class {name}:")
        body, seen = [], set()
        # Instances take attributes at run time (their state lives in the instance dictionary).
        if cls.__dictoffset__ and not issubclass(cls, type):
            body.append("    def __getattr__(self, name: str) -> Any: ...")
        for attr, value in cls.__dict__.items():
            if attr.startswith("__") and not inspect.isfunction(value) or attr in ("__dict__", "__weakref__"):
                continue
            seen.add(attr)
            body.extend("    " + line for line in method_lines(name, cls, attr, value, table))
        # A Python class over a private native core: the core's methods are the class's own
        # to every caller, so the stub lists them here.
        for base in native_cores(cls):
            for attr, value in base.__dict__.items():
                if attr in seen or not native_member(attr):
                    continue
                seen.add(attr)
                body.extend("    " + line for line in method_lines(name, cls, attr, value, table))
        lines.extend(body or ["    ..."])
    return lines


def native_cores(cls):
    """The private native classes a Python class of the package stands on, nearest first
    (public package classes are stubbed, and inherited from, under their own names)."""
    out = []
    for base in cls.__mro__[1:]:
        if base is object or "pybind11" in base.__name__ or getattr(pkg, base.__name__, None) is base:
            continue
        if "pybind11" in type(base).__name__:
            out.append(base)
    return out


def native_member(attr):
    return attr not in ("__doc__", "__module__", "__dict__", "__weakref__") and not attr.startswith("_pybind11")


def native_class_lines(name, cls, table):
    bases = [b.__name__ for b in cls.__bases__ if getattr(b, "__module__", "") == pkg.__name__]
    lines = [f"class {name}({', '.join(bases)}):" if bases else f"class {name}:"]
    if cls.__doc__:
        lines.append(f"    {cls.__doc__.strip()!r}")
    body, seen = [], set()
    # Instances take attributes at run time (their state lives in the instance dictionary).
    if cls.__dictoffset__:
        body.append("    def __getattr__(self, name: str) -> Any: ...")
    for klass in [cls] + native_cores(cls):
        for attr, value in klass.__dict__.items():
            if attr in seen or not native_member(attr):
                continue
            seen.add(attr)
            body.extend("    " + line for line in method_lines(name, cls, attr, value, table))
    return lines + (body or ["    ..."])


def stub_text():
    table = load_declared()
    out = [
        "# Type stub of CorvantisIntegratedModule: written by tools/make_stub.py from the built package.",
        "import asyncio",
        "import concurrent.futures",
        "import logging",
        "import socket",
        "import ssl",
        "import threading",
        "from dataclasses import dataclass",
        "from datetime import datetime",
        "from enum import Enum, IntEnum",
        "from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union",
        "",
        "import numpy as np",
        "",
        "_OPT_AVAILABLE: bool",
        "_NATIVE_STORAGE_AVAILABLE: bool",
        "logger: logging.Logger",
        "_integrated_pipeline_lock: threading.Lock",
        "",
    ]
    for name in pkg._DEFINITION_ORDER:
        obj = getattr(pkg, name, None)
        if obj is None:
            continue
        if isinstance(obj, type):
            native = obj.__module__ == pkg.__name__ and "pybind11" in type(obj).__name__
            out.extend(native_class_lines(name, obj, table) if native else record_lines(name, obj, table))
        else:
            prefix = "async def" if inspect.iscoroutinefunction(obj) else "def"
            out.append(render("", name, obj, table, prefix=prefix))
        out.append("")
    return "\n".join(out)


def main():
    target = TOOLS.parent / "src" / "CorvantisIntegratedModule" / "__init__.pyi"
    target.write_text(stub_text())
    print(f"wrote {target}")
    if MISSING:
        print(f"{len(MISSING)} callables without a readable signature: {', '.join(MISSING)}", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
