"""Peer probability calibration, the uncertainty gate in front of it and the external peer message."""
import numpy as np
import pytest

# Self attention rows whose spread (population std) is 0.6; with the stand-in pipeline's
# anisotropy of 0.25 the error-quality score is 0.1 + 1e-05, so the boost factor is 1.5 * 0.9.
SPREAD = np.array([[0.0, 1.2], [0.0, 1.2], [0.0, 1.2]])
PEER_ATTN = np.array([[0.2, 0.8], [0.1, 0.9], [0.4, 0.6]])


def calibrate(link, probs, target, self_attn=SPREAD, attn=PEER_ATTN, quality=0.5):
    return link._calibrate_peer_probs(probs, target, self_attn, attn, None, quality)


def test_worked_rows(assist_link):
    probs = np.array([[0.1, 0.9], [0.3, 0.7]])
    kept = probs.copy()
    got = calibrate(assist_link, probs, np.array([[0, 1], [0, 1]]))
    np.testing.assert_allclose(got, [[0.0952, 0.9048], [0.2410, 0.7590]], atol=5e-5)
    np.testing.assert_array_equal(probs, kept)
    assert got is not probs and got.dtype == np.float64
    assert 0.1 <= assist_link.query_node.peer_trust <= 1.0


UNIFORM = np.full((2, 3), 1 / 3)


@pytest.mark.parametrize("target, boosted", [
    ("[0.2 0.7 0.1]", 1),            # blank-separated text: used whole for every row
    ("[0.7, 0.1 0.9]", 0),           # a comma ends the numbers after the first
    ("[0.1 ... 0.9]", 1),            # ellipses are dropped
    (np.str_("0.1 0.2 0.9"), 2),     # NumPy's text scalar
    (np.array(["0.1", "0.9", "0.3"]), 1),
    (np.array([b"0.8", b"0.1", b"0.3"]), 0),
    (np.array([["[0.1", "0.2"], ["0.9]", "..."]]), 2),
    ([[0, 0, 1], [1, 0, 0]], None),  # per-row targets
])
def test_text_and_array_targets(assist_link, target, boosted):
    got = calibrate(assist_link, UNIFORM, target)
    assert got.shape == (2, 3)
    expected = [2, 0] if boosted is None else [boosted, boosted]
    assert list(got.argmax(axis=1)) == expected  # one pass per row of probs, whatever the text's length
    np.testing.assert_allclose(got.sum(axis=1), 1.0)


@pytest.mark.parametrize("attn, ok", [("[0.2 0.8]", True), ("[0.2, 0.8]", False),
                                      (np.array(["0.2", "0.8"]), True), (np.array(["0.2,", "0.8"]), False)])
def test_peer_attention_text(assist_link, attn, ok):
    # Two rows need two peer-attention values on the main road; a comma leaves one, and the
    # second row's fallback road has no per-row attention to compare: the call fails whole.
    probs = np.array([[0.1, 0.9], [0.3, 0.7]])
    if ok:
        assert calibrate(assist_link, probs, [0, 1], attn=attn).shape == (2, 2)
    else:
        with pytest.raises(Exception):
            calibrate(assist_link, probs, [0, 1], attn=attn)
        assert assist_link.query_node.peer_trust == 1.0


@pytest.mark.parametrize("probs, target, self_attn, message", [
    (np.array([[0.5, 0.5], [0.5, 0.5]]), [0, 0, 1], SPREAD, "beyond the 2 classes"),
    (np.array([[0.5, 0.5], [0.0, 0.0]]), [0, 1], SPREAD, "non-finite"),
    # rows 0 and 1 have their own targets; row 2 takes the whole array, whose top lies at 2
    (np.full((3, 2), 0.5), np.array([[0, 0.5], [1, 0]]), SPREAD, "beyond the 2 classes"),
    (np.full((3, 2), 0.5), [0, 1], SPREAD[:2], "out of bounds"),
    (np.full((2, 2), 0.5), [], SPREAD, "axis 1"),  # an empty target has no position, not even per row
])
def test_the_call_is_all_or_nothing(assist_link, probs, target, self_attn, message):
    kept = probs.copy()
    with pytest.raises((ValueError, IndexError), match=message):
        calibrate(assist_link, probs, target, self_attn=self_attn)
    np.testing.assert_array_equal(probs, kept)
    assert assist_link.query_node.peer_trust == 1.0  # a failed call leaves the trust as it was


@pytest.mark.parametrize("probs, target, error", [
    ([[0.5, 0.5]], [0, 1], TypeError),        # no shape
    (np.array([0.5, 0.5]), [0, 1], ValueError),  # not rows
    (np.full((2, 2), 0.5), 3, TypeError),     # a target without a length
])
def test_unusable_inputs_raise(assist_link, probs, target, error):
    with pytest.raises(error):
        calibrate(assist_link, probs, target)


@pytest.mark.parametrize("quality, anisotropy, self_attn, trust", [
    (0.0, 1.0, SPREAD, 1.0),                  # far above 1: capped
    (1.0, 5.0, np.ones((3, 2)), 0.1),          # far below: raised to the floor
])
def test_peer_trust_bounds(assist_link, quality, anisotropy, self_attn, trust):
    assist_link.pipeline.anisotropy = anisotropy
    calibrate(assist_link, np.array([[0.4, 0.6]]), [1, 0], self_attn=self_attn, quality=quality)
    assert assist_link.query_node.peer_trust == trust


def test_without_self_attention_the_quality_level_stands_in(assist_link):
    assist_link.pipeline.anisotropy = 1.0
    probs = np.array([[0.3, 0.7], [0.6, 0.4]])
    got = calibrate(assist_link, probs, [0, 1], self_attn=None, attn=np.array([[0.1, 0.9], [0.8, 0.2]]), quality=0.9)
    score = (1 - 0.9) * 1.0 + 1e-05
    justified = (1 - 0.9) * 1 + 1e-05  # the per-row positions of probs and peer attention agree
    boost = (1 + justified) * 0.9 + 1e-05
    assert assist_link.query_node.peer_trust == pytest.approx((1 - score) + boost * justified)
    row = np.array([0.3, min(0.95, 0.7 * 1.5 * (1 - score))])
    np.testing.assert_allclose(got[0], row / row.sum())


# ---- the gate ----

def gate(link, probs, self_attn=SPREAD[:2], attn=PEER_ATTN[:2], ids=np.array([[1, 2], [3, 4]])):
    return link.handle_peer_uncertainty(probs, [0, 1], self_attn, attn, ids)


@pytest.mark.parametrize("anisotropy, similarity, forwarded", [
    (1.5, 0.75, False),   # rate and similarity exactly 0.75: the peer calibration
    (1.8, 0.8, True),     # rate 0.9, similarity 0.8: the pipeline's calibration
    (1.8, 0.75, False),
])
def test_gate_thresholds(assist_link, capsys, anisotropy, similarity, forwarded):
    pipeline = assist_link.pipeline
    pipeline.anisotropy, pipeline.similarity, pipeline.cme = anisotropy, similarity, 0.0
    seen = []
    real = assist_link._calibrate_peer_probs
    assist_link._calibrate_peer_probs = lambda *a: seen.append(a) or real(*a)
    probs = np.array([[0.4, 0.6], [0.7, 0.3]])
    got = gate(assist_link, probs)
    out = capsys.readouterr().out.splitlines()
    rate = 0.5 * anisotropy
    assert f"[=] Batch similarity: {similarity} With quality rate of attention: {rate}" in out
    assert ("[!] Low uncertainty, normalizing with local agent data..." in out) is not forwarded
    if forwarded:
        assert [c[0] for c in pipeline.calls if c[0] == "_calibrate_probs"] == ["_calibrate_probs"]
        np.testing.assert_array_equal(got, np.full((2, 2), 0.5))
        assert seen == []
    else:
        assert seen[0][5] == pytest.approx(0.45 + 2 * rate)
        assert got.shape == (2, 2) and got is not probs


def test_gate_computes_missing_self_attention_and_unwraps_tuples(assist_link):
    class Transformer:
        def predict(self, input_ids, embedded):
            self.asked = (input_ids, embedded)
            return None, None, SPREAD[:2]

    probs = np.array([[0.4, 0.6], [0.7, 0.3]])
    assert gate(assist_link, probs, self_attn=None) is probs  # no Transformer yet: the caller's array
    assist_link.pipeline.model2 = Transformer()
    gate(assist_link, probs, self_attn=None, attn=(PEER_ATTN[:2],), ids=[1, 2])
    assert assist_link.pipeline.model2.asked == ([1, 2], True)
    _, attn, self_attn = assist_link.pipeline.calls[-1]
    assert attn is PEER_ATTN[:2] or np.array_equal(attn, PEER_ATTN[:2])
    np.testing.assert_array_equal(self_attn, SPREAD[:2])
    gate(assist_link, probs, self_attn=(SPREAD[:2],), attn="[0.2 0.8] [0.1 0.9]")
    _, attn, self_attn = assist_link.pipeline.calls[-1]
    assert isinstance(attn, np.ndarray) and attn.ndim == 0  # text travels on as a text array
    np.testing.assert_array_equal(self_attn, SPREAD[:2])


def test_gate_hands_back_the_callers_probs_on_failure(assist_link, capsys):
    probs = np.array([[0.5, 0.5], [0.5, 0.5]])
    got = assist_link.handle_peer_uncertainty(probs, [0, 0, 1], SPREAD[:2], PEER_ATTN[:2], None)
    assert got is probs
    captured = capsys.readouterr()
    assert "[= =] Error in uncertainty handling: peer calibration failed at sample 0" in captured.out
    assert "ValueError: peer calibration failed at sample 0" in captured.err


def test_process_peer_request(assist_link, capsys):
    probs = np.array([[0.5, 0.5]])
    assert assist_link.process_peer_request(probs, [1], [0.1], None) is probs
    assert capsys.readouterr().out.splitlines()[-1] == (
        "[=] Cannot process peer request due to incomplete Missing samples, returning regular probs!")
    assert assist_link.pipeline.calls == []
    np.testing.assert_array_equal(assist_link.process_peer_request(probs, [1], [0.1], [7]), [[0.5, 0.5]])
    assert assist_link.pipeline.calls[-1][1:] == (probs, [1], [0.1], [7])

    def broken(*args):
        raise RuntimeError("no calibration")

    assist_link.pipeline._calibrate_probs = broken
    assert assist_link.process_peer_request(probs, [1], [0.1], [7]) is probs
    assert "[-] Error in peer request_processing: no calibration" in capsys.readouterr().out


@pytest.mark.parametrize("message, pair, line", [
    (None, (None, None), "[-] No viable messages"),
    ({}, (None, None), "[-] No viable messages"),
    ({"attn_weights": [0.1, 0.2], "target_preds": [1]}, ([0.1, 0.2], [1]), None),
    ({"attn_weights": "[0.1 0.2]"}, ("[0.1 0.2]", None), None),
    ({"attn_weights": []}, (None, None), "|| Invalid format of message, may be a Nonetype object..."),
    ({"attn_weights": np.array([0.1, 0.2])}, (None, None), "[-] Cant get external peer message: "),
    ([1], (None, None), "[-] Cant get external peer message: 'list' object has no attribute 'get'"),
])
def test_external_peer_message(assist_link, capsys, message, pair, line):
    assist_link.temporary_message = message
    assert assist_link.get_external_peer_message() == pair
    out = capsys.readouterr().out
    if line:
        assert line in out


def test_external_message_without_a_truth_value_raises(assist_link):
    assist_link.temporary_message = np.array([1, 2])
    with pytest.raises(ValueError):
        assist_link.get_external_peer_message()
