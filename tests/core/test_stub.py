"""The shipped type stub must describe the package as built: every bound name, and the
methods of every class, so that type checkers and editors see what callers can use."""
import ast
import importlib.resources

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
    top = {node.name: node for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    for name in cim._DEFINITION_ORDER:
        if not hasattr(cim, name):
            continue
        assert name in top, f"{name} is bound but missing from the stub"
        obj = getattr(cim, name)
        if isinstance(obj, type) and type(obj).__name__ == "pybind11_type":
            stubbed = {n.name for n in top[name].body if isinstance(n, ast.FunctionDef)}
            methods = {a for a, v in vars(obj).items() if callable(v) and not a.startswith("_pybind11")}
            assert methods <= stubbed | {"__init__"}, f"{name}: {sorted(methods - stubbed)} missing"
