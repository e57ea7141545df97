"""Verified answers: entry format, keys, eviction, persistence, exact and similarity lookup."""
import hashlib
import re
import threading

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$")


class Recorder:
    """A model store stand-in that records the saves."""

    def __init__(self, stored=None):
        self.saves = []
        self.stored = stored

    def memory_exists(self, name, type=None):
        return self.stored is not None or type == "null"

    def load_accurate_cache(self, name):
        return self.stored

    def save_accurate_cache_dict(self, name, payload):
        self.saves.append((name, len(payload)))


def test_entry_and_match_formats(pipe):
    cache = cim.AccurateAnswerCache(pipe)
    assert (cache.similarity_threshold, cache.max_size, cache.max_threshold) == (0.85, 500, 0.7)
    x = [0.25, 0.5, 0.75]
    cache.add_verified(x, [3, 4, 5], "Browser", np.float32(0.9), 2.7)
    (key, entry), = cache.cache.items()
    assert key == hashlib.md5(np.asarray(x, "<f8").tobytes()).hexdigest()
    assert list(entry) == ["x_mlp", "input_ids", "ids_hash", "prediction", "confidence", "index", "source",
                           "hit_count", "added_at", "last_hit", "_answer_models"]
    assert entry["_answer_models"] == pipe._answer_models    # the models it was confirmed under
    assert entry["x_mlp"].dtype == np.float64 and entry["index"] == 2 and type(entry["confidence"]) is float
    assert entry["ids_hash"] == hashlib.md5(np.array([3, 4, 5], dtype=np.int64).tobytes()).hexdigest()
    assert ISO.match(entry["added_at"]) and entry["last_hit"] is None and entry["hit_count"] == 0
    match = cache.lookup(x, [3, 4, 5])
    assert list(match) == ["prediction", "confidence", "index", "similarity", "source", "hit_count", "match_type"]
    assert match["match_type"] == "exact_ids" and match["similarity"] == 1.0 and match["hit_count"] == 1
    assert ISO.match(entry["last_hit"])


def test_fraction_only_differences_get_their_own_keys(pipe):
    cache = cim.AccurateAnswerCache(pipe)
    cache.add_verified([0.2, 0.9], [1], "A", 0.9, 0)
    cache.add_verified([0.7, 0.1], [2], "B", 0.9, 1)
    assert [e["prediction"] for e in cache.cache.values()] == ["A", "B"]


def test_no_ids_entry_and_ragged_ids(pipe):
    cache = cim.AccurateAnswerCache(pipe)
    cache.add_verified([1.0, 2.0], None, "A", 0.9, None)
    entry = next(iter(cache.cache.values()))
    assert entry["ids_hash"] is None and entry["input_ids"].tolist() == [None] and cache.exact_hash_index == {}
    np.testing.assert_array_equal(cache._flatten_indices([[1, 2], [3]]), [1, 2, 3])
    np.testing.assert_array_equal(cache._flatten_indices(np.arange(6).reshape(2, 3)), range(6))


def test_replaced_entry_is_not_served_for_other_ids(pipe):
    cache = cim.AccurateAnswerCache(pipe)
    cache.add_verified([1.0, 2.0], [7, 8], "first", 0.9, 0)
    cache.add_verified([1.0, 2.0], [9, 9], "second", 0.9, 1)     # same key, other text
    match = cache.lookup([5.0, -3.0], [7, 8])
    assert match is None or match["match_type"] != "exact_ids"


def test_eviction_order_and_a_full_cache_still_learns(pipe):
    cache = cim.AccurateAnswerCache(pipe, max_size=3)
    for i in range(3):
        cache.add_verified([float(i)], [i], f"p{i}", 0.9, i, source="automatic_verified")
    cache.cache[list(cache.cache)[0]]["hit_count"] = 1
    cache.add_verified([10.0], [10], "p10", 0.9, 10, source="automatic_verified")
    assert [e["prediction"] for e in cache.cache.values()] == ["p0", "p2", "p10"]   # p1: no hits, oldest
    for e in cache.cache.values():
        e["hit_count"] = 5
    cache.add_verified([11.0], [11], "p11", 0.9, 11, source="automatic_verified")
    assert "p11" in [e["prediction"] for e in cache.cache.values()] and len(cache.cache) == 3
    assert any(v in cache.cache for v in cache.exact_hash_index.values())


def test_persistence_by_source_and_restart(pipe, make_pipe):
    recorder = Recorder()
    pipe_r = make_pipe()
    pipe_r.storage = recorder
    cache = cim.AccurateAnswerCache(pipe_r)
    cache.add_verified([1.0], [1], "a", 0.9, 0, source="automatic_verified")
    cache.add_verified([2.0], [2], "b", 0.9, 0, source="automatic_x")
    assert recorder.saves == []
    cache.add_verified([3.0], [3], "c", 0.9, 0)
    assert recorder.saves == [("mem", 3)]

    real = cim.AccurateAnswerCache(pipe)
    real.add_verified(np.array([0.5, 0.25]), np.array([4, 5, 6]), "Editor", 0.8, 1)
    restarted = cim.AccurateAnswerCache(make_pipe())
    entry = next(iter(restarted.cache.values()))
    assert isinstance(entry["x_mlp"], np.ndarray) and entry["input_ids"].tolist() == [4, 5, 6]
    assert restarted.lookup([9.0, 9.0], [4, 5, 6])["prediction"] == "Editor"
    # a process whose models are others (or unknown) is not answered by those models' entry
    for models in ("b" * 32, None):
        other = cim.AccurateAnswerCache(make_pipe(models=models))
        assert len(other.cache) == 1 and other.lookup([0.5, 0.25], [4, 5, 6]) is None


def test_null_store_row_gives_an_empty_cache(pipe):
    pipe.storage = Recorder(stored=None)
    pipe.storage.memory_exists = lambda name, type=None: True
    cache = cim.AccurateAnswerCache(pipe)
    assert cache.cache == {} and cache.lookup([1.0], [1]) is None


class Scores:
    """Stand-in scoring: fixed CME and anisotropy, the pipeline's own cosine."""

    def __init__(self, pipe, cme, aniso):
        self.pipe, self.cme, self.aniso = pipe, cme, aniso

    def install(self):
        self.pipe.CME_Encoder = lambda x: self.cme
        self.pipe.anisotropy_measurement = lambda x: self.aniso


@pytest.mark.parametrize("cme, aniso, accepted", [
    (0.9, 5.0, True),            # a large anisotropy weighs at most 1: similarity stays <= 1
    (0.9, float("nan"), False),  # 0.15 as the factor: never reaches 0.85
    (0.5, 1.0, False),           # CME exactly 0.5 passes neither test
])
def test_similarity_path(pipe, cme, aniso, accepted):
    cache = cim.AccurateAnswerCache(pipe)
    cache.add_verified([1.0, 2.0, 3.0], None, "A", 0.9, 0, source="automatic_verified")
    Scores(pipe, cme, aniso).install()
    match = cache.lookup([2.0, 4.0, 6.0])
    if accepted:
        assert match["match_type"] == "feature_similarity" and match["similarity"] <= 1.0
        assert match["similarity"] == pytest.approx(1.0)
    else:
        assert match is None


def test_seq_sim_compares_the_common_prefix(pipe):
    cache = cim.AccurateAnswerCache(pipe, similarity_threshold=0.0)
    cache.add_verified([1.0, 0.0], [1, 2, 9], "A", 0.9, 0, source="automatic_verified")
    Scores(pipe, 0.9, 1.0).install()
    match = cache.lookup([1.0, 0.0], [1, 2, 3, 4])
    assert match["similarity"] == pytest.approx((1.0 + 2 / 3) / 2)


def test_equal_scores_keep_the_first_entry_and_low_confidence_never_wins(pipe):
    cache = cim.AccurateAnswerCache(pipe)
    for name, conf in (("low", 0.5), ("first", 0.9), ("second", 0.9)):
        cache.add_verified([1.0, float(len(name))], None, name, conf, 0, source="automatic_verified")
        cache.cache[list(cache.cache)[-1]]["x_mlp"] = np.array([1.0, 1.0])
    Scores(pipe, 0.9, 1.0).install()
    assert cache.lookup([1.0, 1.0])["prediction"] == "first"


def test_concurrent_adds_and_lookups(pipe):
    cache = cim.AccurateAnswerCache(pipe, max_size=50)
    errors = []

    def work(t):
        try:
            for i in range(40):
                cache.add_verified([float(t), float(i)], [t, i], f"{t}-{i}", 0.9, i, source="automatic_verified")
                cache.lookup([float(t), float(i)], [t, i])
        except Exception as e:   # pragma: no cover - a failure is reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors and len(cache.cache) == 50
    assert all(k == cache._make_key(e["x_mlp"]) for k, e in cache.cache.items())
