"""Vocabulary, token ids, labelled batches and the class count."""
import numpy as np
import pytest



def test_vocabulary_grows_in_first_seen_order(pipe):
    pipe.text_encoder(["Hello World", ("hello again", "greeting"), ["hello", "x"], None, "  "])
    assert pipe.vocab == {"[PAD]": 0, "[UNK]": 1, "hello": 2, "world": 3, "again": 4}
    pipe.text_encoder(["Hello World", ("hello again", "greeting")])
    assert len(pipe.vocab) == 5


@pytest.mark.parametrize("sentence, max_len, expected", [
    ("A b", 5, [2, 1, 0, 0, 0]),
    ("", 5, [0] * 5),
    (None, None, [0] * 16),          # blank or non-text: as many pads as any sentence
    ("   ", None, [0] * 16),
])
def test_encode(pipe, sentence, max_len, expected):
    assert pipe.encode(sentence, {"a": 2}, max_len) == expected


def test_encode_truncation_line(pipe, capsys):
    text = "One two three four five six seven eight nine ten eleven"
    assert len(pipe.encode(text, {}, 4)) == 4
    assert capsys.readouterr().out.strip() == f'[!] Truncated "{text[:40]}..." (11 tokens → 4)'


def test_input_encoding_drops_blank_texts(pipe, capsys):
    pipe.text_encoder(["open file", "close"])
    ids, y = pipe.input_encoding([("open file", "b"), ("close", "a"), ("", "c"), (None, "a")])
    assert "dropped 2 entries" in capsys.readouterr().out
    assert [list(i[:3]) for i in ids] == [[2, 3, 0], [4, 0, 0]]
    np.testing.assert_array_equal(y, [[0, 1, 0], [1, 0, 0]])
    assert pipe.texts == ["open file", "close"] and pipe.intents == ["b", "a"]
    assert pipe.reverse_map == {0: "a", 1: "b", 2: "c"}


def test_intents_missing_from_label_map_get_their_own_columns(pipe, transformer):
    pipe.model2 = transformer(classes=5)
    pipe.label_map = {"a": 0, "b": 1}
    _, y = pipe.input_encoding([("t1", "a"), ("t2", "x"), ("t3", "y")])
    assert y.shape == (3, 5)
    assert [int(np.argmax(r)) for r in y] == [0, 2, 3]
    assert pipe.reverse_map == {0: "a", 2: "x", 3: "y"}


def test_input_encoding_empty_batches(pipe, capsys):
    for empty in (None, [], [("", "a")]):
        ids, y = pipe.input_encoding(empty)
        assert ids == [] and y.shape == (0, 1)
    assert capsys.readouterr().out.count("[⚠️] input_encoding") >= 3


@pytest.mark.parametrize("batch, error", [
    (None, None), ([], None), ([("", "a")], None),
    (["Inbox - Mail", "main.py - Code"], TypeError),
    ("Inbox - Mail", TypeError),
    ([("Inbox - Mail", "mail"), "main.py - Code"], TypeError),
    ([("Inbox - Mail", "mail", "extra")], TypeError),
], ids=["None", "empty", "only blank", "plain titles", "one str", "pair then title", "triple"])
def test_refused_or_empty_encoding_keeps_the_learned_state(pipe, capsys, batch, error):
    pipe.input_encoding([("open file", "code"), ("inbox", "mail")])
    learned = (list(pipe.texts), list(pipe.intents), dict(pipe.reverse_map), dict(pipe.vocab))
    if error is None:
        pipe.input_encoding(batch)
    else:
        with pytest.raises(error, match="pairs"):
            pipe.input_encoding(batch)
    assert (pipe.texts, pipe.intents, pipe.reverse_map, pipe.vocab) == learned


def test_num_classes_sources(pipe, capsys, transformer):
    assert pipe._get_num_classes() == 0                     # nothing knows it
    pipe.vocab = {f"w{i}": i for i in range(40)}
    assert pipe._get_num_classes() == 0                     # the vocabulary is never a class count
    pipe.manager = type("M", (), {"label_map": {i: i for i in range(6)}})()
    assert pipe._get_num_classes() == 6
    pipe.model2 = transformer(classes=7)
    assert pipe._get_num_classes({i: i for i in range(5)}, np.ones((2, 3))) == 7
    assert capsys.readouterr().out.strip() == (
        "[⚠️] num_classes mismatch: model = 7 label_map=5 — using model output as source of truth")
    with pytest.raises(TypeError, match="label_map"):
        pipe._get_num_classes([1, 2])


def test_a_full_batch_keeps_the_learned_numbering(pipe):
    pipe.label_map = {"work": 0, "game": 1, "chat": 2}      # not the sorted order
    _, y = pipe.input_encoding([("t1", "chat"), ("t2", "work"), ("t3", "game")])
    assert [int(np.argmax(r)) for r in y] == [2, 0, 1]
    assert pipe.reverse_map == {2: "chat", 0: "work", 1: "game"}
