"""Authentication and trust, rate windows, the address policy and audit, the security log
and the cleaning of peer input."""
import re

import numpy as np
import pytest

from CorvantisIntegratedModule import SecurityLevel, TrustLevel

B, S, F = TrustLevel.BASIC, TrustLevel.STANDARD, TrustLevel.FULL


@pytest.fixture
def link(make_link):
    return make_link(secret_key="s" * 64, shared_auth_token="shared")


# ---- authentication and trust -------------------------------------------------------------

@pytest.mark.parametrize("setup, token, ok, level, source, verified", [
    (None, "anything", True, B, "auto_discovery", False),          # unknown: auto-added at BASIC
    (None, "", True, B, "auto_discovery", False),                  # empty token is no shared secret
    (None, "shared", True, F, "shared_secret", False),             # shared secret: FULL, not verified yet
    (("known", B), "shared", True, F, "manual", True),             # upgraded to FULL and verified
    (("known", S), "known", True, S, "manual", True),              # own token
    (("known", S), "wrong", False, S, "manual", False),            # mismatch: record unchanged
    (("known", S), "", False, S, "manual", False),                 # empty token never authenticates
    (("known", S), None, False, S, "manual", False),
])
def test_authentication_table(link, setup, token, ok, level, source, verified):
    agent = "10.0.0.5:4000"
    if setup:
        link._add_trusted_agent(agent, setup[0], setup[1])
    assert link._authenticate_agent(token, agent) is ok
    record = link.trusted_agents[agent]
    assert (record["trust_level"], record["added_by"]) == (level, source)
    assert (agent in link.highly_trusted_peer) is verified


def test_verified_agent_and_repeat_logins(link, capsys):
    agent = "10.0.0.6:1"
    link.add_trusted_agent(agent, "tok")
    for _ in range(3):
        assert link._authenticate_agent("tok", agent)
    assert link.highly_trusted_peer == [agent]
    assert "[=+=] Agent is authenticated and already verified" in capsys.readouterr().out
    assert not link._authenticate_agent("other", agent)
    assert not link._check_trust_level(agent)          # a token record counts as BASIC
    assert link._check_trust_level(agent, TrustLevel.BASIC)


def test_auto_admission_off_and_registry_bound(link, capsys):
    link.min_trust_level_for_auto_add = TrustLevel.HIGH
    assert link._authenticate_agent("t", "a:1")        # only FULL switches auto-admission off
    link.min_trust_level_for_auto_add = F
    assert not link._authenticate_agent("t", "b:1")
    assert "[-] Auto-add disabled (requires manual approval)" in capsys.readouterr().out
    link.min_trust_level_for_auto_add = S
    link.max_trusted_agents = 2
    link._add_trusted_agent("c:1", "tok", S)
    assert not link._authenticate_agent("t", "d:1")     # full: unknown agents refused
    assert not link._authenticate_agent("shared", "e:1")
    link._add_trusted_agent("f:1", "tok")               # operators cannot overfill it either
    assert sorted(link.trusted_agents) == ["a:1", "c:1"]
    assert link._authenticate_agent("tok", "c:1")       # known agents still log in


@pytest.mark.parametrize("add", ["_add_trusted_agent", "add_trusted_agent"])
def test_local_is_never_a_trusted_agent(link, add, capsys):
    getattr(link, add)("local", "tok")
    assert link.trusted_agents == {} and "[❌] Cannot add 'local' as trusted agent" in capsys.readouterr().out


@pytest.mark.parametrize("record_level, required, ok", [
    (S, S, True), (B, S, False), (F, TrustLevel.HIGH, True), (None, S, False)])
def test_trust_check_table(link, record_level, required, ok, capsys):
    if record_level is not None:
        link._add_trusted_agent("x:1", "t", record_level)
    assert link._check_trust_level("x:1", required) is ok
    out = capsys.readouterr().out
    if record_level is None:
        assert "[-] Agent x:1 not trusted" in out
    elif not ok:
        assert f"[-] Agent x:1 trust level {record_level.name} < required {required.name}" in out


@pytest.mark.parametrize("gen", ["_generate_auth_token", "_generate_secret_key"])
def test_generators(link, gen):
    values = {getattr(link, gen)() for _ in range(20)}
    assert len(values) == 20 and all(re.fullmatch(r"[0-9a-f]{64}", v) for v in values)


# ---- rate windows -------------------------------------------------------------------------

@pytest.mark.parametrize("kind, limit", [("connection", 20), ("request", 40)])
def test_rate_window_limits(link, wall_clock, kind, limit):
    clock = wall_clock(1000.0)
    assert all(link._check_rate_limit("a:1", kind) for _ in range(limit))
    assert not link._check_rate_limit("a:1", kind)          # the 21st / 41st within the minute
    assert link.security_log[-1]["details"] == {"type": kind, "agent": "a:1"}
    if kind == "request":
        assert link._check_rate_limit("b:1", kind)           # another agent has its own window
    clock.t = 1059.99                                        # a minute counts, not ten seconds
    assert not link._check_rate_limit("a:1", kind)
    clock.t = 1060.0                                         # exactly a minute old: dropped
    assert link._check_rate_limit("a:1", kind)


def test_rate_check_forgets_idle_agents(link, wall_clock):
    clock = wall_clock(50.0)
    link._check_rate_limit("old:1", "request")
    link.request_timestamps["empty:1"]
    clock.t = 110.0
    link._check_rate_limit("new:1", "request")
    assert list(link.request_timestamps) == ["new:1"]


def test_rate_check_without_agent_uses_the_connection_window(link, capsys):
    assert link._check_rate_limit(None)
    assert len(link.connection_timestamps) == 1 and len(link.request_timestamps) == 0
    assert "|| No agent ID provided for rate limiting" in capsys.readouterr().out


# ---- address policy -----------------------------------------------------------------------

@pytest.mark.parametrize("level, bind, allowed, blocked, ip, ok, event", [
    (None, None, [], ["127.0.0.1"], "127.0.0.1", False, "ip_blocked_access_denied"),
    (None, None, ["10.0.0.9"], [], "127.0.0.1", True, None),
    (None, None, ["10.0.0.9"], [], "10.0.0.9", True, None),
    (None, None, ["10.0.0.9"], [], "10.0.0.8", False, "ip_not_in_allowlist"),
    (SecurityLevel.PRODUCTION, "127.0.0.1", [], [], "10.0.0.1", False, "ip_denied_empty_allowlist"),
    ("hardened", None, [], [], "10.0.0.1", False, "ip_denied_empty_allowlist"),
    ("PRODUCTION", None, [], [], "10.0.0.1", False, "ip_denied_empty_allowlist"),
    (SecurityLevel.DEVELOPMENT, "127.0.0.1", [], [], "10.0.0.1", False, None),
    (SecurityLevel.STAGING, None, [], [], "10.0.0.1", True, None),
    ("dev", "0.0.0.0", [], [], "10.0.0.1", True, None),
    (None, None, [], [], "10.0.0.1", False, "ip_denied_no_security_config"),
    ("galaxy", None, [], [], "LOCALHOST", False, "ip_denied_no_security_config"),
])
def test_ip_policy_table(make_link, level, bind, allowed, blocked, ip, ok, event):
    link = make_link(secret_key="k", bind_host=bind, security_level=level)
    for a in allowed:
        link.add_allowed_ip(a)
    for b in blocked:
        link.add_blocked_ip(b)
    link.security_log.clear()
    assert link._check_ip_access(ip) is ok
    assert [e["event"] for e in link.security_log] == ([event] if event else [])


def test_ip_policy_refuses_non_text(link):
    with pytest.raises(TypeError):
        link._check_ip_access(b"127.0.0.1")


@pytest.mark.parametrize("level, bind, host", [
    (None, None, "127.0.0.1"), (SecurityLevel.STAGING, None, "127.0.0.1"), ("prod", None, "0.0.0.0"),
    (SecurityLevel.HARDENED, None, "0.0.0.0"), (SecurityLevel.HARDENED, "10.1.1.1", "10.1.1.1"),
    ("nonsense", None, "127.0.0.1"),
])
def test_bind_host(make_link, level, bind, host):
    assert make_link(secret_key="k", security_level=level, bind_host=bind)._get_bind_host() == host


def test_audit_judges_the_resolved_host(make_link, capsys, logs):
    link = make_link(secret_key="k", security_level="HARDENED")
    link.enable_ssl = False
    link.secret_key = None
    link.security_log.clear()
    link._validate_security_config()
    warnings = [e["details"]["warning"] for e in link.security_log]
    assert warnings == [
        "Bound to 0.0.0.0 without SSL — all interfaces exposed unencrypted",
        "allowed_ips is empty in hardened mode with 0.0.0.0 binding — external peers will be denied. "
        "Add trusted peer IPs via add_allowed_ip()",
        "[!] No secret_key configured — HMAC signing disabled"]
    assert logs.texts("WARNING") == warnings
    quiet = make_link(secret_key="k")
    quiet.security_log.clear()
    quiet._validate_security_config()
    assert quiet.security_log == []


# ---- security log and sanitising ----------------------------------------------------------

def test_security_log_keeps_the_newest_1000(link):
    link.security_log.clear()
    for i in range(1001):
        link._log_security_event("e", {"i": i})
    assert len(link.security_log) == 1000 and link.security_log[0]["details"] == {"i": 1}
    entry = link.security_log[-1]
    assert list(entry) == ["timestamp", "event", "details"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", entry["timestamp"])


@pytest.mark.parametrize("value, amount, expected", [
    ("a" * 1500, 1000, "a" * 1000),
    ("x\x00y\x07z\x1b\n\r\t\x7f\x85", 1000, "xyz\n\r\t\x7f\x85"),
    ("\x01" * 1000 + "abc", 2, "ab"),
    ("abc", None, "abc"),
    ("abcdef", -2, "abcd"),
    (5, 1000, "5"),
    (None, 1000, "None"),
    (["a" * 2000], 10, str(["a" * 2000])),
    ("é😀", 1, "é"),
])
def test_sanitize_input_table(link, value, amount, expected):
    assert link._sanitize_input(value, amount) == expected


def test_sanitize_structured_keeps_shapes_and_objects(link):
    arr = np.arange(3.0)
    data = {"k\x00": ["a\x00b", ("c" * 1200, 7)], "n": None, "arr": arr, "f": 1.5}
    out = link._sanitize_structured(data)
    assert list(out) == ["k\x00", "n", "arr", "f"]
    assert out["k\x00"] == ["ab", ("c" * 1000, 7)] and isinstance(out["k\x00"][1], tuple)
    assert out["arr"] is arr and out["n"] is None


def test_sanitize_structured_depth_limit(link):
    ok, too_deep = "x", "x"
    for _ in range(99):
        ok = [ok]
    for _ in range(101):
        too_deep = [too_deep]
    link._sanitize_structured(ok)
    with pytest.raises(ValueError, match="deeper than 100"):
        link._sanitize_structured(too_deep)


@pytest.mark.parametrize("data, numeric", [
    ([], True), ([True, False], False), ([1, "a"], False), ([[1, 2], [3]], False), ([[1, 2], [3, 4.5]], True),
    ([True, 2], True),
])
def test_looks_numeric_table(link, data, numeric):
    assert link._looks_numeric(data) is numeric


@pytest.mark.parametrize("data, expected", [
    ([1, 2.5], ["1", "2.5"]),
    (["title one", "two"], str(["title one", "two"])),
    ({"a": 1, "b": [1]}, {"a": "1", "b": "[1]"}),
    (None, "None"),
])
def test_sanitize_arrays_and_dicts_table(link, data, expected):
    assert link._sanitize_arrays_and_dicts(data) == expected
