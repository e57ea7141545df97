"""The ensemble's three combiners on B = 32 texts, 5 classes and attention of (32, 4, 20, 20),
side by side with NumPy implementations of the same formulas written below. Both sides print
their console lines into an in-memory buffer. Aim: the native combiners at least 10x faster."""
import contextlib
import io
import os
import sys
import tempfile
import timeit

import numpy as np

with contextlib.redirect_stdout(io.StringIO()):
    import CorvantisIntegratedModule as cim

THRESHOLD = 0.45


# ---------------------------------------------------------------- NumPy reference side

def np_anisotropy(x, threshold=THRESHOLD):
    try:
        x = np.asarray(x, dtype=float)
        grads = np.gradient(x)
        if x.ndim == 1:
            grads = [grads]
        mags = np.linalg.norm(np.stack(grads, axis=-1), axis=-1) if x.ndim > 1 else \
            np.array([np.linalg.norm(np.stack(grads))])
        mags = mags[np.isfinite(mags)]
        if mags.size == 0:
            return 0.0
        a = np.std(mags) / (np.mean(mags) + 1e-5)
        return threshold if not np.isfinite(a) else float(a)
    except Exception:
        try:
            run = x[:10, :10].flatten()
            d = np.abs(np.gradient(run))
            a = np.std(d) / np.mean(d) + 1e-5
            return threshold if not np.isfinite(a) else float(a)
        except Exception as e:
            print(f"[!] Cant calculate anisotropy due to: {e}")
            return threshold


def np_dynamic(trans, mlp, attn, pred_counts, threshold=THRESHOLD, lstm=None, hint=0.0):
    mean_pred_counts = np.mean(pred_counts)
    trans = np.asarray(trans, dtype=np.float64)
    mlp = np.asarray(mlp, dtype=np.float64)
    B, n_trans = trans.shape
    n_mlp = mlp.shape[1]
    has_lstm = lstm is not None
    lstm = np.zeros((B, 1)) if lstm is None else np.asarray(lstm, dtype=np.float64)
    n_lstm = lstm.shape[1] if has_lstm else 0
    n_classes = max(n_trans, n_mlp, n_lstm)
    print(f"🔄 Aligning classes: trans={n_trans} mlp={n_mlp} lstm={n_lstm} → {n_classes}")
    attn_arr = np.asarray(attn, dtype=np.float64)
    attn_flat = attn_arr.reshape(B, -1)
    hints = np.full(B, float(hint))
    ensemble = np.zeros((B, n_classes))
    for i in range(B):
        trans_row = np.zeros(n_classes)
        trans_row[:n_trans] = trans[i]
        mlp_row = np.zeros(n_classes)
        mlp_row[:n_mlp] = mlp[i]
        trans_row = trans_row / (trans_row.sum() + 1e-8)
        mlp_row = mlp_row / (mlp_row.sum() + 1e-8)
        trans_pred, mlp_pred = int(np.argmax(trans[i])), int(np.argmax(mlp[i]))
        agreement = trans_pred == mlp_pred
        a = attn_flat[i]
        focus = float(np.std(a)) if a.size > 1 else 0.5
        growth = 1.0 / (1.0 + np.exp(-focus))
        aniso = np_anisotropy(a.reshape(1, -1), threshold)
        limit = ((1.0 - focus) + growth) * aniso
        trans_cf = growth + limit * focus
        entropy = -np.sum(mlp[i] * np.log(mlp[i] + 1e-8))
        mlp_cf = 1.0 / (1.0 + entropy)
        factor = 1.0 + (1.0 if agreement else 0.3)
        tw = trans_cf * factor / 2.0
        mw = mlp_cf * mean_pred_counts * factor / 2.0
        if has_lstm:
            lstm_row = np.zeros(n_classes)
            lstm_row[:n_lstm] = lstm[i]
            lstm_row = lstm_row / (lstm_row.sum() + 1e-8)
            la = 1.0 if int(np.argmax(lstm[i])) in (trans_pred, mlp_pred) else threshold
            lw = float(hints[i]) * (1.0 + la) / 2.0
            total = tw + mw + lw + 1e-8
            ensemble[i] = tw / total * trans_row + mw / total * mlp_row + lw / total * lstm_row
        else:
            total = tw + mw + 1e-8
            ensemble[i] = tw / total * trans_row + mw / total * mlp_row
    return ensemble


def np_attention(trans, mlp, attn, pred_counts):
    mean_pred_counts = np.mean(pred_counts)
    B, n_trans = trans.shape
    n_mlp = mlp.shape[1]
    anisotropy = np_anisotropy(attn)
    n_classes = max(n_trans, n_mlp)
    ensemble = np.zeros((B, n_classes), dtype=trans.dtype)
    for i in range(B):
        trans_row = np.zeros(n_classes)
        trans_row[:n_trans] = trans[i]
        mlp_row = np.zeros(n_classes)
        mlp_row[:n_mlp] = mlp[i]
        trans_row = trans_row / (trans_row.sum() + 1e-8)
        mlp_row = mlp_row / (mlp_row.sum() + 1e-8)
        if i < len(attn):
            a = np.asarray(attn[i]).flatten()
            a = a / a.sum()
            entropy = -np.sum(a * np.log(a + 1e-8)) / np.log(a.size)
            trust = 1.0 - entropy
        else:
            trust = 0.5 * (1.0 - anisotropy)
        mlp_trust = (1.0 - trust) * mean_pred_counts
        ensemble[i] = trust * trans_row + mlp_trust * mlp_row
    return ensemble


def np_meta(trans, mlp, attn, cme_encoder, threshold=THRESHOLD):
    B, n_trans = trans.shape
    n_mlp = mlp.shape[1]
    threshold_feature = threshold + 0.1
    n_classes = max(n_trans, n_mlp)
    print(f"🔄 Aligning classes: trans={n_trans} mlp={n_mlp} lstm=0 → {n_classes}")
    features, rows = [], []
    for i in range(B):
        trans_row = np.zeros(n_classes)
        trans_row[:n_trans] = trans[i]
        trans_row /= trans_row.sum() + 1e-8
        mlp_row = np.zeros(n_classes)
        mlp_row[:n_mlp] = mlp[i]
        mlp_row /= mlp_row.sum() + 1e-8
        a = attn[i]
        spread, peak = (np.std(a), np.max(a)) if i < len(attn) and a.size else (threshold_feature, threshold_feature)
        agree = float(np.argmax(trans_row) == np.argmax(mlp_row))
        features.append([np.max(trans_row), np.max(mlp_row), np.std(trans_row), np.std(mlp_row), agree,
                         spread, peak])
        rows.append((trans_row, mlp_row))
    meta = np.array(features)
    cme_sigmoid = 1.0 / (1.0 + np.exp(-cme_encoder(meta)))
    out = np.zeros((B, n_classes))
    for i, (trans_row, mlp_row) in enumerate(rows):
        f = features[i]
        base = np.clip(threshold_feature + cme_sigmoid * f[4], 0.0, 1.0)
        tw, mw = (base, 1.0 - base) if f[0] > f[1] else (1.0 - base, base)
        out[i] = tw * trans_row + mw * mlp_row
    return out


# ---------------------------------------------------------------- set-up and timing

class _Node:
    def __init__(self, *args):
        pass


def build(folder):
    cim.QueryNode = _Node   # the ensemble's registry is not what is measured here
    sys.frozen, sys._MEIPASS = True, folder
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.confidence_threshold = THRESHOLD
    p.storage = None

    class _MLP:
        pred_counts = np.array([3.0, 5.0, 2.0, 4.0, 6.0])
    p.model3 = _MLP()
    return p, cim.WeightedEnsemblePredictor(p, None, "bench")


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    folder = tempfile.mkdtemp()
    os.chdir(folder)
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        pipeline, ens = build(folder)
    rng = np.random.default_rng(0)
    B, C = 32, 5
    trans, mlp = rng.dirichlet(np.ones(C), B), rng.dirichlet(np.ones(C), B)
    logits = rng.standard_normal((B, 4, 20, 20)) * 2
    attn = np.exp(logits) / np.exp(logits).sum(axis=-1, keepdims=True)
    counts = pipeline.model3.pred_counts

    def quiet(fn):
        def call():
            sink.seek(0)
            sink.truncate()
            with contextlib.redirect_stdout(sink):
                return fn()
        return call

    cases = [
        ("_dynamic_weighted_ensemble",
         lambda: ens._dynamic_weighted_ensemble(trans, mlp, attn, None),
         lambda: np_dynamic(trans, mlp, attn, counts)),
        ("_attention_weighted_ensemble",
         lambda: ens._attention_weighted_ensemble(trans, mlp, attn),
         lambda: np_attention(trans, mlp, attn, counts)),
        ("_meta_ensemble",
         lambda: ens._meta_ensemble(trans, mlp, attn, None),
         lambda: np_meta(trans, mlp, attn, pipeline.CME_Encoder)),
    ]
    print(f"B = {B}, {C} classes, attention {attn.shape}")
    for name, native, reference in cases:
        got, want = quiet(native)(), quiet(reference)()
        agree = np.allclose(got, want, rtol=1e-9, atol=1e-12)
        t_native, t_ref = best(quiet(native), 200), best(quiet(reference), 20)
        ratio = t_ref / t_native
        print(f"{name:30s} native {t_native * 1e6:8.1f} µs   NumPy {t_ref * 1e6:9.1f} µs   "
              f"{ratio:6.1f}x faster (aim 10x: {'met' if ratio >= 10 else 'MISSED'}; "
              f"results {'agree' if agree else 'DIFFER'})")


if __name__ == "__main__":
    main()
