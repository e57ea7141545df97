"""Every native entry is a native road, so a program that ends with one in flight waits for it or
parks it. Two readings: the census of the binding sources of every group (tools/native_entries.py),
which reads the door where it is built (the entry's own guard, or the helper's that binds it, whose
definition it reads too) and where an entry without the door must be one its EXEMPT list names;
and, at run time, calls of the RoadClass classes' entries (the model store, the agent link), each
of which the guard itself notes (`_core._road_trace`) when the call goes through it."""
import shutil
import subprocess
import sys
import types
from pathlib import Path

import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import _core

ROOT = Path(__file__).resolve().parents[2]
TOOLS = ROOT / "tools"


def native_callables(cls):
    """(attribute, function) for every function of the class's own attributes that runs native
    code: methods (instancemethod wrappers), static and class methods, property accessors."""
    native = types.BuiltinFunctionType
    for name, obj in vars(cls).items():
        if name == "_pybind11_conduit_v1_":
            continue  # pybind11's own hook for other extensions, on every class it binds
        if isinstance(obj, native):
            yield name, obj
        elif isinstance(getattr(obj, "__func__", None), native):
            yield name, obj.__func__
        elif isinstance(obj, property):
            yield from ((f"{name}.{part}", f) for part in ("fget", "fset", "fdel")
                        if isinstance(f := getattr(obj, part), native))


def knock(fn):
    """Calls fn with a receiver of no class of the package and 0 to 15 more arguments: the call
    whose arity fits reaches the entry (its guard notes it before the arguments are converted)
    and then fails on the receiver, which is no store or link, so no entry does its work."""
    for n in range(16):
        try:
            fn(object(), *([None] * n))
        except Exception:  # the receiver or an argument is refused: what the knock expects
            pass


@pytest.fixture
def road_trace():
    _core._road_trace(True)
    try:
        yield
    finally:
        _core._road_trace(False)


@pytest.mark.parametrize("cls, known", [
    (cim.ModelStorage, {"save_weights", "load_weights", "flush", "request_history_limit.fget",
                        "request_history_limit.fset"}),
    (cim.AgentDistributedInference.__mro__[1], {"_receive_message", "request_prediction_method",
                                                "_handle_client", "stop_server"}),
], ids=["ModelStorage", "AgentLinkCore"])
def test_every_native_entry_of_a_road_class_goes_through_its_guard(road_trace, monkeypatch, tmp_path, cls, known):
    monkeypatch.chdir(tmp_path)
    entries = dict(native_callables(cls))
    entries.pop("__init__")  # a constructor refuses a foreign receiver before any guard: made below
    assert known <= set(entries)  # the walk meets the class's own native attributes
    for fn in entries.values():
        knock(fn)
    assert [name for name, fn in entries.items() if not _core._road_entered(fn)] == []


def test_the_trace_tells_an_entry_without_the_guard(road_trace, tmp_path):
    # a queue's publish is exempt (it takes the door per step inside): its call passes no guard
    queue_class = cim.ThreadedMessageQueue
    knock(queue_class.publish)
    knock(queue_class.get_stats)
    assert not _core._road_entered(queue_class.publish)
    assert _core._road_entered(queue_class.get_stats)
    # constructors too, on a real object
    storage = cim.ModelStorage(None, "trace", db_path=str(tmp_path / "trace.db"))
    assert _core._road_entered(cim.ModelStorage.__init__)
    storage.flush()
    _core._road_trace(True)  # on again: what was noted is forgotten
    assert not _core._road_entered(cim.ModelStorage.flush)


@pytest.fixture(scope="module")
def tool():
    sys.path.insert(0, str(TOOLS))
    try:
        import native_entries
    finally:
        sys.path.remove(str(TOOLS))
    return native_entries


@pytest.fixture(scope="module")
def census(tool):
    tree = tool.Tree()
    return tree, tool.scan(tree=tree)


def test_every_entry_of_every_group_goes_through_the_door(tool, census):
    tree, rows = census
    groups = {r["group"] for r in rows}
    # the scan found the bindings of every group (a changed layout would find none)
    assert {"core", "drivers", "numeric", "agents/link", "agents/queue", "storage", "pipeline/facade",
            "pipeline/sessions", "serving/queue", "spiking"} <= groups
    assert len(rows) > 800
    assert sum(r["kind"] in tool.PROPERTY_KINDS for r in rows) >= 32
    assert tool.faults(rows, tree) == []


def test_every_exemption_names_one_entry_and_says_why(tool, census):
    """A stale exemption would quietly let a new entry of the same name through."""
    _, rows = census
    outside = [(r["file"], r["name"]) for r in rows if not r["door"]]
    assert sorted(tool.EXEMPT) == sorted(set(outside)) and len(outside) == len(set(outside))
    assert all(why.strip() for why in tool.EXEMPT.values())
    # the loops that take the door per step inside do so
    for file, _ in (k for k, why in tool.EXEMPT.items() if "per step" in why):
        assert "NativeRoad door" in (ROOT / file).read_text()


# A change to a copy of the sources, and what the census then names: (file, text, replacement,
# what the faults say).
GUARD = "py::call_guard<cim::NativeRoad>()"
MUTATIONS = {
    "def_method loses its guard": (
        "src/pipeline/pipeline_class.hpp", GUARD + ",\n", "\n",
        ["helper def_method lost the door", "def_method integrated_training has no door"]),
    "add_method loses its guard": (
        "src/agents/deploy/deploy_bind.hpp", GUARD + ", extra...", "extra...",
        ["helper add_method lost the door"]),
    "RoadClass::def loses its guard": (
        "src/core/road.hpp", "Base::def(name, std::forward<Func>(f), py::call_guard<NativeRoad>(), extra...)",
        "Base::def(name, std::forward<Func>(f), extra...)",
        ["helper RoadClass::def lost the door", "def save_weights has no door", "def stop_server has no door"]),
    "RoadClass's constructor loses its guard": (
        "src/core/road.hpp", "Base::def(std::move(init), py::call_guard<NativeRoad>(), extra...)",
        "Base::def(std::move(init), extra...)", ["helper RoadClass::def lost the door"]),
    "road_accessor loses its guard": (
        "src/core/road.hpp", "py::cpp_function(std::forward<Func>(f), py::call_guard<NativeRoad>())",
        "py::cpp_function(std::forward<Func>(f))",
        ["helper road_accessor lost the door", "property processing has no door"]),
    "a second lambda beside an exempt one": (
        "src/pipeline/training/lstm.cpp", "    py::object key = py::cpp_function(",
        "    py::object probe = py::cpp_function([](py::handle e) { return e; });\n"
        "    py::object key = py::cpp_function(",
        ["<lambda in extract_cache_samples> names 2 entries"]),
    "a new lambda in a file with exempt lambdas": (
        "src/agents/fallback/server.cpp", "CIM_REGISTER(2903, bind_server);",
        "CIM_REGISTER(2903, bind_server);\nvoid probe() { py::object f = py::cpp_function([]() {}); }",
        ["server.cpp:", "<lambda in probe> has no door"]),
    "a property bound without road_accessor": (
        "src/serving/manager/bind_manager_runtime.cpp", "road_accessor(&state_text)", "&state_text",
        ["property state has no door"]),
    "a property from a member pointer": (
        "src/agents/queue/bind_async_queue.cpp", '.def("get_stats",',
        '.def_readonly("max_size", &AsyncCore::dlq_cap)\n        .def("get_stats",',
        ["def_readonly property max_size has no door"]),
    "a static method on a RoadClass": (
        "src/agents/link/link_server.cpp", '    cls.def("start_server",',
        '    cls.def_static("probe", []() { return 1; });\n    cls.def("start_server",',
        ["def_static probe has no door"]),
    "a handed-out callback made without the guard": (
        "src/storage/bind_storage_common.cpp",
        '}, py::call_guard<cim::NativeRoad>());\n    return py::module_::import("json")',
        '});\n    return py::module_::import("json")', ["<lambda in json_dumps> has no door"]),
    "a guard named only in a comment": (
        "src/agents/queue/bind_async_queue.cpp",
        '.def("get_stats", &get_stats, doc("get_stats(self)"), py::call_guard<cim::NativeRoad>())',
        '.def("get_stats", &get_stats, doc("get_stats(self)") /* py::call_guard<cim::NativeRoad>() */)',
        ["def get_stats has no door"]),
}


def mutated_copy(root, file, old, new):
    shutil.copytree(ROOT / "src", root / "src")
    path = root / file
    text = path.read_text()
    assert text.count(old) == 1, f"the mutation no longer finds its place in {file}"
    path.write_text(text.replace(old, new))


@pytest.mark.parametrize("file, old, new, named", MUTATIONS.values(), ids=MUTATIONS.keys())
def test_the_census_fails_on_a_lost_door(tool, tmp_path, file, old, new, named):
    mutated_copy(tmp_path, file, old, new)
    tree = tool.Tree(tmp_path)
    found = tool.faults(tool.scan(tree=tree, marks=False), tree)
    assert found, "the census passed a copy that lost a door"
    for text in named:
        assert any(text in f for f in found), (text, found)


def test_a_plain_read_exemption_is_checked(tool):
    """An exemption as a plain read holds only for an accessor that neither releases the lock nor
    calls Python: the manager's state calls Python, so the census refuses to take it as one."""
    tree = tool.Tree()
    exemptions = dict(tool.EXEMPT)
    exemptions[("src/serving/manager/bind_manager_runtime.cpp", "property state")] = \
        "plain read: a word of the manager's state"
    rows = tool.scan(tree=tree, marks=False, exemptions=exemptions)
    state = next(r for r in rows if r["name"] == "property state")
    state["door"] = False  # as if bound without road_accessor
    assert any("exempt as a plain read, but its accessor releases the lock or calls Python" in f
               for f in tool.faults(rows, tree, exemptions))


def test_the_census_command_fails_on_a_copy_that_lost_a_door(tmp_path):
    mutated_copy(tmp_path, *MUTATIONS["def_method loses its guard"][:3])
    shutil.copytree(TOOLS, tmp_path / "tools")
    run = subprocess.run([sys.executable, "-W", "error::ResourceWarning", str(tmp_path / "tools/native_entries.py")],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 1
    assert "FAULT helper def_method lost the door" in run.stdout
    assert "ResourceWarning" not in run.stderr


def test_the_store_includes_nothing_above_core_and_models():
    """The store sits below the pipeline and the roads: what those floors share with it (the
    prediction lock, the kept rows' bounds) lives in core."""
    above = [f"{path.relative_to(ROOT)}: {line.strip()}" for path in sorted((ROOT / "src" / "storage").rglob("*.[ch]pp"))
             for line in path.read_text().splitlines()
             if line.startswith('#include "') and line.split('"')[1].split("/")[0] not in ("core", "models", "storage")]
    assert above == []
