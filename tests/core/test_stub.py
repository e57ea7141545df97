"""The shipped type stub must describe the package as built: every bound name, and the
methods of every class, so that type checkers and editors see what callers can use."""
import ast
import importlib.resources
import inspect
import pydoc

import pytest

import CorvantisIntegratedModule as cim


def stub_tree():
    text = importlib.resources.files("CorvantisIntegratedModule").joinpath("__init__.pyi").read_text()
    return ast.parse(text)


def test_stub_ships_with_the_package_and_marks_it_typed():
    files = importlib.resources.files("CorvantisIntegratedModule")
    assert files.joinpath("py.typed").is_file()
    assert files.joinpath("__init__.pyi").is_file()


def test_stub_covers_every_bound_name_and_method():
    tree = stub_tree()
    top = {node.name: node for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef))}
    for name in cim._DEFINITION_ORDER:
        if not hasattr(cim, name):
            continue
        assert name in top, f"{name} is bound but missing from the stub"
        obj = getattr(cim, name)
        if isinstance(obj, type) and own_classes(obj):
            stubbed = {n.name for n in top[name].body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))}
            methods = {a for klass in own_classes(obj) for a, v in vars(klass).items()
                       if callable(v) and not isinstance(v, type) and not a.startswith("_pybind11")}
            assert methods <= stubbed | {"__init__"}, f"{name}: {sorted(methods - stubbed)} missing"


def own_classes(cls):
    """The classes whose methods the stub lists under `cls`: the class itself when native,
    and the private native cores a class stands on (a public base is stubbed on its own).
    Empty for records and plain Python classes without a native core."""
    native = [k for k in cls.__mro__ if "pybind11" in type(k).__name__ and "pybind11" not in k.__name__]
    if not native:
        return []
    return [k for k in cls.__mro__
            if k is cls or (k in native and getattr(cim, k.__name__, None) is not k)]


# Classes and functions whose bindings do not carry text signatures yet; each entry must
# still lack one (a stale entry fails), and the list empties as the families gain them.
EXPECTED_MISSING = set()


def public_callables():
    """(owner, name, callable as reached, whether the stub lists a leading cls) of the package."""
    for name in cim._DEFINITION_ORDER:
        obj = getattr(cim, name, None)
        if obj is None:
            continue
        if not isinstance(obj, type):
            if callable(obj):
                yield "", name, obj
            continue
        seen = set()
        for klass in own_classes(obj) or [obj]:
            for attr, value in vars(klass).items():
                if attr.startswith("_pybind11") or attr in ("__doc__", "__module__", "__dict__", "__weakref__") \
                        or attr in seen:
                    continue
                seen.add(attr)
                if isinstance(value, (staticmethod, classmethod)):
                    yield name, attr, value.__func__
                elif callable(value) and not isinstance(value, type):
                    yield name, attr, getattr(obj, attr)


def stub_params(node):
    """The parameters of a stub function: (name, kind, default) with default None when absent,
    Ellipsis when the stub writes `...`, else the literal."""
    a = node.args
    out = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for i, (arg, d) in enumerate(zip(positional, defaults)):
        kind = "POSITIONAL_ONLY" if i < len(a.posonlyargs) else "POSITIONAL_OR_KEYWORD"
        out.append((arg.arg, kind, None if d is None else ast.literal_eval(d)))
    if a.vararg:
        out.append((a.vararg.arg, "VAR_POSITIONAL", None))
    for arg, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, "KEYWORD_ONLY", None if d is None else ast.literal_eval(d)))
    if a.kwarg:
        out.append((a.kwarg.arg, "VAR_KEYWORD", None))
    return out


def live_params(sig):
    return [(p.name, p.kind.name, None if p.default is p.empty else p.default) for p in sig.parameters.values()]


def stub_functions():
    """(owner, name) -> FunctionDef of the stub; owner "" for module functions."""
    found = {}
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            found[("", node.name)] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[(node.name, item.name)] = item
    return found


def test_every_public_callable_has_the_signature_the_stub_shows():
    stubbed = stub_functions()
    missing, differing, still_missing = [], [], set()
    for owner, name, func in public_callables():
        key = owner or name
        try:
            sig = inspect.signature(func)
        except (TypeError, ValueError):
            (still_missing.add(key) if key in EXPECTED_MISSING else missing.append(f"{owner}.{name}"))
            continue
        node = stubbed.get((owner, name))
        if node is None or key in EXPECTED_MISSING:
            continue
        live = live_params(sig)
        stub = stub_params(node)
        # A default the stub writes as `...` only says that there is one.
        stub = [(n, k, d if d is not Ellipsis else next((ld for ln, _, ld in live if ln == n), d))
                for n, k, d in stub]
        if stub != live:
            differing.append(f"{owner}.{name}: stub {stub} != live {live}")
    assert missing == [], f"no text signature: {missing}"
    assert differing == []
    assert still_missing == EXPECTED_MISSING, f"now carry signatures: {sorted(EXPECTED_MISSING - still_missing)}"


@pytest.mark.parametrize("func, text", [
    (cim.MLP.train, "(self, X, y, X_val=None, y_val=None, epochs=1000, lr=0.01, momentum=0.9, verbose=True, "
                    "mode='classification')"),
    (cim.MLP.from_sizes, "(input_dim, hidden, output_dim, activation='relu', output_activation=None, seed=0, "
                         "init='auto', lr=0.001)"),
    (cim.QATDense.__init__, "(self, *args, qcfg=None, **kwargs)"),
    (cim.calibrated_init, "(sizes, X, seed=0, *, gain_slope=0.2, last_layer_var=1.0, align=True, max_samples=4096, "
                          "return_info=False, bits=None, base='auto', flat_max_bits=2)"),
    (cim.Activation.softmax, "(x)"),
    (cim.RateLimiter(5).get_wait_time, "(key=None)"),
])
def test_signatures_reach_help_and_leave_the_docstring_alone(func, text):
    assert str(inspect.signature(func)) == text
    doc = func.__doc__
    assert doc is None or not doc.startswith(func.__name__ + "(")
    assert f"{func.__name__}{text}" in pydoc.render_doc(func, renderer=pydoc.plaintext)


def test_docstrings_of_bound_methods_stay_their_own_text():
    assert cim.Dense.backward.__doc__ == "Gradient computation only. Returns (dx, {'W1': dW, 'b1': db})."
    assert cim.MLP.forward.__doc__ == "Forward pass: outputs for input rows."  # the summary help() shows
    assert cim.Dense.__init__.__name__ == "__init__"
