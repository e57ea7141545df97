"""Every native entry is a native road, so a program that ends with one in flight waits for it or
parks it. Two readings: the census of the binding sources of every group (tools/native_entries.py),
where an entry without the door must be one its EXEMPT list names with a reason; and, at run
time, the walk of the RoadClass classes (the model store, the agent link), which also meets their
properties and constructors."""
import sys
import types
from pathlib import Path

import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import _core

TOOLS = Path(__file__).resolve().parents[2] / "tools"


def native_entries(cls):
    """Names of the class's own attributes that run native code when called."""
    native = types.BuiltinFunctionType
    for name, obj in vars(cls).items():
        if name == "_pybind11_conduit_v1_":
            continue  # pybind11's own hook for other extensions, on every class it binds
        if isinstance(obj, native) or isinstance(getattr(obj, "__func__", None), native):
            yield name  # methods (instancemethod wrappers), static and class methods
        elif isinstance(obj, property) and any(isinstance(f, native) for f in (obj.fget, obj.fset, obj.fdel)):
            yield name


@pytest.mark.parametrize("cls, known", [
    (cim.ModelStorage, {"__init__", "save_weights", "load_weights", "flush", "request_history_limit"}),
    (cim.AgentDistributedInference.__mro__[1], {"__init__", "_receive_message", "request_prediction_method",
                                                "_handle_client", "stop_server"}),
], ids=["ModelStorage", "AgentLinkCore"])
def test_every_native_entry_is_a_road(cls, known):
    entries = set(native_entries(cls))
    assert known <= entries  # the walk meets the class's own native attributes
    assert entries - _core._native_roads(cls) == set()


@pytest.fixture(scope="module")
def census():
    sys.path.insert(0, str(TOOLS))
    try:
        import native_entries
    finally:
        sys.path.remove(str(TOOLS))
    return native_entries, native_entries.scan()


def test_every_entry_of_every_group_goes_through_the_door(census):
    tool, rows = census
    groups = {r["group"] for r in rows}
    # the scan found the bindings of every group (a changed layout would find none)
    assert {"core", "drivers", "numeric", "agents/link", "agents/queue", "storage", "pipeline/facade",
            "pipeline/sessions", "serving/queue", "spiking"} <= groups
    assert len(rows) > 800
    missing = [f"{r['file']}:{r['line']} {r['name']}" for r in rows if not r["door"] and not tool.exempt(r)]
    assert missing == []


def test_every_exemption_is_still_an_entry_and_says_why(census):
    """A stale exemption would quietly let a new entry of the same name through."""
    tool, rows = census
    outside = {(r["file"], r["name"]) for r in rows if not r["door"]}
    assert set(tool.EXEMPT) <= outside
    assert all(why.strip() for why in tool.EXEMPT.values())
    # the loops that take the door per step inside do so
    for file, _ in (k for k, why in tool.EXEMPT.items() if "per step" in why):
        assert "NativeRoad door" in (TOOLS.parent / file).read_text()
