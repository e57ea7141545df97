"""Trust values that are not numbers: a NaN step is refused with the registry unchanged, and a NaN
already stored counts as no trust (it clears no bar, is evicted first and leaves the average sound)."""
import math

import pytest


@pytest.mark.parametrize("delta", [float("nan"), float("inf"), float("-inf")], ids=["nan", "inf", "-inf"])
def test_a_non_finite_trust_step_is_refused(registry, capsys, delta):
    q = registry()
    key = q._add_node("n0")
    before = dict(q._trust_scores)
    with pytest.raises(ValueError, match=r"delta must be a finite number, got"):
        q._adjust_trust(key, delta)
    with pytest.raises(ValueError, match="delta"):
        q._adjust_trust("someone else", delta)
    assert q._trust_scores == before
    stats = q.get_stats()
    assert stats["avg_trust"] == 1.0 and not math.isnan(stats["avg_trust"])


def test_a_stored_nan_trust_counts_as_none(registry, capsys):
    q = registry(max_nodes=2)
    a, b = q._add_node("a"), q._add_node("b")
    q._trust_scores[a] = float("nan")
    stats = q.get_stats()
    assert stats["avg_trust"] == pytest.approx(0.5) and stats["low_trust_nodes"] == 1
    assert q._identify_peer_trust("a") is False
    assert q._identify_peer_trust("b") is True
    # A step from NaN starts at no trust.
    q._adjust_trust(a, 0.05)
    assert q._trust_scores[a] == pytest.approx(0.05)
    q._trust_scores[a] = float("nan")
    # The NaN entry is the least trusted one: it goes first.
    q._add_node("c")
    assert list(q.nodes.values()) == ["b", "c"]


def test_a_nan_default_trust_admits_nobody(registry, capsys):
    q = registry()
    q._default_trust = float("nan")
    assert q._identify_peer_trust("stranger") is False
    assert q.get_stats()["avg_trust"] == 0.0
