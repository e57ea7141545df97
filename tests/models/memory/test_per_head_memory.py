import json

import numpy as np
import pytest

import CorvantisIntegratedModule as C


def keys(B, H, S, D, seed=0):
    return np.random.default_rng(seed).normal(size=(B, H, S, D))


@pytest.mark.parametrize(
    "as_query",
    [lambda q: q, lambda q: q.astype(np.float32), lambda q: np.asfortranarray(q)],
    ids=["float64", "float32", "strided"],
)
def test_retrieval_matches_brute_force_nearest_first(as_query):
    K, V = keys(2, 2, 10, 4, 1), keys(2, 2, 10, 4, 2)
    mem = C.PerHeadMemory(2, 4, capacity=100, memory_k=5)
    mem.write(K, V)
    Q = keys(3, 2, 4, 4, 3)
    K_mem, V_mem, mask = mem.retrieve(as_query(Q))
    assert K_mem.dtype == V_mem.dtype == mask.dtype == np.float32
    assert K_mem.shape == V_mem.shape == (3, 2, 4, 5, 4) and mask.shape == (3, 2, 4, 5)
    for h in range(2):
        stored_k = K[:, h].reshape(-1, 4).astype(np.float32)
        stored_v = V[:, h].reshape(-1, 4)
        for b in range(3):
            for s in range(4):
                q = Q[b, h, s].astype(np.float32)
                order = np.argsort(np.linalg.norm(stored_k - q, axis=1), kind="stable")[:5]
                np.testing.assert_array_equal(K_mem[b, h, s], stored_k[order])
                np.testing.assert_array_equal(V_mem[b, h, s], stored_v[order].astype(np.float32))
    assert mask.all()


def test_memory_state_and_record():
    mem = C.PerHeadMemory(3, 4)
    assert mem.evict_batch == 400 and mem._head_seeds == [42, 43, 44] == mem.proper_seed
    assert mem.proper_seed is not mem._head_seeds
    assert [i.seed for i in mem.indices] == [42, 43, 44]
    d = mem.to_dict()
    assert list(d) == ["n_heads", "head_dim", "capacity", "k", "metric", "evict_batch", "seed",
                       "head_seeds", "indices", "values", "count"]
    assert d["values"] == [[], [], []] and d["count"] == [0, 0, 0]
    assert d["head_seeds"] is mem._head_seeds and d["count"] is mem._count
    mem.write(keys(1, 3, 2, 4), keys(1, 3, 2, 4, 9))
    d = json.loads(json.dumps(mem.to_dict()))
    assert d["count"] == [2, 2, 2] and len(d["indices"][1]["vectors"]) == 2
    np.testing.assert_array_equal(d["values"][1], keys(1, 3, 2, 4, 9)[0, 1])


@pytest.mark.parametrize(
    "capacity, fraction, batch",
    [(4000, 0.1, 400), (10000, 0.1, 1000), (2000, 0.1, 200), (19, 0.1, 1), (20, 0.1, 2), (0, 0.1, 1), (10, 0.3, 3)],
)
def test_evict_batch(capacity, fraction, batch):
    assert C.PerHeadMemory(1, 2, capacity=capacity, evict_fraction=fraction).evict_batch == batch


def filled(n, capacity=100, evict_fraction=0.1, D=3, H=1):
    mem = C.PerHeadMemory(H, D, capacity=capacity, memory_k=8, evict_fraction=evict_fraction)
    K = np.arange(n * D * H, dtype=float).reshape(1, H, n, D)
    mem.write(K, K + 0.5)
    return mem, K


@pytest.mark.parametrize(
    "case, expected_counts",
    [
        ("new memory", [0]),
        ("three entries", [3]),
        ("capacity 4, ten positions", [4]),
        ("capacity 4, written twice", [4]),
        ("capacity 0", [0]),
        ("evict 3 of 10", [7]),
        ("evict all", [0]),
        ("short head axis", [2, 0]),
    ],
)
def test_counts_masks_and_eviction(case, expected_counts):
    if case == "new memory":
        mem = C.PerHeadMemory(1, 3)
    elif case == "three entries":
        mem, _ = filled(3)
    elif case == "capacity 4, ten positions":
        mem, K = filled(10, capacity=4)
        np.testing.assert_array_equal(mem.indices[0].vectors, K[0, 0, :4])
    elif case == "capacity 4, written twice":
        mem, K = filled(10, capacity=4)
        before = mem.to_dict()
        mem.write(K + 100, K)
        assert mem.to_dict() == before
    elif case == "capacity 0":
        mem, _ = filled(5, capacity=0)
        assert mem.evict_batch == 1 and mem.values == [[]]
    elif case == "evict 3 of 10":
        mem, K = filled(10, evict_fraction=0.3, capacity=10)
        mem._evict_and_rebuild(0)
        np.testing.assert_array_equal(mem.indices[0].vectors, K[0, 0, 3:])
        np.testing.assert_array_equal(mem.values[0], K[0, 0, 3:] + 0.5)
    elif case == "evict all":
        mem, _ = filled(3, capacity=10, evict_fraction=0.3)
        mem._evict_and_rebuild(0)
        assert mem.values == [[]] and mem.indices[0].entry_point == -1
    else:
        mem = C.PerHeadMemory(2, 3)
        mem.write(np.ones((1, 1, 2, 3)), np.ones((1, 1, 2, 3)))
    assert mem._count == expected_counts
    assert [len(v) for v in mem.values] == expected_counts
    assert [len(i.vectors) for i in mem.indices] == expected_counts
    n = expected_counts[0]
    Q = np.full((1, len(expected_counts), 1, 3), 1.0)
    K_mem, V_mem, mask = mem.retrieve(Q)
    np.testing.assert_array_equal(mask[0, 0, 0], [1.0] * min(n, 8) + [0.0] * (8 - min(n, 8)))
    # every filled slot holds a stored key together with its own value
    stored = {tuple(np.asarray(k, np.float32)): np.asarray(v, np.float32)
              for k, v in zip(mem.indices[0].vectors, mem.values[0])}
    for j in range(min(n, 8)):
        np.testing.assert_array_equal(V_mem[0, 0, 0, j], stored[tuple(K_mem[0, 0, 0, j])])
    assert not K_mem[0, 0, 0, n:].any() and not V_mem[0, 0, 0, n:].any()


def test_seeded_memories_repeat_and_eviction_keeps_the_head_seed():
    a, b = C.PerHeadMemory(2, 4, capacity=50), C.PerHeadMemory(2, 4, capacity=50)
    for m in (a, b):
        m.write(keys(3, 2, 10, 4, 5), keys(3, 2, 10, 4, 6))
    Q = keys(2, 2, 3, 4, 7)
    for x, y in zip(a.retrieve(Q), b.retrieve(Q)):
        np.testing.assert_array_equal(x, y)
    for m in (a, b):
        m._evict_and_rebuild(1)
    assert a.indices[1].seed == 43
    assert a.to_dict() == b.to_dict()


def test_a_refused_write_changes_nothing():
    mem, K = filled(4, H=2)
    before = mem.to_dict()
    with pytest.raises(ValueError):  # keys of another width
        mem.write(np.ones((1, 2, 1, 5)), np.ones((1, 2, 1, 5)))
    with pytest.raises(ValueError, match=r"\(1, 2, 2, 3\) does not match \(1, 2, 3, 3\)"):
        mem.write(np.ones((1, 2, 3, 3)), np.ones((1, 2, 2, 3)))  # values lack a position the keys have
    with pytest.raises(ValueError, match="not enough values to unpack"):
        mem.write(np.ones((2, 3, 3)), np.ones((2, 3, 3)))
    assert mem.to_dict() == before


def test_head_axis_longer_than_the_memory():
    mem = C.PerHeadMemory(1, 2, capacity=10)
    with pytest.raises(IndexError):
        mem.write(np.ones((1, 2, 1, 2)), np.ones((1, 2, 1, 2)))
    assert mem._count == [1]  # the heads before it are written
    with pytest.raises(ValueError, match=r"queries of shape \(1, 2, 1, 2\) .* \(1, 1, 1, 2\) expected"):
        mem.retrieve(np.ones((1, 2, 1, 2)))


class RecordingIndex(C.HNSW):
    """A Python subclass: the memory must reach it through its methods."""

    def search(self, query, k=5, ef=None):
        self.calls.append((k, ef))
        return super().search(query, k=k, ef=ef)


@pytest.mark.parametrize("memory_k, beam", [(8, 50), (64, 64)])
def test_retrieval_beam_and_stand_in_indexes(memory_k, beam):
    mem = C.PerHeadMemory(1, 2, memory_k=memory_k)
    mem.write(np.arange(6.0).reshape(1, 1, 3, 2), np.arange(6.0).reshape(1, 1, 3, 2))
    native = mem.retrieve(np.zeros((1, 1, 1, 2)))
    rec = RecordingIndex(2, seed=0)
    rec.calls = []
    for v in mem.indices[0].vectors:
        rec.insert(v)
    mem.indices[0] = rec
    through = mem.retrieve(np.zeros((1, 1, 1, 2)))
    assert rec.calls == [(memory_k, beam)]
    for x, y in zip(native, through):
        np.testing.assert_array_equal(x, y)


def test_restored_memory_retrieves_the_same():
    mem = C.PerHeadMemory(2, 3, capacity=30, memory_k=4)
    mem.write(keys(2, 2, 5, 3, 1), keys(2, 2, 5, 3, 2))
    d = json.loads(json.dumps(mem.to_dict()))
    new = C.PerHeadMemory(d["n_heads"], d["head_dim"], d["capacity"], d["k"], d["metric"], seed=d["seed"])
    for h, rec in enumerate(d["indices"]):
        idx = C.HNSW(rec["dim"], rec["M"], rec["ef_construction"], rec["metric"], rec["seed"])
        idx.vectors = [np.asarray(v, np.float32) for v in rec["vectors"]]
        idx.neighbors = [[set(layer) for layer in node] for node in rec["neighbors"]]
        idx.max_level_of, idx.entry_point, idx.max_level = rec["max_level_of"], rec["entry_point"], rec["max_level"]
        idx._rng.setstate((rec["rng_state"][0], tuple(rec["rng_state"][1]), rec["rng_state"][2]))
        new.indices[h] = idx
        new.values[h] = [np.asarray(v) for v in d["values"][h]]
    new._count = list(d["count"])
    Q = keys(2, 2, 3, 3, 4)
    for x, y in zip(mem.retrieve(Q), new.retrieve(Q)):
        np.testing.assert_array_equal(x, y)
    more = keys(1, 2, 2, 3, 8)
    mem.write(more, more)
    new.write(more, more)
    assert mem.to_dict() == new.to_dict()


def test_concurrent_retrievals_and_writes_stay_consistent():
    import threading

    def fresh():
        m = C.PerHeadMemory(2, 4, capacity=3000, memory_k=6)
        m.write(keys(20, 2, 20, 4, 1), keys(20, 2, 20, 4, 2))
        return m

    batches = [keys(2, 2, 10, 4, 100 + i) for i in range(5)]
    Q = keys(4, 2, 8, 4, 3)
    # every state a reader may see: before the writes and after each of them
    serial = fresh()
    states = [serial.retrieve(Q)]
    for batch in batches:
        serial.write(batch, batch)
        states.append(serial.retrieve(Q))

    mem = fresh()
    results, errors = [], []

    def reader():
        try:
            for _ in range(5):
                results.append(mem.retrieve(Q))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def writer():
        try:
            for batch in batches:
                mem.write(batch, batch)
        except Exception as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(4)] + [threading.Thread(target=writer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for got in results:
        assert any(all(np.array_equal(x, y) for x, y in zip(got, state)) for state in states)
    assert mem.to_dict() == serial.to_dict()


def _replace_row(values):
    values[3] = np.full(4, 5.0)


def _edit_row_in_place(values):
    values[3][:] = -2.0


def _python_list_row(values):
    values[1] = [9.0, 8.0, 7.0, 6.0]


def _reverse(values):
    values.reverse()


def _pop_and_append(values):
    values.append(values.pop(0) * 3.0)


# Retrieval may reuse value rows it read before; every kind of change to a head's value
# list after a retrieve must show in the next one.
@pytest.mark.parametrize(
    "change",
    [_replace_row, _edit_row_in_place, _python_list_row, _reverse, _pop_and_append, None],
    ids=["row replaced", "row edited in place", "python list row", "reordered", "pop and append", "list replaced"],
)
def test_retrieval_sees_every_change_to_the_value_lists(change):
    K, V = keys(2, 2, 10, 4, 1), keys(2, 2, 10, 4, 2)
    mem = C.PerHeadMemory(2, 4, capacity=100, memory_k=5)
    mem.write(K, V)
    Q = keys(2, 2, 3, 4, 3)
    mem.retrieve(Q)
    for h in range(2):
        if change is None:
            mem.values[h] = [np.asarray(v) + 1.0 for v in mem.values[h]]
        else:
            change(mem.values[h])
    _, V_mem, _ = mem.retrieve(Q)
    for h in range(2):
        stored_k = K[:, h].reshape(-1, 4).astype(np.float32)
        current = np.asarray([np.asarray(v, dtype=np.float64) for v in mem.values[h]])
        for b in range(2):
            for s in range(3):
                q = Q[b, h, s].astype(np.float32)
                order = np.argsort(np.linalg.norm(stored_k - q, axis=1), kind="stable")[:5]
                np.testing.assert_array_equal(V_mem[b, h, s], current[order].astype(np.float32))


def test_retrieval_after_more_writes_reads_the_new_rows():
    K, V = keys(1, 1, 6, 4, 1), keys(1, 1, 6, 4, 2)
    mem = C.PerHeadMemory(1, 4, capacity=100, memory_k=12)
    mem.write(K[:, :, :3], V[:, :, :3])
    Q = keys(1, 1, 2, 4, 3)
    first = mem.retrieve(Q)[2]
    assert first.sum() == 2 * 3
    mem.write(K[:, :, 3:], V[:, :, 3:])
    _, V_mem, mask = mem.retrieve(Q)
    assert mask.sum() == 2 * 6
    stored_k, stored_v = K[0, 0].astype(np.float32), V[0, 0]
    for s in range(2):
        order = np.argsort(np.linalg.norm(stored_k - Q[0, 0, s].astype(np.float32), axis=1), kind="stable")
        np.testing.assert_array_equal(V_mem[0, 0, s, :6], stored_v[order].astype(np.float32))
