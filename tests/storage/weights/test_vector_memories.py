"""HNSW indices and per-head memories as JSON rows: reloaded objects answer as the saved
ones did, incomplete rows are refused whole, and the objects are found through the pipeline."""
import json

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


def filled_index(seed=3, n=60, dim=8):
    idx = cim.HNSW(dim, M=4, ef_construction=20, seed=seed)
    for v in np.random.default_rng(seed).normal(size=(n, dim)):
        idx.insert(v)
    return idx


def filled_memory(heads=2, seed=1):
    mem = cim.PerHeadMemory(heads, 4, capacity=100, memory_k=3, seed=seed)
    rng = np.random.default_rng(seed)
    mem.write(rng.normal(size=(2, heads, 10, 4)), rng.normal(size=(2, heads, 10, 4)))
    return mem


def index_state(idx):
    return (idx.dim, idx.M, idx.ef_construction, idx.metric, idx.seed, [v.tolist() for v in idx.vectors],
            idx.neighbors, idx.max_level_of, idx.entry_point, idx.max_level)


def test_hnsw_round_trip(store, capsys):
    idx = filled_index()
    store.save_hnsw_memory("mem", index=idx)
    assert "[||] All HNSW Setup dictionary saved!" in capsys.readouterr().out
    target = filled_index(seed=9, n=5, dim=8)
    assert store.load_hnsw_setup("mem", index=target) is None
    out = capsys.readouterr().out
    assert "[+] HNSW Setup memory is found!" in out and "[+] All HNSW Setups are loaded!" in out
    assert index_state(target) == index_state(idx)
    for q in np.random.default_rng(4).normal(size=(5, 8)):
        assert target.search(q, k=5) == idx.search(q, k=5)
    # The level generator continues the saved sequence.
    assert [target._rng.random() for _ in range(3)] == [idx._rng.random() for _ in range(3)]
    new = np.random.default_rng(5).normal(size=8)
    assert target.insert(new) == idx.insert(new) and target.neighbors == idx.neighbors


def test_per_head_round_trip_into_another_head_count(store, capsys):
    mem = filled_memory(heads=2)
    store.save_memory_head("mem", memory=mem)
    assert "[||] All kNN-Memory heads dictionary saved!" in capsys.readouterr().out
    target = cim.PerHeadMemory(3, 4, memory_k=8)
    store.load_head_memory_setup("mem", memory=target)
    assert "[+] All Per-Head Memory Setups are loaded!" in capsys.readouterr().out
    assert (target.n_heads, target.memory_k, len(target.indices), len(target.values), target._count) == \
        (2, 3, 2, 2, [20, 20])
    assert target.to_dict() == mem.to_dict()
    Q = np.random.default_rng(7).normal(size=(1, 2, 3, 4))
    for got, want in zip(target.retrieve(Q), mem.retrieve(Q)):
        assert np.array_equal(got, want)
    more = np.random.default_rng(8).normal(size=(1, 2, 2, 4))
    target.write(more, more)
    mem.write(more, more)
    assert target.to_dict() == mem.to_dict()


def test_hnsw_rows_of_a_name_and_null_names(store, kit, capsys):
    idx = filled_index(n=5)
    store.save_hnsw_memory("mem", "other", index=idx)
    store.save_hnsw_memory("mem", index=idx)
    store.save_hnsw_memory(None, index=idx)
    store.save_hnsw_memory(None, index=idx)
    assert kit.rows(store, "hnsw_weight_storage") == [("mem", "other", 0), ("mem", "HNSW", 1), (None, "HNSW", 1),
                                                      (None, "HNSW", 1)]
    assert store.load_hnsw_setup(None, index=idx) is False
    assert store.load_hnsw_setup("never", index=idx) is False
    assert "[=] No saved weights for never" in capsys.readouterr().out


def hnsw_dict():
    return filled_index(n=6).to_dict()


def drop(key):
    def spoil(d):
        del d[key]
    return spoil


def spoil_dim(d):
    d["dim"] = 5


def spoil_levels(d):
    d["max_level_of"] = d["max_level_of"][:-1]


def spoil_link(d):
    d["neighbors"][0][0] = [99]


def spoil_rng(d):
    d["rng_state"] = [3, "not a state", None]


@pytest.mark.parametrize("spoil", [drop("metric"), drop("rng_state"), spoil_dim, spoil_levels, spoil_link, spoil_rng],
                         ids=["no-metric", "no-rng-state", "wrong-dim", "short-levels", "link-to-nowhere", "bad-rng"])
def test_incomplete_hnsw_rows_are_refused_whole(store, kit, capsys, spoil):
    d = hnsw_dict()
    spoil(d)
    kit.put_row(store, "mem", "HNSW", json.dumps(d), table="hnsw_weight_storage")
    target = filled_index(seed=11, n=7)
    before, rng = index_state(target), target._rng.getstate()
    assert store.load_hnsw_setup("mem", index=target) is None
    assert "[!] Cant load any HNSW Setups due to: " in capsys.readouterr().out
    assert index_state(target) == before and target._rng.getstate() == rng


def test_hnsw_row_that_is_not_json(store, kit, capsys):
    kit.put_row(store, "mem", "HNSW", "{not json", table="hnsw_weight_storage")
    target = filled_index(n=4)
    before = index_state(target)
    assert store.load_hnsw_setup("mem", index=target) is None
    assert "[!] Cant load any HNSW Setups due to: Expecting property name" in capsys.readouterr().out
    assert index_state(target) == before


def heads_dict():
    return filled_memory().to_dict()


def spoil_count(d):
    d["count"][0] += 1


def spoil_heads(d):
    d["n_heads"] = 3


def spoil_ragged_values(d):
    d["values"][1][0] = [1.0]


def spoil_head_index(d):
    del d["indices"][1]["neighbors"]


@pytest.mark.parametrize("spoil", [drop("values"), drop("k"), spoil_count, spoil_heads, spoil_ragged_values,
                                   spoil_head_index],
                         ids=["no-values", "no-k", "count", "n-heads", "ragged-values", "head-index"])
def test_incomplete_head_rows_are_refused_whole(store, kit, capsys, spoil):
    d = heads_dict()
    spoil(d)
    kit.put_row(store, "mem", "memory_head", json.dumps(d), table="head_memory_storage")
    target = filled_memory(seed=5)
    before = target.to_dict()
    indices, values = target.indices, target.values
    assert store.load_head_memory_setup("mem", memory=target) is None
    assert "[!] Cant load any Weights due to: " in capsys.readouterr().out
    assert target.to_dict() == before and target.indices is indices and target.values is values


class Holder:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def test_per_head_memory_is_found_through_the_pipeline(store, pipe, kit, capsys):
    knn = cim.KNNAugmentedTransformer(40, d_model=8, n_heads=2, num_classes=3)
    knn.memory = filled_memory()
    pipe.knn_tf = knn
    store.save_memory_head("mem")
    saved = knn.memory.to_dict()
    knn.memory = cim.PerHeadMemory(2, 4)
    store.load_head_memory_setup("mem")
    assert knn.memory.to_dict() == saved

    pipe.knn_tf = None
    pipe.model2 = Holder(memory=cim.PerHeadMemory(2, 4))
    store.load_head_memory_setup("mem")
    assert pipe.model2.memory.to_dict() == saved

    pipe.model2 = kit.transformer()  # a plain Transformer holds no memory
    with pytest.raises(AttributeError):
        store.save_memory_head("mem")
    assert len(kit.rows(store, "head_memory_storage")) == 1
    assert store.load_head_memory_setup("mem") is None
    out = capsys.readouterr().out
    assert "[+] Memory head setup is found!" in out and "[!] Cant load any Weights due to: " in out


def test_hnsw_index_is_found_through_the_pipeline(store, pipe, kit, capsys):
    idx = filled_index(n=8)
    pipe.model2 = Holder(memory=Holder(hnsw_arch=idx))
    store.save_hnsw_memory("mem")
    target = filled_index(seed=2, n=3)
    pipe.model2.memory.hnsw_arch = target
    store.load_hnsw_setup("mem")
    assert index_state(target) == index_state(idx)

    pipe.model2 = kit.transformer()
    with pytest.raises(AttributeError):
        store.save_hnsw_memory("mem")
    assert len(kit.rows(store, "hnsw_weight_storage")) == 1
    assert store.load_hnsw_setup("mem") is None
    assert "[!] Cant load any HNSW Setups due to: " in capsys.readouterr().out
