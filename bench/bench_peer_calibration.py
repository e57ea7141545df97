"""Peer probability calibration: the link's `_calibrate_peer_probs` beside a NumPy transcription
that walks the probability rows one at a time, on 2,000 rows x 20 classes, in the same run.
Both are checked to give the same rows and trust first; the figure is the median of several
repeats and the ratio is reference time / link time.

    PYTHONPATH=src python3 bench/bench_peer_calibration.py
"""
import contextlib
import os
import statistics
import tempfile
import time

import numpy as np

import CorvantisIntegratedModule as cim

ROWS, CLASSES, WIDTH, REPEATS = 2000, 20, 16, 7


class Node:
    def __init__(self, *args):
        self.peer_trust = 1.0


class Pipeline:
    confidence_threshold = 0.45

    def anisotropy_measurement(self, x):
        return 0.25


def reference(node, pipeline, probs, target_preds, self_attn_weights, attn_weights, input_ids, quality_level):
    """The calibration as written, row by row with NumPy (array inputs only; all or nothing)."""
    calibrated = probs.copy()
    anisotropy = pipeline.anisotropy_measurement(attn_weights)
    attn_weights = np.asarray(attn_weights, dtype=np.float64)
    target_preds = np.asarray(np.asarray(target_preds, dtype=np.float64), dtype=np.float32)
    trust = node.peer_trust
    for i in range(calibrated.shape[0]):
        if target_preds.ndim > 1 and target_preds.shape[0] > i:
            mlp_target = target_preds[i]
        else:
            mlp_target = target_preds
        if self_attn_weights is not None and i < len(attn_weights):
            attn = self_attn_weights[i]
            attn_quality = np.std(attn) if attn.size >= 1 else quality_level
            try:
                target_attn_indices = np.argmax(attn_weights)
                target_mlp_indices = np.argmax(mlp_target)
            except ValueError:
                target_attn_indices = np.argmax(attn_weights, axis=1)
                target_mlp_indices = np.argmax(mlp_target, axis=1)
            consensus = 1 if np.allclose(target_mlp_indices, target_attn_indices, atol=1e-05) else 0
            justified = (1.0 - quality_level) + (1.0 - attn_quality) * consensus
            boost = justified * anisotropy + 1e-05
        else:
            attn_quality = quality_level if self_attn_weights is None else 1.0 / (1.0 + np.exp(-self_attn_weights[i]))
            target_attn_indices = np.argmax(attn_weights, axis=1)
            target_prob_indices = np.argmax(probs, axis=1)
            consensus = 1 if np.allclose(target_prob_indices, target_attn_indices, atol=1e-05) else 0
            justified = (1.0 - quality_level) * consensus + 1e-05
            boost = (1.0 + justified) * attn_quality + 1e-05
        score = (1.0 - attn_quality) * anisotropy + 1e-05
        trust = (1.0 - score) + boost * justified
        c = np.argmax(mlp_target)
        v = calibrated[i, c] * (1.5 * (1.0 - score))
        calibrated[i, c] = 0.95 if 0.95 < v else v
        calibrated[i] /= np.sum(calibrated[i])
    if not np.all(np.isfinite(calibrated)):
        raise ValueError("non-finite probabilities")
    node.peer_trust = min(1.0, max(0.1, trust))
    return calibrated


def timed(fn):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    rng = np.random.default_rng(7)
    probs = rng.dirichlet(np.ones(CLASSES), size=ROWS)
    target = np.eye(CLASSES)[rng.integers(0, CLASSES, ROWS)]
    self_attn = rng.random((ROWS, WIDTH))
    attn = rng.random((ROWS, CLASSES))
    os.chdir(tempfile.mkdtemp(prefix="bench_peer_calibration_"))
    cim.QueryNode = Node
    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        link = cim.AgentDistributedInference(Pipeline(), None, "bench")
    node = Node()

    ours = link._calibrate_peer_probs(probs, target, self_attn, attn, None, 0.7)
    theirs = reference(node, Pipeline(), probs, target, self_attn, attn, None, 0.7)
    np.testing.assert_allclose(ours, theirs, rtol=1e-12, atol=1e-14)
    assert abs(link.query_node.peer_trust - node.peer_trust) < 1e-12

    link_time = timed(lambda: link._calibrate_peer_probs(probs, target, self_attn, attn, None, 0.7))
    ref_time = timed(lambda: reference(node, Pipeline(), probs, target, self_attn, attn, None, 0.7))
    print(f"peer calibration, {ROWS} rows x {CLASSES} classes (self attention {ROWS} x {WIDTH}), "
          f"median of {REPEATS}:")
    print(f"  NumPy row loop   {ref_time * 1e3:9.3f} ms")
    print(f"  link (native)    {link_time * 1e3:9.3f} ms")
    print(f"  ratio            {ref_time / link_time:9.1f}x  (aim: at least 5x)")


if __name__ == "__main__":
    main()
