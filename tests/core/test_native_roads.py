"""Every native entry of the classes whose methods all wait or call back into Python (the model
store, the agent link) is a native road, so a program that ends with one in flight waits for it
or parks it: the walk of each class's own attributes meets no native method, property or
constructor that was bound without the road's guard."""
import types

import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import _core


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
