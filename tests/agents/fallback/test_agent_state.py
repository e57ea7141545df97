import asyncio

import pytest

import CorvantisIntegratedModule as cim


class Text(str):
    pass


@pytest.mark.parametrize("args, error, port", [
    (("p", 5555, "k"), None, 5555),
    (("p", 5555.9, "k"), None, 5555),
    (("p", True, "k"), None, 1),
    (("p", 5555, None), TypeError, None),
    (("p", "5555", "k"), TypeError, None),
    ((Text("p"), 5555, "k"), TypeError, None),
    (("p", 5555, Text("k")), TypeError, None),
    ((None, 5555, "k"), TypeError, None),
])
def test_constructor_types(args, error, port):
    if error:
        with pytest.raises(error, match="Argument"):
            cim.ConsecutivePeerAgent(*args)
        return
    agent = cim.ConsecutivePeerAgent(*args)
    assert agent.port == port and type(agent.port) is int


def test_new_agent_state_and_stats_are_independent():
    agent = cim.ConsecutivePeerAgent(peer_id="p", port=7000, secret_key="k")
    assert list(vars(agent)) == ["peer_id", "port", "secret_key", "manager", "pipeline", "connected_peers",
                                 "server_socket", "running", "_lock", "allowed_ips", "max_message_size", "stats"]
    assert agent.allowed_ips == {"127.0.0.1"} and agent.max_message_size == 10485760
    stats = agent.get_stats()
    assert stats == {"predictions": 0, "peer_requests": 0, "errors": 0, "connected_peers": 0}
    stats["predictions"] = 99
    agent.connected_peers["x:1"] = {}
    assert agent.stats["predictions"] == 0
    assert agent.get_stats()["connected_peers"] == 1


class Manager:
    def __init__(self, outcome=("results", "ham", 0.7)):
        self.outcome = outcome
        self.calls = []

    def advanced_prediction_method(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.outcome


class Pipeline:
    def __init__(self, answer):
        self.answer = answer
        self.confidence_threshold = 0.45
        self.use_transformer = "flag"

    def predict_single(self, text):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


REQUEST = {"test_titles": ["t"], "label_map": {"a": 0}, "rules": [], "X": [[1.0]], "y": [0]}
MISSING_Y = {k: v for k, v in REQUEST.items() if k != "y"}


@pytest.mark.parametrize("manager, pipeline, text, prediction, confidence, error", [
    (None, None, "x", "unknown", 0.5, None),
    (Manager(), Pipeline({}), REQUEST, "ham", 0.7, None),
    (Manager(), Pipeline({}), MISSING_Y, "error", 0.0, "'y'"),
    # a text that merely contains the letters takes the single-text road
    (Manager(), Pipeline({"prediction": "spam", "confidence": 0.9}), "my test_titles", "spam", 0.9, None),
    # with a manager the confidence is the prediction's own, never the threshold
    (Manager(), Pipeline({"prediction": "spam", "confidence": 0.9}), "plain", "spam", 0.9, None),
    (Manager(), Pipeline({"prediction": "spam"}), None, "spam", 0.5, None),
    (None, Pipeline({"prediction": "spam"}), "plain", "spam", 0.5, None),
    (None, Pipeline(["not", "a", "mapping"]), "plain", "error", 0.0, "'list' object has no attribute 'get'"),
    (None, Pipeline(RuntimeError("model down")), "plain", "error", 0.0, "model down"),
    (Manager(("results", "ham")), Pipeline({}), REQUEST, "error", 0.0, "not enough values to unpack (expected 3, got 2)"),
    (Manager((1, 2, 3, 4)), Pipeline({}), REQUEST, "error", 0.0, "too many values to unpack (expected 3)"),
])
def test_predict_local(capsys, manager, pipeline, text, prediction, confidence, error):
    agent = cim.ConsecutivePeerAgent("p", 1, "k", manager=manager, pipeline=pipeline)
    result = asyncio.run(agent.predict_local(text))
    expected = {"text": text, "prediction": prediction, "confidence": confidence, "source": "local"}
    if error:
        expected["error"] = error
        assert f"[ConsecutivePeerAgent] Local prediction error: {error}" in capsys.readouterr().out
    assert result == expected and list(result) == list(expected)
    assert agent.stats["predictions"] == 0


def test_request_dictionary_reaches_the_advanced_prediction():
    manager = Manager()
    agent = cim.ConsecutivePeerAgent("p", 1, "k", manager=manager, pipeline=Pipeline({}))
    asyncio.run(agent.predict_local(REQUEST))
    assert manager.calls == [((["t"], {"a": 0}, []),
                              {"X": [[1.0]], "y": [0], "show_proba": False, "use_transformer": "flag"})]


def test_predict_local_is_a_coroutine_that_runs_only_when_awaited():
    pipeline = Pipeline(RuntimeError("should not run yet"))
    agent = cim.ConsecutivePeerAgent("p", 1, "k", pipeline=pipeline)
    coro = agent.predict_local("x")
    assert asyncio.iscoroutine(coro)
    pipeline.answer = {"prediction": "late", "confidence": 0.6}
    assert asyncio.run(coro)["prediction"] == "late"
