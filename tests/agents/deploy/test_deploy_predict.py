import asyncio

import pytest

import CorvantisIntegratedModule as cim

from .conftest import StubPipeline

PAYLOAD = {"test_titles": ["open report"], "label_map": {"game": 0, "work": 1}, "rules": {}, "X": None, "y": None}


@pytest.fixture
def advanced(monkeypatch):
    calls = []

    def fake(self, titles, label_map, rules, X=None, y=None, show_proba=False, use_transformer=False):
        calls.append((titles, label_map, rules, X, y, show_proba, use_transformer))
        return ([{"i": 0}], "work", 0.9)

    monkeypatch.setattr(cim.PipelinePredictionManager, "advanced_prediction_method", fake, raising=False)
    return calls


@pytest.mark.parametrize(
    "texts, method, expected, single",
    [(PAYLOAD, "advanced", {"prediction": "work", "confidence": 0.9, "result": [{"i": 0}]}, []),
     ({k: v for k, v in PAYLOAD.items() if k != "y"}, "advanced",
      {"prediction": "error", "confidence": 0.0, "error": "'y'"}, []),
     (["a", "b"], "advanced", "error", []),
     (["a", "b"], "simple", {"prediction": "label-a", "confidence": 0.8}, ["a"]),
     ("a", "simple", {"prediction": "label-a", "confidence": 0.8}, ["a"]),
     ([], "simple", {"prediction": "label-[]", "confidence": 0.8}, ["[]"])],
)
def test_predict_sync_roads(make_deployment, advanced, texts, method, expected, single):
    pipe = StubPipeline()
    d = make_deployment(pipe)
    r = d.predict_sync(texts, method=method)
    if expected == "error":
        assert r["prediction"] == "error" and r["confidence"] == 0.0
    else:
        assert r == expected
    assert pipe.single == single


def test_predict_sync_non_dict_result_is_error(make_deployment, capsys):
    pipe = StubPipeline()
    pipe.single_result = [0.1, 0.9]
    r = make_deployment(pipe).predict_sync("a", method="simple")
    assert r["prediction"] == "error" and "dict" in r["error"]
    assert "[-] Prediction failed: " in capsys.readouterr().out


def test_predict_sync_blocked_address(make_deployment):
    pipe = StubPipeline()
    d = make_deployment(pipe)
    d.async_manager.config.blocklisted_ips = ["10.9.9.9"]
    r = d.predict_sync("a", client_ip="10.9.9.9", method="simple")
    assert r == {"prediction": "error", "confidence": 0.0, "error": "[==] IP not allowed"}
    assert pipe.single == []


@pytest.mark.parametrize("key_ok", [False, True])
def test_predict_sync_key_at_production(make_deployment, key_ok, capsys):
    token = "cluster-token-0123456789"
    pipe = StubPipeline()
    d = make_deployment(pipe, security_level="PRODUCTION", shared_auth_token=token)
    r = d.predict_sync("a", api_key=token if key_ok else "wrong-key-0123456789", client_ip="127.0.0.1",
                       method="simple")
    if key_ok:
        assert r == {"prediction": "label-a", "confidence": 0.8}
    else:
        assert r == {"prediction": "error", "confidence": 0.0, "error": "[==] Authentication failed"}
        assert pipe.single == []
    assert token not in capsys.readouterr().out


def test_running_deployment(make_deployment, capsys):
    pipe = StubPipeline()
    d = make_deployment(pipe)

    async def run():
        assert await d.start() is True
        assert await d.start() is True
        assert d.async_manager.is_running
        one = await d.predict_async("hello")
        many = await d.predict_batch_async(["a", "b", "c"])
        await d.shutdown()
        return one, many

    one, many = asyncio.run(run())
    out = capsys.readouterr().out
    assert out.count("=== 🤖 COHESIVE INTEGRATED PIPELINE - STATUS ===") == 1
    assert "🌐 Peers Enabled: False" in out and "✅ Agent shutdown complete" in out
    assert isinstance(one, dict) and "prediction" in one
    assert [e["text"] for e in many] == ["a", "b", "c"]
    assert pipe.distribution.calls == []
    assert d._peer_agent.stops == 1
    assert not d.async_manager.is_running


def test_start_failing_at_link_stops_manager(make_deployment):
    pipe = StubPipeline()
    pipe.distribution.fail_start = OSError("port in use")
    d = make_deployment(pipe, enable_peers=True)

    async def run():
        with pytest.raises(OSError, match="port in use"):
            await d.start()

    asyncio.run(run())
    assert not d.async_manager.is_running


def test_two_deployments_share_one_link(make_deployment, monkeypatch):
    pipe = StubPipeline()
    first = make_deployment(pipe, enable_peers=True, security_level="PRODUCTION")
    assert pipe.distribution.security_level is cim.SecurityLevel.PRODUCTION

    async def run():
        await first.start()
        # Built while the link serves: the link keeps its higher level.
        second = make_deployment(pipe, enable_peers=True, security_level="DEVELOPMENT")
        assert pipe.distribution.security_level is cim.SecurityLevel.PRODUCTION
        await second.start()
        assert pipe.distribution.calls == ["start"]
        await second.shutdown()
        assert pipe.distribution.running
        await first.shutdown()

    asyncio.run(run())
    assert pipe.distribution.calls == ["start", "stop"]


@pytest.mark.parametrize(
    "texts, answer, expected",
    [("a", {"prediction": "x", "confidence": 0.5}, {"prediction": "x", "confidence": 0.5}),
     (["a", "b"], None, None),
     (PAYLOAD, ([{"i": 0}], "work", 0.9), {"prediction": "work", "confidence": 0.9, "result": [{"i": 0}]}),
     ("a", [0.1, 0.9], TypeError),
     (("a", "b"), None, None),                  # a tuple takes the plain road as a list does
     (b"a", None, TypeError)],
)
def test_prediction_worker(make_deployment, monkeypatch, texts, answer, expected):
    pipe = StubPipeline()
    pipe.timeout = 120
    d = make_deployment(pipe)
    seen = []

    def predict(**kw):
        seen.append(kw)
        return answer

    monkeypatch.setattr(d.async_manager, "predict", predict)
    if expected is TypeError:
        with pytest.raises(TypeError):
            d._prediction_worker(texts)
        return
    assert d._prediction_worker(texts, client_ip="127.0.0.1") == expected
    assert seen == [dict(texts=texts, timeout=28.0, retries=1, api_key=None, client_ip="127.0.0.1",
                         method="advanced")]


def test_queued_time_out_and_roads(make_deployment, monkeypatch):
    import threading
    gate = threading.Event()
    d = make_deployment()

    def worker(texts, api_key=None, client_ip=None):
        if texts == "slow":
            gate.wait(5)
        return {"prediction": f"p-{texts!r}", "confidence": 0.5}

    monkeypatch.setattr(d, "_prediction_worker", worker)

    async def run():
        await d.start()
        try:
            slow = await d.predict_async("slow", timeout=0.2)
            listed = await d.predict_async(["a", "b"])
            payload = await d.predict_async({"test_titles": ["t"]})
        finally:
            gate.set()
            await d.shutdown()
        return slow, listed, payload

    slow, listed, payload = asyncio.run(run())
    assert slow == {"prediction": "timeout", "confidence": 0.0, "error": "Request timeout"}
    assert listed["prediction"] == "p-['a', 'b']"
    assert payload["prediction"] == "p-{'test_titles': ['t']}"


@pytest.mark.parametrize("level, required", [("DEVELOPMENT", False), ("PRODUCTION", True)])
def test_status_block(make_deployment, capsys, level, required):
    token = "cluster-token-0123456789"
    d = make_deployment(security_level=level, shared_auth_token=token)
    # The link's own entry ("local") is not counted as a peer.
    d.pipeline.distribution.remote_agents = {"a": {"host": "10.0.0.9", "port": 6001, "trust": 1}, "b": {},
                                             "local": {"host": "127.0.0.1", "port": 0}}
    capsys.readouterr()
    d._print_status()
    lines = capsys.readouterr().out.splitlines()
    assert lines[1] == "=" * 70 and lines[2] == "=== 🤖 COHESIVE INTEGRATED PIPELINE - STATUS ==="
    assert "🔗 Connected Peers: 2" in lines and f"🔑 API Key Required: {required}" in lines
    assert "   → 10.0.0.9:6001 (trust: 1.00)" in lines and "   → unknown:unknown (trust: 1.00)" in lines
    assert any(l.startswith("🔑 Default API Key: ") for l in lines) is required
    assert token not in "\n".join(lines)


@pytest.mark.parametrize("running, answer, source", [(True, {"prediction": "p", "confidence": 0.7}, "unknown"),
                                                     (False, {"prediction": "p", "confidence": 0.7, "source": "peer"},
                                                      "peer")])
def test_fallback_road(make_deployment, capsys, running, answer, source):
    d = make_deployment()
    agent = d._peer_agent
    agent.running = running
    starts, asked = [], []
    agent.start_server = lambda: starts.append(1)

    async def ensemble_predict(peer_addresses, text, confidence_threshold):
        asked.append((peer_addresses, text, confidence_threshold))
        return answer

    agent.ensemble_predict = ensemble_predict
    r = asyncio.run(d.predict_with_peer_consecutive(["t"]))
    assert r == {"prediction": "p", "confidence": 0.7, "source": source, "fallback": True}
    assert starts == ([] if running else [1])
    assert [tuple(p) for p in asked[0][0]] == [("127.0.0.1", 5656), ("127.0.0.1", 5655)]
    assert asked[0][1:] == (["t"], 0.45)
    with pytest.raises(TypeError):
        d.predict_with_peer_consecutive("t", method=None)


def test_single_peer_request_failure_is_none(make_deployment, caplog):
    d = make_deployment()

    async def request_prediction_async(agent_id, texts, timeout=30):
        raise ConnectionError("gone")

    d.pipeline.distribution.request_prediction_async = request_prediction_async
    assert asyncio.run(d._request_peer_prediction_async("agent-9", "t")) is None
    assert "[=-] Peer agent-9 failed: gone" in caplog.text


def test_shutdown_attempts_every_step_and_raises_the_first_error(make_deployment):
    d = make_deployment(enable_peers=True)
    d._link_started = True
    d._peer_agent.stop_server = lambda: (_ for _ in ()).throw(RuntimeError("fallback stuck"))
    d.pipeline.distribution.stop_server = lambda: (_ for _ in ()).throw(OSError("link stuck"))
    stopped = []
    d._stop_manager = lambda: stopped.append(True)

    async def run():
        with pytest.raises(RuntimeError, match="fallback stuck"):
            await d.shutdown()

    asyncio.run(run())
    assert stopped == [True] and d._shutdown_event.is_set()
