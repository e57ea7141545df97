"""Transformer inputs: embedding sync, embedded sequences, id batches, feature-row
sequences and pooling."""
import numpy as np
import pytest



@pytest.fixture
def with_model(pipe, transformer):
    pipe.model2 = transformer(vocab_rows=10, d_model=8)
    pipe.vocab = {"[PAD]": 0, "[UNK]": 1, **{f"w{i}": i + 2 for i in range(10)}}
    return pipe


def test_sequence_encoding_grows_the_table_and_keeps_old_rows(with_model, capsys):
    old = with_model.model2.token_embedding.copy()
    out = with_model.sequence_encoding(["w0 w9", ("w1", "x"), "   "])
    assert "[=] token embedding grown: 10 → 12" in capsys.readouterr().out
    table = with_model.model2.token_embedding
    assert table.shape == (12, 8)
    np.testing.assert_array_equal(table[:10], old)
    pos = with_model.model2.pos_embedding
    assert out.shape == (3, 32, 8)
    np.testing.assert_allclose(out[0, 1], table[11] + pos[1])
    np.testing.assert_allclose(out[2], table[0] + pos[:32])


def test_out_of_table_ids_take_the_unknown_row(with_model, capsys):
    with_model.vocab["rogue"] = 50
    with_model.model2.token_embedding = np.random.default_rng(1).standard_normal((60, 8))
    with_model.model2.token_embedding = with_model.model2.token_embedding[:13]
    out = with_model.sequence_encoding(["rogue"], max_len=2)
    assert "1 token id(s) out of range [0, 13)" in capsys.readouterr().out
    np.testing.assert_allclose(out[0, 0], with_model.model2.token_embedding[1] + with_model.model2.pos_embedding[0])


@pytest.mark.parametrize("kwargs, error", [
    ({"datasets": []}, Warning),
    ({"datasets": ["a"], "max_len": 0}, ValueError),
    ({"datasets": ["a"], "max_len": 101}, ValueError),
])
def test_sequence_encoding_refusals(with_model, kwargs, error):
    with pytest.raises(error):
        with_model.sequence_encoding(**kwargs)


def test_sequence_encoding_needs_a_transformer(pipe):
    with pytest.raises(AttributeError, match="Transformer is None"):
        pipe.sequence_encoding(["a"])


def test_transformer_input_encoding(with_model, pipe, capsys):
    out = with_model.transformer_input_encoding(["w0 w1", ("w2", "label"), ""])
    assert out.shape == (3, 16) and out[0, :2].tolist() == [2, 3] and not out[2].any()
    pipe.vocab = {}
    assert pipe.transformer_input_encoding(["a"]) == []


@pytest.mark.parametrize("cols, d_model, shape, pad", [
    (70, None, (2, 2, 35), 0),
    (70, 32, (2, 3, 32), 26),
    (13, None, (2, 13, 1), 0),
    (1000, 32, (2, 32, 32), 24),
])
def test_features_to_sequence_worked_examples(pipe, capsys, cols, d_model, shape, pad):
    x = np.arange(2 * cols, dtype=float).reshape(2, cols) + 1
    out = pipe._features_to_sequence(x, d_model)
    assert out.shape == shape
    assert f"padded {pad} values" in capsys.readouterr().out
    flat = out.reshape(2, -1)
    np.testing.assert_allclose(flat[:, :cols], x, atol=1e-5)
    if pad:   # cyclic padding from the row's first column
        np.testing.assert_allclose(flat[:, cols:], x[:, :pad], atol=1e-5)


def test_features_to_sequence_text_noise_and_repeatability(pipe, capsys):
    out = pipe._features_to_sequence("[1.0, 2.5, NaN, abc]")
    assert out.shape == (1, 2, 2)
    np.testing.assert_array_equal(out[0, 0], [1.0, 2.5])
    assert 0 < np.abs(out[0, 1]).max() < 1e-4                # the flat vector got tiny noise
    assert capsys.readouterr().out.strip() == (
        "[=] Converted X_provided (1, 4) → sequence_inputs (1, 2, 2) (d_model=2, T=2, padded 0 values)")
    np.testing.assert_array_equal(out, pipe._features_to_sequence("[1.0, 2.5, NaN, abc]"))
    assert pipe._features_to_sequence(np.array(["1 2", "3 4"])).shape[0] == 1
    out = pipe._features_to_sequence(np.array([[1.0, np.inf, 3.0, 4.0]]))
    assert "sanitizing 1 non-finite" in capsys.readouterr().out and np.isfinite(out).all()


def test_features_to_sequence_modes_and_widths(pipe, transformer):
    pipe.model2 = transformer(d_model=32)
    seq = np.random.default_rng(0).standard_normal((2, 5, 32))
    assert pipe._features_to_sequence(seq).shape == (2, 2, 32)
    assert pipe._features_to_sequence(seq, mode="regression").shape == (2, 5, 32)
    flat = np.random.default_rng(1).standard_normal((3, 64))
    np.testing.assert_array_equal(pipe._features_to_sequence(flat, mode="regression"),
                                  pipe._features_to_sequence(flat))
    assert pipe._features_to_sequence(flat, d_model=0).shape == (3, 64, 1)
    assert pipe._features_to_sequence(flat, d_model=32.7).shape == (3, 2, 32)


@pytest.mark.parametrize("shape, out_shape", [((2, 3, 4), (2, 12)), ((2, 1, 4), (2, 12)), ((5, 7), (5, 3))])
def test_pooled_features_keep_one_row_per_sample(pipe, shape, out_shape):
    x = np.random.default_rng(2).standard_normal(shape)
    out = pipe.transformer_pooled_features(x)
    assert out.shape == out_shape
    seq = x if x.ndim == 3 else x[..., None]
    np.testing.assert_allclose(out, np.concatenate([seq.mean(1), seq.max(1), seq.std(1)], axis=-1))
