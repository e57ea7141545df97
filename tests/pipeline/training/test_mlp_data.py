import numpy as np
import pytest

import CorvantisIntegratedModule as cim


@pytest.mark.parametrize(
    "dataset, kind_line, shape, y, input_dim",
    [
        ([("main.py", "code"), ("inbox", "mail")], "Type 1 features detected as raw text", (2, 256), [0, 1], 256),
        ([([1.0, 2.0, 3.0], "b"), ([4.0, 5.0, 6.0], "a")], "Dataset Type 1", (2, 3), [1, 0], 3),
        ([["main", "py", "code"], ["my", "inbox", "mail"]], "Type 2 features detected as raw text", (2, 256), [0, 1], 256),
        (np.array([[0.1, 0.2, 1], [0.3, 0.4, 0], [0.5, 0.6, 1]]), "Dataset Type 2", (3, 2), [1, 0, 1], 2),
        (["main.py - Code", "Inbox - Mail", "Firefox"], "Dataset type 3", None, [0, 1, 2], 256),
    ],
)
def test_dataset_types(pipe, rules, capsys, dataset, kind_line, shape, y, input_dim):
    X, y_idx, n_classes, dim = pipe.mlp_training_features(rules, dataset)
    out = capsys.readouterr().out
    assert kind_line in out
    if shape is None:  # bare texts come back as the copied texts
        assert X == dataset and X is not dataset
    else:
        assert X.shape == shape
    assert y_idx.tolist() == y and y_idx.dtype.kind == "i"
    assert n_classes == len(set(y))
    assert dim == input_dim


def test_rule_matching_ignores_case_and_searches_anywhere(pipe):
    _, y, _, _ = pipe.mlp_training_features([("MAIL", "mail"), ("zz", "z")], ["my Inbox - mail client", "xzzx"])
    assert y.tolist() == [0, 1]


def test_conflicts_take_alphabetical_first_and_report_five(pipe, capsys):
    rules = [("both", "web"), ("both", "code"), ("both", "code")]
    texts = [f"both {i}" for i in range(6)] + ["only", "only"]
    _, y, n, _ = pipe.mlp_training_features(rules, texts)
    out = capsys.readouterr().out
    assert "[⚠️] 6 texts matched multiple DISTINCT labels — using first (alphabetical)" in out
    assert out.count("' -> ['code', 'web']") == 5
    assert "    ...and 1 more" in out
    assert set(y.tolist()) == {0}  # the unmatched ones fall back to the only centroid, "code"
    assert n == 1


def test_nearest_centroid_fallback_and_zero_row_text(pipe, capsys):
    texts = ["python editor code", "mail inbox", "python editor window", "!!"]
    rules = [("code", "code"), ("mail", "mail")]
    _, y, _, _ = pipe.mlp_training_features(rules, texts)
    out = capsys.readouterr().out
    # the similar text joins "code"; the token-less text gets similarity 0 and the first label
    assert y.tolist() == [0, 1, 0, 0]
    assert "[⚠️] 2 texts had no rule match — assigned via nearest-centroid similarity (1 below" in out


def test_all_unmatched_become_unlabeled(pipe, capsys):
    lm = None
    _, y, n, _ = pipe.mlp_training_features([("nomatch", "x")], ["alpha beta", "gamma delta"], label_map=lm)
    assert "Assigning 'unlabeled' to all 2 unmatched texts" in capsys.readouterr().out
    assert y.tolist() == [0, 0] and n == 1


@pytest.mark.parametrize(
    "label_map, labels, expected_map, expected_y, extended",
    [
        ({"a": 0, "b": 5}, ["c", "a", "d"], {"a": 0, "b": 5, "c": 6, "d": 7}, [6, 0, 7], True),
        ({}, ["b", "a", "b"], {"a": 0, "b": 1}, [1, 0, 1], True),
        ({"a": 0, "b": 1}, ["b", "a"], {"a": 0, "b": 1}, [1, 0], False),
    ],
)
def test_labels_the_map_lacks_are_numbered_after_it(pipe, capsys, label_map, labels, expected_map, expected_y, extended):
    data = [([float(i)], lab) for i, lab in enumerate(labels)]
    _, y, n, _ = pipe.mlp_training_features(None, data, label_map=label_map)
    # the caller's own map gains the new labels: the names of the new indices are kept there
    assert label_map == expected_map and list(label_map.items())[:len(expected_map)] == list(expected_map.items())
    assert y.tolist() == expected_y and n == len(expected_map)
    out = capsys.readouterr().out
    assert ("not in label_map" in out) == extended


def test_scarce_classes_reported(pipe, capsys):
    data = [([1.0], "a"), ([2.0], "a"), ([3.0], "b")]
    pipe.mlp_training_features(None, data, label_map={"a": 0, "b": 1, "z": 2})
    out = capsys.readouterr().out
    assert "classes with <2 samples: [('b', 1)]" in out


@pytest.mark.parametrize("first", ["features", "data_preparation"])
@pytest.mark.parametrize("width", [None, 64])
def test_one_hashing_width_for_both_creators(pipe, rules, first, width):
    if width:
        pipe.n_hash_dim = width
    texts = ["main.py - Code", "Inbox - Mail"]
    if first == "features":
        pipe.mlp_training_features(rules, [(t, "x") for t in texts])
    _, X = pipe.data_preparation(texts)
    X1 = pipe.mlp_training_features(rules, [(t, "x") for t in texts])[0]
    assert X.shape == X1.shape == (2, width or 256)
    assert X.dtype == np.float32


# Zero-row repair ------------------------------------------------------------------------


def test_zero_rows_filled_per_text(pipe, capsys):
    texts = [f"t{i}" for i in range(10)]
    X = np.ones((10, 5), dtype=np.float32)
    X[[2, 5, 7]] = 0
    out_arr = pipe._refit_sparse_data(X, texts)
    assert out_arr is X  # float32 input is repaired in place
    assert capsys.readouterr().out == ""  # 3 of 10 is not above the threshold: no report
    for i in (2, 5, 7):
        assert ((X[i] >= 0.01) & (X[i] < 0.1)).all()
    X2 = np.ones((10, 5), dtype=np.float32)
    X2[[0, 1, 2, 5]] = 0
    pipe._refit_sparse_data(X2, texts)
    out = capsys.readouterr().out
    assert "[!] 4 zero rows (40%), refitting on current batch" in out
    assert out.count("checksum fallback applied") == 4
    # the same text gets the same row whatever its batch
    np.testing.assert_array_equal(X[2], X2[2])
    np.testing.assert_array_equal(X[5], X2[5])


@pytest.mark.parametrize(
    "X, shape",
    [(np.zeros((0, 4)), (0, 4)), (np.zeros(3), (1, 3)), ([[0.0, 0.0], [1.0, 0.0]], (2, 2))],
)
def test_refit_shapes(pipe, X, shape):
    out = pipe._refit_sparse_data(X, ["same", "other"])
    assert out.shape == shape and out.dtype == np.float32
    if shape[0]:
        assert out[0].sum() > 0


def test_data_preparation_titles_independent_of_batch(pipe):
    _, a = pipe.data_preparation(["!!", "main.py"])
    _, b = pipe.data_preparation(["!!", "x!!", "?", "."])
    np.testing.assert_array_equal(a[0], b[0])


def test_initialize_fitting_sets_vocab_size(pipe):
    assert pipe.initialize_fitting(["alpha beta", "beta gamma"]) is None
    assert pipe.vocab_size == 3


# Rule labelling --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rules, texts, labels, lines",
    [
        ([("x", "x")], [], [], []),
        ([("mail", "a"), ("mail", "b")], ["Mail"], ["a"], ["   a: 1 (100.0%)"]),
        ([("Mail", "a")], ["Mail"], ["a"], ["   a: 1 (100.0%)"]),  # a rule written as titles are spelled
        ([], ["q", "r"], ["other", "other"], ["   other: 2 (100.0%)"]),
        ([("x", "x")], ["x1", "x2", "y"], ["x", "x", "other"], ["   other: 1 (33.3%)", "   x: 2 (66.7%)"]),
    ],
)
def test_auto_generate_labels(pipe, capsys, rules, texts, labels, lines):
    assert pipe.auto_generate_labels_from_texts(rules, texts) == labels
    assert pipe.rules is rules
    out = capsys.readouterr().out.splitlines()
    assert out == ["", "[📊] Auto-generated label distribution:"] + lines


# Features for prediction ---------------------------------------------------------------


def test_feature_generation_uses_hashed_rows_at_mlp_width(pipe, rules):
    texts = ["main.py - Code", "Inbox - Mail", "Firefox news", "app.py code"]
    X, y, dim, n = pipe.feature_generation(rules, texts)
    assert X.shape == (4, 256) and dim == 256 and n == 3
    assert pipe.vocab_size > 1  # the TF-IDF fit still ran
    pipe.model3 = cim.MLP.from_sizes(100, [8], 3)
    X, _, dim, _ = pipe.feature_generation(rules, texts)
    assert X.shape == (4, 100) and dim == 100


def test_mlp_predict_asks_with_training_features(pipe):
    pipe.model3 = cim.MLP.from_sizes(256, [8], 3)
    titles = ["main.py - Code", "Inbox - Mail"]
    got = pipe.mlp_predict(titles)
    want = pipe.model3.prediction(pipe.data_preparation(titles)[1])
    np.testing.assert_allclose(got, want)
    assert not hasattr(pipe.tfidf, "vocabulary_")  # never refitted
    np.testing.assert_allclose(pipe.mlp_predict("main.py - Code"), want[:1])
    with pytest.raises(IndexError):
        pipe.mlp_predict([])


@pytest.mark.parametrize("pair", [("Inbox (3) - Mail", "mail"), ["Inbox (3) - Mail", "chat"]], ids=["tuple", "list"])
def test_labelled_pairs_are_featurised_from_their_title(pipe, pair):
    titles, X = pipe.data_preparation([pair, "Inbox (3) - Mail"])
    np.testing.assert_array_equal(X[0], X[1])        # the label word adds nothing
    assert titles == [tuple(pair), "Inbox (3) - Mail"]


def test_feature_generation_never_shrinks_the_vocabulary_below_the_embedding(pipe):
    class Embedded:
        token_embedding = np.zeros((500, 8))

    pipe.model2 = Embedded()
    pipe.feature_generation([], ["main.py - Code", "Inbox - Mail"])
    assert pipe.vocab_size == 500


# Rules match as Python's re does, and every pattern is bounded in time

RE_TABLE = [
    # (pattern, label) rules and titles in several scripts, against Python's own engine
    ([(r"\bété\b", "calendar"), (r"^\w+$", "files")], ["fête de l'été - calendrier", "téléchargements", "downloads"]),
    ([(r"\bпочта\b", "mail"), (r"\d+\s*сообщ", "chat")], ["Входящие — Почта", "3 сообщения - Чат", "почтальон"]),
    ([(r"^\w+\.py\b", "code"), (r"メール", "mail"), (r"\w{2}表", "sheet")], ["ünïcode.py - Editor", "受信トレイ - メール", "予算表.xlsx"]),
    ([(r"(?x) mail \s+ client", "mail"), (r"report\Z", "doc"), (r"(?<!un)read", "read")],
     ["Mail   Client", "Quarterly REPORT", "unread items", "Reader"]),
    ([(r"(\w)\1", "double"), (r"(?=.*inbox)(?=.*\d)", "counted")], ["Inbox (12)", "Settings", "Hello"]),
    ([(r"(\d{1,3}\.){3}\d{1,3}", "host"), (r"(ab|cd)+e", "abcd"), (r"[^\W\d_]+-\d", "versioned")],
     ["ssh 10.0.0.12", "xxabcdcde", "ÉDITION-2", "plain"]),
]


def re_labels(rules, texts, first_wins):
    import re
    out = []
    for text in texts:
        if first_wins:
            hit = next((lab for pat, lab in rules if re.search(pat, text.lower())), "other")
        else:
            found = sorted({lab for pat, lab in rules if re.search(pat, text, re.IGNORECASE)})
            hit = found[0] if found else None
        out.append(hit)
    return out


@pytest.mark.parametrize("rules, texts", RE_TABLE, ids=["accented", "cyrillic", "cjk", "ascii-flags", "lookaround",
                                                         "repeats"])
def test_rules_label_titles_as_python_re_does(pipe, capsys, rules, texts):
    assert pipe.auto_generate_labels_from_texts(rules, texts) == re_labels(rules, texts, True)
    matched = re_labels(rules, texts, False)
    _, y, _, _ = pipe.mlp_training_features(rules, texts)
    # Titles no rule matches take their nearest label: only the matched ones are compared.
    names = sorted({lab for lab in matched if lab is not None})
    assert [names[i] for i, lab in zip(y, matched) if lab is not None] == [lab for lab in matched if lab is not None]


def test_catastrophic_rule_ends_in_bounded_time(pipe, capsys):
    import faulthandler
    import sys
    import time

    faulthandler.dump_traceback_later(60, exit=True, file=sys.__stderr__)
    try:
        start = time.monotonic()
        titles = ["a" * 40 + "!", "a" * 5000 + "b", "aaa"]
        assert pipe.auto_generate_labels_from_texts([(r"(a|aa)+$", "as")], titles) == ["other", "other", "as"]
        out = capsys.readouterr().out
        assert "ran past its time bound" in out
        X, y, dim, n = pipe.feature_generation([(r"(a|aa)+$", "as"), ("(x|xx)*y", "xs")],
                                               ["a" * 40 + "!", "aaaa", "x" * 40 + "y"])
        assert n == 2
        assert time.monotonic() - start < 20
    finally:
        faulthandler.cancel_dump_traceback_later()


@pytest.mark.parametrize("pattern, error, text", [
    ("[unclosed", ValueError, r"rule pattern '\[unclosed' is refused: unterminated character set"),
    ("a{1000}{1000}", ValueError, "is refused: multiple repeat"),
    (r"(a)\2", ValueError, "is refused: invalid group reference"),
    (5, TypeError, "rule pattern must be a str, got int 5"),
    (None, TypeError, "rule pattern must be a str, got NoneType"),
], ids=["syntax", "repeat", "group", "int", "none"])
def test_rules_that_are_no_expression_are_refused_before_any_labelling(pipe, capsys, pattern, error, text):
    kept = pipe.rules = [("kept", "k")]
    with pytest.raises(error, match=text):
        pipe.auto_generate_labels_from_texts([("mail", "m"), (pattern, "bad")], ["mail", "other"])
    assert pipe.rules is kept
    assert "Auto-generated label distribution" not in capsys.readouterr().out
    with pytest.raises(error, match=text):
        pipe.feature_generation([("mail", "m"), (pattern, "bad")], ["mail", "x"])


def test_labels_the_callers_map_lacks_are_written_into_it(pipe, capsys):
    given = {"mail": 0}
    _, y, n, _ = pipe.mlp_training_features([("zzz", "zzz")], ["Inbox - Mail", "main.py"], label_map=given)
    # no rule matches: every title is "unlabeled", numbered after the map and named in it
    assert given == {"mail": 0, "unlabeled": 1} and n == 2 and y.tolist() == [1, 1]


def test_rules_keep_their_case_rules(pipe, capsys):
    # Labelling of bare titles ignores case; so does the label generator, on lowered titles.
    assert pipe.auto_generate_labels_from_texts([(r"\bslack\b", "chat"), ("MAIL", "m")],
                                                ["Watching Slack", "Mail"]) == ["chat", "m"]
