"""A whole restore applies one complete, sound save or nothing: a trained pipeline is saved once,
the SQLite file is damaged or hand-edited in one place per case, and another trained pipeline
restoring it refuses the save by the record's name and reason and answers as before."""
import base64
import contextlib
import hashlib
import io
import json
import re
import shutil
import sqlite3
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

BENCH = Path(__file__).resolve().parents[3] / "bench"
sys.path.insert(0, str(BENCH))
from title_data import make_titles  # noqa: E402

PROBES = ["main.py - Visual Studio Code", "Inbox (3) - Mail", "Quarterly report.xlsx - Excel",
          "bash - Terminal", "Some unknown window"]


def trained(name, classes, seed):
    data = [(t, lab) for t, lab in make_titles(400, seed) if lab in classes][:160]
    titles = [t for t, _ in data]
    label_map = {lab: i for i, lab in enumerate(sorted(classes))}
    p = cim.IntegratedPipeline(memory_name=name)
    p.autonomous = True
    p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 8, 0.1, 1
    p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[16])
    p.integrated_training(X=p.data_preparation(titles)[1], y=np.array([label_map[lab] for _, lab in data]),
                          label_map=label_map)
    return p


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """A four-class pipeline's save (the file every case damages) and another one, trained on other
    titles, that restores the damaged copies: the sound save would fit it."""
    root = tmp_path_factory.mktemp("whole")
    with pytest.MonkeyPatch.context() as mp, contextlib.redirect_stdout(io.StringIO()):
        mp.setenv("CIM_DB_DIR", str(root))
        mp.chdir(root)
        four = trained("four", {"code editor", "mail", "spreadsheet", "terminal"}, 1)
        four.save_weights("four")
        saved = root / "saved.db"
        with sqlite3.connect(root / "activity_log.db") as src, sqlite3.connect(saved) as dst:
            src.backup(dst)  # the write-ahead log's pages too
        other = trained("other", {"code editor", "mail", "spreadsheet", "terminal"}, 2)
        # The same name saved again by a two-class pipeline: the four-class rows stay in the
        # file, retired, with their digests in the older state row.
        mixed = root / "mixed.db"
        shutil.copy(saved, mixed)
        two = trained("two", {"code editor", "mail"}, 3)
        cim.ModelStorage(two, "four", str(mixed)).save_weights("four")
    return {"root": root, "saved": saved, "mixed": mixed, "four": four, "other": other}


def answers(p):
    with contextlib.redirect_stdout(io.StringIO()):
        return ([p.predict_single(t)["prediction"] for t in PROBES], np.asarray(p.mlp_predict(PROBES), dtype=float),
                p.model2.output.copy(), dict(p.label_map or {}), p.n_hash_dim)


def same(a, b):
    assert a[0] == b[0] and a[3] == b[3] and a[4] == b[4]
    np.testing.assert_array_equal(a[1], b[1])
    np.testing.assert_array_equal(a[2], b[2])


# ---- editing the file as another program might -------------------------------------------

def active(c, model_type):
    if model_type == "lstm":
        return c.execute("SELECT id, weights FROM weight_storage WHERE model_type = 'Pipeline' AND is_active = 1"
                         ).fetchone()
    return c.execute("SELECT id, weights FROM weight_storage WHERE model_type = ? AND is_active = 1",
                     (model_type,)).fetchone()


def edit_state(fn):
    def spoil(c):
        rid, text = active(c, "pipeline_state")
        rec = json.loads(text)
        fn(rec)
        c.execute("UPDATE weight_storage SET weights = ? WHERE id = ?", (json.dumps(rec), rid))
    return spoil


def edit_record(part, fn, redigest=True):
    """Edits a model row; with `redigest` the state's digest of it is made to match, as a
    careful hostile editor would."""
    def spoil(c):
        rid, value = active(c, part)
        new = fn(value)
        c.execute("UPDATE weight_storage SET weights = ? WHERE id = ?", (new, rid))
        if redigest:
            sid, text = active(c, "pipeline_state")
            rec = json.loads(text)
            data = new.encode() if isinstance(new, str) else bytes(new)
            rec["save"]["parts"][part]["sha256"] = hashlib.sha256(data).hexdigest()
            c.execute("UPDATE weight_storage SET weights = ? WHERE id = ?", (json.dumps(rec), sid))
    return spoil


def delete_record(part):
    def spoil(c):
        rid, _ = active(c, part)
        c.execute("DELETE FROM weight_storage WHERE id = ?", (rid,))
    return spoil


def set_pair(pairs, key, value):
    """Sets key in a typed-JSON dictionary's [key, value] pairs, adding it when absent."""
    for pair in pairs:
        if pair[0] == key:
            pair[1] = value
            return
    pairs.append([key, value])


def attribute(name, value):
    """Sets one pipeline attribute in the state's typed-JSON attribute map."""
    return edit_state(lambda rec: set_pair(rec["state"]["attributes"]["__d"], name, value))


def at(path, value):
    def fn(rec):
        node = rec
        for k in path[:-1]:
            node = node[k]
        node[path[-1]] = value
    return edit_state(fn)


def dict_section(path, key, value):
    """Sets key in a typed-JSON dictionary found at path inside the state record."""
    def fn(rec):
        node = rec
        for k in path:
            node = node[k] if not isinstance(node, dict) or "__d" not in node else dict(node["__d"])[k]
        set_pair(node["__d"], key, value)
    return edit_state(fn)


def vectorizer_param(which, key, value):
    def fn(rec):
        vecs = dict(rec["state"]["vectorizers"]["__d"])
        set_pair(dict(vecs[which]["__d"])["params"]["__d"], key, value)
    return edit_state(fn)


def mlp_archive(fn):
    def change(text):
        rec = json.loads(text)
        arrays = dict(np.load(io.BytesIO(base64.b64decode(rec["mlp_layer_blob"]))))
        fn(arrays)
        buf = io.BytesIO()
        np.savez_compressed(buf, **arrays)
        rec["mlp_layer_blob"] = base64.b64encode(buf.getvalue()).decode()
        return json.dumps(rec)
    return change


def tf_archive(fn):
    def change(blob):
        arrays = dict(np.load(io.BytesIO(blob)))
        fn(arrays)
        buf = io.BytesIO()
        np.savez_compressed(buf, **arrays)
        return buf.getvalue()
    return change


def lstm_json(fn):
    def change(text):
        rec = json.loads(text)
        fn(rec)
        return json.dumps(rec)
    return change


def json_row(fn):
    """Edits a model row stored as JSON text."""
    def change(text):
        rec = json.loads(text)
        fn(rec)
        return json.dumps(rec)
    return change


def retyped(arrays, key, dtype):
    arrays[key] = arrays[key].astype(dtype)


def older_mlp_row(c):
    """Points the newest state at the retired MLP row of the save before it, with that row's
    real digest: every digest checks out, the parts are of two saves."""
    rid, value = c.execute("SELECT id, weights FROM weight_storage WHERE memory_name = 'four' AND model_type = 'mlp' "
                           "AND is_active = 0 ORDER BY id DESC").fetchone()
    sid, text = active(c, "pipeline_state")
    rec = json.loads(text)
    rec["save"]["parts"]["mlp"] = {"row": rid, "sha256": hashlib.sha256(value.encode()).hexdigest()}
    c.execute("UPDATE weight_storage SET weights = ? WHERE id = ?", (json.dumps(rec), sid))


older_mlp_row.base = "mixed"


def weightless(text):
    rec = json.loads(text)
    for d in rec["mlp_layer_meta"]:
        d["has_W"] = False
    buf = io.BytesIO()
    np.savez_compressed(buf)
    rec["mlp_layer_blob"] = base64.b64encode(buf.getvalue()).decode()
    return json.dumps(rec)


# The four classes as the saved pipeline names them (sorted), two names swapped.
SWAPPED = {"__d": [[0, "mail"], [1, "code editor"], [2, "spreadsheet"], [3, "terminal"]]}


def poison(arrays, key, value):
    a = arrays[key].astype(float)
    a.flat[0] = value
    arrays[key] = a


CASES = [
    # record, spoil, reason
    ("mlp", delete_record("mlp"), "is gone"),
    ("mlp", edit_record("mlp", lambda t: t[: len(t) // 2], redigest=False), "digest"),
    ("lstm", edit_record("lstm", lambda t: t[:40]), "Expecting|Unterminated|delimiter"),
    ("pipeline_state", at(["save", "parts", "mlp"], "x"), "unknown form"),
    ("pipeline_state", attribute("reverse_map", {"__d": [[i, "c0"] for i in range(1000)]}), "more entries"),
    ("pipeline_state", attribute("label_map", ["code editor", "mail"]), "label_map"),
    ("pipeline_state", attribute("label_map", {"__d": [["code editor", "0"], ["mail", "1"]]}), "label_map"),
    ("pipeline_state", attribute("reverse_map", {"__d": [["0", "code editor"]]}), "reverse_map"),
    ("pipeline_state", attribute("label_map", {"__d": [["code editor", 0], ["mail", 0]]}), "two names"),
    ("pipeline_state", attribute("temperature", float("nan")), "temperature"),
    ("pipeline_state", attribute("temperature", -1.0), "temperature"),
    ("pipeline_state", attribute("n_hash_dim", 0), "n_hash_dim"),
    ("pipeline_state", vectorizer_param("hashing_vectorizer", "n_features", 7), "width 7"),
    ("pipeline_state", vectorizer_param("tfidf", "token_pattern", "(a+)+$"), "backtrack"),
    # slow shapes that read as harmless: a repeat split by verbose blanks or a comment, optional
    # letters before required ones, repeats one after another
    ("pipeline_state", vectorizer_param("tfidf", "token_pattern", "(?x)(a+) +$"), "backtrack"),
    ("pipeline_state", vectorizer_param("tfidf", "token_pattern", "(a+)(?#c)+$"), "backtrack"),
    ("pipeline_state", vectorizer_param("tfidf", "token_pattern", "a?" * 30 + "a" * 30), "backtrack"),
    ("pipeline_state", vectorizer_param("hashing_vectorizer", "token_pattern", r"\w*\w*\w*\w*x"), "backtrack"),
    # passes that open apart from what precedes them but not from their own later characters,
    # ways that open alike once case is ignored, and a repeat after a part that holds its letters
    ("pipeline_state", vectorizer_param("tfidf", "token_pattern", r"(?:-.*b)*x"), "backtrack"),
    ("pipeline_state", vectorizer_param("tfidf", "token_pattern", r"(?i)[a-z]+(?:[A-Z][a-z]+)*"), "backtrack"),
    ("pipeline_state", vectorizer_param("tfidf", "token_pattern", r"[a-z]+(?:\.[a-z]+)*\w+"), "backtrack"),
    ("pipeline_state", vectorizer_param("tfidf", "input", "filename"), "input"),
    ("pipeline_state", vectorizer_param("tfidf", "ngram_range", {"__t": [1, 500]}), "ngram_range"),
    ("pipeline_state", at(["state", "memory"], {"__a": ["x"], "dtype": "<U300000000", "shape": [1]}), "bytes"),
    ("pipeline_state", dict_section(["state", "transformer", "settings"], "d_model", 5), "d_model"),
    ("pipeline_state", dict_section(["state", "transformer", "cache"], "alpha", 5.0), "alpha"),
    ("mlp", edit_record("mlp", mlp_archive(lambda a: poison(a, "W0", np.nan))), "non-finite"),
    ("mlp", edit_record("mlp", mlp_archive(lambda a: poison(a, "b0", np.inf))), "non-finite"),
    ("transformer", edit_record("transformer", tf_archive(lambda a: poison(a, "W_o", np.inf))), "non-finite"),
    ("lstm", edit_record("lstm", lstm_json(lambda r: r["lstm_W"][0].__setitem__(0, float("nan")))), "non-finite"),
    # Parts that each pass on their own but do not describe one pipeline.
    ("pipeline_state", older_mlp_row, "classes"),
    ("pipeline_state", attribute("label_map", {"__d": [["code editor", 0], ["mail", 1]]}), "names 2 of the 4"),
    ("pipeline_state", attribute("reverse_map", SWAPPED), "reverse_map names class 0 'mail'"),
    # Finite weights no training gives.
    ("mlp", edit_record("mlp", mlp_archive(lambda a: poison(a, "W0", 1e300))), "beyond"),
    ("transformer", edit_record("transformer", tf_archive(lambda a: poison(a, "output", -1e7))), "beyond"),
    ("lstm", edit_record("lstm", lstm_json(lambda r: r["by"].__setitem__(0, 1e300))), "beyond"),
    # A network saved before it had any weights.
    ("mlp", edit_record("mlp", weightless), "no weights"),
    # Arrays of a type the models do not compute in, and numbers no training or answer gives.
    ("mlp", edit_record("mlp", mlp_archive(lambda a: retyped(a, "W0", np.int8))), "not a float array.*int8"),
    ("mlp", edit_record("mlp", mlp_archive(lambda a: retyped(a, "b1", np.int64))), "not a float array.*int64"),
    ("transformer", edit_record("transformer", tf_archive(lambda a: retyped(a, "W_o", np.int32))), "not a float array"),
    ("lstm", edit_record("lstm", json_row(lambda r: r.__setitem__("residual_std", float("inf")))),
     "residual_std.*not finite"),
    ("lstm", edit_record("lstm", json_row(lambda r: r["by"].__setitem__(0, "0.5"))), "'by' is not a numeric array"),
    ("mlp", edit_record("mlp", json_row(lambda r: r.__setitem__("mlp_error_counts", [1e300] * 4))),
     "error_counts holds a value beyond"),
    ("mlp", edit_record("mlp", json_row(lambda r: r.__setitem__("mlp_pred_counts", [-1.0] * 4))),
     "pred_counts holds a negative count"),
    ("pipeline_state", dict_section(["state", "ensemble"], "error_counts",
                                    {"__a": [-1.0, 0.0, 0.0, 0.0], "dtype": "<f8", "shape": [4]}), "negative count"),
    ("pipeline_state", dict_section(["state", "ensemble"], "self_attn_weights",
                                    {"__a": [[1, 2], [3, 4]], "dtype": "<i8", "shape": [2, 2]}), "not a float array"),
]
IDS = ["row-gone", "mlp-cut", "lstm-not-json", "save-form", "reverse-map-1000", "label-map-list",
       "label-map-text-index", "reverse-map-text-key", "label-map-shared-index", "temperature-nan", "temperature-neg",
       "hash-dim-0", "hash-width", "token-pattern", "token-pattern-verbose",
       "token-pattern-comment", "token-pattern-optional", "token-pattern-sequence",
       "token-pattern-pass-holds-its-opening", "token-pattern-case-ignored", "token-pattern-after-letters",
       "vectoriser-reads-files", "ngram-range", "text-dtype-1.2GB",
       "tf-width", "tf-alpha", "mlp-nan", "mlp-inf-bias", "tf-inf", "lstm-nan", "older-mlp-row", "map-fewer-names",
       "reverse-map-disagrees", "mlp-huge", "tf-huge", "lstm-huge", "mlp-weightless", "mlp-int8", "mlp-int-bias",
       "tf-int", "lstm-residual-std-infinite", "lstm-text-number", "mlp-error-counts-huge", "mlp-pred-counts-negative",
       "ensemble-counts-negative", "ensemble-attention-int"]


@pytest.mark.parametrize("record, spoil, reason", CASES, ids=IDS)
def test_a_damaged_or_hostile_save_is_refused_whole(world, tmp_path, record, spoil, reason):
    db = tmp_path / "damaged.db"
    shutil.copy(world[getattr(spoil, "base", "saved")], db)
    with sqlite3.connect(db) as c:
        spoil(c)
    other = world["other"]
    before = answers(other)
    store = cim.ModelStorage(other, "four", str(db))
    out = io.StringIO()
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(out):
        loaded = store.load_weights("four")
    assert time.perf_counter() - t0 < 60, "a refused restore must not take unbounded time"
    report = store.last_restore
    assert loaded == (False, None, None, None), out.getvalue()[-2000:]
    assert set(report["refused"]) == {record} and report["restored"] == [], report
    assert re.search(reason, report["refused"][record]), report["refused"][record]
    assert "refused: " in out.getvalue()
    same(answers(other), before)


def test_the_sound_save_restores_into_the_other_pipeline(world, tmp_path):
    db = tmp_path / "sound.db"
    shutil.copy(world["saved"], db)
    other = cim.IntegratedPipeline(memory_name="other")
    store = cim.ModelStorage(other, "four", str(db))
    assert store.last_restore is None
    with contextlib.redirect_stdout(io.StringIO()):
        assert store.load_weights("four")[0] is True
    assert store.last_restore["refused"] == {} and store.last_restore["save"]["id"]
    got, want = answers(other), answers(world["four"])
    assert got[0] == want[0] and got[3] == want[3]
    np.testing.assert_array_equal(got[1], want[1])


# Answer counts grow with a server's life: a save after millions of answers still restores.
def test_answer_counts_of_a_long_lived_server_restore(world, tmp_path):
    db = tmp_path / "counted.db"
    shutil.copy(world["saved"], db)
    with sqlite3.connect(db) as c:
        edit_record("mlp", json_row(lambda r: r.__setitem__("mlp_error_counts", [3.5e7] * 4)))(c)
    other = cim.IntegratedPipeline(memory_name="other")
    store = cim.ModelStorage(other, "four", str(db))
    with contextlib.redirect_stdout(io.StringIO()):
        assert store.load_weights("four")[0] is True, store.last_restore
    assert store.last_restore["refused"] == {}


# A token pattern a restore would refuse is refused by the save itself, which writes nothing,
# says what to change and raises, instead of reporting a save no restore takes.
@pytest.mark.parametrize("pattern", ["(a+)+$", r"\w*\w*\w*\w*x", "a?" * 30 + "a" * 30, r"(\w)\1"])
@pytest.mark.parametrize("which", ["tfidf", "hashing_vectorizer"])
def test_a_token_pattern_a_restore_would_refuse_is_refused_when_saved(world, tmp_path, which, pattern):
    four = world["four"]
    vec = getattr(four, which)
    kept = vec.token_pattern
    db = tmp_path / "refused.db"
    out = io.StringIO()
    try:
        vec.set_params(token_pattern=pattern)
        with contextlib.redirect_stdout(out), pytest.raises(ValueError, match="token_pattern"):
            cim.ModelStorage(four, "four", str(db)).save_weights("four")
    finally:
        vec.set_params(token_pattern=kept)
    said = out.getvalue()
    assert "[-] Cant save Weights due to: " in said and "All Weights dictionary saved" not in said, said
    assert "'token_pattern'" in said and "backtrack" in said and "such as the default" in said, said
    with sqlite3.connect(db) as c:
        assert c.execute("SELECT COUNT(*) FROM weight_storage").fetchone()[0] == 0
