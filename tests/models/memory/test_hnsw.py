import json
import math
import random

import numpy as np
import pytest

import CorvantisIntegratedModule as C


def brute_force(X, q, k, metric="euclidean"):
    X = np.asarray(X, dtype=np.float32)
    q = np.asarray(q, dtype=np.float32)
    if metric == "euclidean":
        d = np.linalg.norm(X - q, axis=1)
    else:
        d = 1.0 - (X @ q) / (np.linalg.norm(X, axis=1) * np.linalg.norm(q) + 1e-12)
    order = np.argsort(d, kind="stable")[:k]
    return order, d[order]


def build(X, **kw):
    idx = C.HNSW(len(X[0]), **kw)
    for x in X:
        idx.insert(x)
    return idx


def rebuild(d):
    """Rebuild an index from its record the way its owners do."""
    idx = C.HNSW(d["dim"], d["M"], d["ef_construction"], d["metric"], d["seed"])
    idx.vectors = [np.asarray(v, dtype=np.float32) for v in d["vectors"]]
    idx.neighbors = [[set(layer) for layer in node] for node in d["neighbors"]]
    idx.max_level_of = list(d["max_level_of"])
    idx.entry_point = d["entry_point"]
    idx.max_level = d["max_level"]
    version, state, gauss = d["rng_state"]
    idx._rng.setstate((version, tuple(state), gauss))
    return idx


@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
def test_complete_graph_answers_like_brute_force(metric):
    rng = np.random.default_rng(7)
    X = rng.normal(size=(30, 5)).astype(np.float32)
    idx = build(X, M=16, ef_construction=64, metric=metric, seed=1)
    for q in rng.normal(size=(20, 5)):
        got = idx.search(q, k=6, ef=64)
        want_ids, want_d = brute_force(X, q, 6, metric)
        assert [i for i, _ in got] == list(want_ids)
        np.testing.assert_allclose([d for _, d in got], want_d, rtol=1e-5, atol=1e-6)
        assert all(isinstance(i, int) and isinstance(d, float) for i, d in got)


@pytest.mark.parametrize("dim", [8, 64])
def test_recall_at_10_on_2000_random_vectors(dim):
    rng = np.random.default_rng(dim)
    X = rng.random((2000, dim), dtype=np.float32)
    Q = rng.random((200, dim), dtype=np.float32)
    idx = build(X, seed=0)
    sq = (X ** 2).sum(1)
    hits = 0
    for q in Q:
        truth = set(np.argsort(sq - 2 * X @ q, kind="stable")[:10])
        hits += len(truth & {i for i, _ in idx.search(q, k=10)})
    assert hits / (10 * len(Q)) >= 0.95


def test_seeded_builds_repeat_and_round_trip_answers_the_same():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 6)).astype(np.float32)
    a, b = build(X, M=5, seed=11), build(X, M=5, seed=11)
    da = a.to_dict()
    assert da == b.to_dict()
    assert da == a.to_dict()  # exporting changes nothing
    json.dumps(da)
    assert list(da) == ["dim", "M", "ef_construction", "metric", "seed", "vectors", "neighbors",
                        "max_level_of", "entry_point", "max_level", "rng_state"]
    r = rebuild(json.loads(json.dumps(da)))
    for q in rng.normal(size=(30, 6)):
        assert r.search(q, k=7) == a.search(q, k=7)
    # the restored generator draws what the original would draw next
    assert r._random_level() == a._random_level()
    assert r.insert(X[0]) == a.insert(X[0]) == 300
    assert r.to_dict()["neighbors"] == a.to_dict()["neighbors"]


def test_levels_follow_the_seeded_generator():
    idx = build(np.eye(4, dtype=np.float32), M=16, seed=5)
    ref = random.Random(5)
    mL = 1.0 / np.log(16)
    assert idx.max_level_of == [int(-math.log(ref.random()) * mL) for _ in range(4)]
    assert idx.mL == pytest.approx(mL) and isinstance(idx.mL, np.float64)
    assert (idx.M, idx.M0, idx.ef_construction, idx.dim, idx.seed) == (16, 32, 100, 4, 5)


def test_empty_index_export_and_search():
    idx = C.HNSW(3, metric="dot", seed=2)
    assert idx.search([1, 2, 3], k=4, ef=9) == []  # no query is examined, no metric used
    d = idx.to_dict()
    assert d["vectors"] == d["neighbors"] == d["max_level_of"] == []
    assert d["entry_point"] == d["max_level"] == -1
    version, state, gauss = random.Random(2).getstate()
    assert d["rng_state"] == [version, list(state), gauss]


def two_nodes():
    return build([[0.0, 0.0], [3.0, 4.0]], M=2, seed=0)


@pytest.mark.parametrize(
    "query, k, ef, expected",
    [
        ([0, 0], 5, None, [(0, 0.0), (1, 5.0)]),
        ([3, 4], 1, None, [(1, 0.0)]),
        ([0, 0], 0, None, []),
        ([0, 0], -1, None, [(0, 0.0)]),  # a slice from the end
        ([0, 0], 5, 1, [(0, 0.0)]),  # a beam below k caps the answer
        ([0, 0], 5, 0, [(0, 0.0), (1, 5.0)]),
        (np.array([3.0, 4.0]), 2, None, [(1, 0.0), (0, 5.0)]),  # float64 query
    ],
)
def test_search_edges(query, k, ef, expected):
    assert two_nodes().search(query, k=k, ef=ef) == expected


def test_one_node_index_and_mutual_links():
    one = build([[1.0, 1.0]], seed=0)
    assert one.search([4.0, 5.0], k=3) == [(0, 5.0)]
    idx = two_nodes()
    shared = min(idx.max_level_of) + 1
    assert [node[:shared] for node in idx.neighbors] == [[{1}] * shared, [{0}] * shared]


def test_cosine_zero_vector_is_at_distance_one():
    idx = build([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]], metric="cosine", seed=0)
    res = dict(idx.search([0.3, -2.0, 5.0], k=2))
    assert res[0] == 1.0
    assert idx._distance(np.zeros(3, np.float32), np.ones(3, np.float32)) == 1.0


def test_unknown_metric_refuses_the_second_row_and_leaves_no_node():
    idx = C.HNSW(2, metric="dot", seed=0)
    assert idx.insert([1.0, 2.0]) == 0
    state = idx._rng.getstate()
    with pytest.raises(ValueError, match="^Unknown Metric: dot$"):
        idx.insert([2.0, 3.0])
    assert len(idx.vectors) == 1 and idx.max_level_of == [idx.max_level_of[0]]
    assert idx._rng.getstate() == state
    with pytest.raises(ValueError, match="Unknown Metric: dot"):
        idx.search([0.0, 0.0])


def test_a_row_of_another_length_is_refused_before_anything_changes():
    idx = two_nodes()
    before, state = idx.to_dict(), idx._rng.getstate()
    with pytest.raises(ValueError):
        idx.insert([1.0, 2.0, 3.0])
    with pytest.raises(ValueError):
        idx.search([1.0, 2.0, 3.0])
    assert idx.to_dict() == before and idx._rng.getstate() == state


@pytest.mark.parametrize(
    "points, candidates, m, expected",
    [
        ([[1.0], [2.0]], [(1.0, 0), (2.0, 1)], 2, [0]),  # b lies nearer to a than to the base
        ([[1.0], [-1.0]], [(1.0, 1), (1.0, 0)], 2, [0, 1]),  # equal distances: ascending id
        ([[1.0], [2.0]], [(1.0, 0), (1.0, 1)], 2, [0, 1]),  # exactly as far: still selected
        ([[1.0], [2.0]], [(1.0, 0), (2.0, 1)], 0, []),
        ([[1.0]], [], 3, []),
    ],
)
def test_neighbour_heuristic(points, candidates, m, expected):
    idx = build(points, seed=0)
    assert idx._select_neighbors_heuristic(None, candidates, m) == expected


def test_pruning_and_layer_search_keep_their_rules():
    # node 0 at the origin linked to four points on a line; a budget of 2 keeps only the
    # nearest of each direction
    idx = build([[0.0], [1.0], [2.0], [-1.0], [-3.0]], M=2, seed=0)
    idx.M0 = 2
    idx.neighbors = [[{1, 2, 3, 4}], [{0}], [{0}], [{0}], [{0}]]
    idx.max_level_of = [0] * 5
    idx.entry_point, idx.max_level = 0, 0
    idx._prune(0, 0)
    assert idx.neighbors[0] == [{1, 3}]
    res = idx._search_layer(np.array([0.0], np.float32), [1, 3], ef=1, layer=0)
    # of the two entry points at distance 1 the smaller id sits on top and is dropped for
    # node 0; more entry points than ef leave more than ef pairs, in heap order
    assert res == [(1.0, 3), (0.0, 0)]


def test_inconsistent_replacement_is_reported_not_followed():
    idx = two_nodes()
    idx.neighbors = [[{7}], [{0}]]
    with pytest.raises(IndexError):
        idx.search([0.0, 0.0])
