"""Attention memory: the sanitising rule, the saved entry, the gate that matches a stored batch
row by row, and the past-memory explanation with its peer request."""
import sqlite3

import numpy as np
import pytest

STRIP = '[⚠️] _sanitize_for_storage: stripped "..." from string: "{}..." → "{}"'
DROP = '[⚠️] _sanitize_for_storage: dropping key that is Ellipsis/"..."'
ELLIPSIS = "[⚠️] _sanitize_for_storage: found literal Ellipsis, replacing with None"
ARRAY = "[⚠️] _sanitize_for_storage: array contains Ellipsis objects, replacing with 0.0"


def nested(depth):
    v = "leaf"
    for _ in range(depth):
        v = [v]
    return v


@pytest.mark.parametrize("obj, expected, out", [
    ("...", None, []),
    ("......", None, [STRIP.format("......", "")]),
    ("x...", "x", [STRIP.format("x...", "x")]),
    ("plain", "plain", []),
    (["a...b", "...", " ... "], ["ab"], [STRIP.format("a...b", "ab")]),
    ({"k": "...", "...": 1, "n": None}, {"n": None}, [DROP]),
    ({...: 1, "m": [..., 2]}, {"m": [2]}, [DROP, ELLIPSIS]),
    (("a", ..., "b"), ("a", "b"), [ELLIPSIS]),
    (..., None, [ELLIPSIS]),
    ({1, 2}, {1, 2}, []),
])
def test_sanitising_rule(ensemble, printed, obj, expected, out):
    assert ensemble._sanitize_for_storage(obj) == expected
    assert printed() == out


def test_sanitising_arrays(ensemble, printed):
    plain = np.ones((2, 2))
    assert ensemble._sanitize_for_storage(plain) is plain
    cleaned = ensemble._sanitize_for_storage(np.array([1.0, ...], dtype=object))
    np.testing.assert_array_equal(cleaned, [1.0, 0.0])
    assert cleaned.dtype == np.float64
    assert printed() == [ARRAY]


def test_sanitising_depth(ensemble, printed):
    got = ensemble._sanitize_for_storage(nested(12))
    inner = got
    for _ in range(10):
        inner = inner[0]
    assert inner == [None]
    assert printed() == ["[⚠️] _sanitize_for_storage: max depth 10 reached, truncating to avoid infinite recursion"]


def test_sanitising_very_deep_nesting_is_an_error_not_a_crash(ensemble):
    with pytest.raises(RecursionError):
        ensemble._sanitize_for_storage(nested(200000), 0, 10**9)


def test_saving_replaces_the_entry_and_stores_the_memory(ensemble, printed, store_home):
    ids, mlp, trans, attn = np.array([[1, 2]]), np.ones((1, 2)), np.zeros((1, 2)), np.ones((1, 1, 2, 2))
    ensemble.modular_attention_saving(ids, ["a...b", "...", " ... "], mlp, trans, attn)
    entry = ensemble.memory["TA"]
    assert isinstance(entry, tuple) and entry[0] == ["ab"]
    assert entry[1] is ids and entry[2] is mlp and entry[3] is trans and entry[4] is attn
    assert printed()[-1] == "🚀 Memory Probability Added!"
    ensemble.modular_attention_saving(np.array([[7, 7]]), ["second"], mlp, trans, attn)
    assert list(ensemble.memory) == ["TA"] and ensemble.memory["TA"][0] == ["second"]
    ensemble.storage.flush()  # records are queued off the caller's path; a save point writes them
    with sqlite3.connect(store_home / "activity_log.db") as con:
        rows = con.execute("SELECT is_active FROM model_attn_storage WHERE memory_name='mem' ORDER BY id").fetchall()
    assert rows == [(0,), (1,)]


def attention_rows(home):
    with sqlite3.connect(home / "activity_log.db") as con:
        return con.execute("SELECT is_active, model_data FROM model_attn_storage WHERE memory_name='mem' "
                           "ORDER BY id").fetchall()


def test_saved_batches_are_bounded_by_the_history_setting_and_the_newest_restores(ensemble, store_home, capsys):
    ensemble.storage.request_history_limit = 50
    attn = np.linspace(0.0, 1.0, 64).reshape(1, 1, 8, 8)
    for i in range(300):
        ensemble.modular_attention_saving(np.array([[i, i + 1]]), [f"title {i}"], np.array([[0.2, 0.8]]),
                                          np.array([[0.6, 0.4]]), attn)
    assert ensemble.storage.flush() >= 0
    rows = attention_rows(store_home)
    assert len(rows) == 50 and [r[0] for r in rows] == [0] * 49 + [1]
    # a predictor built on the same file afterwards holds the last batch saved
    again = type(ensemble)(ensemble.pipeline, ensemble.inference, "mem")
    texts, ids, mlp, trans, kept = again.memory["TA"]
    assert texts == ["title 299"] and np.array_equal(ids, [[299, 300]])
    np.testing.assert_allclose(kept, attn)
    capsys.readouterr()


@pytest.mark.parametrize("shape, kept", [
    ((2, 1, 8, 8), (2, 1, 8, 8)),          # small maps are kept whole
    ((2, 4, 32, 32), (2, 4, 1, 32)),       # each head over the keys, averaged over queries
    ((1, 8, 64, 64), (1, 1, 1, 64)),       # and over heads too
    ((1, 2, 3, 600), (1, 1, 1, 256)),      # and the keys in 256 runs
    ((2, 40, 40), (2, 1, 40)),
    ((2, 300), (2, 256)),
])
def test_a_saved_batch_keeps_a_bounded_attention_summary(ensemble, store_home, capsys, shape, kept):
    rng = np.random.default_rng(1)
    attn = rng.random(shape)
    ids = rng.random((shape[0], 16))
    ensemble.modular_attention_saving(ids, ["t"] * shape[0], np.full((shape[0], 2), 0.5),
                                      np.full((shape[0], 2), 0.5), attn)
    assert ensemble.memory["TA"][4] is attn
    ensemble.storage.flush()
    again = type(ensemble)(ensemble.pipeline, ensemble.inference, "mem")
    stored = np.asarray(again.memory["TA"][4])
    assert stored.shape == kept
    if kept[-1] == shape[-1]:   # the keys' profile, what the words under the peaks come from
        axes = tuple(range(1, len(shape) - 1))
        np.testing.assert_allclose(stored.mean(axis=axes), attn.mean(axis=axes), rtol=1e-6)
    capsys.readouterr()


def entry(ids, tag="t"):
    n = len(ids)
    attn = np.linspace(0.1, 0.9, n * 4).reshape(n, 1, 4) + ord(tag[0]) / 100
    return ([tag], np.asarray(ids), np.array([[0.3, 0.7]] * n), np.array([[0.9, 0.1]] * n), attn)


@pytest.mark.parametrize("memory, query, hit", [
    ({}, [[1, 2, 3]], None),
    ({"TA": entry([[1, 2, 3]])}, [[2, 4, 6]], "t"),
    ({"TAX": entry([[1, 2, 3]], "x")}, [[1, 2, 3]], "x"),
    ({"XTA": entry([[1, 2, 3]], "x")}, [[1, 2, 3]], None),
    ({"TA": entry([[1, 2, 3]], "a"), "TAB": entry([[1, 2, 3]], "b")}, [[1, 2, 3]], "b"),
    # whole batches alike when flattened (0.995), but the second rows are orthogonal
    ({"TA": entry([[10, 10], [1, 0]])}, [[10, 10], [0, 1]], None),
    # a 3-row query never reuses a 2-row batch
    ({"TA": entry([[1, 2], [3, 4]])}, [[1, 2], [3, 4], [1, 2]], None),
    ({"TA": entry([[1, 0]])}, [[1, 1]], None),             # 0.707 < 0.85
    ({"TA": entry([[1, 2], [3, 4]])}, [[1, 2], [3, 4]], "t"),
])
def test_gate_matches_row_by_row(ensemble, printed, memory, query, hit):
    ensemble.memory = memory
    texts, mlp, trans, attn = ensemble.attention_memory_gate(None, np.array(query))
    out = printed()
    if hit is None:
        assert (texts, mlp, trans, attn) == (None, None, None, None)
        assert out[-1] == "🔄 No Matching Attention Weights!"
    else:
        assert texts == [hit] and attn is next(v for v in memory.values() if v[0] == [hit])[4]
        assert out[-1] == "[+] Found matching attention memory!"


def test_gate_miss_offers_the_current_attention(ensemble, printed):
    ensemble.self_attn_weights = "current"
    assert ensemble.attention_memory_gate(None, np.array([[1]])) == (None, None, None, "current")
    assert printed() == ["🔄 No Matching Attention Weights!",
                         "|| Using current attention weights because of no matches found."]


def test_gate_needs_five_places_in_every_entry(ensemble):
    ensemble.memory = {"XTA": (1, 2, 3)}
    with pytest.raises(ValueError):
        ensemble.attention_memory_gate(None, np.array([[1]]))


def test_gate_reads_lists_as_a_restarted_memory_holds_them(ensemble):
    ensemble.memory = {"TA": [["t"], [[1, 2], [3, 4]], [[0.5, 0.5]] * 2, [[0.9, 0.1]] * 2, [[1.0]]]}
    assert ensemble.attention_memory_gate(None, np.array([[1, 2], [3, 4]]))[0] == ["t"]


# ---------------------------------------------------------------- past-memory explanation

def test_miss_asks_the_peers(ensemble, link, printed):
    link.answer = "peer probs"
    probs = np.array([[0.3, 0.7]])
    assert ensemble.explain_past_memory(probs, np.array([[1, 2]])) == "peer probs"
    (p, attn, ids, kind, agreement), = link.requests
    assert p is probs and attn is None and (kind, agreement) == ("DevicePeer", False)
    assert ensemble.self_attn_weights is None and link.failures == []
    assert printed()[-1] == "[-] Ambiguity present, Requesting peer assistance... "


def test_failed_peer_request_is_reported_on_the_console_only(ensemble, link, printed):
    link.error = ConnectionError("peer down")
    probs = np.array([[0.3, 0.7]])
    assert ensemble.explain_past_memory(probs, np.array([[1, 2]])) is probs
    assert printed()[-1] == "|| Error initiating peer request: peer down, returning regular probs."
    assert link.failures == []


def test_hit_explains_and_recombines_the_stored_rows(ensemble, explainer, printed, link):
    ensemble.explainer = explainer
    ensemble.pipeline.texts = ["first", "second"]
    stored = entry([[1, 2], [3, 4]])
    ensemble.memory = {"TA": stored}
    ids = np.array([[1, 2], [3, 4]])
    got = ensemble.explain_past_memory(np.array([[1.0, 0.0]] * 2), ids)
    want = ensemble._dynamic_weighted_ensemble(stored[3], stored[2], stored[4], ids)
    out = printed()
    assert "[+] Attention memory retrieved! " in out and "📊 Batch Summary:" in out
    assert [c["text"] for c in explainer.calls] == ["first", "second"]
    assert ensemble.self_attn_weights is stored[4]
    assert ensemble.memory["TA"][0] == ["first", "second"] and ensemble.memory["TA"][1] is ids
    assert link.requests == []
    np.testing.assert_array_equal(got, want)
    assert not np.allclose(got, stored[2])   # a real combination, not the MLP fallback
