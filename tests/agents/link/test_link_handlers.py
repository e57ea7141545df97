"""The link's request handlers called as the dispatcher calls them, and the interaction log."""
import datetime
import math

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

KEY = "d" * 64
REFUSED = {"type": "error", "message": "Insufficient trust level"}


class Pipeline:
    use_transformer = True

    def __init__(self, result=None, error=None):
        self.result = {"prediction": "ham", "confidence": 0.5} if result is None else result
        self.error = error
        self.texts = []
        self.memory = {"mem": {"a": 1}}

        class Store:
            def load_model_dict(inner, name):
                return {"stored": name} if name == "mem" else None
        self.storage = Store()

    def predict_single(self, text):
        self.texts.append(text)
        if self.error:
            raise self.error
        return self.result


class Manager:
    def __init__(self, outcome=(["r"], "label", 0.9)):
        self.outcome = outcome
        self.calls = []

    def advanced_prediction_method(self, titles, label_map, rules, **kw):
        self.calls.append((titles, label_map, rules, kw))
        return self.outcome


@pytest.fixture
def link(make_link):
    link = make_link(Pipeline(), secret_key=KEY)
    link._add_trusted_agent("std", "t", cim.TrustLevel.STANDARD, "operator")
    link._add_trusted_agent("full", "t", cim.TrustLevel.FULL, "operator")
    link._add_trusted_agent("basic", "t", cim.TrustLevel.BASIC, "operator")
    return link


@pytest.mark.parametrize("sender", ["basic", "stranger"])
def test_untrusted_senders_change_nothing(link, sender):
    link.remote_agents["peer"] = {"trust": 1.0, "failures": 0}
    assert link._handle_predict_request({"text": "x"}, sender) == REFUSED
    assert link._handle_failure_report({"failed_agent": "peer"}, sender) == REFUSED
    assert link._handle_trust_update({"target_agent": "peer", "trust_score": 0.3}, sender) == REFUSED
    assert link.remote_agents["peer"] == {"trust": 1.0, "failures": 0}
    assert link.agent_comm_log == {} and link.pipeline.texts == []


@pytest.mark.parametrize("message, pipeline, expected", [
    ({"text": "hi\x01 there"}, Pipeline(), {"type": 2, "prediction": "ham", "confidence": 0.5, "probabilities": []}),
    ({"text": "x", "test_titles": None}, Pipeline({"prediction": 1, "confidence": 0.2, "probabilities": [0.8, 0.2]}),
     {"type": 2, "prediction": 1, "confidence": 0.2, "probabilities": [0.8, 0.2]}),
    ({"text": ""}, Pipeline(), {"type": 2, "error": "No text provided"}),
    ({}, Pipeline(), {"type": 2, "error": "No text provided"}),
    ({"text": "x"}, Pipeline({"confidence": 0.1}), {"type": 2, "error": "'prediction'"}),
    ({"text": "x"}, Pipeline(error=RuntimeError("model down")), {"type": 2, "error": "model down"}),
])
def test_basic_road(link, message, pipeline, expected):
    link.pipeline = pipeline
    got = link._handle_predict_request(message, "std")
    if "error" not in expected:
        assert got.pop("agent_id") == id(link)
        assert link.get_communication_log("std")[-1]["confidence"] == expected["confidence"]
    assert got == expected


def test_basic_road_cleans_and_cuts_text_and_keeps_rate(link):
    link._handle_predict_request({"text": "\x00a" + "b" * 1500}, "std")
    assert link.pipeline.texts == ["a" + "b" * 999]
    link.request_timestamps["std"].extend([1e18] * 40)  # a full window
    assert link._handle_predict_request({"text": "x"}, "std") == {"type": 2, "error": "Rate limit exceeded"}


def test_basic_road_reads_a_peers_lone_surrogate_as_every_title_reader_does(link):
    import json
    message = json.loads('{"text": "Playing Steam Game \\ud800"}')   # valid JSON, a lone surrogate
    got = link._handle_predict_request(message, "std")
    assert got["prediction"] == "ham" and link.pipeline.texts == ["Playing Steam Game \ufffd"]


def test_request_without_titles_takes_the_basic_road_even_with_a_manager(link):
    link.predict_manager = Manager()
    got = link._handle_predict_request({"text": "only text"}, "std")
    assert got["prediction"] == "ham" and link.predict_manager.calls == []


@pytest.mark.parametrize("message, outcome, expected", [
    ({"test_titles": ["a\x02b"], "label_map": {"x": 0}, "rules": ["r\x03"], "X": np.ones((3, 2)), "y": [1]},
     (["res"], "lab", 0.8), {"type": 2, "prediction": "lab", "confidence": 0.8, "probabilities": ["res"]}),
    ({"test_titles": [], "label_map": {"x": 0}, "rules": ["r"]}, None, {"type": 2, "error": "No test titles provided"}),
    ({"test_titles": ["a"]}, (1, 2), {"type": 2, "error": "not enough values to unpack (expected 3, got 2)"}),
])
def test_advanced_road(link, capsys, message, outcome, expected):
    link.predict_manager = Manager(outcome)
    got = link._handle_predict_request(message, "std")
    got.pop("agent_id", None)
    assert got == expected
    if outcome == (["res"], "lab", 0.8):
        titles, label_map, rules, kw = link.predict_manager.calls[0]
        assert (titles, label_map, rules) == (["ab"], {"x": 0}, ["r"])
        assert kw["show_proba"] is True and kw["use_transformer"] is True and kw["y"] == [1]
        assert "[DEBUG] X immediately after deserialization: shape=(3, 2)" in capsys.readouterr().out


def test_advanced_road_without_a_manager_is_an_error_form(link, capsys):
    got = link._handle_predict_request({"text": "x"}, "std", method="advanced")
    assert got["type"] == 2 and "advanced_prediction_method" in got["error"]
    assert "[-] Advanced prediction error: " in capsys.readouterr().out


@pytest.mark.parametrize("message, data", [
    ({"memory_name": "mem", "peer_type": "external"}, {"a": 1}),
    ({"memory_name": "none", "peer_type": "external"}, {}),
    ({"memory_name": "mem", "peer_type": "local"}, {"stored": "mem"}),
    ({"memory_name": "other", "peer_type": "local"}, None),
])
def test_memory_sync(link, message, data):
    got = link._handle_memory_sync_request(message, "anyone")
    assert (got["type"], got["memory_name"], got["data"]) == (4, message["memory_name"], data)
    assert isinstance(got["timestamp"], float)


def test_memory_sync_errors(link):
    assert link._handle_memory_sync_request({"memory_name": ""}, None) == {"type": 4, "error": "No memory name"}
    link.pipeline.memory = None
    assert link._handle_memory_sync_request({"memory_name": "m"}, None)["error"] == "'NoneType' object has no attribute 'get'"


@pytest.mark.parametrize("record, trust", [(None, 1.0), ({"trust": 0.4}, 0.4), ({}, 1.0)])
def test_vote(link, record, trust):
    if record is not None:
        link.remote_agents["voter"] = record
    got = link._handle_ensemble_vote_request({"text": "t"}, "voter")
    assert got == {"type": 6, "prediction": "ham", "confidence": 0.5, "agent_id": id(link), "trust_score": trust}
    assert link._handle_ensemble_vote_request({}, "voter") == {"type": 6, "error": "No text provided"}


def test_failure_report_arithmetic(link):
    link.remote_agents["peer"] = {"trust": 1.0, "failures": 0}
    seen = []
    for _ in range(10):
        ack = link._handle_failure_report({"failed_agent": "peer", "task_type": "t", "reason": "r"}, "std")
        assert ack == {"type": "ack", "status": "failure_recorded"}
        seen.append(link.remote_agents["peer"]["trust"])
    assert seen == [max(0.1, 1.0 - n / 10) for n in range(1, 11)]
    assert seen[8:] == [0.1, 0.1] and link.remote_agents["peer"]["failures"] == 10
    entry = link.get_communication_log("peer")[-1]
    assert list(entry) == ["timestamp", "type", "confidence", "details"]
    assert (entry["type"], entry["confidence"], entry["details"]) == ("failure", 0, {"task_type": "t", "reason": "r",
                                                                                     "reported_by": "std"})


def test_failure_report_about_unknown_or_odd_agents(link):
    assert link._handle_failure_report({"failed_agent": "ghost"}, "std")["status"] == "failure_recorded"
    assert link.get_communication_log("ghost")[0]["details"]["reason"] == "unknown"
    link._handle_failure_report({"failed_agent": ["not", "hashable"]}, "std")
    assert "['not', 'hashable']" in link.agent_comm_log


@pytest.mark.parametrize("sender, message, applied", [
    ("full", {"target_agent": "peer", "trust_score": 0.5}, 0.5),
    ("full", {"target_agent": "peer", "trust_score": 7}, 1.0),
    ("full", {"target_agent": "peer", "trust_score": -3.0}, 0.1),
    ("full", {"target_agent": "absent", "trust_score": 0.3}, None),
    ("full", {"target_agent": "full", "trust_score": 0.9}, "invalid"),
    ("full", {"target_agent": "peer", "trust_score": math.nan}, "invalid"),
    ("full", {"target_agent": "peer", "trust_score": "0.5"}, "invalid"),
    ("full", {"target_agent": "peer", "trust_score": True}, "invalid"),
    ("full", {"target_agent": "peer"}, "invalid"),
    ("std", {"target_agent": "peer", "trust_score": 0.5}, "refused"),
])
def test_trust_update(link, sender, message, applied):
    link.remote_agents["peer"] = {"trust": 0.7, "failures": 3}
    got = link._handle_trust_update(message, sender)
    if applied == "refused":
        assert got == REFUSED
    elif applied == "invalid":
        assert got == {"type": "error", "message": "Invalid trust update"}
    else:
        assert got == {"type": "ack", "status": "trust_updated"}
        assert link.query_node.peer_trust == (applied if applied is not None else 0.3)
        assert link.remote_agents["peer"]["trust"] == (applied if applied is not None else 0.7)
        return
    assert link.remote_agents["peer"]["trust"] == 0.7 and not hasattr(link.query_node, "peer_trust")


def test_interaction_log_bounds_and_reads(link):
    for i in range(1005):
        link._log_interaction("busy", "prediction", i)
    entries = link.get_communication_log("busy", limit=2000)
    assert len(entries) == 1000 and entries[0]["confidence"] == 5 and entries[-1]["confidence"] == 1004
    assert [e["confidence"] for e in link.get_communication_log("busy")] == list(range(955, 1005))
    assert link.get_communication_log("nobody") == [] and link.get_communication_log() is link.agent_comm_log
    assert isinstance(entries[0]["timestamp"], datetime.datetime) and entries[0]["details"] is None
    for i in range(1000):
        link._log_interaction(f"agent{i}", "prediction", 0.1)
    link._log_interaction("agent0", "prediction", 0.2)   # written again: no longer the oldest
    link._log_interaction("newcomer", "prediction", 0.3)
    log = link.agent_comm_log
    assert len(log) == 1000 and "busy" not in log and "agent1" not in log and "agent0" in log and "agent2" in log


def test_status_and_network_print(link, capsys):
    seen = datetime.datetime(2026, 1, 2, 3, 4, 5)
    assert link.get_agent_status() == {}
    link.print_network_status()
    out = capsys.readouterr().out.splitlines()
    assert out == ["", "=" * 60, "🤖 == AGENT NETWORK STATUS ==", "=" * 60, "[=] Local Agent: mem", "[=] Port: 5555",
                   "[=] Connected Agents: 0", "=" * 60]
    link.remote_agents["local"] = {"trust": 1.0, "failures": 2, "last_seen": seen, "host": "h", "port": 1, "sock": None}
    assert link.get_agent_status() == {"local": {"connected": True, "trust": 1.0, "failures": 2,
                                                 "last_seen": seen.isoformat(), "host": "h", "port": 1}}
    link.print_network_status()
    out = capsys.readouterr().out.splitlines()
    assert out[8:13] == ["  📡 local", "     Trust: 1.00", "     Failures: 2", "     Last seen: 03:04:05",
                         "     Agent Communication Log: {}"]
