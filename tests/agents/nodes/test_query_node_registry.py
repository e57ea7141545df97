"""The node registry: construction from the store, the bounded population, removal,
statistics, and node keys that follow the node's text across objects, processes and runs."""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


def test_new_memory_starts_empty_with_the_documented_state(registry, master, store, capsys):
    q = registry()
    out = capsys.readouterr().out
    assert "|| Creating new memory for Nodes population: mem!" in out
    assert q.nodes == {} and q._trust_scores == {}
    assert (q.master_node, q.memory_name, q.storage) == (master, "mem", store)
    assert (q.agreement, q.permission, q.safety_check_value, q.peer_trust, q._default_trust) == (
        False, False, 0.0, 1.0, 1.0)
    assert q.max_nodes == 1000
    assert isinstance(q._rate_limiter, cim.RateLimiter) and q._rate_limiter.per_key
    assert q._rate_limiter.requests_per_minute == 30
    assert type(q._lock) is type(threading.RLock())


@pytest.mark.parametrize("rpm", [0, -5])
def test_requests_per_minute_must_be_positive(registry, rpm):
    with pytest.raises(ValueError, match=rf"^\[-\] requests_per_minute must be > 0, got {rpm}$"):
        registry(requests_per_minute=rpm)


class Custom:
    def __str__(self):
        return "custom-node"


def test_stored_population_reloads_as_the_same_entries(registry, capsys):
    first = registry()
    key_text = first._add_node("PredictEnsemble")
    key_obj = first._add_node(Custom())
    first._save_node_memory("PredictEnsemble")
    second = registry(max_nodes=2)
    assert "|| Found Matched Memory for Nodes : mem!" in capsys.readouterr().out
    # Keys come back as the integers they were; an object JSON cannot hold comes back as its text.
    assert second.nodes == {key_text: "PredictEnsemble", key_obj: "custom-node"}
    assert second._trust_scores == {}
    # The live node of the same text is the stored entry: no duplicate.
    assert second._establish_node_connection("PredictEnsemble") is True
    assert list(second.nodes) == [key_text, key_obj]
    # Loaded entries count toward the bound.
    second._add_node("newcomer")
    assert len(second.nodes) == 2 and key_text not in second.nodes


def test_rows_saved_with_older_keys_load_and_are_identified_by_value(registry, store, capsys):
    store.save_nodes_dict("mem", {"140234": "agent-7"}, "140234", model_type="Node")
    q = registry()
    assert q.nodes == {140234: "agent-7"}
    capsys.readouterr()
    assert q._identify_node("agent-7") is True
    assert "✅ Node 140234 is already identified with the Master node" in capsys.readouterr().out


def test_key_is_the_same_in_another_process(registry, in_tmp):
    key = registry()._add_node("PredictEnsemble")
    code = ("import CorvantisIntegratedModule as c, types\n"
            "m = types.SimpleNamespace(confidence_threshold=0.45, final_conf_score=0.0, temperature=1.0, agreement=False)\n"
            f"q = c.QueryNode(m, 'child', c.ModelStorage(m, 'child', {str(in_tmp / 'child.db')!r}))\n"
            "print('KEY', q._add_node('PredictEnsemble'))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=in_tmp, check=True).stdout
    assert f"KEY {key}" in out.splitlines()
    assert 0 <= key < 2**63


def test_equal_texts_share_entry_trust_and_bucket(registry, wall_clock):
    wall_clock(1_000.0)
    q = registry()
    a = "agent-" + str(7)
    b = "".join(["agent-", "7"])
    assert a == b and a is not b
    assert q._add_node(a) == q._add_node(b)
    assert len(q.nodes) == 1 and len(q._trust_scores) == 1
    for _ in range(30):
        assert q._connect_with_node(a) is True
    # b draws on a's spent bucket and is refused without a trust change.
    assert q._connect_with_node(b) is False
    assert len(q._rate_limiter._buckets) == 1
    q._adjust_trust(q._add_node(a), -0.5)
    assert q._identify_peer_trust(b) is True  # 0.5 against 0.45: the same trust entry
    q._adjust_trust(q._add_node(b), -0.1)
    assert q._identify_peer_trust(a) is False


@pytest.mark.parametrize("non_text, other", [(1, "1"), (("a", "b"), "('a', 'b')")])
def test_objects_that_are_not_text_do_not_take_a_texts_key(registry, non_text, other):
    q = registry()
    assert q._add_node(non_text) != q._add_node(other)
    assert len(q.nodes) == 2


@pytest.mark.parametrize(
    "trusts, expected_survivors",
    [
        # all at the default trust: the oldest goes
        ({}, ["n1", "n2", "new"]),
        # the least trusted goes, wherever it stands
        ({"n1": 0.9, "n2": 0.2}, ["n0", "n1", "new"]),
        # among equal lowest trust, the older one goes
        ({"n0": 0.9, "n1": 0.4, "n2": 0.4}, ["n0", "n2", "new"]),
    ],
)
def test_full_population_evicts_the_least_trusted(registry, capsys, trusts, expected_survivors):
    q = registry(max_nodes=3)
    keys = {name: q._add_node(name) for name in ("n0", "n1", "n2")}
    for name, trust in trusts.items():
        q._trust_scores[keys[name]] = trust
    gone = ({"n0", "n1", "n2"} - set(expected_survivors)).pop()
    capsys.readouterr()
    q._add_node("new")
    assert list(q.nodes.values()) == expected_survivors
    assert keys[gone] not in q._trust_scores
    assert f"[=] Evicted least-trusted node {keys[gone]} to stay under max_nodes=3" in capsys.readouterr().out


def test_existing_key_never_evicts_and_keeps_its_trust(registry, capsys):
    q = registry(max_nodes=2)
    k0, k1 = q._add_node("n0"), q._add_node("n1")
    q._trust_scores[k1] = 0.4
    assert q._add_node("n1") == k1
    assert q.nodes == {k0: "n0", k1: "n1"} and q._trust_scores[k1] == 0.4
    assert "Evicted" not in capsys.readouterr().out


def test_population_loaded_above_the_bound_keeps_its_size(registry, store):
    store.save_nodes_dict("mem", {str(i): f"old{i}" for i in range(5)}, "0", model_type="Node")
    q = registry(max_nodes=3)
    q._add_node("a")
    q._add_node("b")
    assert len(q.nodes) == 5 and "old0" not in q.nodes.values() and "old1" not in q.nodes.values()


def test_removal_answers_once(registry, capsys):
    q = registry()
    key = q._add_node("n0")
    assert q._remove_node("n0") is True
    assert key not in q.nodes and key not in q._trust_scores
    assert q._remove_node("n0") is False
    out = capsys.readouterr().out
    assert f"[🗑️] Node {key} removed from Nodes population" in out
    assert f"[-] Node {key} not found in Nodes population" in out


def test_eviction_of_an_empty_population_does_nothing(registry, capsys):
    q = registry()
    capsys.readouterr()
    q._evict_least_trusted()
    assert q.nodes == {} and capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "scores, avg, low",
    [
        ({}, 1.0, 0),
        ({1: 0.3, 2: 0.29, 3: 1.0}, (0.3 + 0.29 + 1.0) / 3, 1),
    ],
)
def test_stats(registry, scores, avg, low):
    q = registry()
    q._add_node("n0")
    q._trust_scores.clear()
    q._trust_scores.update(scores)
    stats = q.get_stats()
    assert list(stats) == ["total_nodes", "max_nodes", "avg_trust", "low_trust_nodes"]
    assert stats == {"total_nodes": 1, "max_nodes": 1000, "avg_trust": pytest.approx(avg), "low_trust_nodes": low}


def test_trust_entries_outside_the_population_stay_bounded(registry):
    q = registry(max_nodes=3)
    for name in ("n0", "n1", "n2"):
        q._add_node(name)
    q._adjust_trust(-1, -1.0)  # an outside key driven to 0.0
    for i in range(20):
        q._adjust_trust(100 + i, -0.15)
        outside = [k for k in q._trust_scores if k not in q.nodes]
        assert len(outside) <= 3
    assert q._trust_scores[-1] == 0.0
    assert q._trust_scores[119] == pytest.approx(0.85)
    assert len(q._trust_scores) == 6


class Store:
    """A store whose save raises (the real store swallows its own database errors)."""

    def __init__(self):
        self.saved = []

    def memory_exists(self, name, type=None):
        return False

    def save_nodes_dict(self, memory_name, node_memory, node_id, model_type="Node"):
        self.saved.append((memory_name, node_memory, node_id, model_type))
        raise RuntimeError("disk gone")


def test_save_answers_false_when_the_store_raises(master, capsys):
    store = Store()
    q = cim.QueryNode(master, "mem", store)
    key = q._add_node("n0")
    assert q._save_node_memory("n0") is False
    assert "[-] Error saving node memory: disk gone" in capsys.readouterr().out
    # The store was handed a snapshot, keyed by decimal text, not the live mapping.
    (name, snapshot, node_id, model_type), = store.saved
    assert (name, node_id, model_type) == ("mem", str(key), "Node")
    assert snapshot == q.nodes and snapshot is not q.nodes


def test_save_writes_one_active_row(registry, node_rows, capsys):
    q = registry()
    key = q._add_node("n0")
    assert q._save_node_memory("n0") is True
    assert q._save_node_memory("n0") is True
    assert node_rows() == [(str(key), 0), (str(key), 1)]
    assert f"[💾] Node {key} memory saved to storage!" in capsys.readouterr().out


def test_an_entry_that_cannot_be_compared_does_not_stop_identification(registry):
    q = registry()
    q.nodes[1] = np.array([1.0, 2.0])  # a stored text the store's conversion turned into an array
    key = q._add_node("agent-1")
    assert q._identify_node("agent-1") is True
    assert q._identify_node("agent-2") is False
    assert q._establish_peer_nodes("agent-3") is True
    assert list(q.nodes)[:2] == [1, key]
