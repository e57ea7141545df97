"""The link's in-process queue: queued advanced prediction requests and the five queue handlers."""
import asyncio
import datetime
import threading
import time

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class Manager:
    """Prediction manager stand-in: records every call and answers with `outcome`."""

    def __init__(self, outcome=None, delay=0.0):
        self.outcome = ([{"sample": 0}], "label-a", 0.8) if outcome is None else outcome
        self.delay = delay
        self.calls = []

    def advanced_prediction_method(self, titles, label_map, rules, X=None, y=None, show_proba=False,
                                   use_transformer=False, **rest):
        self.calls.append({"titles": titles, "label_map": label_map, "rules": rules, "X": X, "y": y,
                           "show_proba": show_proba, "use_transformer": use_transformer,
                           "thread": threading.current_thread()})
        if self.delay:
            time.sleep(self.delay)
        if isinstance(self.outcome, Exception):
            raise self.outcome
        return self.outcome


@pytest.fixture
def queued(assist_link):
    manager = Manager()
    assist_link.predict_manager = manager
    return assist_link, manager


def message(kind, payload, sender="peer:1"):
    return cim.Message(id="m-1", type=kind, sender=sender, recipient="me", payload=payload,
                       timestamp=datetime.datetime.now())


def request(link, manager, **kwargs):
    kwargs.setdefault("test_titles", ["t1"])
    kwargs.setdefault("label_map", {"a": 0})
    kwargs.setdefault("rules", [])
    return asyncio.run(link.request_advanced_prediction_async(manager, **kwargs))


def test_local_request_returns_the_managers_tuple_and_queues_nothing(queued, logs):
    link, manager = queued
    outcome = ([{"s": 1}], "label-b", 0.6)
    local = Manager(outcome)
    long_title = "a" * 1500 + "\x00"
    got = request(link, local, agent_id="local", use_transformer=1, test_titles=[long_title], X=[[1.0]], y=[2],
                  timeout=0, callback=lambda r: pytest.fail("callback must not run"))
    assert got is outcome
    call, = local.calls
    assert call["titles"] == [long_title]  # the local road hands the titles over uncleaned
    assert (call["X"], call["y"], call["show_proba"], call["use_transformer"]) == ([[1.0]], [2], True, True)
    assert call["thread"] is not threading.main_thread()
    assert manager.calls == []
    assert link.message_queue.get_stats()["messages_processed"] == 0
    assert "[=] Local result: label-b || confidence: 0.6" in logs.texts("INFO")


@pytest.mark.parametrize("outcome, reply", [
    (([{"s": 0}], "label-a", 0.8), {"type": 2, "prediction": "label-a", "confidence": 0.8, "success": True}),
    ({"prediction": "only"}, {"type": 2, "prediction": "only", "confidence": 0, "success": True}),
    ({}, {"type": 2, "prediction": "unknown", "confidence": 0, "success": True}),
])
def test_queued_request_replies(queued, outcome, reply):
    link, manager = queued
    manager.outcome = outcome
    assert request(link, Manager(), agent_id="elsewhere") == reply
    assert len(manager.calls) == 1  # the link's own manager ran it, not the caller's


@pytest.mark.parametrize("outcome, error", [
    (("a", "b"), "'tuple' object has no attribute 'get'"),
    (RuntimeError("model down"), "model down"),
])
def test_failed_queued_prediction_gives_the_failure_reply(queued, capsys, outcome, error):
    link, manager = queued
    manager.outcome = outcome
    assert request(link, manager) == {"type": 2, "error": error, "success": False}
    captured = capsys.readouterr()
    assert f"[==] error in async method predict request: {error}" in captured.out.splitlines()
    assert "Traceback" in captured.err


def test_queued_request_uses_the_pipelines_transformer_switch_and_cleans_the_payload(queued, capsys):
    link, manager = queued
    link.pipeline.use_transformer = "pipeline-switch"
    X = np.arange(4.0).reshape(2, 2)
    titles = ["a" * 1500, "x\x00y\nz\tw\x0c"]
    rules = [{"word": "b\x01ad"}]
    request(link, Manager(), use_transformer=True, test_titles=titles, label_map={"k\x02": "v\x03"}, rules=rules,
            X=X, y=[1, 2.5])
    call, = manager.calls
    assert call["use_transformer"] == "pipeline-switch"
    assert call["titles"] == ["a" * 1000, "xy\nz\tw"]
    assert call["label_map"] == {"k\x02": "v"}  # keys pass unchanged, values are cleaned
    assert call["rules"] == [{"word": "bad"}]
    assert call["X"] is X and call["y"] == [1, 2.5]
    assert titles[1] == "x\x00y\nz\tw\x0c"  # the caller's list is left as it was
    assert "[=] Got necessary titles, label_map, rules and X And Y samples." in capsys.readouterr().out


def test_titles_request_switches_prompts_off(queued):
    link, manager = queued
    request(link, manager)
    assert link.pipeline.autonomous is True
    assert link.pipeline.ensemble.explainer.supervised_learning is False


def test_titles_request_without_a_manager_is_refused(assist_link):
    got = request(assist_link, Manager())
    assert got == {"type": 2, "error": "No prediction manager attached", "success": False}
    assert assist_link.pipeline.calls == []  # nothing was predicted in place of the titles


def test_no_input_and_zero_timeout(queued, capsys):
    link, manager = queued
    assert request(link, manager, test_titles=None) == {"type": 2, "error": "No text or test_titles provided"}
    assert "[===] ERROR: No text or test_titles in message payload!" in capsys.readouterr().out
    assert request(link, manager, timeout=0) == {"prediction": None, "result": None}
    assert "[!] Cannot request advanced prediction async: " in capsys.readouterr().out
    assert manager.calls == []


def test_a_reply_holding_result_is_unwrapped(queued):
    link, manager = queued

    async def answer(message):
        return {"result": ("r", 1)}

    link.message_queue.register_handler("predict_request", answer)
    assert request(link, manager) == ("r", 1)


def test_late_reply_reaches_the_callback(queued):
    link, manager = queued
    manager.delay = 1.0
    delivered = []

    async def run():
        got = await link.request_advanced_prediction_async(manager, agent_id="x", test_titles=["t"], label_map={},
                                                           rules=[], timeout=0.3, callback=delivered.append)
        assert got == {"prediction": None, "result": None}
        for _ in range(500):  # the loop must keep running for the worker to deliver
            if delivered:
                break
            await asyncio.sleep(0.01)

    asyncio.run(run())
    assert delivered == [{"type": 2, "prediction": "label-a", "confidence": 0.8, "success": True}]


@pytest.mark.parametrize("kwargs, name", [
    ({"agent_id": 5}, "agent_id"),
    ({"test_titles": ("t",)}, "test_titles"),
    ({"label_map": [("a", 0)]}, "label_map"),
    ({"rules": {}}, "rules"),
    ({"timeout": "soon"}, "timeout"),
])
def test_argument_types_are_checked_at_the_call(assist_link, kwargs, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        assist_link.request_advanced_prediction_async(Manager(), **kwargs)
    with pytest.raises(TypeError):
        assist_link.request_advanced_prediction_async()


@pytest.mark.parametrize("payload, predicted, reply", [
    ({"text": 42}, "42", "label:42"),
    ("plain\x00text", "plain\x00text", "label:plain\x00text"),  # a non-mapping payload is not cleaned
    ({"text": "t\x00ext" + "z" * 1200}, "text" + "z" * 996, "label:text" + "z" * 996),
])
def test_single_text_payloads(assist_link, payload, predicted, reply):
    got = asyncio.run(assist_link._handle_predict_request_async(message("predict_request", payload)))
    assert assist_link.pipeline.calls == [("predict_single", predicted)]
    assert got == {"type": 2, "prediction": reply, "confidence": 0.75, "probabilities": [],
                   "agent_id": id(assist_link), "success": True}


@pytest.mark.parametrize("payload", [{}, {"test_titles": [], "text": "ignored"}, None, ""])
def test_payloads_without_input(assist_link, payload, capsys):
    got = asyncio.run(assist_link._handle_predict_request_async(message("predict_request", payload)))
    assert got == {"type": 2, "error": "No text or test_titles provided"}
    assert assist_link.pipeline.calls == []
    if payload == {}:
        assert "[=] Got text: None" in capsys.readouterr().out.splitlines()


def publish(link, kind, payload):
    async def run():
        return await link.message_queue.publish(message(kind, payload))

    return asyncio.run(run())


def test_ping_and_status_through_the_queue(assist_link):
    before = time.time()
    pong = publish(assist_link, "ping", None)
    assert list(pong) == ["pong", "timestamp", "agent_id"]
    assert pong["pong"] is True and pong["timestamp"] >= before and pong["agent_id"] == id(assist_link)

    assist_link.remote_agents["local"] = {"host": "local"}
    status = publish(assist_link, "status", None)
    assert list(status) == ["status", "queue_stats", "connected_agents", "memory_size", "uptime"]
    assert status["status"] == "healthy" and status["connected_agents"] == 1
    assert status["memory_size"] == 1 and status["uptime"] == 0
    assert status["queue_stats"]["messages_processed"] >= 1

    assist_link.start_time = time.time() - 100
    assert publish(assist_link, "status", None)["uptime"] >= 100


def test_memory_sync_and_vote_through_the_queue(assist_link, logs):
    assist_link.pipeline.storage.save_model_dict("mem", {"w": [1, 2]}, type="Pipeline")
    sync = publish(assist_link, "memory_sync", {"memory_name": "mem", "peer_type": "local"})
    assert sync["type"] == 4 and sync["memory_name"] == "mem" and sync["data"]["w"] == [1, 2]
    assert publish(assist_link, "memory_sync", {}) == {"type": 4, "error": "No memory name"}
    assert "[=] Processing memory sync from peer:1" in logs.texts("INFO")

    vote = publish(assist_link, "ensemble_vote", {"text": "hello"})
    assert vote == {"type": 6, "prediction": "label:hello", "confidence": 0.75, "agent_id": id(assist_link),
                    "trust_score": 1.0}
    failed = publish(assist_link, "ensemble_vote", None)
    assert failed == {"error": "'NoneType' object has no attribute 'get'", "status": "failed"}
    assert "[❌] Ensemble vote failed: 'NoneType' object has no attribute 'get'" in logs.texts("ERROR")
