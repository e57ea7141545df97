"""The async manager demonstration over a stand-in manager whose event loop runs in a
thread of its own, as the real manager's does."""
import asyncio
import logging
import threading
import time

import pytest

import CorvantisIntegratedModule as cim

TITLES = [("Opening Thesis.docx", "slight_work"), ("Watching Slack", "communication")]
LABEL_MAP = {"communication": 0, "slight_work": 1}
RULES = [("slack|teams", "communication")]


class Wrapper:
    """Stands in for PipelineAsyncManager: logs every call; `starts` scripts the results
    of start(), `failures` maps a method name to the exception it raises."""

    def __init__(self, calls, starts=(True,), idle=True, advanced=(["r"], "slight_work", 0.8731), failures=None):
        self.calls = calls
        self.starts = list(starts)
        self.idle = idle
        self.advanced = advanced
        self.failures = failures or {}
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="AsyncLoopThread", daemon=True)
        self._thread.start()

    def close(self):
        if self._loop is not None and not self._loop.is_closed():
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join()
            self._loop.close()

    def _log(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        if name in self.failures:
            raise self.failures[name]

    def start(self, timeout=30.0, method=None, bootstrap_token=None):
        self._log("start", method=method, bootstrap_token=bootstrap_token)
        return self.starts.pop(0) if len(self.starts) > 1 else self.starts[0]

    def __enter__(self):
        self._log("__enter__")
        self.start()
        return self

    def __exit__(self, *exc):
        self._log("__exit__", exc[0])
        self.stop()

    def stop(self, timeout=30.0, force=False):
        self._log("stop")

    def predict(self, texts, timeout=None, retries=None, api_key=None, client_ip=None, method="advanced"):
        self._log("predict", texts=texts, timeout=timeout, retries=retries, api_key=api_key, client_ip=client_ip)
        return {"prediction": "slight_work"}

    def advanced_predict_async_await(self, *args, **kwargs):
        self._log("advanced_predict_async_await", *args, **kwargs)

        async def run():
            return {"label": "slight_work", "thread": threading.current_thread().name}

        self.coro = run()
        return self.coro

    def advanced_batch_prediction(self, *args, **kwargs):
        self._log("advanced_batch_prediction", *args, **kwargs)

    def advanced_prediction_method(self, *args, **kwargs):
        self._log("advanced_prediction_method", *args, **kwargs)
        return self.advanced

    def predict_async(self, *args, **kwargs):
        self._log("predict_async", *args, **kwargs)

    def wait_for_idle(self, timeout=30.0):
        self._log("wait_for_idle", timeout=timeout)
        return self.idle


@pytest.fixture
def wrapper(calls):
    made = []

    def make(**kwargs):
        w = Wrapper(calls, **kwargs)
        made.append(w)
        return w

    yield make
    for w in made:
        w.close()


@pytest.fixture
def sleeps(monkeypatch):
    log = []
    monkeypatch.setattr(time, "sleep", log.append)
    return log


def request(X=None, y=None):
    return {"test_titles": TITLES, "label_map": LABEL_MAP, "rules": RULES, "X": X, "y": y, "use_transformer": True}


def test_async_wrapper_test_builds_a_production_manager_and_runs_the_examples(calls, recorder, namespace, printed,
                                                                          demo_key, monkeypatch, wrapper):
    made = []

    def manager_class(*args, **kwargs):
        calls.append(("PipelineAsyncManager", args, kwargs))
        made.append(wrapper())
        # the settings of its level, as the manager keeps them
        made[-1].config = cim.SecurityConfig(min_start_interval=5.0)
        return made[-1]

    namespace(PipelineAsyncManager=manager_class, initiate_prediction_usage=recorder("usage"),
              initiate_with_retries=recorder("retries"), initiate_graceful_shutdown=recorder("shutdown"))
    monkeypatch.setattr(logging, "basicConfig", recorder("basicConfig"))
    pipeline, manager = object(), object()
    assert cim.AsyncWrappertest(pipeline, manager, TITLES, LABEL_MAP, RULES, "X", "y") is None

    (args, kwargs), = calls.named("PipelineAsyncManager")
    assert args == (pipeline, manager)
    config = kwargs.pop("config")
    assert kwargs == dict(state_file=None, security_level=cim.SecurityLevel.PRODUCTION, api_key=demo_key,
                          max_workers=4, task_timeout=30, max_retries=3)
    assert type(config) is cim.SecurityConfig
    assert (config.max_text_length, config.max_queue_size, config.rate_limit_requests, config.require_api_key,
            config.max_pending_tasks, config.request_timeout, config.allowed_ips, config.blocklisted_ips,
            config.require_bootstrap_auth) == (10000, 100, 60, True, 50, 30.0, [], [], False)
    assert config.min_start_interval == cim.SecurityConfig().min_start_interval  # the rest at defaults
    w = made[0]
    assert w.config.max_cpu_percent == 100.0  # a busy machine does not stop the demonstration
    assert calls.names()[1:] == ["start", "basicConfig", "usage", "retries", "shutdown"]
    assert calls.named("start") == [((), dict(method="Transformer_included", bootstrap_token=None))]
    assert calls.named("basicConfig") == [((), dict(level=logging.INFO))]
    example_args = (pipeline, manager, w, TITLES, LABEL_MAP, RULES, "X", "y")
    assert calls.named("usage") == [(example_args, {})] and calls.named("retries") == [(example_args, {})]
    assert calls.named("shutdown") == [((pipeline, w), {})]
    out = printed()
    assert out[:4] == ["", "=" * 60, "🔮 = TESTING ASYNCHRONOUS PREDICTION WRAPPER = ", "=" * 60]
    assert out[-2:] == ["", "✅ Asynchronous prediction wrapper test completed successfully."]


def test_master_key_without_the_setting_is_random_and_kept_for_the_process(calls, namespace, monkeypatch, wrapper,
                                                                           recorder):
    monkeypatch.delenv("DEMO_MASTER_KEY", raising=False)
    keys = []

    def manager_class(*args, api_key=None, **kwargs):
        keys.append(api_key)
        return wrapper()

    namespace(PipelineAsyncManager=manager_class, initiate_prediction_usage=recorder("usage"),
              initiate_with_retries=recorder("retries"), initiate_graceful_shutdown=recorder("shutdown"))
    monkeypatch.setattr(logging, "basicConfig", recorder("basicConfig"))
    cim.AsyncWrappertest(None, None, TITLES, LABEL_MAP, RULES, None, None)
    monkeypatch.setenv("DEMO_MASTER_KEY", "")
    cim.AsyncWrappertest(None, None, TITLES, LABEL_MAP, RULES, None, None)
    assert type(keys[0]) is str and len(keys[0]) >= 32 and keys[0] == keys[1]
    assert "pebble" not in keys[0]
    monkeypatch.setenv("DEMO_MASTER_KEY", "from-the-environment")
    cim.AsyncWrappertest(None, None, TITLES, LABEL_MAP, RULES, None, None)
    assert keys[2] == "from-the-environment"


def test_prediction_usage_in_a_with_block(calls, printed, demo_key, wrapper):
    w = wrapper()
    pipeline = type("P", (), {"timeout": 77})()
    cim.initiate_prediction_usage(pipeline, object(), w, TITLES, LABEL_MAP, RULES, "X", "y")
    assert calls.names() == ["__enter__", "start", "predict", "advanced_predict_async_await",
                             "advanced_batch_prediction", "__exit__", "stop"]
    (_, kwargs), = calls.named("predict")
    assert list(kwargs["texts"]) == ["test_titles", "label_map", "rules", "X", "y", "use_transformer"]
    assert kwargs == dict(texts=request("X", "y"), timeout=77, retries=None, api_key=demo_key, client_ip=None)
    assert calls.named("advanced_predict_async_await") == [
        ((TITLES, LABEL_MAP, RULES), dict(X="X", y="y", use_transformer=True, agent_id="01", timeout=30.0))]
    assert calls.named("advanced_batch_prediction") == [
        ((TITLES, LABEL_MAP, RULES), dict(X=None, y=None, api_key=demo_key, client_ip=None))]
    assert calls.named("__exit__") == [((None,), {})]
    # The advanced coroutine ran on the manager's own loop thread.
    assert printed() == ["[==] Initiating regular prediction",
                         "Async result:  {'label': 'slight_work', 'thread': 'AsyncLoopThread'}",
                         "[==] Initiating advanced batch prediction"]


def test_a_manager_without_a_running_loop_is_named_and_its_coroutine_closed(calls, wrapper):
    w = wrapper()
    w.close()
    w._loop = None  # as after a start refused for the system's load
    with pytest.raises(RuntimeError, match=r"^\[-\] Event loop not available$"):
        cim.initiate_prediction_usage(type("P", (), {"timeout": 1})(), None, w, TITLES, LABEL_MAP, RULES, None, None)
    assert w.coro.cr_frame is None  # closed, never left to be reported as not awaited
    assert calls.named("__exit__") == [((RuntimeError,), {})]
    assert calls.names()[-1] == "stop"


class NoBatch(Wrapper):
    # A manager without the batch road: the lookup fails natively, so the error carries
    # no traceback when it reaches the with-block.
    advanced_batch_prediction = property()


@pytest.mark.parametrize("kind, error", [("raising predict", TimeoutError), ("missing batch road", AttributeError)])
def test_an_error_in_the_with_block_stops_the_manager_and_propagates(calls, wrapper, kind, error):
    if kind == "raising predict":
        w = wrapper(failures={"predict": TimeoutError("slow")})
        last = "predict"
    else:
        w = NoBatch(calls)
        last = "advanced_predict_async_await"
    try:
        with pytest.raises(error):
            cim.initiate_prediction_usage(type("P", (), {"timeout": 1})(), None, w, TITLES, LABEL_MAP, RULES, None,
                                          None)
    finally:
        if kind != "raising predict":
            w.close()
    assert calls.names()[-3:] == [last, "__exit__", "stop"]
    assert calls.named("__exit__") == [((error,), {})]


@pytest.mark.parametrize("advanced, lines", [
    ((["r"], "slight_work", 0.8731), ["[=] Result after retries: {'prediction': 'slight_work'}",
                                      "[=] Advanced Result: slight_work || (87.3%)"]),
    ((None, None, 0.0), ["[=] Result after retries: {'prediction': 'slight_work'}",
                         "[=] Advanced Result: None || (0.0%)"]),
    ((None, "x", 1), ["[=] Result after retries: {'prediction': 'slight_work'}", "[=] Advanced Result: x || (100.0%)"]),
    ((None, "x"), ["[!] Failed after retries: not enough values to unpack (expected 3, got 2)"]),
    ((None, "x", "high"), ["[=] Result after retries: {'prediction': 'slight_work'}",
                           "[!] Failed after retries: Unknown format code '%' for object of type 'str'"]),
], ids=["result", "failed advanced", "certain", "two values", "unformattable confidence"])
def test_with_retries_reports_and_always_stops(calls, printed, demo_key, wrapper, sleeps, advanced, lines):
    w = wrapper(advanced=advanced)
    manager = object()
    cim.initiate_with_retries(None, manager, w, TITLES, LABEL_MAP, RULES, "X", "y")
    assert printed() == lines
    assert calls.names() == ["start", "predict", "advanced_prediction_method", "stop"]
    assert calls.named("start") == [((), dict(method="Transformer_included", bootstrap_token=None))]
    (_, kwargs), = calls.named("predict")
    assert kwargs == dict(texts=request("X", "y"), timeout=60, retries=None, api_key=demo_key, client_ip=None)
    assert calls.named("advanced_prediction_method") == [
        ((manager, TITLES, LABEL_MAP, RULES), dict(X="X", y="y", method="Transformer_included"))]
    assert sleeps == []


def test_with_retries_waits_for_a_refused_start_and_reports_a_failed_predict(calls, printed, wrapper, sleeps):
    w = wrapper(starts=(False, True), failures={"predict": cim.SecurityError("[-] Invalid API key")})
    cim.initiate_with_retries(None, None, w, TITLES, LABEL_MAP, RULES, None, None)
    assert calls.names() == ["start", "start", "predict", "stop"]
    assert sleeps == [1]
    assert printed() == ["[!] Failed after retries: [-] Invalid API key"]


def test_with_retries_gives_up_waiting_after_ten_seconds(calls, wrapper, sleeps, printed):
    cim.initiate_with_retries(None, None, wrapper(starts=(False,)), TITLES, LABEL_MAP, RULES, None, None)
    assert calls.names() == ["start"] * 11 + ["predict", "advanced_prediction_method", "stop"]
    assert sleeps == [1] * 10


def test_with_retries_stops_also_when_a_base_exception_passes(calls, wrapper):
    w = wrapper(failures={"predict": KeyboardInterrupt()})
    with pytest.raises(KeyboardInterrupt):
        cim.initiate_with_retries(None, None, w, TITLES, LABEL_MAP, RULES, None, None)
    assert calls.names()[-1] == "stop"


@pytest.mark.parametrize("idle, line", [(True, "[+] All requests completed"), (False, "[!] Some requests still pending")])
def test_graceful_shutdown_queues_ten_requests_and_stops(calls, printed, wrapper, sleeps, idle, line):
    w = wrapper(starts=(False, True), idle=idle)
    cim.initiate_graceful_shutdown(None, w)
    assert calls.names() == ["start", "start"] + ["predict_async"] * 10 + ["wait_for_idle", "stop"]
    assert [a for a, _ in calls.named("predict_async")] == [(f"[=] Request {i}",) for i in range(10)]
    assert calls.named("wait_for_idle") == [((), dict(timeout=30))]
    assert sleeps == [1]
    assert printed() == [line]


def refusing(reason):
    """A predict_async that refuses every request through its callback, as the manager does."""
    def predict_async(text, callback=None, api_key=None):
        if callback:
            callback({"error": reason, "success": False})
    return predict_async


@pytest.mark.parametrize("own_key, outcome, line", [
    (None, None, "[+] All requests completed"),
    ("the-managers-own-key-0000000000", None, "[+] All requests completed"),
    (None, "[==] Authentication failed: no API key given", "[!] 10 of 10 requests refused or failed: "
                                                            "[==] Authentication failed: no API key given"),
])
def test_graceful_shutdown_passes_the_managers_key_and_reports_refusals(calls, printed, wrapper, sleeps, demo_key,
                                                                         own_key, outcome, line):
    w = wrapper()
    if own_key:
        w._default_api_key = own_key
    if outcome:
        w.predict_async = refusing(outcome)
    cim.initiate_graceful_shutdown(None, w)
    if not outcome:
        assert {k["api_key"] for _, k in calls.named("predict_async")} == {own_key or demo_key}
        assert all(callable(k["callback"]) for _, k in calls.named("predict_async"))
    assert printed() == [line]
    assert calls.names()[-1] == "stop"


def test_starts_wait_out_the_managers_own_interval(calls, wrapper, sleeps, monkeypatch, printed):
    # A manager that tells its interval and last start: the demonstration asks only once the
    # interval has passed, so it never trips the throttle itself.
    monkeypatch.setattr(time, "time", lambda: 1000.0)
    w = wrapper(starts=(False, True))
    w.config = cim.SecurityConfig(min_start_interval=5.0)
    w._last_start_time = 997.0
    cim.initiate_graceful_shutdown(None, w)
    assert calls.names()[:2] == ["start", "start"]
    assert sleeps == [pytest.approx(2.05), 1, pytest.approx(2.05)]
