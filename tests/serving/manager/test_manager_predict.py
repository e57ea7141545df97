import logging

import pytest

import CorvantisIntegratedModule as cim

L = cim.SecurityLevel


def events(m, name):
    return [e for e in m._audit_log if e["event"] == name]


def counters(m):
    s = m.get_stats()
    return (s["total_requests"], s["successful_requests"], s["failed_requests"], s["timed_out_requests"])


def test_predict_main_path_statistics_and_autonomy(make_manager, capsys):
    m = make_manager()
    assert m.predict(["hello world"], method="plain") == [0.25, 0.75, "hello world"]
    out = capsys.readouterr().out
    assert out.count("[=+=] Initiating Autonomous prediction handling...") == 1
    assert m.pipeline.autonomous is True and m.pipeline.ensemble.explainer.supervised_learning is False
    assert m.predict("again", method="plain") == [0.25, 0.75, "again"]
    assert "Initiating Autonomous" not in capsys.readouterr().out
    assert counters(m) == (2, 2, 0, 0) and 0 < m.get_stats()["avg_response_time"] < 1
    payload = {"test_titles": ["t1", ("t2", "lab")], "label_map": {"a": 0}, "rules": [], "X": 1, "y": 2,
               "agent_id": "local", "use_transformer": True}
    assert m.predict(payload) == ([{"index": 0}], "label-a", 0.9)
    call = m.pipeline.distribution.calls[-1]
    assert (call["agent_id"], call["use_transformer"], call["X"], call["y"]) == ("local", True, 1, 2)
    assert call["test_titles"] == ["t1", ("t2", "lab")] and call["test_titles"] is not payload["test_titles"]


@pytest.mark.parametrize("kwargs, name", [
    ({"method": None}, "method"), ({"timeout": "5"}, "timeout"), ({"retries": 1.5}, "retries"),
    ({"api_key": 3}, "api_key"), ({"client_ip": b"1.2.3.4"}, "client_ip"),
])
def test_predict_argument_types(make_manager, kwargs, name):
    m = make_manager()
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        m.predict(["x"], **kwargs)
    assert counters(m) == (0, 0, 0, 0) and m._audit_log == []


def test_input_check_works_on_copies(make_manager):
    m = make_manager()
    pairs = [("first\x00 text", "a"), ("second", "b")]
    before = [tuple(p) for p in pairs]
    m.predict(pairs, method="plain")
    assert pairs == before                                    # the caller's list is unchanged
    assert m.pipeline.calls[-1] == "first text"                 # the checked first text
    m.predict("hello world", method="plain")
    assert m.pipeline.calls[-1] == "hello world"               # one text, not its characters
    m.config.max_text_length = 5
    long_payload = {"test_titles": ["far too long a title"], "label_map": {}, "rules": [], "X": None, "y": None}
    assert m.predict(long_payload) is None
    rejected = events(m, "input_rejected")
    assert len(rejected) == 1 and rejected[0]["details"]["original_length"] == 5


@pytest.mark.parametrize("setup, message, audit", [
    (lambda m: m.config.blocklisted_ips.append("10.9.9.9"), "[==] IP not allowed", None),
    (lambda m: setattr(m, "_check_rate_limit", lambda *a, **k: False), "[==] Rate limit exceeded", None),
    (lambda m: setattr(m, "_authenticate", lambda *a, **k: False), "[==] Authentication failed", None),
    (lambda m: setattr(m.config, "max_pending_tasks", 0), "[--] Server at capacity - too many pending requests",
     "resource_limit"),
])
def test_gate_refusals_give_none(make_manager, capsys, setup, message, audit):
    m = make_manager()
    setup(m)
    assert m.predict(["x"], client_ip="10.9.9.9", method="plain") is None
    assert f"[-] Error in predict function: {message}" in capsys.readouterr().out
    assert counters(m) == (0, 0, 0, 0)
    own = [e["event"] for e in m._audit_log if e["event"] in ("input_rejected", "resource_limit",
                                                                "prediction_failed")]
    assert own == ([audit] if audit else [])


def test_predict_refuses_a_blocked_address_in_any_spelling_and_says_why(make_manager, capsys):
    m = make_manager()
    m.config.blocklisted_ips[:] = ["10.1.1.1"]
    for client, why in (("::ffff:10.1.1.1", "blocklisted"), ("", "not an IP address"), ("999.1.1.1", "not an IP")):
        assert m.predict("title", client_ip=client, method="plain") is None
        out = capsys.readouterr().out
        assert "[-] Error in predict function: [==] IP not allowed" in out and why in out


@pytest.mark.parametrize("key, says", [
    (None, ["Authentication failed: no API key given", "api_key=", "PipelineAsyncManager(..., api_key=...)"]),
    ("", ["Authentication failed: no API key given"]),
    ("not-the-key-not-the-key", ["Authentication failed: the API key given is not one this manager accepts"]),
])
def test_a_refused_key_says_what_is_missing_and_how_to_pass_it(make_manager, capsys, key, says):
    m = make_manager(L.PRODUCTION)
    assert m.predict("title", api_key=key, method="plain") is None
    out = capsys.readouterr().out
    assert all(s in out for s in says), out
    assert m.predict("title", api_key=m._default_api_key, method="plain") == [0.25, 0.75, "title"]


def test_a_rate_refusal_names_the_limit_of_the_callers_config(make_manager, capsys):
    cfg = cim.SecurityConfig(require_api_key=False, rate_limit_requests=50, max_cpu_percent=100)
    m = make_manager(config=cfg)
    cfg.rate_limit_requests = 1                     # a later change reaches the limiter
    assert m.predict("a", method="plain") == [0.25, 0.75, "a"]
    assert m.predict("b", method="plain") is None
    assert "[-] Error in predict function: [==] Rate limit exceeded: at most 1 requests per minute" in \
        capsys.readouterr().out


def test_a_key_holder_cannot_escape_its_rate_limit_by_naming_other_addresses(make_manager):
    m = make_manager(level=L.PRODUCTION)
    m.config.rate_limit_requests = 3
    m._ip_rate_limiters.clear()
    key = m.api_key_manager.generate_key()
    other = m.api_key_manager.generate_key()
    answers = [m.predict(["x"], api_key=key, client_ip=f"10.0.0.{i}", method="plain") for i in range(5)]
    assert [a is not None for a in answers] == [True, True, True, False, False]
    assert m.predict(["x"], api_key=other, client_ip="10.0.0.1", method="plain") is not None  # its own limit
    # A caller without a valid key is counted by the address it gives.
    m.config.require_api_key = False
    assert all(m.predict(["x"], client_ip=f"10.1.0.{i}", method="plain") is not None for i in range(5))
    assert m.predict(["x"], api_key="not-a-key", client_ip="10.2.0.1", method="plain") is not None


def test_retries_and_failures(make_manager, module_log, capsys, mh):
    m = make_manager()
    m.pipeline.script = [RuntimeError("flaky one"), RuntimeError("flaky two")]
    assert m.predict(["x"], retries=3, method="plain") == [0.25, 0.75, "x"]   # the list's first text
    assert counters(m) == (1, 1, 2, 0) and len(events(m, "prediction_failed")) == 2
    warnings = mh.messages(module_log, logging.WARNING)
    assert "[-] Request failed (attempt 1/3): flaky one" in warnings

    m.pipeline.delay = 5
    assert m.predict(["slow"], timeout=0.3, retries=2, method="plain") is None
    assert "[-] Error in predict function: [-] Prediction timed out after 0.3s" in capsys.readouterr().out
    assert counters(m)[3] == 2
    m.pipeline.delay = 0

    assert m.predict(["x"], retries=-1, method="plain") is None
    assert "[-] Unexpected error in retry loop" in capsys.readouterr().out

    m.pipeline.script = [cim.SecurityError("refused inside"), None]
    calls = len(m.pipeline.calls)
    assert m.predict(["x"], retries=3, method="plain") is None
    assert len(m.pipeline.calls) == calls + 1                  # tried once

    m.pipeline.fail = ValueError("no")
    m.predict(["y" * 500], retries=1, method="plain")
    preview = events(m, "prediction_failed")[-1]["details"]["text_preview"]
    assert len(preview) == 100 and preview == "y" * 100


@pytest.mark.parametrize("error", [TypeError("expected str, got list"), ValueError("no probability mass")])
def test_a_failure_that_cannot_change_is_not_tried_again(make_manager, capsys, error):
    m = make_manager()
    m.pipeline.fail = error
    assert m.predict("x", retries=10 ** 9, method="plain") is None
    assert len(m.pipeline.calls) == 1 and counters(m)[2] == 1
    out = capsys.readouterr().out
    assert f"[-] Error in predict function: {error}" in out and out.count("Traceback") <= 2


def test_the_plain_road_answers_the_first_text_of_a_list_or_tuple(make_manager):
    m = make_manager()
    assert m.predict(["first", "second"], method="plain") == [0.25, 0.75, "first"]
    assert m.predict(("one", "two")) == [0.25, 0.75, "one"]        # not a titles payload: the plain road
    assert m.pipeline.calls == ["first", "one"]


def test_load_through_the_result_queue_loses_and_mixes_nothing(make_manager):
    import asyncio

    m = make_manager()
    m.config.rate_limit_requests = 10_000
    m.config.max_pending_tasks = 1_000
    m.pipeline.autonomous = True

    def predict_func(texts, api_key=None, client_ip=None):
        return {"answer": m.predict(texts, api_key=api_key, client_ip=client_ip, method="plain"), "ip": client_ip}

    async def run():
        q = cim.AsyncResultQueue(max_size=1000)
        pool = cim.WorkerPool(q, num_workers=4)
        await pool.start(predict_func)

        async def client(c):
            ip = f"10.1.{c // 250}.{c % 250 + 1}"
            answers = []
            for i in range(25):
                text = f"client {c} request {i}"
                rid = await q.submit([text], client_ip=ip)
                answers.append((text, ip, await q.wait_for_result(rid, 30)))
            return answers

        results = await asyncio.gather(*(client(c) for c in range(16)))
        await pool.stop()
        return [a for per_client in results for a in per_client]

    answers = asyncio.run(run())
    assert len(answers) == 400
    for text, ip, result in answers:
        assert result == {"answer": [0.25, 0.75, text], "ip": ip}
    assert m.get_stats()["successful_requests"] == 400
