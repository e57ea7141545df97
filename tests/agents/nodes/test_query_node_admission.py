"""Trust rules and admission of nodes and peers: identification, agreement, safety, trust
steps, rate limits, saved rows, and answers that stay each attempt's own under threads."""
import sys
import threading
import time

import pytest


@pytest.mark.parametrize("known, safety", [(False, 2.00001), (True, 1.00001)])
def test_identification_sets_the_safety_value(registry, known, safety, capsys):
    q = registry()
    if known:
        q._add_node("n0")
    assert q._identify_node("n0") is known
    assert q.safety_check_value == pytest.approx(safety, abs=1e-12)
    assert q._node_safety_check("n0") is True
    assert f"safety_value={safety:.3f}, trust=1.00" in capsys.readouterr().out


@pytest.mark.parametrize(
    "confidence_threshold, flag, trust, peer_trust, expected, threshold",
    [
        (0.45, False, 0.6, 1.0, True, 0.725),  # second rule
        (0.45, False, 0.5, 1.0, False, 0.725),  # trust exactly 0.5 fails the second rule
        (0.45, False, 0.9, 0.45, False, 0.725),  # the registry-wide trust must be above the bar
        (0.1, True, 0.35, 0.0, True, 0.55),  # a bar of 0.1 or less: the first rule uses 0.3
        (0.1, True, 0.25, 0.0, False, 0.55),
        (1.0, True, 1.0, 1.0, False, 1.0),  # threshold exactly 1.0: nothing can agree
        (1.5, False, 1.0, 1.0, False, 1.25),
    ],
)
def test_agreement(registry, make_master, confidence_threshold, flag, trust, peer_trust, expected, threshold):
    q = registry(pipeline=make_master(confidence_threshold=confidence_threshold))
    key = q._add_node("n0")
    q._trust_scores[key] = trust
    q.agreement = flag
    q.peer_trust = peer_trust
    assert q._evaluate_node_agreement("n0") is expected
    assert q.agreement_threshold == pytest.approx(threshold, abs=1e-12)


def test_agreement_flag_with_trust_above_the_bar(registry):
    q = registry()
    key = q._add_node("n0")
    q._trust_scores[key] = 0.5
    q.agreement = True
    assert q._evaluate_node_agreement("n0") is True


def test_agreement_reads_the_registry_trust_only_when_it_decides(registry):
    q = registry()
    q.peer_trust = None  # a peer message may leave anything here
    q.agreement = True
    assert q._evaluate_node_agreement("n0") is True  # the first rule decides
    q.agreement = False
    with pytest.raises(TypeError):
        q._evaluate_node_agreement("n0")


def test_agreement_signal_overflow_is_a_zero_signal(registry, make_master):
    q = registry(pipeline=make_master(final_conf_score=-1e308, temperature=10.0))
    q._evaluate_node_agreement("n0")
    assert q.agreement_threshold == 0.45


@pytest.mark.parametrize(
    "safety_value, trust, passed, removed",
    [
        (0.45, 1.0, False, False),  # equal to the bar fails
        (0.4501, 1.0, True, False),
        (0.2, 0.25, False, True),  # far below and distrusted: removed
        (0.2, 0.3, False, False),  # trust 0.3 is not below 0.3
        (0.225, 0.1, False, False),  # exactly half the bar is not below it
    ],
)
def test_safety_check(registry, capsys, safety_value, trust, passed, removed):
    q = registry()
    key = q._add_node("n0")
    q._trust_scores[key] = trust
    q.safety_check_value = safety_value
    assert q._node_safety_check("n0") is passed
    assert (key not in q.nodes) is removed
    assert ("is considered unsafe and will be removed" in capsys.readouterr().out) is removed


@pytest.mark.parametrize(
    "start, delta, result",
    [(1.0, 0.05, 1.0), (0.1, -0.15, 0.0), (None, -0.15, 0.85), (0.5, 0.05, 0.55)],
)
def test_trust_steps_saturate(registry, start, delta, result):
    q = registry()
    if start is not None:
        q._trust_scores[7] = start
    q._adjust_trust(7, delta)
    assert q._trust_scores[7] == pytest.approx(result)
    assert isinstance(q._trust_scores[7], float)


def refusing_master(make_master):
    # A bar above every safety value, and an agreement threshold that cannot pass it.
    return make_master(confidence_threshold=5.0)


def test_refusals_in_a_row_make_a_node_removable(registry, make_master, capsys):
    q = registry(pipeline=refusing_master(make_master))
    for _ in range(5):
        assert q._connect_with_node("n0") is False
    key = q._add_node("n0")
    assert q._trust_scores[key] == pytest.approx(0.25)
    assert "[=] trust: 0.25" in capsys.readouterr().out
    # The sixth refusal removes it; the step then re-creates its trust entry from the default.
    assert q._connect_with_node("n0") is False
    assert key not in q.nodes
    assert q._trust_scores[key] == pytest.approx(0.85)


def test_first_admission_of_a_new_node(registry, node_rows, capsys):
    q = registry()
    assert q._establish_node_connection("PredictEnsemble") is True
    key = q._add_node("PredictEnsemble")
    out = capsys.readouterr().out
    assert q.permission is True and q._trust_scores[key] == 1.0
    for line in ("== Connection Evaluation Summary ==", f"[=] Node {key}", "[=] agreement: True",
                 "[=] safety: True || permission: True", "[=] trust: 1.00",
                 f"[🔗] Node {key} successfully connected to the Master node",
                 f"[✅] Node {key} connected and can interact",
                 f"🚀 Node {key} is now active with the Master node"):
        assert line in out.splitlines()
    assert node_rows() == [(str(key), 1)]


def test_one_active_row_per_admission_whatever_the_answer(registry, make_master, node_rows):
    q = registry()
    q._establish_node_connection("a")
    q._establish_peer_nodes("b")
    q.master_node = refusing_master(make_master)
    assert q._establish_node_connection("a") is False
    rows = node_rows()
    assert len(rows) == 3 and [active for _, active in rows] == [0, 0, 1]


@pytest.mark.parametrize("admit", ["_establish_node_connection", "_establish_peer_nodes"])
def test_the_31st_admission_within_a_second_is_rate_limited(registry, wall_clock, node_rows, capsys, admit):
    wall_clock(5_000.0)
    q = registry()
    for _ in range(30):
        assert getattr(q, admit)("n0") is True
    key = q._add_node("n0")
    q._trust_scores[key] = 0.8
    capsys.readouterr()
    assert getattr(q, admit)("n0") is False
    out = capsys.readouterr().out
    assert q.permission is False and q._trust_scores[key] == 0.8
    assert "rate-limited" in out and "cannot interact" in out
    assert f"[-] Node {key} cannot be activated due to lack of permission" in out
    assert len(node_rows()) == 31


@pytest.mark.parametrize("trust, answer", [(0.3, False), (0.45, True), (0.39, False)])
def test_peer_below_the_trust_bar_is_refused(registry, node_rows, capsys, trust, answer):
    q = registry()
    key = q._add_node("peer")
    q._trust_scores[key] = trust
    # The protocol admits it (safety passes) and steps its trust up by 0.05 first.
    assert q._establish_peer_nodes("peer") is answer
    assert q.permission is answer
    assert q._trust_scores[key] == pytest.approx(trust + 0.05)
    out = capsys.readouterr().out
    assert f"[🔗] Peer with ID: {key} successfully connected" in out
    if not answer:
        assert f"[-] Peer {key} cannot interact" in out
        assert f"[-] Node {key} cannot be activated due to lack of permission" in out
    assert len(node_rows()) == 1


def test_protocol_errors_reach_the_caller_and_release_the_lock(registry, master):
    q = registry()
    del master.temperature
    with pytest.raises(AttributeError):
        q._establish_node_connection("n0")
    acquired = []
    t = threading.Thread(target=lambda: acquired.append(q._lock.acquire(timeout=5)))
    t.start()
    t.join()
    assert acquired == [True]


class YieldingConsole:
    """A console that lets other threads run at every line, as a slow terminal or a log
    handler would."""

    def write(self, text):
        time.sleep(0)
        return len(text)

    def flush(self):
        pass


def test_concurrent_attempts_answer_for_themselves(registry, make_master, monkeypatch):
    # Every safety value (0.35) fails without making a node removable; agreement rests on
    # the node's own trust.
    q = registry(pipeline=make_master(final_conf_score=0.5, temperature=-0.15), requests_per_minute=10**9)
    q._adjust_trust(q._add_node("distrusted"), -1.0)
    trusted, distrusted = [], []
    barrier = threading.Barrier(2)

    def admit():
        barrier.wait()
        for _ in range(40):
            trusted.append(q._establish_node_connection("trusted"))

    def bare():
        barrier.wait()
        for _ in range(200):
            distrusted.append(q._connect_with_node("distrusted"))

    monkeypatch.setattr(sys, "stdout", YieldingConsole())
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=admit), threading.Thread(target=bare)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert trusted == [True] * 40
    assert distrusted == [False] * 200
