import asyncio
import json

import pytest

from .conftest import reset

TITLES = {"test_titles": ["open report"], "label_map": {"game": 0, "work": 1}, "rules": {}, "X": None, "y": None}


@pytest.fixture
def peered(make_deployment, env, sleeps, capsys):
    """A deployment whose local answer is `local`, with two live peers (agent-1, agent-2)
    known from its peer file, whose replies the test sets in `link.replies`."""
    sleeps.fast = {0.1, 0.3}
    (env.path / "peer_config.json").write_text(json.dumps({"known_peers": [["10.0.0.1", 6001], ["10.0.0.2", 6002]]}))
    d = make_deployment()
    link = d.pipeline.distribution
    link.remote_agents["local"] = {"host": "127.0.0.1", "port": link.port, "sock": None}
    link.connect_to_agent("10.0.0.1", 6001)
    link.connect_to_agent("10.0.0.2", 6002)
    d.local = {"prediction": "mine", "confidence": 0.40}
    d.sync_calls = []

    def predict_sync(texts, api_key=None, client_ip=None, method="advanced"):
        d.sync_calls.append(method)
        return d.local if method != "basic" else {"prediction": "basic", "confidence": 0.3}

    d.predict_sync = predict_sync
    capsys.readouterr()
    return d


def reply(prediction, confidence):
    return {"type": 2, "prediction": prediction, "confidence": confidence, "probabilities": [], "agent_id": 1}


def run(coro):
    return asyncio.run(coro)


def test_local_confident_asks_no_peer(peered, capsys):
    peered.local = {"prediction": "mine", "confidence": 0.45}  # exactly the threshold
    result = run(peered.predict_with_peers("hello"))
    assert result == {"prediction": "mine", "confidence": 0.45, "peer_count": 2}
    assert "peer_count" not in peered.local  # a copy carries the count
    assert peered.pipeline.distribution.sent == []
    out = capsys.readouterr().out
    assert "[==] Local prediction Result: mine (45.0%)" in out
    assert "[=+=] Connected peers: 2" in out and "[==] Using local result (confidence: 45.0%)" in out
    assert "[=^=] peer in sight: " in out


@pytest.mark.parametrize(
    "replies, expected",
    [([reply("p1", 0.70), reply("p2", 0.70)], {"prediction": "p1", "confidence": 0.70, "peer_count": 2}),
     ([reply("p1", 0.40), reply("p2", 0.20)], {"prediction": "mine", "confidence": 0.40, "peer_count": 2}),
     ([{"type": 2, "error": "No test titles provided"}, {"type": 2, "error": "x", "prediction": "p2",
                                                         "confidence": 0.9}],
      {"prediction": "mine", "confidence": 0.40, "peer_count": 2}),
     ([{"type": 3, "prediction": "p1", "confidence": 0.9}, reply("p2", 0.55)],
      {"prediction": "p2", "confidence": 0.55, "peer_count": 2}),
     ([None, {"type": 2, "prediction": "p2"}], {"prediction": "mine", "confidence": 0.40, "peer_count": 2}),
     ([reply("p1", "high"), reply("p2", 0.6)], {"prediction": "p2", "confidence": 0.6, "peer_count": 2})],
)
def test_best_of_peers(peered, capsys, replies, expected):
    link = peered.pipeline.distribution
    link.replies = {"agent-1": [replies[0]], "agent-2": [replies[1]]}
    assert run(peered.predict_with_peers("hello")) == expected
    assert len(link.sent) == 2
    assert "[=/=] Asking 2 peers..." in capsys.readouterr().out


@pytest.mark.parametrize(
    "texts, expected",
    [(TITLES, {"type": 1, "test_titles": ["open report"], "label_map": {"game": 0, "work": 1}, "rules": {},
               "X": None, "y": None, "use_transformer": True}),
     (["first", "second"], {"type": 1, "text": "first"}),
     ("hello", {"type": 1, "text": "hello"})],
)
def test_request_forms_carry_no_credential(peered, texts, expected):
    run(peered.predict_with_peers(texts, api_key="cluster-token-0123456789"))
    link = peered.pipeline.distribution
    sent = [m for _, m in link.sent]
    assert len(sent) == 2
    for message in sent:
        assert "token" not in message and "payload" not in message
        if "text" in expected:
            assert isinstance(message.pop("timestamp"), float)
        # each exchange carries its own id, which the reply must carry back
        assert len(message.pop("request_id")) == 32
        assert message == expected


def test_dead_peer_is_not_asked(peered, capsys):
    link = peered.pipeline.distribution
    reset(link.far_ends["agent-1"])
    link.replies = {"agent-2": [reply("p2", 0.9)]}
    peered._ensure_peer_connections = lambda api_key=None: asyncio.sleep(0, True)
    assert run(peered.predict_with_peers("hello")) == {"prediction": "p2", "confidence": 0.9, "peer_count": 1}
    assert "[=] Socket is not available" in capsys.readouterr().out


def test_error_falls_back_to_basic(peered, capsys):
    peered.local = {"prediction": "mine", "confidence": None}
    result = run(peered.predict_with_peers("hello"))
    assert result == {"prediction": "basic", "confidence": 0.3, "peer_count": 0}
    assert peered.sync_calls == ["advanced", "basic"]
    captured = capsys.readouterr()
    assert "[=] Peer prediction failed: " in captured.out and "Traceback" in captured.err


def test_skipped_local_answer_without_peers(peered, capsys):
    link = peered.pipeline.distribution
    link.refuse_all = True
    link.remote_agents = {"local": link.remote_agents["local"]}
    result = run(peered.predict_with_peers("hello", disable_sync=True))
    assert result == {"prediction": None, "confidence": 0.0, "peer_count": 0}
    assert peered.sync_calls == []


def test_argument_checks(peered):
    with pytest.raises(TypeError, match="'method'"):
        peered.predict_with_peers("hello", method=None)
    with pytest.raises(TypeError, match="'api_key'"):
        peered.predict_with_peers("hello", api_key=5)


# ------------------------------------------------------------------ multi-modal road


@pytest.fixture
def modal(make_deployment, capsys):
    d = make_deployment()
    d.fallback_calls = []

    async def consecutive(texts, api_key=None, method="advanced"):
        d.fallback_calls.append((texts, api_key, method))
        return {"prediction": "ensemble", "confidence": 0.6, "source": "peer-x", "fallback": True}

    d.predict_with_peer_consecutive = consecutive
    capsys.readouterr()
    return d


def main_road(d, answer=None, exc=None, delay=0):
    async def predict_with_peers(texts, api_key=None, method="advanced", disable_sync=False):
        if delay:
            await asyncio.sleep(delay)
        if exc:
            raise exc
        return answer

    d.predict_with_peers = predict_with_peers


# Backed by a live peer, the main answer stands, whatever its confidence: the fallback is
# for peers that are gone.
@pytest.mark.parametrize("confidence", [0.9, 0.3], ids=["confident", "unsure"])
def test_accepted_main_answer(modal, capsys, confidence):
    main_road(modal, {"prediction": "a", "confidence": confidence, "peer_count": 2})
    assert run(modal.multi_modal_peer_ensemble_prediction("hello")) == {"prediction": "a", "confidence": confidence,
                                                                         "peer_count": 2}
    assert modal.fallback_calls == []
    assert "Consecutive" not in capsys.readouterr().out


@pytest.mark.parametrize(
    "answer, exc, delay, regression, line",
    [({"prediction": "a", "confidence": 0.9, "peer_count": 0}, None, 0, None,
      "[=] Initiating Consecutive peer ensemble..."),
     ({"prediction": "a", "confidence": 0.9}, None, 0, None, "[=] Initiating Consecutive peer ensemble..."),
     (None, None, 0, None, "[=] Initiating Consecutive peer ensemble..."),
     (None, None, 5, None, "[=] Main prediction failed: , using consecutive ensemble..."),
     (None, RuntimeError("road closed"), 0, None, "[=] Main prediction failed: road closed, using consecutive"),
     ({"prediction": "a", "confidence": 0.9, "peer_count": 2}, None, 0, {"window_size": 3},
      "[=] Main prediction failed: [>] Some samples is missing! cannot create Dataset for regression Tasks!")],
)
def test_fallback_road(modal, capsys, answer, exc, delay, regression, line):
    main_road(modal, answer, exc, delay)
    result = run(modal.multi_modal_peer_ensemble_prediction(
        ["hello"], "cluster-token-0123456789", "basic", regression_payload=regression, timeout=0.05))
    assert result == {"prediction": "ensemble", "confidence": 0.6, "source": "peer-x", "fallback": True}
    assert modal.fallback_calls == [(["hello"], "cluster-token-0123456789", "basic")]
    assert line in capsys.readouterr().out


def test_empty_regression_payload_is_ignored(modal):
    main_road(modal, {"prediction": "a", "confidence": 0.9, "peer_count": 1})
    assert run(modal.multi_modal_peer_ensemble_prediction("hello", regression_payload={}))["prediction"] == "a"


def test_autonomy_line_once(modal, capsys):
    main_road(modal, {"prediction": "a", "confidence": 0.9, "peer_count": 1})
    pipe = modal.pipeline
    pipe.autonomous = False
    run(modal.multi_modal_peer_ensemble_prediction("hello"))
    run(modal.multi_modal_peer_ensemble_prediction("hello"))
    assert capsys.readouterr().out.count("[==] Initiating Autonomous ensemble prediction...") == 1
    assert pipe.autonomous is True and pipe.ensemble.explainer.supervised_learning is False


@pytest.mark.parametrize("kw, name", [({"method": None}, "method"), ({"regression_payload": [1]}, "regression_payload"),
                                      ({"timeout": "5"}, "timeout"), ({"disable_sync": 1}, "disable_sync"),
                                      ({"api_key": 5}, "api_key")])
def test_multi_modal_argument_checks(modal, kw, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        modal.multi_modal_peer_ensemble_prediction("hello", **kw)
