"""Memory writers under concurrency, settings, weights and pickle export."""
import json
import os
import threading

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class Store:
    def __init__(self, fail=False):
        self.saved, self.fail = [], fail

    def save_model_dict(self, name, memory, type, model_type):
        if self.fail:
            raise RuntimeError("disk full")
        self.saved.append((name, json.loads(json.dumps({k: [np.asarray(x).tolist() for x in v]
                                                        for k, v in memory.items()})), type, model_type))

    def load_weights(self, name):
        return (self.loaded, None, None, None)

    def save_weights(self, name, model_type):
        if self.fail:
            raise RuntimeError("no table")
        self.saved.append((name, model_type))


@pytest.fixture
def pipe():
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.memory_name = "mem"
    p.memory = None
    p.storage = Store()
    p.trained = False
    p._memory_lock = threading.RLock()
    return p


def test_writers_keep_pairs_and_share_the_result(pipe, capsys):
    out = np.ones((1, 3)) / 3
    pipe.modular_prediction_saving(np.array([[1, 2]]), np.zeros((1, 4)), out)
    assert set(pipe.memory) == {"TW", "MW"} and pipe.memory["TW"][1] is pipe.memory["MW"][1]
    pipe.modular_probability_saving(np.array([[1, 2]]), np.zeros((1, 4)), out)
    assert set(pipe.memory) == {"TW", "MW", "TP", "MP"}
    assert set(pipe.storage.saved[-1][1]) == {"TW", "MW", "TP", "MP"} and pipe.storage.saved[-1][3] == "probs"
    assert capsys.readouterr().out.count("🚀") == 2


@pytest.mark.parametrize("old, lines", [
    ([1, 2], ["[!] Warning: memory was <class 'list'>, converting to dict"]),
    (np.ones((3, 4)), ["[!] Warning: memory was <class 'numpy.ndarray'>, converting to dict",
                       "[!] Converting memory from array to dict, old shape: (3, 4)"]),
])
def test_foreign_memory_is_replaced(pipe, capsys, old, lines):
    pipe.memory = old
    pipe.modular_prediction_saving([Ellipsis, 1], [2], "label")
    out = capsys.readouterr().out.splitlines()
    assert out[1:1 + len(lines)] == lines and set(pipe.memory) == {"TW", "MW"}   # after the sanitiser line
    assert pipe.memory["TW"] == ([1], "label")


def test_store_failures_are_reported(pipe, capsys):
    pipe.storage = Store(fail=True)
    pipe.modular_prediction_saving([1], [2], [3])
    assert capsys.readouterr().out.splitlines() == ["🚀 Memory Prediction Added!", "[!] Cant save model memory: disk full"]
    pipe.modular_probability_saving([1], [2], [3])
    assert capsys.readouterr().out.splitlines() == ["[!] Failed to save memory: disk full"]
    assert set(pipe.memory) == {"TW", "MW", "TP", "MP"}


def test_concurrent_writers_leave_consistent_pairs(pipe):
    def work(t):
        for i in range(30):
            v = float(t * 100 + i)
            writer = pipe.modular_prediction_saving if t % 2 else pipe.modular_probability_saving
            writer(np.array([v]), np.array([v]), np.array([v]))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    mem = pipe.memory
    assert mem["TW"][1] is mem["MW"][1] and mem["TP"][1] is mem["MP"][1]
    for _, stored, _, _ in pipe.storage.saved:
        for a, b in (("TW", "MW"), ("TP", "MP")):
            if a in stored:
                assert stored[a] == stored[b]


def test_settings_weights(pipe, capsys):
    pipe.model_setup()
    assert (pipe.mlp_lr, pipe.lstm_training_epochs, pipe.lstm_lr, pipe.error_decay) == (0.1, 200, 0.5, 0.75)
    pipe.storage.loaded = False
    assert pipe.load_model_memory() == (False, None, None, None) and pipe.trained is False
    pipe.storage.loaded = "lstm"
    pipe.load_model_memory()
    assert pipe.trained is True and "[>] Proper Models Weights loaded: lstm" in capsys.readouterr().out
    pipe.save_weights("agent_memory")
    assert pipe.storage.saved[-1] == ("agent_memory", "Pipeline")
    pipe.storage.fail = True
    with pytest.raises(RuntimeError, match="no table"):  # a save that did not write says so and raises
        pipe.save_weights("x")
    assert "[>] Failed to save Weights due to: no table" in capsys.readouterr().out


def answer(monkeypatch, text):
    monkeypatch.setattr("builtins.input", lambda prompt: text)


@pytest.mark.parametrize("typed, expected", [
    (" CANCEL ", "|| Save cancelled."),
    ('"quoted.pkl"', "✓ Successfully saved to: quoted.pkl"),
    ("missing/dir/x.pkl", "✗ Invalid path: Directory does not exist: missing/dir"),
    ("", "✗ Save failed: "),
])
def test_pickle_dialogue(pipe, in_tmp, monkeypatch, capsys, typed, expected):
    answer(monkeypatch, typed)
    pipe.safe_pickle_save_with_feedback({"a": 1}, None)
    assert expected in capsys.readouterr().out
    assert not [f for f in os.listdir(".") if f.startswith(".")]


def test_pickle_directory_home_and_read_only(pipe, in_tmp, monkeypatch, capsys, tmp_path):
    os.mkdir("out")
    answer(monkeypatch, "out")
    pipe.safe_pickle_save_with_feedback([1], "suggested.pkl")
    out = capsys.readouterr().out
    assert "|| Suggested path: suggested.pkl" in out and "|| Using filename: data_" in out
    assert len(os.listdir("out")) == 1
    monkeypatch.setenv("HOME", str(in_tmp))
    answer(monkeypatch, "~/home.pkl")
    pipe.safe_pickle_save_with_feedback([1], "")
    assert os.path.exists(in_tmp / "home.pkl")
    open("ro.pkl", "w").write("x")
    os.chmod("ro.pkl", 0o444)
    if os.access("ro.pkl", os.W_OK):
        pytest.skip("running as a user that may write read-only files")
    answer(monkeypatch, "ro.pkl")
    pipe.safe_pickle_save_with_feedback([1], None)
    assert "File exists but is not writable" in capsys.readouterr().out


def test_failed_dump_keeps_the_old_file_and_never_follows_a_link(pipe, in_tmp, monkeypatch, capsys, tmp_path):
    open("good.pkl", "wb").write(b"old contents")
    answer(monkeypatch, "good.pkl")
    pipe.safe_pickle_save_with_feedback(lambda: None, None)       # not picklable
    assert "✗ Save failed" in capsys.readouterr().out
    assert open("good.pkl", "rb").read() == b"old contents"
    assert not [f for f in os.listdir(".") if f.endswith(".tmp")]
    target = tmp_path.parent / "victim.txt"
    os.symlink(target, f".test_write_{os.getpid()}")
    assert pipe.validate_writable_path("x.pkl") == (True, "Path is writable")
    assert not target.exists()
