"""Hostile input on the vector memories: attributes removed or rebound to junk, sizes of 0
and 2**62, None, text, ragged and wrong-shaped arguments. Every case must raise the named
exception with a message that says what was wrong, leave the object as it was, and never
take the interpreter down, so the cases run in one child process that reports each case as
it finishes (a crash shows as the case it stopped at)."""
import io
import pickle

import joblib
import numpy as np
import pytest

import CorvantisIntegratedModule as C

SETUPS = {
    "none": "state = lambda: None",
    "hnsw": """
        h = C.HNSW(2, seed=1)
        for v in np.random.default_rng(0).normal(size=(12, 2)):
            h.insert(v)
        q = np.zeros(2)
        state = lambda: json.dumps([[v.tolist() for v in h.vectors], [[sorted(s) for s in n] for n in h.neighbors],
                                    h.max_level_of, h.entry_point, h.max_level, h.M, h.M0, h.ef_construction,
                                    float(h.mL), h._rng.getstate() if hasattr(h, "_rng") else None])
    """,
    "heads": """
        rng = np.random.default_rng(1)
        K, V = rng.normal(size=(2, 2, 4, 3)), rng.normal(size=(2, 2, 4, 3))
        m = C.PerHeadMemory(2, 3, capacity=50, memory_k=4)
        m.write(K, V)
        state = lambda: json.dumps([[i.to_dict() for i in m.indices], [[v.tolist() for v in vs or ()] for vs in m.values],
                                    m._count], default=repr)
    """,
    "target": """
        rng = np.random.default_rng(2)
        F, y = rng.normal(size=(6, 2)), np.array([0, 1, 2, 0, 1, 2])
        t = C.TargetMemory("classification", 3)
        t.fit(F, y)
        def state():
            return [a.tobytes() if isinstance(a, np.ndarray) else repr(a)
                    for a in (t.keys, t.targets, t.mu, t.sd, t.k, t.temperature, t.n_classes)]
    """,
}

# (id, setup, rebinding before the state is taken, action, exception, message pattern)
CASES = [
    # HNSW construction and attributes
    ("hnsw-M-2**63", "none", "", "C.HNSW(4, M=2**63)", ValueError, r"M must be an integer in \[2, .*9223372036854775808"),
    ("hnsw-M-text", "none", "", "C.HNSW(4, M='8')", TypeError, r"M must be an integer, got str"),
    ("hnsw-M-1", "none", "", "C.HNSW(4, M=1)", ValueError, r"M must be an integer in \[2,"),
    ("hnsw-ef-0", "none", "", "C.HNSW(4, ef_construction=0)", ValueError, r"ef_construction"),
    ("hnsw-dim-None", "none", "", "C.HNSW(None)", TypeError, r"dim must be an integer"),
    ("hnsw-set-M-None", "hnsw", "", "h.M = None", TypeError, r"M must be an integer"),
    ("hnsw-set-M-2**62", "hnsw", "", "h.M = 2**62", ValueError, r"M must be an integer .*4611686018427387904"),
    ("hnsw-set-mL-text", "hnsw", "", "h.mL = 'big'", TypeError, r"'mL'.*expected float, got str"),
    ("hnsw-mL-1e30", "hnsw", "h.mL = 1e30", "h.insert([0.5, 0.5])", OverflowError, r"integer"),
    ("hnsw-mL-nan", "hnsw", "h.mL = float('nan')", "h.insert([0.5, 0.5])", ValueError, r"NaN"),
    ("hnsw-mL-1e5", "hnsw", "h.mL = 1e5", "h.insert([0.5, 0.5])", ValueError, r"beyond the 1024 layers"),
    ("hnsw-mL-negative", "hnsw", "h.mL = -1.0", "h.insert([0.5, 0.5])", ValueError, r"negative levels"),
    ("hnsw-level-huge", "hnsw", "h._random_level = lambda: 10**6", "h.insert([0.5, 0.5])", ValueError,
     r"level of 1000000 is beyond"),
    ("hnsw-level-2**64", "hnsw", "h._random_level = lambda: 2**64", "h.insert([0.5, 0.5])", OverflowError,
     r"level is out of the 64-bit"),
    ("hnsw-level-None", "hnsw", "h._random_level = None", "h.insert([0.5, 0.5])", TypeError,
     r"'_random_level' must be callable"),
    ("hnsw-rng-removed", "hnsw", "del h._rng", "h.insert([0.5, 0.5])", AttributeError, r"_rng"),
    ("hnsw-entry-2**32", "hnsw", "", "h._search_layer(q, [2**32], 3, 0)", IndexError, r"node id 4294967296"),
    ("hnsw-entry-neg", "hnsw", "", "h._search_layer(q, [-1], 3, 0)", IndexError, r"node id -1"),
    ("hnsw-neighbour-2**32+1", "hnsw", "",
     "h.neighbors = [[{2**32 + 1}] for _ in range(12)]", IndexError, r"node id 4294967297"),
    ("hnsw-entry-point-2**40", "hnsw", "", "h.entry_point = 2**40", IndexError, r"node id 1099511627776"),
    ("hnsw-candidate-2**33", "hnsw", "", "h._select_neighbors_heuristic(q, [(0.1, 2**33)], 2)", IndexError,
     r"node id 8589934592"),
    ("hnsw-candidate-text", "hnsw", "", "h._select_neighbors_heuristic(q, [('a', 1)], 2)", TypeError,
     r"candidates"),
    ("hnsw-insert-None", "hnsw", "", "h.insert(None)", TypeError, r"vector must be numeric array-like, got None"),
    ("hnsw-insert-text", "hnsw", "", "h.insert('ab')", TypeError, r"vector must be numeric"),
    ("hnsw-insert-ragged", "hnsw", "", "h.insert([[1.0], [1.0, 2.0]])", ValueError, r"vector must be numeric"),
    ("hnsw-insert-text-array", "hnsw", "", "h.insert(np.array(['a', 'b']))", TypeError, r"vector.*dtype <U1"),
    ("hnsw-insert-wrong-width", "hnsw", "", "h.insert(np.ones(3))", ValueError, r"\(3,\) \(2,\)"),
    ("hnsw-search-dict", "hnsw", "", "h.search({'a': 1})", TypeError, r"query must be numeric"),
    ("hnsw-search-k-2**64", "hnsw", "", "h.search(q, k=2**64)", OverflowError, r"k is out of the 64-bit"),
    ("hnsw-distance-None", "hnsw", "", "h._distance(None, q)", TypeError, r"a must be numeric"),
    ("hnsw-prune-2**40", "hnsw", "", "h._prune(2**40, 0)", IndexError, r"list index out of range"),
    ("hnsw-prune-layer-2**64", "hnsw", "", "h._prune(0, 2**64)", OverflowError, r"layer is out of the 64-bit"),
    ("hnsw-levels-text", "hnsw", "", "h.max_level_of = ['a'] * 12", TypeError, r"max_level_of must be an integer"),
    ("hnsw-memory-error", "hnsw", "", "h.insert(Boom())", MemoryError, r"boom"),
    # PerHeadMemory
    ("heads-n-2**40", "none", "", "C.PerHeadMemory(2**40, 4)", ValueError, r"n_heads must be an integer .*1099511627776"),
    ("heads-n-0", "none", "", "C.PerHeadMemory(0, 4)", ValueError, r"n_heads"),
    ("heads-dim-2**62", "none", "", "C.PerHeadMemory(2, 2**62)", ValueError, r"head_dim"),
    ("heads-capacity-None", "none", "", "C.PerHeadMemory(2, 4, capacity=None)", TypeError, r"capacity"),
    ("heads-fraction-text", "none", "", "C.PerHeadMemory(2, 4, evict_fraction='ab')", TypeError, r"evict_fraction"),
    ("heads-k-2**62", "heads", "m.memory_k = 2**62", "m.retrieve(K)", ValueError, r"memory_k .*4611686018427387904"),
    ("heads-k-None", "heads", "m.memory_k = None", "m.retrieve(K)", TypeError, r"memory_k must be an integer"),
    ("heads-k-object", "heads", "m.memory_k = object()", "m.retrieve(K)", TypeError, r"memory_k"),
    ("heads-k-removed", "heads", "del m.memory_k", "m.retrieve(K)", AttributeError, r"memory_k"),
    ("heads-n-rebound-0", "heads", "m.n_heads = 0", "m.retrieve(K)", ValueError, r"n_heads"),
    ("heads-capacity-text", "heads", "m.capacity = 'lots'", "m.write(K, V)", TypeError, r"capacity"),
    ("heads-capacity-2**64", "heads", "m.capacity = 2**64", "m.write(K, V)", ValueError, r"capacity"),
    ("heads-count-None", "heads", "m._count = [None, None]", "m.write(K, V)", TypeError, r"_count"),
    ("heads-values-append-None", "heads", "m.values = [type('L', (list,), {'append': None})(v) for v in m.values]",
     "m.write(K, V)", TypeError, r"'append' must be callable"),
    ("heads-values-None", "heads", "m.values = [None, None]", "m.write(K, V)", AttributeError, r"append"),
    ("heads-evict-text", "heads", "m.evict_batch = 'x'", "m._evict_and_rebuild(0)", TypeError, r"evict_batch"),
    ("heads-evict-h-2**63", "heads", "", "m._evict_and_rebuild(2**63)", OverflowError, r"h is out of the 64-bit"),
    ("heads-write-batch-1-3", "heads", "", "m.write(K[:1], np.ones((3, 2, 4, 3)))", ValueError,
     r"shape \(3, 2, 4, 3\) does not match \(1, 2, 4, 3\)"),
    ("heads-write-V-3d", "heads", "", "m.write(K, np.ones((2, 2, 4)))", ValueError,
     r"shape \(2, 2, 4\) does not match \(2, 2, 4, 3\)"),
    ("heads-write-K-None", "heads", "", "m.write(None, V)", TypeError, r"K must be numeric array-like, got None"),
    ("heads-write-V-text", "heads", "", "m.write(K, 'abc')", TypeError, r"V must be numeric"),
    ("heads-write-K-ragged", "heads", "", "m.write([[1.0], [1.0, 2.0]], V)", ValueError, r"K must be numeric"),
    ("heads-write-K-objects", "heads", "", "m.write(K.astype(object), V)", TypeError, r"K .*dtype object"),
    ("heads-retrieve-3-heads", "heads", "", "m.retrieve(np.ones((1, 3, 1, 3)))", ValueError,
     r"\(1, 3, 1, 3\) do not match .*n_heads 2: shape \(1, 2, 1, 3\)"),
    ("heads-retrieve-1-head", "heads", "", "m.retrieve(np.ones((1, 1, 1, 3)))", ValueError, r"n_heads 2"),
    ("heads-retrieve-None", "heads", "", "m.retrieve(None)", TypeError, r"Q must be numeric"),
    ("heads-retrieve-dict", "heads", "", "m.retrieve({})", TypeError, r"Q must be numeric"),
    # TargetMemory and blend
    ("target-temperature-0", "none", "", "C.TargetMemory(temperature=0)", ValueError, r"temperature must be greater than 0"),
    ("target-temperature-neg", "none", "", "C.TargetMemory(temperature=-0.5)", ValueError, r"temperature"),
    ("target-temperature-nan", "none", "", "C.TargetMemory(temperature=float('nan'))", ValueError, r"temperature"),
    ("target-temperature-text", "none", "", "C.TargetMemory(temperature='hot')", TypeError, r"'temperature'"),
    ("target-classes-2**62", "none", "", "C.TargetMemory('classification', 2**62)", ValueError, r"n_classes"),
    ("target-fit-text", "target", "", "t.fit('abc', y)", TypeError, r"feats must be numeric array-like, got 'abc'"),
    ("target-fit-dict", "target", "", "t.fit({'a': 1}, y)", TypeError, r"feats must be numeric"),
    ("target-fit-ragged", "target", "", "t.fit([[1.0, 2.0], [3.0]], [0, 1])", ValueError, r"feats must be numeric"),
    ("target-fit-text-array", "target", "", "t.fit(np.array([['a', 'b']]), [0])", TypeError, r"feats"),
    ("target-fit-targets-None", "target", "", "t.fit(F, None)", TypeError, r"targets must be numeric"),
    ("target-fit-targets-text", "target", "", "t.fit(F, 'abcdef')", TypeError, r"targets must be numeric"),
    ("target-fit-targets-scalar", "target", "", "t.fit(F, 3)", ValueError, r"targets must hold one target per row"),
    ("target-fit-memory-error", "target", "", "t.fit(Boom(), y)", MemoryError, r"boom"),
    ("target-predict-None", "target", "", "t.predict(None)", TypeError, r"feats must be numeric"),
    ("target-predict-text", "target", "", "t.predict('abc')", TypeError, r"feats must be numeric"),
    ("target-predict-ragged", "target", "", "t.predict([[1.0, 2.0], [3.0]])", ValueError, r"feats must be numeric"),
    ("target-predict-text-array", "target", "", "t.predict(np.array([['a', 'b']]))", TypeError, r"feats"),
    ("target-dist2-None", "target", "", "t._dist2(None)", TypeError, r"q must be numeric"),
    ("target-dist2-wrong-width", "target", "", "t._dist2(np.ones((1, 3)))", ValueError, r"\(1, 3\) \(2,\)"),
    ("target-predict-temperature-neg", "target", "", "t.predict(F, temperature=-1)", ValueError, r"temperature"),
    ("target-temperature-rebound-neg", "target", "t.temperature = -2.0", "t.predict(F)", ValueError, r"temperature"),
    ("target-temperature-rebound-None", "target", "t.temperature = None", "t.predict(F)", TypeError, r"temperature"),
    ("target-classes-rebound-2**62", "target", "t.n_classes = 2**62", "t.predict(F)", ValueError,
     r"n_classes .*4611686018427387904"),
    ("target-classes-rebound-text", "target", "t.n_classes = '3'", "t.predict(F)", TypeError, r"n_classes"),
    ("target-k-rebound-2**64", "target", "t.k = 2**64", "t.predict(F)", ValueError, r"k must be an integer"),
    ("target-keys-rebound-text", "target", "t.keys = 'abc'", "t.predict(F)", TypeError, r"keys must be numeric"),
    ("target-targets-rebound-huge", "target", "t.targets = np.array([0, 1, 1e300, 0, 1, 2])", "t.predict(F)",
     IndexError, r"index 1\d{300} is out of bounds for axis 0 with size 3"),
]


@pytest.mark.parametrize("cid, setup, mutate, action, exc, pattern", CASES, ids=[c[0] for c in CASES])
def test_hostile_input_is_refused_by_name_and_changes_nothing(assert_refused, cid, setup, mutate, action, exc, pattern):
    assert_refused(cid, exc, pattern)


def test_nested_lists_are_read_as_arrays():
    rng = np.random.default_rng(3)
    K, V, Q = rng.normal(size=(1, 2, 5, 3)), rng.normal(size=(1, 2, 5, 3)), rng.normal(size=(2, 2, 1, 3))
    a, b = C.PerHeadMemory(2, 3, memory_k=3), C.PerHeadMemory(2, 3, memory_k=3)
    a.write(K, V)
    b.write(K.tolist(), V.tolist())
    for x, y in zip(a.retrieve(Q), b.retrieve(Q.tolist())):
        np.testing.assert_array_equal(x, y)


def _roundtrips(obj):
    data = pickle.dumps(obj)
    buf = io.BytesIO()
    joblib.dump(obj, buf)
    buf.seek(0)
    return [pickle.loads(data), joblib.load(buf)]


def test_hnsw_pickles_with_graph_generator_and_settings():
    h = C.HNSW(3, M=4, ef_construction=20, metric="cosine", seed=5)
    for v in np.random.default_rng(4).normal(size=(40, 3)):
        h.insert(v)
    h.M0 = 6
    h.note = "kept"
    for c in _roundtrips(h):
        assert type(c) is C.HNSW
        assert c.to_dict() == h.to_dict()
        assert (c.M0, float(c.mL), c.note) == (6, float(h.mL), "kept")
        q = np.ones(3)
        assert c.search(q, k=7) == h.search(q, k=7)
        # the level generator carries on where the original is, so both grow the same way
        twin = pickle.loads(pickle.dumps(h))
        for v in np.random.default_rng(6).normal(size=(10, 3)):
            c.insert(v)
            twin.insert(v)
        assert c.to_dict() == twin.to_dict()


def test_per_head_memory_pickles_and_retrieves_the_same():
    rng = np.random.default_rng(7)
    m = C.PerHeadMemory(2, 3, capacity=30, memory_k=4, seed=3)
    m.write(rng.normal(size=(2, 2, 6, 3)), rng.normal(size=(2, 2, 6, 3)))
    Q = rng.normal(size=(2, 2, 2, 3))
    for c in _roundtrips(m):
        assert type(c) is C.PerHeadMemory
        assert c.to_dict() == m.to_dict()
        for x, y in zip(c.retrieve(Q), m.retrieve(Q)):
            np.testing.assert_array_equal(x, y)
        more = rng.normal(size=(1, 2, 3, 3))
        c.write(more, more)
        assert c._count == [15, 15]


def test_a_memory_pickled_while_another_thread_writes_stays_aligned():
    import threading

    rng = np.random.default_rng(8)
    m = C.PerHeadMemory(2, 4, capacity=400, memory_k=3)
    batches = [rng.normal(size=(1, 2, 8, 4)) for _ in range(40)]
    done = threading.Event()

    def writer():
        for K in batches:
            m.write(K, K)
        done.set()

    t = threading.Thread(target=writer)
    t.start()
    copies = []
    while not done.is_set() or not copies:
        copies.append(pickle.loads(pickle.dumps(m)))
    t.join()
    for c in copies:
        for h in range(2):
            assert len(c.indices[h].vectors) == len(c.values[h]) == c._count[h]
            assert c._count[h] % 8 == 0
