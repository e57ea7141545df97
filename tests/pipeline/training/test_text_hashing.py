"""Hashed text features: the native hashing gives exactly the rows of the library's own
vectoriser, and the width the caller (or a trained model) names is the one used."""
import numpy as np
import pytest
from sklearn.feature_extraction.text import HashingVectorizer

import CorvantisIntegratedModule as cim

TEXTS = ["main.py - Visual Code", "Posteingang (3) - jürgen@beispiel.de", "  two   blanks\tand a tab ",
         "", "a", "Ünïcödé ÀÉÎ – ümlaut", "emoji 🎮 game ♪ 𝄞", "x\u2003y\u00a0z\u3000w", "AB CD",
         "#release-besprechung", "C:\\Users\\inés\\Área de Trabalho", "ﬁ ligature İstanbul ß"]


def rows_of(pipe, texts):
    X = pipe.mlp_training_features(None, [(t, "x") for t in texts])[0]
    return np.asarray(X)


@pytest.mark.parametrize("settings", [
    dict(analyzer="char_wb", ngram_range=(2, 5)),
    dict(analyzer="char_wb", ngram_range=(1, 3), norm="l1"),
    dict(analyzer="char", ngram_range=(1, 4)),
    dict(analyzer="char", ngram_range=(3, 3), lowercase=False, norm=None),
    dict(analyzer="char_wb", ngram_range=(2, 4), alternate_sign=True),
    dict(analyzer="char_wb", ngram_range=(2, 3), binary=True, alternate_sign=False),
    dict(analyzer="word"),
], ids=["char_wb-2-5", "char_wb-l1", "char-1-4", "char-cased-raw", "alternate-sign", "binary", "word"])
def test_rows_equal_the_library_vectoriser(pipe, settings):
    settings = {"n_features": 97, "alternate_sign": False, **settings}
    hv = HashingVectorizer(**settings)
    pipe.hashing_vectorizer = hv
    pipe.n_hash_dim = 97
    got = rows_of(pipe, TEXTS)
    want = hv.transform(TEXTS).toarray()
    assert got.dtype == np.float64 and got.shape == want.shape
    np.testing.assert_array_equal(got, want)


def test_subclassed_vectoriser_is_asked_itself(pipe):
    class Marked(HashingVectorizer):
        def transform(self, X):
            out = super().transform(X)
            out.data[:] = 7.0
            return out

    pipe.hashing_vectorizer = Marked(n_features=32, analyzer="char_wb", ngram_range=(2, 3))
    pipe.n_hash_dim = 32
    assert set(np.unique(rows_of(pipe, ["abc def"]))) == {0.0, 7.0}


@pytest.mark.parametrize("analyzer", ["char_wb", "word"], ids=["native", "library"])
def test_surrogates_are_read_as_a_utf16_decoder_reads_them(pipe, analyzer):
    """A lone surrogate (which the library's own vectoriser cannot encode) reads as U+FFFD and a
    surrogate pair as its character, on the native road and the library's alike."""
    hv = HashingVectorizer(n_features=32, analyzer=analyzer)
    pipe.hashing_vectorizer = hv
    pipe.n_hash_dim = 32
    given = ["ok", "bad \ud800 text", "\udcff", "pair \ud83c\udfae game"]
    read = [t.encode("utf-16", "surrogatepass").decode("utf-16", "replace") for t in given]
    assert read[1:] == ["bad \ufffd text", "\ufffd", "pair \U0001F3AE game"]
    np.testing.assert_array_equal(rows_of(pipe, given), hv.transform(read).toarray())


def test_default_features_are_character_ngrams(pipe):
    del pipe.n_hash_dim  # a pipeline that names no width
    _, X = pipe.data_preparation(["Inbox - Mail", "Inbxo - Mial"])
    hv = pipe.hashing_vectorizer
    assert (hv.n_features, hv.analyzer, hv.ngram_range) == (1024, "char_wb", (2, 5))
    assert X.shape == (2, 1024)
    assert float(X[0] @ X[1]) > 0.3  # a typo keeps most of a title's features


def test_constructor_settings_name_the_vectoriser(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    p = cim.IntegratedPipeline(memory_name="hashing_defaults")
    p.hash_analyzer, p.hash_ngram_range, p.n_hash_dim = "char", (1, 2), 64
    _, X = p.data_preparation(["abc"])
    hv = p.hashing_vectorizer
    assert (hv.n_features, hv.analyzer, hv.ngram_range) == (64, "char", (1, 2)) and X.shape == (1, 64)


def test_width_set_later_is_honoured_unless_a_model_reads_the_old_one(pipe):
    _, X = pipe.data_preparation(["main.py - Code"])
    assert X.shape == (1, 256)
    old = pipe.hashing_vectorizer
    pipe.n_hash_dim = 512
    _, X = pipe.data_preparation(["main.py - Code"])
    hv = pipe.hashing_vectorizer
    assert X.shape == (1, 512) and hv is not old
    assert {k: v for k, v in hv.get_params().items() if k != "n_features"} == \
        {k: v for k, v in old.get_params().items() if k != "n_features"}
    # A trained MLP reads 512 columns: a later width setting does not pull the rows from under it.
    pipe.model3 = cim.MLP.from_sizes(512, [8], 3)
    pipe.n_hash_dim = 128
    _, X = pipe.data_preparation(["main.py - Code"])
    assert X.shape == (1, 512) and pipe.hashing_vectorizer is hv
