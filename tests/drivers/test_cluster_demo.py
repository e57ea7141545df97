"""The agent cluster and result-queue coroutines, and the entry that runs them, with
stand-in deployments and short pauses."""
import asyncio
import errno
import hashlib
import importlib

import pytest

import CorvantisIntegratedModule as cim

drivers = importlib.import_module("CorvantisIntegratedModule._drivers")

TITLES = [("Opening Thesis.docx", "slight_work")]
LABEL_MAP = {"slight_work": 0}
RULES = [("thesis|docx", "slight_work")]
REQUEST = {"test_titles": TITLES, "label_map": LABEL_MAP, "rules": RULES, "X": "X", "y": "y",
           "use_transformer": True, "agent_id": "a7"}
ARGS = dict(pipeline="pipe", test_titles=TITLES, label_map=LABEL_MAP, rules=RULES, X="X", y="y", agent_id="a7",
            filename="f.csv", title_name="col_t", label_name="col_l")


class Deployment:
    """Stands in for CohesiveAgentDeployment; class attributes script one test."""

    made = []
    calls = None
    results = []
    fail_start = {}
    batch = None
    async_result = {"prediction": "slight_work", "confidence": 0.5}

    def __init__(self, **kwargs):
        if not isinstance(kwargs.get("filename"), str):
            raise TypeError("Argument 'filename' has incorrect type (expected str, got NoneType)")
        self.kwargs = kwargs
        self.name = kwargs["memory_name"]
        Deployment.made.append(self)
        outer = self

        class PeerAgent:
            def stop_server(self):
                outer._log("stop_server")

        self._peer_agent = PeerAgent()

    def _log(self, what, *args, **kwargs):
        Deployment.calls.append((f"{self.name}.{what}", args, kwargs))

    async def start(self, bootstrap_token=None, skip_discovery=False):
        self._log("start")
        self.discovery_at_start = getattr(self, "discovery_address", None)
        if self.name in self.fail_start:
            raise self.fail_start[self.name]

    def get_api_key(self):
        return self.kwargs.get("shared_auth_token") or "own-key"

    async def multi_modal_peer_ensemble_prediction(self, **kwargs):
        self._log("ensemble", **kwargs)
        return Deployment.results.pop(0)

    def predict_sync(self, **kwargs):
        self._log("predict_sync", **kwargs)
        return {"prediction": "slight_work", "confidence": 0.9, "result": []}

    async def predict_async(self, **kwargs):
        self._log("predict_async", **kwargs)
        return Deployment.async_result

    async def predict_batch_async(self, texts, **kwargs):
        self._log("predict_batch_async", texts, **kwargs)
        if Deployment.batch is not None:
            return Deployment.batch
        return [{"text": t, "prediction": "p", "confidence": 0.5} for t in texts]

    def get_queue_stats(self):
        return {"pending_count": 0, "total_requests": 6}

    async def shutdown(self):
        self._log("shutdown")


@pytest.fixture
def deployments(namespace, calls):
    Deployment.made = []
    Deployment.calls = calls
    Deployment.results = [{"prediction": "slight_work", "confidence": 0.8731}, {"prediction": "gaming", "confidence": 1}]
    Deployment.fail_start = {}
    Deployment.batch = None
    Deployment.async_result = {"prediction": "slight_work", "confidence": 0.5}
    namespace(CohesiveAgentDeployment=Deployment)
    return Deployment


@pytest.fixture
def pauses(monkeypatch):
    """asyncio.sleep logs its delay and only yields to the loop."""
    log = []
    real = asyncio.sleep

    async def short(delay, result=None):
        log.append(delay)
        return await real(0, result)

    monkeypatch.setattr(asyncio, "sleep", short)
    return log


def cluster(**extra):
    return asyncio.run(cim.run_secure_agent_cluster(**ARGS, manager="mgr", **extra))


def test_cluster_builds_starts_asks_and_shuts_down(deployments, pauses, calls, printed, demo_key, capsys):
    assert asyncio.iscoroutinefunction(cim.run_secure_agent_cluster)
    assert cluster() is None
    a1, a2 = deployments.made
    for agent, name, port in ((a1, "agent_primary", 5555), (a2, "agent_secondary", 5556)):
        assert agent.kwargs == dict(pipeline="pipe", memory_name=name, filename="f.csv", target_title="col_t",
                                    label_name="col_l", security_level="PRODUCTION", enable_peers=True,
                                    trusted_networks=["127.0.0.1/32"], peer_discovery_port=port,
                                    shared_auth_token=demo_key, predict_manager="mgr")
    assert a1.kwargs["trusted_networks"] is not a2.kwargs["trusted_networks"]
    assert a1.discovery_at_start == a2.discovery_at_start == "127.0.0.1"  # never a broadcast
    asked = dict(payloads=REQUEST, api_key=demo_key, method="advanced", disable_sync=True, regression_payload=None)
    assert calls == [("agent_primary.start", (), {}), ("agent_secondary.start", (), {}),
                     ("agent_primary.ensemble", (), asked), ("agent_secondary.ensemble", (), asked),
                     ("agent_primary.stop_server", (), {}), ("agent_secondary.stop_server", (), {}),
                     ("agent_primary.shutdown", (), {}), ("agent_secondary.shutdown", (), {})]
    assert list(calls[2][2]["payloads"]) == list(REQUEST)
    assert pauses == [2, 30]
    out = printed()
    shown = hashlib.sha256(demo_key.encode()).hexdigest()[:8] + "..."
    assert out == ["", "=" * 60, "=== SECURE PEER-TO-PEER CLUSTER ===", "=" * 60,
                   "", "🚀 Starting Agent 1...", "✅ Agent 1 started on port 5555",
                   "", "🚀 Starting Agent 2...", "✅ Agent 2 started on port 5556",
                   "", "🔑 Using API Key: " + shown,
                   "", "📊 Ensemble Result for Agent 1:", "   Prediction: slight_work", "   Confidence: 87.31%",
                   "   Second Prediction: gaming", "   Second Confidence: 100.00%",
                   "", "⏳ Cluster stable. Waiting 30 seconds before shutdown...",
                   "", "🛑 Shutting down cluster...", "✅ Cluster shutdown complete"]
    assert demo_key[:4] not in "\n".join(out)


def test_missing_entries_show_defaults(deployments, pauses, printed):
    deployments.results = [{}, {"prediction": None}]
    cluster()
    out = printed()
    assert ["   Prediction: N/A", "   Confidence: 0.00%", "   Second Prediction: None",
            "   Second Confidence: 0.00%"] == [line for line in out if line.startswith("   ")]


@pytest.mark.parametrize("fail", ["agent2 start", "bad confidence"])
def test_errors_in_the_cluster_are_reported_and_both_agents_shut_down(deployments, pauses, calls, capsys, fail):
    if fail == "agent2 start":
        deployments.fail_start = {"agent_secondary": RuntimeError("[-] Failed to start Async Manager")}
        message = "[-] Failed to start Async Manager"
    else:
        deployments.results = [{"prediction": "x", "confidence": "high"}, {"prediction": "y", "confidence": 0.1}]
        message = "Unknown format code '%' for object of type 'str'"
    cluster()
    captured = capsys.readouterr()
    out = captured.out.splitlines()
    assert out[out.index("❌ Error in cluster: " + message) + 1:] == ["", "🛑 Shutting down cluster...",
                                                                     "✅ Cluster shutdown complete"]
    assert captured.err.startswith("Traceback (most recent call last):")
    assert calls.names()[-2:] == ["agent_primary.shutdown", "agent_secondary.shutdown"]
    assert 30 not in pauses and "agent_primary.stop_server" not in calls.names()


@pytest.mark.parametrize("daily, payload", [
    (None, None),
    ({}, {"context": {}, "feature_columns": ["f1"], "target_col_name": "t", "window_size": 30, "horizon": 1}),
])
def test_regression_payload_only_with_daily_data(deployments, pauses, calls, daily, payload):
    cluster(daily=daily, feature_cols=["f1"], target_col_name="t")
    for _, kwargs in calls.named("agent_primary.ensemble") + calls.named("agent_secondary.ensemble"):
        assert kwargs["regression_payload"] == payload
        if payload is not None:
            assert list(kwargs["regression_payload"]) == list(payload)


def test_construction_errors_leave_before_anything_starts(deployments, pauses, calls, printed):
    with pytest.raises(TypeError, match="filename"):
        asyncio.run(cim.run_secure_agent_cluster("pipe", TITLES, LABEL_MAP, RULES))
    assert calls == [] and printed()[-1] == "=" * 60


def test_result_queue_tour(deployments, calls, printed):
    assert asyncio.iscoroutinefunction(cim.example_async_with_result_queue)
    assert asyncio.run(cim.example_async_with_result_queue(**ARGS)) is None
    agent, = deployments.made
    assert agent.kwargs == dict(pipeline="pipe", memory_name="test_agent", filename="f.csv", target_title="col_t",
                                label_name="col_l", security_level="DEVELOPMENT", enable_peers=False)
    texts = ["Watching YouTube", "Programming in VS Code", "Checking Slack messages", "Reading documentation",
             "Taking a break"]
    assert calls == [
        ("test_agent.start", (), {}),
        ("test_agent.predict_sync", (), dict(texts=REQUEST, api_key="own-key", client_ip="127.0.0.1",
                                             method="advanced")),
        ("test_agent.predict_async", (), dict(texts=REQUEST, api_key="own-key", client_ip="127.0.0.1")),
        ("test_agent.predict_batch_async", (texts,), dict(api_key="own-key")),
        ("test_agent.shutdown", (), {}),
    ]
    out = printed()
    assert out[:6] == ['[==] Single sync prediction: (using single text: "Opening Thesis.docx")',
                       "[=] Sync Result: {'prediction': 'slight_work', 'confidence': 0.9, 'result': []}",
                       "[==] Single async prediction: (using single text: Opening Thesis.docx)",
                       "[=] True Async Result: slight_work (50.00%)", "", "[=] Batch async predictions (parallel):"]
    assert out[6:11] == [f"[=] '{t}' → p (50.0%)" for t in texts]
    assert out[11] == "" and out[12].startswith("[=] Completed 5 predictions in ") and out[12].endswith("s")
    assert out[13:] == ["[=] Queue stats: {'pending_count': 0, 'total_requests': 6}"]


def test_the_single_title_lines_show_that_titles_own_answer(deployments, printed, monkeypatch):
    # The stand-in answers as the advanced road does: a record per title asked and the label
    # most titles got; the demonstration's list holds more titles than the one its lines name.
    own = {"Opening Thesis.docx": ("audio_learning", 0.23), "Watching Slack": ("communication", 1.0),
           "Checking Discord messages": ("communication", 0.99999)}

    def road(request):
        records = [{"title": t, "predicted": own[t][0], "confidence": own[t][1]} for t, _ in request["test_titles"]]
        labels = [r["predicted"] for r in records]
        vote = max(labels, key=labels.count)
        return {"prediction": vote, "confidence": max(r["confidence"] for r in records if r["predicted"] == vote),
                "result": records}

    async def predict_async(self, **kwargs):
        return road(kwargs["texts"])

    monkeypatch.setattr(deployments, "predict_sync", lambda self, **kwargs: road(kwargs["texts"]))
    monkeypatch.setattr(deployments, "predict_async", predict_async)
    listed = [("Opening Thesis.docx", "slight_work"), ("Watching Slack", "communication"),
              ("Checking Discord messages", "communication")]
    asyncio.run(cim.example_async_with_result_queue(**dict(ARGS, test_titles=listed)))
    out = printed()
    record = {"title": "Opening Thesis.docx", "predicted": "audio_learning", "confidence": 0.23}
    assert out[:4] == ['[==] Single sync prediction: (using single text: "Opening Thesis.docx")',
                       f"[=] Sync Result: {dict(prediction='audio_learning', confidence=0.23, result=[record])}",
                       "[==] Single async prediction: (using single text: Opening Thesis.docx)",
                       "[=] True Async Result: audio_learning (23.00%)"]


@pytest.mark.parametrize("single, line", [
    ({"prediction": "timeout", "confidence": 0.0, "error": "Request timeout"}, "timeout (0.00%)"),
    ({}, "None (0.00%)"),
])
def test_result_queue_failed_entries_are_printed_like_results(deployments, printed, single, line):
    deployments.async_result = single
    deployments.batch = [{"text": "a", "prediction": "error", "confidence": 0.0, "error": "boom"},
                         {"text": "b", "prediction": "p", "confidence": 1}]
    asyncio.run(cim.example_async_with_result_queue(**ARGS))
    out = printed()
    assert "[=] True Async Result: " + line in out
    assert "[=] 'a' → error (0.0%)" in out and "[=] 'b' → p (100.0%)" in out
    assert any(l.startswith("[=] Completed 5 predictions in ") for l in out)


def test_result_queue_errors_end_it_without_shutdown(deployments, calls):
    deployments.batch = [{"text": "a", "prediction": "p"}]
    with pytest.raises(KeyError):
        asyncio.run(cim.example_async_with_result_queue(**ARGS))
    assert "test_agent.shutdown" not in calls.names()


def test_deployment_test_runs_both_demonstrations_each_in_a_fresh_loop(namespace, calls, printed):
    loops = []

    def recording(name):
        async def demo(**kwargs):
            loops.append(asyncio.get_running_loop())
            calls.append((name, (), kwargs))
            print(f"@@ {name}")

        return demo

    namespace(run_secure_agent_cluster=recording("cluster"), example_async_with_result_queue=recording("queue"))
    extra = dict(daily={"d": 1}, feature_cols=["f"], target_col_name="t")
    assert cim.initiate_cohesive_agent_deployment_test(*ARGS.values(), "mgr", **extra) is None
    assert calls == [("cluster", (), dict(ARGS, manager="mgr", **extra)), ("queue", (), ARGS)]
    assert loops[0] is not loops[1] and all(loop.is_closed() for loop in loops)
    assert printed() == ["", "=" * 60, "🔮 = TESTING COHESIVE AGENT DEPLOYMENT WITH ASYNC MANAGER = ",
                         "Test 1 of Multi agent cluster", "@@ cluster", "", "1. Basic async with result queue",
                         "@@ queue"]


def test_deployment_test_stops_when_the_cluster_raises(namespace, recorder, calls):
    async def broken(**kwargs):
        raise TypeError("bad filename")

    namespace(run_secure_agent_cluster=broken, example_async_with_result_queue=recorder("queue"))
    with pytest.raises(TypeError, match="bad filename"):
        cim.initiate_cohesive_agent_deployment_test(*ARGS.values(), None)
    assert calls == []


class TakenPortLink:
    """Stands in for an agent link whose first port is taken."""

    def __init__(self, port):
        self.port = port
        self.tried = []

    def start_server(self):
        self.tried.append(self.port)
        if self.port != 0:
            raise OSError(errno.EADDRINUSE, "Address already in use")
        self.port = 40123


def test_a_taken_port_is_said_and_a_free_one_taken(printed):
    link = TakenPortLink(5555)
    drivers._serve(link, "agent_primary")
    assert link.tried == [5555, 0] and link.port == 40123
    assert printed() == ["[-] Port 5555 is already taken: agent_primary serves on a free port instead"]


def test_other_start_errors_pass_on():
    class Refused(TakenPortLink):
        def start_server(self):
            raise OSError(errno.EACCES, "Permission denied")

    with pytest.raises(PermissionError):
        drivers._serve(Refused(80), "agent_primary")
