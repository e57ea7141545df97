"""Model store: the optional native storage module is asked first, and its failure falls back."""
import json
import sqlite3

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class Pipe:
    def _sanitize_for_storage(self, obj):
        return obj

    def _get_num_classes(self):
        return 2


class FakeNative:
    """Stands in for the native storage module: records calls, answers or fails."""

    def __init__(self, answers, fail=False):
        self.answers = answers
        self.fail = fail
        self.calls = []

    def __getattr__(self, name):
        if name not in self.answers:
            raise AttributeError(name)

        def call(*args):
            self.calls.append((name, args))
            if self.fail:
                raise RuntimeError(f"native {name} failed")
            return self.answers[name]
        return call


@pytest.fixture
def store(in_tmp):
    s = cim.ModelStorage(Pipe(), "mem", str(in_tmp / "store.db"))
    s.save_model_dict("mem", {"db": [0.25, 0.75]}, type="Pipeline")
    s.save_model_dict("mem", {"db": "attention"}, type="Transformer")
    s.save_peer_needs_dict("mem", 1, 1, ["from-db"])
    return s


def use_native(monkeypatch, fake):
    monkeypatch.setattr(cim, "_NATIVE_STORAGE_AVAILABLE", True)
    monkeypatch.setattr(cim, "wc", fake, raising=False)


# method call, native function, native answer, result on the native road, result on the database road
OPS = {
    "load_model_dict": (lambda s: s.load_model_dict("mem"), "load_and_validate_model_dict",
                        '{"native": [0.5, 0.5]}', {"native": [0.5, 0.5]}, {"db": [0.25, 0.75]}),
    "load_transformer_dict": (lambda s: s.load_transformer_dict("mem"), "load_attention_dict",
                              {"native": "attention"}, {"native": "attention"}, {"db": "attention"}),
    "load_agent_id": (lambda s: s.load_agent_id("mem"), "load_agent_id", ["native-id"], ["native-id"],
                      ["from-db"]),
    "memory_exists": (lambda s: s.memory_exists("mem", type="Peer"), "verify_memory_exist", "yes", "yes", True),
    "_parse_array_string": (lambda s: s._parse_array_string("[1 2]"), "parse_array_string", "parsed", "parsed",
                            "array"),
}


@pytest.mark.parametrize("op", OPS)
def test_native_road_is_taken_first(store, monkeypatch, capsys, op):
    call, name, answer, native_result, _ = OPS[op]
    fake = FakeNative({name: answer})
    use_native(monkeypatch, fake)
    assert call(store) == native_result
    assert len(fake.calls) == 1 and fake.calls[0][0] == name
    assert fake.calls[0][1][0] == store.get_database_path()  # the store's one resolved file


@pytest.mark.parametrize("op", OPS)
def test_native_failure_falls_back_to_the_database(store, monkeypatch, capsys, op):
    call, name, answer, _, db_result = OPS[op]
    use_native(monkeypatch, FakeNative({name: answer}, fail=True))
    got = call(store)
    if db_result == "array":
        np.testing.assert_array_equal(got, np.float32([1, 2]))
    else:
        assert got == db_result
    if op != "memory_exists":
        assert f"native {name} failed" in capsys.readouterr().out


def test_flag_without_the_module_uses_the_database(store, monkeypatch):
    monkeypatch.setattr(cim, "_NATIVE_STORAGE_AVAILABLE", True)
    monkeypatch.delattr(cim, "wc", raising=False)
    assert store.load_model_dict("mem") == {"db": [0.25, 0.75]}
    assert store.memory_exists("mem", type="Transformer") is True


def test_model_dict_save_goes_native_or_falls_back(store, monkeypatch, capsys):
    fake = FakeNative({"save_pipelines_dict": "ignored"})
    use_native(monkeypatch, fake)
    assert store.save_model_dict("mem", {"a": np.array([1.0, 2.0])}, type="Pipeline", model_type="probs") is None
    assert fake.calls == [("save_pipelines_dict",
                           (store.get_database_path(), "mem", "probs", json.dumps({"a": [1.0, 2.0]})))]
    con = sqlite3.connect(store.db_path)
    count = lambda: con.execute("SELECT COUNT(*) FROM model_storage").fetchone()[0]
    assert count() == 1
    assert "saved as dict (ID: None)" in capsys.readouterr().out

    fake.fail = True
    new_id = store.save_model_dict("mem", {"a": 3}, type="Pipeline")
    assert isinstance(new_id, int) and count() == 2
    con.close()
    assert "[!] Cant save Pipelines dictionary due to: native save_pipelines_dict failed" in capsys.readouterr().out


def test_native_model_dict_load_is_repaired_and_none_means_absent(store, monkeypatch):
    fake = FakeNative({"load_and_validate_model_dict": "[0.4, 0.6]"})
    use_native(monkeypatch, fake)
    got = store.load_model_dict("mem")
    np.testing.assert_array_equal(got["_cached_probs"], [0.4, 0.6])
    assert fake.calls[0][1][1:] == ("mem", 2)
    fake.answers["load_and_validate_model_dict"] = None
    assert store.load_model_dict("mem") is None


def test_native_parsing_sees_every_text_of_a_retrieval(store, monkeypatch, capsys):
    store.save_model_dict("many", {"a": "x\ty", "b": ["[1]", "[2]"], "c": 3}, type="Pipeline")
    fake = FakeNative({"parse_array_string": "N", "load_and_validate_model_dict": None})
    use_native(monkeypatch, fake)
    monkeypatch.setattr(cim, "_NATIVE_STORAGE_AVAILABLE", False)
    loaded = store.load_model_dict("many")
    monkeypatch.setattr(cim, "_NATIVE_STORAGE_AVAILABLE", True)
    capsys.readouterr()
    assert store._convert_to_arrays(loaded) == {"a": "N", "b": ["N", "N"], "c": 3}
    assert [args[1] for _, args in fake.calls] == ["x\ty", "[1]", "[2]"]
    assert capsys.readouterr().out.count("[+] Data successfully parsed!") == 3
