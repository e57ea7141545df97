"""Batch roads: the chunked core, the request batcher's road, batch hybrid and hybrid prediction."""
import threading
import time

import numpy as np
import pytest


class ChunkStub:
    """Records chunk sizes; answers rows of the class count, or fails a chosen chunk."""

    def __init__(self, classes=3, fail_at=None, width=None):
        self.sizes, self.classes, self.fail_at, self.width = [], classes, fail_at, width

    def __call__(self, ids, X):
        self.sizes.append(len(ids))
        if self.fail_at == len(self.sizes):
            raise RuntimeError("chunk broke")
        return np.full((len(ids), self.width or self.classes), 1.0 / self.classes)


@pytest.fixture
def core_pipe(pipe, models):
    FakeTransformer, _, _ = models
    pipe.model2 = FakeTransformer(np.ones((1, 3)) / 3)
    return pipe


@pytest.mark.parametrize("batch_size, sizes", [
    (32, [32, 32, 6]), ([16], [16] * 4 + [6]), ([], [32, 32, 6]), ([[8, 3]], [8] * 8 + [6]), (("abcd",), [4] * 17 + [2]),
])
def test_core_chunk_sizes(core_pipe, capsys, batch_size, sizes):
    stub = ChunkStub()
    core_pipe._process_batch_chunk = stub
    out = core_pipe._batch_prediction_core(np.zeros((70, 2)), np.zeros((70, 2)), batch_size)
    assert stub.sizes == sizes and out.shape == (70, 3)
    text = capsys.readouterr().out
    if batch_size == 32:
        assert "[=] Total samples: 70, using batch size: 32, total batches: 3" in text
        assert "(samples 64-70)" in text and "✅ Batch complete: 70 samples processed" in text


def test_core_refusals_failures_and_alignment(core_pipe, capsys):
    for bad in (0, -1, [0]):
        with pytest.raises(ValueError, match="batch_size"):
            core_pipe._batch_prediction_core(np.zeros((4, 2)), np.zeros((4, 2)), bad)
    # A failed chunk fails the batch, its error as the cause: no row of it may name a class.
    core_pipe._process_batch_chunk = ChunkStub(fail_at=2)
    with pytest.raises(RuntimeError, match=r"chunk 2/3 \(samples 2-4\): chunk broke") as err:
        core_pipe._batch_prediction_core(np.zeros((6, 2)), np.zeros((6, 2)), 2, show_progress=False)
    assert str(err.value.__cause__) == "chunk broke"
    text = capsys.readouterr()
    assert "⚠️ Chunk 2 failed: chunk broke" in text.out
    assert "Processing batch" not in text.out
    core_pipe._process_batch_chunk = lambda ids, X: np.full((len(ids), 3), np.nan)
    with pytest.raises(ValueError, match="no probability"):
        core_pipe._batch_prediction_core(np.zeros((2, 2)), np.zeros((2, 2)), 2)
    core_pipe._process_batch_chunk = ChunkStub(width=5)
    assert core_pipe._batch_prediction_core(np.zeros((2, 2)), np.zeros((2, 2)), 2).shape == (2, 3)
    assert "[=] Trimmed to 3 classes" in capsys.readouterr().out
    assert core_pipe._batch_prediction_core(np.zeros((0, 2)), np.zeros((0, 2))).shape == (0,)


def test_each_console_line_is_one_write_with_its_line_end(core_pipe, monkeypatch):
    """Another thread's write can come between two writes of one line: each line goes out whole,
    its line end included, and only the progress mark is left open."""
    class Console:
        def __init__(self):
            self.writes = []

        def write(self, text):
            self.writes.append(text)

        def flush(self):
            pass

    console = Console()
    monkeypatch.setattr("sys.stdout", console)
    core_pipe._process_batch_chunk = ChunkStub()
    core_pipe._batch_prediction_core(np.zeros((6, 2)), np.zeros((6, 2)), 2)
    progress = [w for w in console.writes if w.startswith("\r📊 Processing batch ")]
    assert len(progress) == 3 and not any("\n" in w for w in progress)
    lines = [w for w in console.writes if w not in progress]
    assert lines and all(w.endswith("\n") and w.strip() for w in lines), console.writes


def stand_in_mlp(core_pipe, FakeMLP):
    """A stand-in MLP of three classes and a data step that records the titles it is given."""
    core_pipe.model3 = FakeMLP([[0.9, 0.05, 0.05], [0.05, 0.05, 0.9], [0.3, 0.4, 0.3]])
    core_pipe.model3.performance_calculation = lambda X: 0.5
    seen = []
    core_pipe.data_preparation = lambda titles, labels=None, include_labels=False: (
        list(titles), seen.append(list(titles)) or np.eye(3)[:len(titles)])
    core_pipe.vocab = {"[PAD]": 0, "[UNK]": 1}
    core_pipe._PAD_IDX, core_pipe._UNK_IDX = 0, 1
    return seen


def test_prediction_batch_uses_the_training_features_and_leaves_labels_alone(core_pipe, models):
    FakeTransformer, FakeMLP, _ = models
    core_pipe.model2 = FakeTransformer([[0.1, 0.1, 0.8], [0.8, 0.1, 0.1], [0.2, 0.7, 0.1]])
    seen = stand_in_mlp(core_pipe, FakeMLP)
    core_pipe.max_seq_len = 4
    core_pipe.reverse_map = {"keep": 1}
    out = core_pipe.prediction_batch(["x", "y", "a b c"])
    assert seen == [["x", "y", "a b c"]] and core_pipe.reverse_map == {"keep": 1}
    assert out.shape == (3, 3) and np.isfinite(out).all()
    # per row: the more confident model's row wins
    np.testing.assert_allclose(out[0], [0.9, 0.05, 0.05])
    np.testing.assert_allclose(out[1], [0.05, 0.05, 0.9])
    assert core_pipe.prediction_batch([]) == []


def test_batch_hybrid_rows_and_saves(pipe, models, capsys):
    FakeTransformer, FakeMLP, Refuse = models
    pipe.model2 = FakeTransformer([[0.9, 0.1], [0.4, 0.6]])
    pipe.model3 = FakeMLP([[0.6, 0.4], [0.2, 0.8]])
    pipe.model3.forward = lambda X, y=None: np.array([[0.6, 0.4], [0.2, 0.8]])[:len(X)]
    pipe.model2.forward = lambda ids, embedded=False: (np.array([[0.9, 0.1], [0.4, 0.6]])[:len(ids)], None)
    pipe._cache_save_count = 0
    out = pipe._batch_hybrid_prediction(np.array([[1, 2], [3, 4]]), np.array([[1.0, 0.0], [0.0, 1.0]]), None)
    np.testing.assert_allclose(out, [[0.9, 0.1], [0.2, 0.8]])
    assert pipe._cache_save_count == 2
    pipe._batch_hybrid_prediction(np.array([[5, 6], [7, 8]]), np.array([[1.0, 1.0], [2.0, 0.0]]), None)
    assert pipe._cache_save_count == 2
    pipe.model3.forward = lambda X, y=None: np.array([[0.55, 0.45]] * len(X))
    pipe.model2.forward = lambda ids, embedded=False: (np.array([[0.5, 0.5]] * len(ids)), None)

    class Ens:
        def predict_ensemble(self, ids, X, y, method, embedded):
            return np.array([[0.1, 0.9]] * len(ids)), {}

    pipe.ensemble = Ens()
    out = pipe._batch_hybrid_prediction(np.array([[9, 9], [8, 8]]), np.array([[3.0, 3.0], [4.0, 1.0]]), None)
    np.testing.assert_allclose(out, [[0.1, 0.9]] * 2)           # flat rows: the ensemble answers
    # A Transformer of feature rows: the ensemble is handed the feature rows, not told they are
    # embedded sequences already, so it builds the Transformer's own input from them.
    pipe.model2.input_kind, pipe.model2.d_model = "features", 2
    pipe._features_to_sequence = lambda X, d_model=None: np.asarray(X, dtype=float).reshape(len(X), -1, 2)
    pipe.model2.forward = lambda seq, embedded=False: (np.array([[0.5, 0.5]] * len(seq)), None)
    seen = []

    class FeatureEns:
        def predict_ensemble(self, ids, X, y, method, embedded):
            seen.append(embedded)
            return np.array([[0.2, 0.8]] * len(ids)), {}

    pipe.ensemble = FeatureEns()
    out = pipe._batch_hybrid_prediction(np.array([[9.0, 9.0], [8.0, 8.0]]), np.array([[3.0, 3.0], [4.0, 1.0]]), None)
    np.testing.assert_allclose(out, [[0.2, 0.8]] * 2)
    assert seen == [False] and "Ensemble could not help" not in capsys.readouterr().out


def test_hybrid_prediction_roads(pipe, models, monkeypatch, capsys):
    FakeTransformer, FakeMLP, _ = models
    pipe.model2 = FakeTransformer([[0.5, 0.5]])
    pipe.agreement = False
    pipe.autonomous = False
    calls = []

    class Ens:
        def predict_ensemble(self, ids, X, y, method, embedded):
            calls.append(method)
            if method not in ("dynamic", "meta", "attention", "calibration"):
                print(f"[=] Unknown method: {method}")
                raise ValueError("Invalid ensemble method!")
            return np.array([[0.3, 0.7]]), {}

    pipe.ensemble = Ens()
    answers = iter(["y", "calibration", "N", "", "N", "fast", "Y"])
    monkeypatch.setattr("builtins.input", lambda prompt: next(answers))
    X, y = np.ones((1, 2)), np.array([1])
    pipe.hybrid_prediction(None, np.array([1, 2]), None, X, y)
    pipe.hybrid_prediction(None, np.array([1, 2]), None, X, y)
    with pytest.raises(ValueError, match="Invalid ensemble method!"):
        pipe.hybrid_prediction(None, np.array([3, 4]), None, X, y)
    pipe.hybrid_prediction(None, np.array([1, 2]), None, X, y)
    assert calls == ["calibration", "dynamic", "fast", "dynamic"] and pipe.autonomous is True
    pipe.agreement = True
    np.testing.assert_allclose(pipe.hybrid_prediction(None, np.array([1, 2]), None, X, y), [[0.3, 0.7]])
    assert len(calls) == 4                                        # the stored answer, no ensemble call

    pipe.autonomous = False
    pipe.agreement = False
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", pipe.hybrid_prediction(None, np.array([5, 6]), None, X, y)))
    t.start()
    t.join()
    assert calls[-1] == "dynamic" and pipe.autonomous is False


class Counted:
    """A sequence of `n` items that counts the items read; items past `texts` are no texts, and
    reading past the first of those fails (`after="raise"`) or does not end (`after="block"`)."""

    def __init__(self, texts, n, after="raise"):
        self.texts, self.n, self.after, self.read = list(texts), n, after, 0

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        self.read += 1
        if i < len(self.texts):
            return self.texts[i]
        if i > len(self.texts):
            if self.after == "block":
                time.sleep(120)
            raise AssertionError("an item after the first non-text was read")
        return 7


class Endless:
    """__getitem__ alone, answering a text for every index: a sequence that never ends."""

    def __getitem__(self, i):
        return "title"


@pytest.mark.parametrize("make, got", [
    (lambda: np.zeros(10 ** 6, dtype=np.int8), "int8"),
    (lambda: np.zeros((1000, 1000), dtype="U1"), "ndarray"),
    (lambda: np.array([b"Inbox - Mail"] * 1000), "bytes_"),
    (lambda: np.array(["a", 7] + ["b"] * 10 ** 5, dtype=object), "int"),
    (lambda: range(10 ** 12), "int"),
    (lambda: Counted(["a", "b"], 10 ** 12), "int"),
    (lambda: Counted(["a"], 10 ** 12, after="block"), "int"),
], ids=["int8 array", "2-D str array", "bytes array", "object array", "range", "raising after", "blocking after"])
def test_prediction_batch_refuses_a_container_of_non_texts_at_its_first_item(pipe, make, got):
    """Refused before the container is copied: an array by its type, any other sequence at its
    first item that is no text, nothing after it read."""
    texts = make()
    with pytest.raises(TypeError, match=rf"^Argument 'text' has incorrect type \(expected str, got {got}\)$"):
        pipe.prediction_batch(texts)
    if isinstance(texts, Counted):
        assert texts.read == len(texts.texts) + 1


@pytest.mark.parametrize("make", [Endless, lambda: np.array("one title"), lambda: iter(["a"])],
                         ids=["no length", "0-d array", "iterator"])
def test_prediction_batch_refuses_what_may_never_end(pipe, make):
    with pytest.raises(TypeError, match=r"^Argument 'texts' has incorrect type \(expected str or a sequence of str"):
        pipe.prediction_batch(make())


@pytest.mark.parametrize("make", [list, tuple, np.array, lambda ts: np.array(ts, dtype=object),
                                  lambda ts: Counted(ts, len(ts))],
                         ids=["list", "tuple", "numpy str", "numpy object", "sequence"])
def test_prediction_batch_reads_each_sequence_of_texts_as_its_titles(core_pipe, models, make):
    FakeTransformer, FakeMLP, _ = models
    seen = stand_in_mlp(core_pipe, FakeMLP)
    out = core_pipe.prediction_batch(make(["x y", "a \ud800 b", "x y", "c \ud83d\ude00"]))
    # each title once, as a plain str: a lone surrogate read as U+FFFD, a pair as its character
    assert seen == [["x y", "a \ufffd b", "c \U0001F600"]]
    assert all(type(t) is str for t in seen[0])
    assert out.shape == (4, 3) and np.isfinite(out).all()
