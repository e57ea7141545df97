"""Meta ensemble: aligned rows, meta-feature rows, the batch's CME bonus and the per-sample
blend, checked against the formulas written with NumPy, plus its edge cases."""
import numpy as np
import pytest


def meta_reference(trans, mlp, attn, threshold, cme, lstm=None, hint=0.0):
    t, m = np.atleast_2d(trans).astype(float), np.atleast_2d(mlp).astype(float)
    B, Ct = t.shape
    Cm = m.shape[1]
    Cl = 0 if lstm is None else np.atleast_2d(lstm).shape[1]
    n = max(Ct, Cm, Cl)
    tf = threshold + 0.1

    def aligned(r):
        v = np.zeros(n)
        v[:len(r)] = r
        return v / (v.sum() + 1e-8)

    feats, rows = [], []
    for i in range(B):
        tr, mr = aligned(t[i]), aligned(m[i])
        spread = peak = tf
        if attn is not None and i < len(attn) and np.size(attn[i]):
            spread, peak = np.std(attn[i]), np.max(attn[i])
        agree = float(np.argmax(tr) == np.argmax(mr))
        if lstm is None:
            feats.append([tr.max(), mr.max(), tr.std(), mr.std(), agree, spread, peak])
            rows.append((tr, mr, None))
        else:
            lr = aligned(lstm[i])
            feats.append([tr.max(), mr.max(), lr.max(), tr.std(), mr.std(), lr.std(), agree, spread, peak])
            rows.append((tr, mr, lr))
    sig = 1 / (1 + np.exp(-cme))
    hints = np.full(B, float(hint)) if np.ndim(hint) == 0 else np.asarray(hint, dtype=float)
    out = np.zeros((B, n))
    for i, (tr, mr, lr) in enumerate(rows):
        f = feats[i]
        agree = f[6] if lstm is not None else f[4]
        base = np.clip(tf + sig * agree, 0, 1)
        tw, mw = (base, 1 - base) if f[0] > f[1] else (1 - base, base)
        if lstm is None:
            out[i] = tw * tr + mw * mr
        else:
            preds = [np.argmax(t[i]), np.argmax(m[i])]
            la = 1.0 if np.argmax(lstm[i]) in preds else threshold
            lw = hints[i] * (1 + la) / 2
            total = tw + mw + lw + 1e-8
            out[i] = tw / total * tr + mw / total * mr + lw / total * lr
    return out, np.array(feats)


@pytest.fixture
def cme_calls(ensemble):
    calls = []

    def cme(x):
        calls.append(np.array(x))
        return 0.7
    ensemble.pipeline.CME_Encoder = cme
    return calls


@pytest.mark.parametrize("with_lstm", [False, True])
@pytest.mark.parametrize("classes", [(3, 3, 3), (3, 5, 4), (5, 3, 5)])
def test_matches_the_numpy_formulas(ensemble, cme_calls, printed, with_lstm, classes):
    rng = np.random.default_rng(sum(classes) + with_lstm)
    B = 6
    t, m, l = (rng.dirichlet(np.ones(c), B) for c in classes)
    attn = rng.random((B, 2, 4, 4))
    lstm = l if with_lstm else None
    hint = rng.random(B)
    got = ensemble._meta_ensemble(t, m, attn, None, lstm_probs=lstm, lstm_weight_hint=hint)
    want, feats = meta_reference(t, m, attn, 0.45, 0.7, lstm=lstm, hint=hint)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(cme_calls[0], feats, rtol=1e-12)
    assert cme_calls[0].shape == (B, 9 if with_lstm else 7)
    n = max(classes[0], classes[1], classes[2] if with_lstm else 0)
    assert printed() == [f"🔄 Aligning classes: trans={classes[0]} mlp={classes[1]} "
                         f"lstm={classes[2] if with_lstm else 0} → {n}"]


@pytest.mark.parametrize("with_lstm", [False, True])
def test_wider_mlp_keeps_one_row_per_sample_and_threshold_caps_the_weight(ensemble, cme_calls, with_lstm):
    """Transformer of 3, MLP of 5 classes, threshold 0.6: B x 5 rows, no negative share."""
    ensemble.pipeline.confidence_threshold = 0.6
    t = np.array([[0.7, 0.2, 0.1], [0.1, 0.1, 0.8]])
    m = np.array([[0.5, 0.2, 0.1, 0.1, 0.1], [0.1, 0.1, 0.6, 0.1, 0.1]])
    lstm = np.array([[0.6, 0.2, 0.1, 0.1], [0.1, 0.1, 0.7, 0.1]]) if with_lstm else None
    got = ensemble._meta_ensemble(t, m, None, None, lstm_probs=lstm, lstm_weight_hint=0.5)
    assert got.shape == (2, 5)
    assert (got >= 0).all()
    np.testing.assert_allclose(got.sum(axis=1), 1.0, atol=1e-7)
    if not with_lstm:
        # Both samples agree: base weight 0.7 + sigmoid(0.7) > 1 is capped at 1 for the more
        # confident model, whose aligned row is the whole result.
        np.testing.assert_allclose(got[0], np.pad(t[0], (0, 2)) / (1 + 1e-8))
        np.testing.assert_allclose(got[1], np.pad(t[1], (0, 2)) / (1 + 1e-8))


@pytest.mark.parametrize("attn", [None, [], [np.array([[0.1, 0.9]])], [np.array([[0.2, 0.8]]), np.array([])]])
def test_missing_short_or_empty_attention_uses_the_threshold_feature(ensemble, cme_calls, attn):
    t = np.array([[0.6, 0.4], [0.3, 0.7]])
    ensemble._meta_ensemble(t, t, attn, None)
    feats = cme_calls[0]
    given = 0 if attn is None else sum(np.size(a) > 0 for a in attn)
    np.testing.assert_allclose(feats[given:, 5:], 0.55)
    if given:
        np.testing.assert_allclose(feats[0, 5:], [np.std(attn[0]), np.max(attn[0])])


def test_equal_confidences_give_the_mlp_the_base_weight(ensemble, cme_calls):
    t = np.array([[0.6, 0.4]])
    m = np.array([[0.4, 0.6]])
    got = ensemble._meta_ensemble(t, m, None, None)
    # Disagreeing models: base 0.55 goes to the MLP on the tie.
    np.testing.assert_allclose(got, 0.45 * t / (1 + 1e-8) + 0.55 * m / (1 + 1e-8))


@pytest.mark.parametrize("hint, lw", [(True, 1.0), (np.array(0.4), 0.4), (0.0, 0.0), ([0.2], 0.2)])
def test_hint_forms(ensemble, cme_calls, hint, lw):
    t = np.array([[0.8, 0.2]])
    lstm = np.array([[0.1, 0.9]])   # disagrees with both models
    got = ensemble._meta_ensemble(t, t, None, None, lstm_probs=lstm, lstm_weight_hint=hint)
    want, _ = meta_reference(t, t, None, 0.45, 0.7, lstm=lstm, hint=lw)
    np.testing.assert_allclose(got, want)


def test_one_dimensional_rows_are_one_sample(ensemble, cme_calls):
    got = ensemble._meta_ensemble(np.array([0.2, 0.8]), np.array([0.3, 0.7]), None, "ignored")
    assert got.shape == (1, 2)


def test_empty_batch_still_scores_once(ensemble, cme_calls):
    got = ensemble._meta_ensemble(np.zeros((0, 3)), np.zeros((0, 3)), None, None)
    assert got.shape == (0, 3)
    assert len(cme_calls) == 1 and cme_calls[0].size == 0


def test_fewer_mlp_rows_than_samples_raise(ensemble, cme_calls):
    with pytest.raises(IndexError):
        ensemble._meta_ensemble(np.ones((3, 2)) / 2, np.ones((2, 2)) / 2, None, None)
