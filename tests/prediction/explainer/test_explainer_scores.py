"""Geometry scores, attention quality, the final-output rule and the zero-row repair."""
import hashlib
import math
import types

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


def cme_reference(x):
    x = np.asarray(x, dtype=float)
    g = np.gradient(x, axis=-1)
    return np.log1p(np.mean(np.linalg.norm(x, axis=-1))) * np.log1p(np.mean(np.linalg.norm(g, axis=-1)))


@pytest.fixture
def fake_cme_kernel(monkeypatch):
    seen = []

    def kernel(x):
        seen.append(x)
        return "kernel-result"

    monkeypatch.setattr(cim, "_OPT_AVAILABLE", True)
    monkeypatch.setattr(cim, "optimized_cme_encoder", kernel, raising=False)
    return seen


class TestCME:
    @pytest.mark.parametrize("x, expected", [
        ([1, 2, 3], math.log1p(math.sqrt(14)) * math.log1p(math.sqrt(3))),
        (np.full((3, 4), 7.0), 0.0),
        (np.arange(15.0).reshape(3, 5) ** 1.5, cme_reference(np.arange(15.0).reshape(3, 5) ** 1.5)),
        (np.random.default_rng(1).random((2, 3, 6)), cme_reference(np.random.default_rng(1).random((2, 3, 6)))),
    ])
    def test_array_road(self, explainer, x, expected):
        assert explainer.CME_Encoder(x) == pytest.approx(expected, rel=1e-12, abs=1e-15)

    @pytest.mark.parametrize("x", [[], np.empty((0, 4))])
    def test_empty_input_scores_threshold(self, explainer, pipeline, capsys, x):
        pipeline.confidence_threshold = 0.37
        assert explainer.CME_Encoder(x) == 0.37
        assert capsys.readouterr().out == "[!] X size is 0, CME Will be replaced by minimum confidence threshold\n"

    @pytest.mark.parametrize("x", [[3.0], np.ones((4, 1)), np.ones((2, 3, 1))])
    def test_axis_without_gradient_scores_threshold(self, explainer, capsys, x):
        assert explainer.CME_Encoder(x) == 0.45
        assert capsys.readouterr().out == ""

    def test_non_numeric_and_scalar_input_raise(self, explainer):
        with pytest.raises(TypeError):
            explainer.CME_Encoder(5.0)
        with pytest.raises(TypeError):
            explainer.CME_Encoder(["a", "b"])

    @pytest.mark.parametrize("x", [np.empty((0, 4)), np.ones((4, 1), dtype=np.int32), [[1, 2], [3, 4]]])
    def test_kernel_takes_two_dimensional_input(self, explainer, fake_cme_kernel, x):
        assert explainer.CME_Encoder(x) == "kernel-result"
        assert fake_cme_kernel[0].dtype == np.float64

    def test_kernel_skipped_for_other_ranks(self, explainer, fake_cme_kernel):
        assert explainer.CME_Encoder([1, 2, 3]) == pytest.approx(1.5643, abs=1e-4)
        assert fake_cme_kernel == []


class TestAnisotropy:
    @pytest.mark.parametrize("weights, expected", [
        (None, 0.45),
        (np.array([]), 0.45),
        (np.array([0.7]), 0.45),
        (np.array([0.25, 0.25, 0.25, 0.25]), 0.0),
        (np.array([0.1, 0.2, 0.4, 0.8]), 0.50207),
        (np.array([[0.1, 0.2], [0.4, 0.8]]), 0.50207),
        (np.array(["a", "b"]), 0.45),
    ])
    def test_local_measure(self, weights, expected):
        ex = cim.ExplainabilityModule(types.SimpleNamespace(confidence_threshold=0.45), None)
        assert ex._compute_anisotropy(weights) == pytest.approx(expected, abs=1e-5)

    def test_pipeline_measure_gets_flat_weights(self, explainer, pipeline):
        seen = []
        pipeline.anisotropy_measurement = lambda x: seen.append(x) or 0.123
        assert explainer._compute_anisotropy(np.ones((1, 2, 3))) == 0.123
        assert seen[0].shape == (6,)

    def test_failing_pipeline_measure_scores_threshold_silently(self, explainer, pipeline, capsys):
        def broken(x):
            raise RuntimeError("boom")
        pipeline.anisotropy_measurement = broken
        assert explainer._compute_anisotropy(np.ones(4)) == 0.45
        assert capsys.readouterr().out == ""


def quality_reference(ex, w):
    eps = 1e-5
    seq_len = w.shape[2]
    entropy = -np.sum(w * np.log(w + eps), axis=-1)
    norm_entropy = 1 - np.mean(entropy) / np.log(seq_len)
    avg_max = np.mean(np.max(w, axis=-1))
    norm_var = np.clip(np.var(w) * seq_len, 0, 1)
    cmr = 1 / (1 + np.exp(-ex.CME_Encoder(w)) + eps)
    return np.clip(norm_entropy * (1 - cmr) + avg_max * cmr + norm_var * cmr, 0, 1)


class TestAttentionQuality:
    @pytest.mark.parametrize("weights", [None, np.empty((0, 2, 4, 4))])
    def test_absent_weights_are_neutral(self, explainer, weights):
        assert explainer._compute_attention_quality(weights) == 0.5

    def test_model_score_returned_unchanged(self, explainer, pipeline, make_attention):
        seen = []
        pipeline.model2 = types.SimpleNamespace(attention_quality_computing=lambda w: seen.append(w) or "own score")
        w = make_attention((1, 2, 4, 4))
        assert explainer._compute_attention_quality(w) == "own score"
        assert seen[0] is w

    @pytest.mark.parametrize("shape", [(1, 2, 4, 4), (2, 3, 5, 5), (1, 1, 6, 6)])
    def test_own_score_matches_reference(self, explainer, make_attention, shape):
        w = make_attention(shape, seed=sum(shape))
        assert explainer._compute_attention_quality(w) == pytest.approx(quality_reference(explainer, w), rel=1e-12)

    def test_three_dimensional_weights_take_fallback(self, explainer, make_attention, capsys):
        w = make_attention((1, 4, 4))
        q = explainer._compute_attention_quality(w)
        out = capsys.readouterr().out.splitlines()
        assert out == [
            "[-] Error occurred while computing attention quality: not enough values to unpack (expected 4, got 3)",
            "[-] Attention weights shape: (1, 4, 4)",
        ]
        assert q == pytest.approx(1 / (1 + np.exp(-explainer.CME_Encoder(w)) + 1e-5))
        assert q < 1

    def test_failing_model_score_takes_fallback(self, explainer, pipeline, make_attention, capsys):
        def broken(w):
            raise ValueError("bad weights")
        pipeline.model2 = types.SimpleNamespace(attention_quality_computing=broken)
        explainer._compute_attention_quality(make_attention((1, 2, 4, 4)))
        assert "attention quality: bad weights" in capsys.readouterr().out

    def test_weights_without_length_raise(self, explainer):
        with pytest.raises(TypeError):
            explainer._compute_attention_quality(3.0)


class TestFinalOutput:
    @pytest.mark.parametrize("mlp, trans, expected", [
        ((1, 0.6), (1, 0.8), (1, (0.6 + 0.8 + 0.8) / 3)),
        ((2, 0.9), (2, 0.3), (2, (0.9 + 0.3 + 0.9) / 3)),
        ((1, np.array([0.2, 0.6])), (1, np.array([1.5, 1.2])), (1, (0.4 + 1.0 + 1.0) / 3)),
    ])
    def test_agreement(self, explainer, capsys, mlp, trans, expected):
        pred, conf = explainer._get_final_output(mlp[0], mlp[1], trans[0], trans[1], None)
        assert (pred, conf) == (expected[0], pytest.approx(expected[1]))
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("weights", [None, np.empty((0, 2, 4, 4))])
    @pytest.mark.parametrize("mlp_conf, trans_conf, winner, consensus", [
        (0.6, 0.7, 1, 0.7 * 0.4 * 0.5 + 1e-5),
        (0.7, 0.6, 0, 0.7 * 0.4 * 0.5 + 1e-5),
        (0.5, 0.5, 1, 0.5 * 0.5 * 0.5 + 1e-5),
    ])
    def test_disagreement_without_weights(self, explainer, capsys, weights, mlp_conf, trans_conf, winner, consensus):
        pred, conf = explainer._get_final_output(0, mlp_conf, 1, trans_conf, weights)
        assert pred == winner
        assert conf == pytest.approx((mlp_conf + trans_conf + consensus) / 3)
        assert capsys.readouterr().out == ""

    def test_disagreement_with_weights_reports(self, explainer, pipeline, make_attention, capsys):
        w = make_attention((1, 2, 4, 4))
        pred, conf = explainer._get_final_output(0, 0.6, 1, 0.7, w)
        sliced = w[0][:, 0][0]
        aniso = pipeline.anisotropy_measurement(sliced)
        growth = 1 / (1 + np.exp(-sliced))
        cons = growth * (1 - aniso) + 1e-5
        quality = explainer._compute_attention_quality(w)
        assert pred == 1
        assert conf == pytest.approx((0.6 + 0.7 + 0.7 * 0.4 * np.mean(cons) + 1e-5) / 3, rel=1e-12)
        lines = capsys.readouterr().out.splitlines()
        assert lines[:3] == ["=" * 50, "===== CORVANTISION LAYER ======", "=" * 50]
        assert float(lines[3].rsplit(": ", 1)[1]) == pytest.approx(np.std(cons))
        assert lines[4] == f"[= CORVANTISION =] Attention Quality: {quality}"
        assert float(lines[5].rsplit(": ", 1)[1]) == pytest.approx(np.std(growth))
        assert lines[6].startswith("[=] Note: Very little Consistency")

    @pytest.mark.parametrize("mlp_conf, trans_conf, winner", [(float("nan"), 0.7, 1), (0.7, float("nan"), 1)])
    def test_nan_gives_threshold(self, explainer, pipeline, mlp_conf, trans_conf, winner):
        pipeline.confidence_threshold = 0.33
        assert explainer._get_final_output(0, mlp_conf, 1, trans_conf, None) == (winner, 0.33)


class TestRefit:
    @staticmethod
    def rows(zero, total=10, cols=6):
        X = np.random.default_rng(3).random((total, cols)) + 0.5
        X[list(zero)] = 0.0
        return X

    def test_at_threshold_nothing_changes(self, explainer, capsys):
        X = self.rows([1, 4, 7])
        out = explainer._refit_sparse_data(X, [f"t{i}" for i in range(10)])
        assert out.dtype == np.float32
        np.testing.assert_array_equal(out, X.astype(np.float32))
        assert capsys.readouterr().out == ""

    def test_above_threshold_repairs_every_zero_row(self, explainer, capsys):
        texts = [f"title {i}" for i in range(10)]
        X = self.rows([8, 1, 4, 7])
        out = explainer._refit_sparse_data(X, texts)
        assert capsys.readouterr().out.splitlines() == [
            "[!] 4 zero rows (40%), refitting on current batch",
            *[f"[!] Row {i} still zero after refit, checksum fallback applied" for i in (1, 4, 7, 8)],
        ]
        for i in (1, 4, 7, 8):
            seed = int(hashlib.md5(texts[i].encode("utf-8")).hexdigest(), 16)
            expected = np.random.default_rng(seed).uniform(0.01, 0.1, 6).astype(np.float32)
            np.testing.assert_array_equal(out[i], expected)
        np.testing.assert_array_equal(out[0], X[0].astype(np.float32))

    def test_same_text_same_row(self, explainer):
        out = explainer._refit_sparse_data(np.zeros((3, 8)), ["same", "same", 42])
        np.testing.assert_array_equal(out[0], out[1])
        assert not np.array_equal(out[0], out[2])
        assert ((out >= 0.01) & (out < 0.1)).all()

    def test_one_dimensional_input_is_one_row(self, explainer):
        out = explainer._refit_sparse_data(np.zeros(5), ["only"])
        assert out.shape == (1, 5) and out.dtype == np.float32 and (out > 0).all()

    def test_float32_input_repaired_in_place(self, explainer):
        X = np.zeros((2, 4), dtype=np.float32)
        out = explainer._refit_sparse_data(X, ["a", "b"])
        assert np.shares_memory(out, X)
        assert (X > 0).all()

    def test_plus_minus_row_is_not_zero(self, explainer):
        X = np.array([[1.0, -1.0, 0.0], [0.0, 0.0, 0.0]])
        out = explainer._refit_sparse_data(X, ["kept", "filled"])
        np.testing.assert_array_equal(out[0], [1.0, -1.0, 0.0])
        assert (out[1] > 0).all()

    def test_matrix_without_rows(self, explainer, capsys):
        out = explainer._refit_sparse_data(np.zeros((0, 5)), [])
        assert out.shape == (0, 5) and out.dtype == np.float32
        assert capsys.readouterr().out == ""

    def test_missing_text_raises(self, explainer):
        with pytest.raises(IndexError):
            explainer._refit_sparse_data(np.zeros((2, 3)), ["one"])


class TestDataPreparation:
    def test_texts_and_hashed_features(self, explainer, pipeline):
        pipeline.n_hash_dim = 32
        texts, X = explainer.data_preparation(["open report", 1, ""], labels=["a", "b", "c"])
        assert texts == ["open report", "1", ""]
        assert X.shape == (3, 32) and X.dtype == np.float32
        assert np.linalg.norm(X[0]) == pytest.approx(1.0)
        assert (X[0] >= 0).all()
        hv = explainer.hashing_vectorizer
        explainer.data_preparation(["again"])
        assert explainer.hashing_vectorizer is hv
        assert (hv.n_features, hv.alternate_sign, hv.norm) == (32, False, "l2")
