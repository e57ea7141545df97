"""Write src/CorvantisIntegratedModule/__init__.pyi from the built package.

Signatures come from the extension's own signature lines; the declared types that the
extension cannot carry as annotation texts come from DECLARED below. Run after a build:

    python tools/make_stub.py
"""
import dataclasses
import enum
import inspect
import pathlib
import re
import sys

import CorvantisIntegratedModule as pkg

# (owner, function) -> (parameter types, result type); owner "" for module functions.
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

# Signatures of functions whose extension docstring carries none.
FALLBACK = {
    ("RateLimiter", "__init__"): "(self, requests_per_minute=60, per_key=False, max_keys=1000)",
    ("RateLimiter", "acquire"): "(self, key=None)",
    ("RateLimiter", "_acquire_global"): "(self)",
    ("RateLimiter", "_acquire_keyed"): "(self, key)",
    ("RateLimiter", "_evict_oldest_bucket"): "(self)",
    ("RateLimiter", "get_wait_time"): "(self, key=None)",
    ("RateLimiter", "get_stats"): "(self)",
    ("Dense", "__init__"): "(self, input_size=None, output_size=None, seed=0, activation=None, init='auto', lr=0.001)",
    ("Dense", "__setstate__"): "(self, state)",
    ("Dense", "__getstate__"): "(self)",
    ("Dense", "build"): "(self, input_size)",
    ("Dense", "_init_weights"): "(self, x)",
    ("Dense", "_init_optimizer"): "(self)",
    ("Dense", "_sanitize_string_chars"): "(self, x)",
    ("Dense", "_prepare_input"): "(self, x)",
    ("Dense", "_fit_features"): "(self, x)",
    ("Dense", "forward"): "(self, x, perf_score=1.0)",
    ("Dense", "backward"): "(self, da, lr=None, perf_score=1.0, clip_value=None, momentum=None)",
    ("Dense", "parameter_count"): "(self)",
    ("QATDense", "__init__"): "(self, *args, qcfg=None, **kwargs)",
    ("QATDense", "set_qcfg"): "(self, qcfg)",
    ("QATDense", "forward"): "(self, x, perf_score=1.0)",
    ("QATDense", "backward"): "(self, da, lr=None, perf_score=1.0, clip_value=None, momentum=None)",
    ("SoftmaxOutput", "__init__"): "(self)",
    ("SoftmaxOutput", "__getstate__"): "(self)",
    ("SoftmaxOutput", "forward"): "(self, x)",
    ("SoftmaxOutput", "backward"): "(self, dL_dZ)",
    ("AdamOptimizer", "__init__"): "(self, params_shapes, lr=0.001, beta1=0.9, beta2=0.999, eps=1e-08, weight_decay=0.0, amsgrad=False)",
    ("AdamOptimizer", "__getstate__"): "(self)",
    ("AdamOptimizer", "step"): "(self, params, grads, lr=None, clip_norm=None)",
    ("MLP", "__init__"): "(self)",
    ("MLP", "__getstate__"): "(self)",
    ("MLP", "add"): "(self, layer)",
    ("MLP", "add_dense"): "(self, layer)",
    ("MLP", "from_qat_sizes"): "(cls, input_dim, hidden, output_dim, activation='relu', output_activation=None, seed=0, init='auto', lr=0.001)",
    ("MLP", "from_sizes"): "(cls, input_dim, hidden, output_dim, activation='relu', output_activation=None, seed=0, init='auto', lr=0.001)",
    ("MLP", "build"): "(self, input_dim)",
    ("MLP", "k_fold_split"): "(self, X, y, k=5, seed=42, min_fold_size=2)",
    ("MLP", "confusion_matrix"): "(self, y_true, y_pred, num_classes)",
    ("MLP", "performance_calculation"): "(self, x, CME=None, anisotropy=None)",
    ("MLP", "validate"): "(self)",
    ("MLP", "parameter_count"): "(self)",
    ("MLP", "set_qcfg"): "(self, qcfg)",
    ("MLP", "forward"): "(self, x, y=None, CME=None, anisotropy=None, condition=None, mode=None)",
    ("MLP", "_sanitize_string_chars"): "(self, x)",
    ("MLP", "loss_mse_regression"): "(self, epoch, preds, targets, CMR=None)",
    ("MLP", "r_squared"): "(self, preds, targets)",
    ("MLP", "continuous_predictive_correction"): "(self, manager, prob, predicted_index, CME=None, anisotropy=None)",
    ("MLP", "backward"): "(self, grad, lr=None, momentum=0.9)",
    ("MLP", "apply_gradients"): "(self, lr=None, clip_norm=5.0)",
    ("MLP", "regressive_training"): "(self, epoch, X, y, lr=0.001, momentum=None, clip_value=None, CME=None)",
    ("MLP", "predict"): "(self, X, y, epochs=1000, verbose=True)",
    ("MLP", "prediction"): "(self, X)",
    ("MLP", "CME_Encoder"): "(self, x)",
    ("MLP", "anisotropy_measurement"): "(self, x)",
    ("MLP", "adapt_predict_shape"): "(self, y_pred, y_true)",
    ("MLP", "_pad_ragged_to_array"): "(self, x)",
    ("MLP", "_coerce_to_2d_float"): "(self, x)",
    ("MLP", "_safe_to_2d_float"): "(self, x)",
    ("MLP", "_normalize_to_2d"): "(self, X)",
    ("MLP", "_convert_to_2d_float"): "(self, x)",
    ("MLP", "_safe_to_2d"): "(self, x)",
    ("MLP", "train"): "(self, X, y, X_val=None, y_val=None, epochs=1000, lr=0.01, momentum=0.9, verbose=True, mode='classification')",
}

SIG = re.compile(r"^(?:\d+\. )?([A-Za-z_][A-Za-z_0-9]*)\((.*)\)(?: -> (.+))?$")


def split_params(text):
    out, depth, cur = [], 0, ""
    for ch in text:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur.strip())
    return out


def native_params(owner, name, func):
    doc = getattr(func, "__doc__", None) or ""
    first = doc.strip().splitlines()[0] if doc.strip() else ""
    m = SIG.match(first)
    if m and m.group(1) == name:
        return split_params(m.group(2))
    if (owner, name) in FALLBACK:
        return split_params(FALLBACK[(owner, name)][1:-1])
    try:
        return [str(p) for p in inspect.signature(func).parameters.values()]
    except (TypeError, ValueError):
        return ["self", "*args", "**kwargs"] if owner else ["*args", "**kwargs"]


def render(owner, name, func, static=False):
    params = native_params(owner, name, func)
    declared, result = DECLARED.get((owner, name), ({}, None))
    rendered = []
    for p in params:
        if p in ("*", "/") or p.startswith("*"):
            rendered.append(p.split(":")[0])
            continue
        pname, _, rest = p.partition(":")
        pname = pname.split("=")[0].strip()
        has_default = "=" in p
        if static is False and owner and not rendered and pname == "self":
            rendered.append("self")
            continue
        ann = declared.get(pname)
        text = pname + (f": {ann}" if ann else "")
        if has_default:
            text += " = ..."
        rendered.append(text)
    ret = f" -> {result}" if result else ""
    return f"def {name}({', '.join(rendered)}){ret}: ..."


def record_lines(name, cls):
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
                lines.append("    @property")
                lines.append(f"    def {attr}(self) -> Any: ...")
            elif inspect.isfunction(value) and not attr.startswith("__") or attr in ("__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__", "__hash__"):
                if inspect.isfunction(value):
                    sig = str(inspect.signature(value))
                    lines.append(f"    def {attr}{sig}: ...")
    elif issubclass(cls, BaseException):
        lines.append(f"class {name}(Exception): ...")
    else:
        bases = ", ".join(b.__name__ for b in cls.__bases__ if b is not object)
        lines.append(f"class {name}({bases}):" if bases else f"class {name}:")
        body = [f"    {a}: Any" for a, v in cls.__dict__.items()
                if not a.startswith("__") and not callable(v) and not isinstance(v, (property, classmethod, staticmethod))]
        for attr, value in cls.__dict__.items():
            if isinstance(value, classmethod):
                body.append("    @classmethod")
                body.append(f"    def {attr}{inspect.signature(value.__func__)}: ...")
            elif inspect.isfunction(value):
                body.append(f"    def {attr}{inspect.signature(value)}: ...")
        lines.extend(body or ["    ..."])
    return lines


def native_class_lines(name, cls):
    bases = [b.__name__ for b in cls.__bases__ if getattr(b, "__module__", "") == pkg.__name__]
    lines = [f"class {name}({', '.join(bases)}):" if bases else f"class {name}:"]
    if cls.__doc__ and not cls.__doc__.startswith(name + "("):
        lines.append(f"    {cls.__doc__.strip()!r}")
    body = []
    for attr, value in cls.__dict__.items():
        if attr in ("__doc__", "__module__", "__dict__", "__weakref__") or attr.startswith("_pybind11"):
            continue
        if isinstance(value, staticmethod):
            body.append("    @staticmethod")
            body.append("    " + render(name, attr, value.__func__, static=True))
        elif isinstance(value, classmethod):
            body.append("    @classmethod")
            body.append("    " + render(name, attr, value.__func__).replace("(self", "(cls", 1).replace("(cls, cls", "(cls", 1))
        elif isinstance(value, property):
            body.append("    @property")
            body.append(f"    def {attr}(self) -> Any: ...")
        elif callable(value):
            body.append("    " + render(name, attr, value))
        else:
            body.append(f"    {attr}: Any")
    return lines + (body or ["    ..."])


def main():
    out = [
        "# Type stub of CorvantisIntegratedModule: written by tools/make_stub.py from the built package.",
        "import logging",
        "import threading",
        "from dataclasses import dataclass",
        "from datetime import datetime",
        "from enum import Enum, IntEnum",
        "from typing import Any, Callable, Dict, List, Optional, Tuple",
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
            out.extend(native_class_lines(name, obj) if native else record_lines(name, obj))
        else:
            out.append(render("", name, obj))
        out.append("")
    target = pathlib.Path(__file__).resolve().parents[1] / "src" / "CorvantisIntegratedModule" / "__init__.pyi"
    target.write_text("\n".join(out))
    print(f"wrote {target}")


if __name__ == "__main__":
    sys.exit(main())
