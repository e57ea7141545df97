import hashlib
"""Construction per security level, the security state file and the bootstrap token."""
import json
import os
import re
import stat

import pytest

import CorvantisIntegratedModule as cim

L = cim.SecurityLevel


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize(
    "level, member, keys, rate, start_interval, failures, bootstrap",
    [
        (L.DEVELOPMENT, L.DEVELOPMENT, False, 1000, 0, 3, False),
        (L.STAGING, L.STAGING, True, 120, 2.0, 3, False),
        (L.PRODUCTION, L.PRODUCTION, True, 60, 5.0, 3, False),
        (L.HARDENED, L.HARDENED, True, 30, 10.0, 2, True),
        ("PRODUCTION", L.PRODUCTION, True, 60, 5.0, 3, False),
        ("prod", L.PRODUCTION, True, 60, 5.0, 3, False),
        ("dev", L.DEVELOPMENT, False, 1000, 0, 3, False),
        ("HARDENED", L.HARDENED, True, 30, 10.0, 2, True),
    ],
)
def test_levels(make_manager, capsys, level, member, keys, rate, start_interval, failures, bootstrap):
    m = make_manager(level)
    c = m.config
    assert m.security_level is member
    assert (c.require_api_key, c.rate_limit_requests, c.min_start_interval, c.max_consecutive_failures,
            c.require_bootstrap_auth) == (keys, rate, start_interval, failures, bootstrap)
    assert (m.rate_limiter.requests_per_minute, m.admin_rate_limiter.requests_per_minute) == (rate, 300)
    assert m.api_key_manager.rotation_days == 30 and m.api_key_manager.max_keys == 10000
    out = capsys.readouterr().out
    assert out.count("[🔑] Default API Key: ") == (1 if keys else 0)
    assert (m._default_api_key is not None) is keys
    assert os.path.exists("bootstrap.token") is bootstrap


def test_defaults_and_initial_state(in_tmp, capsys):
    m = cim.PipelineAsyncManager("pipe", "manager")
    assert m.security_level is L.STAGING and m.state_file == "security_state.json"
    assert (m.pipeline, m.prediction_manager, m.max_workers, m.default_timeout, m.max_retries) == (
        "pipe", "manager", 4, 30, 3)
    assert m._state is cim.WrapperState.UNINITIALIZED
    assert m._request_queue.maxsize == 1000 and m._request_queue.empty()
    assert m._stats == {"total_requests": 0, "successful_requests": 0, "failed_requests": 0,
                        "timed_out_requests": 0, "avg_response_time": 0.0, "queue_size": 0}
    assert m.admin_keys == {} and m._audit_log == [] and m._pending_tasks == {}
    assert isinstance(m.sanitizer, cim.InputSanitizer) and isinstance(m.api_key_manager, cim.ApiKeyManager)
    assert list(vars(m))[:8] == ["pipeline", "prediction_manager", "max_workers", "default_timeout", "max_retries",
                                 "security_level", "config", "rate_limiter"]
    out = capsys.readouterr().out.splitlines()
    (line,) = [l for l in out if l.startswith("[🔑] Default API Key: ")]
    # only a fingerprint of the key reaches the console, never the key
    digest = hashlib.sha256(m._default_api_key.encode()).hexdigest()[:12]
    assert line == f"[🔑] Default API Key: fingerprint sha256:{digest}"
    assert m._default_api_key not in "\n".join(out)
    assert m._authenticate(m._default_api_key) is True
    assert len(m.api_key_manager.keys) == 1
    assert not os.path.exists("security_state.json") and not os.path.exists("security_audit.log")


@pytest.mark.parametrize("level", ["production", "Prod", "PROD", 3, None, "hardened "])
def test_other_levels_are_refused(make_manager, level):
    with pytest.raises(TypeError, match="security_level"):
        make_manager(level)


def test_state_file_must_be_text_or_none(make_manager):
    with pytest.raises(TypeError, match="state_file"):
        make_manager(state_file=123)


def test_a_given_config_is_the_one_used_and_its_later_rates_reach_the_limiters(make_manager, capsys):
    cfg = cim.SecurityConfig(rate_limit_requests=5, require_api_key=False, admin_rate_limit=7)
    m = make_manager(config=cfg)
    assert m.config is cfg and m._default_api_key is None
    assert "Default API Key" not in capsys.readouterr().out          # no key required, none made
    assert (m.rate_limiter.requests_per_minute, m.admin_rate_limiter.requests_per_minute) == (5, 7)
    assert m._check_rate_limit("10.0.0.1") is True
    cfg.rate_limit_requests, cfg.admin_rate_limit = 2, 3
    m._check_rate_limit()
    assert (m.rate_limiter.requests_per_minute, m.admin_rate_limiter.requests_per_minute) == (2, 3)
    assert m._ip_rate_limiters["10.0.0.1"].requests_per_minute == 2  # existing per-address limiters too
    assert [m._check_rate_limit("10.0.0.2") for _ in range(3)] == [True, True, False]


def test_a_replaced_limiter_keeps_its_rate_until_the_setting_changes(make_manager):
    m = make_manager()
    m.rate_limiter = cim.RateLimiter(1)
    assert [m._check_rate_limit() for _ in range(2)] == [True, False]
    m.config.rate_limit_requests = 500
    m._check_rate_limit()
    assert m.rate_limiter.requests_per_minute == 500


@pytest.mark.parametrize("config, error", [
    ({"rate_limit_requests": 5}, "Argument 'config' has incorrect type"),
    ("PRODUCTION", "Argument 'config' has incorrect type"),
])
def test_a_config_that_is_no_security_config_is_refused(make_manager, config, error):
    with pytest.raises(TypeError, match=error):
        make_manager(config=config)


def test_a_config_rate_the_limiter_cannot_take_is_refused_by_name(make_manager):
    with pytest.raises(ValueError, match="requests_per_minute must be > 0"):
        make_manager(config=cim.SecurityConfig(rate_limit_requests=0))
    m = make_manager(config=cim.SecurityConfig(require_api_key=False))
    m.config.rate_limit_requests = -1
    with pytest.raises(ValueError, match="requests_per_minute must be > 0"):
        m._check_rate_limit()


def test_callers_default_key_is_not_stored_or_shown(make_manager, capsys):
    m = make_manager(api_key="caller-chosen-key-01")
    assert "Default API Key" not in capsys.readouterr().out
    assert m.api_key_manager.keys == {} and m._authenticate("caller-chosen-key-01") is True
    n = make_manager(api_key="")
    assert "Default API Key" in capsys.readouterr().out and len(n.api_key_manager.keys) == 1


@pytest.mark.parametrize("key", ["abc", "x" * 15], ids=["three", "fifteen"])
def test_given_key_meets_the_generated_keys_length_rule(make_manager, key):
    with pytest.raises(cim.SecurityError, match="at least 16 characters"):
        make_manager(cim.SecurityLevel.PRODUCTION, api_key=key)


def test_each_manager_makes_its_own_default_key(make_manager):
    assert make_manager()._default_api_key != make_manager()._default_api_key


@pytest.mark.parametrize("env, expected", [(None, None), ("abc123", "abc123")])
def test_hardened_records_the_environment_digest(make_manager, monkeypatch, env, expected):
    if env is None:
        monkeypatch.delenv("BOOTSTRAP_TOKEN_HASH", raising=False)
    else:
        monkeypatch.setenv("BOOTSTRAP_TOKEN_HASH", env)
    assert make_manager(L.HARDENED).config.bootstrap_token_hash == expected


# ---- state file -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "content, allowed, blocked",
    [
        ({"allowed_ips": ["10.0.0.1"]}, ["10.0.0.1"], []),
        ({"blocklisted_ips": ["1.2.3.4"], "last_saved": "x", "extra": 1}, [], ["1.2.3.4"]),
        ({}, [], []),
    ],
)
def test_state_file_loads(make_manager, content, allowed, blocked):
    with open("security_state.json", "w") as f:
        json.dump(content, f)
    m = make_manager()
    assert (m.config.allowed_ips, m.config.blocklisted_ips) == (allowed, blocked)


@pytest.mark.parametrize(
    "text",
    ["[1, 2]", "", "not json", '{"allowed_ips": "10.0.0.1"}', '{"blocklisted_ips": [1]}', '"text"'],
)
def test_broken_state_file_stops_construction(make_manager, text):
    with open("state.json", "w") as f:
        f.write(text)
    with pytest.raises(ValueError) as info:
        make_manager(state_file="state.json")
    if text.startswith(("[", "{", '"')):
        assert "state.json" in str(info.value)


def test_saves_replace_the_file_whole_and_privately(make_manager, grant):
    m = make_manager(state_file="state.json")
    assert not os.path.exists("state.json")
    token = grant(m)
    m.add_allowed_ip("10.0.0.0/8", admin_token=token)
    first = json.load(open("state.json"))
    assert list(first) == ["allowed_ips", "blocklisted_ips", "last_saved"]
    assert first["allowed_ips"] == ["10.0.0.0/8"] and first["blocklisted_ips"] == []
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", first["last_saved"])
    assert mode("state.json") == 0o600
    m.block_ip("1.2.3.4", admin_token=token)
    second = json.load(open("state.json"))
    assert second["blocklisted_ips"] == ["1.2.3.4"] and second["last_saved"] >= first["last_saved"]
    # A list entry JSON cannot hold fails the save and leaves the previous file whole.
    before = open("state.json").read()
    m.config.allowed_ips.append(object())
    with pytest.raises(TypeError):
        m._save_state()
    assert open("state.json").read() == before
    assert [f for f in os.listdir(".") if f.endswith(".tmp")] == []
    # A restart keeps the lists.
    m.config.allowed_ips.pop()
    n = make_manager(state_file="state.json")
    assert (n.config.allowed_ips, n.config.blocklisted_ips) == (["10.0.0.0/8"], ["1.2.3.4"])
    assert n.admin_keys == {}


def test_save_into_a_missing_folder_raises_after_the_change(make_manager, grant):
    m = make_manager(state_file="no/such/dir/state.json")
    with pytest.raises(FileNotFoundError):
        m.block_ip("1.2.3.4", admin_token=grant(m))
    assert m.config.blocklisted_ips == ["1.2.3.4"]


# ---- bootstrap token --------------------------------------------------------------------

BANNER = [
    "", "=" * 60, "🔐 FIRST TIME BOOTSTRAP TOKEN GENERATED", "=" * 60, None, "",
    "⚠️  SAVE THIS TOKEN SECURELY - YOU WILL NEED IT TO START THE SERVICE", "=" * 60, "",
]


def banner_token(out):
    lines = out.splitlines()
    start = lines.index("🔐 FIRST TIME BOOTSTRAP TOKEN GENERATED") - 2
    got = lines[start:start + len(BANNER)]
    assert [g if b is not None else None for g, b in zip(got, BANNER)] == BANNER
    return got[4].removeprefix("[=] TOKEN: ")


@pytest.mark.parametrize("level", [L.DEVELOPMENT, L.STAGING, L.PRODUCTION])
def test_below_hardened_nothing_happens(make_manager, capsys, level, module_log):
    m = make_manager(level)
    assert not os.path.exists("bootstrap.token") and "BOOTSTRAP" not in capsys.readouterr().out
    assert m._bootstrap_token_hash is None
    for token in (None, "", "anything"):
        assert m._validate_bootstrap_token(token) is True
    assert not module_log.records


def test_first_hardened_construction_makes_and_shows_the_token_once(make_manager, capsys, module_log):
    m = make_manager(L.HARDENED)
    token = banner_token(capsys.readouterr().out)
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", token)
    digest = open("bootstrap.token").read()
    assert re.fullmatch(r"[0-9a-f]{64}", digest) and m._bootstrap_token_hash == digest
    assert mode("bootstrap.token") == 0o600
    assert m._validate_bootstrap_token(token) is True and m._validate_bootstrap_token(token) is True
    changed = ("A" if token[0] != "A" else "B") + token[1:]
    assert m._validate_bootstrap_token(changed) is False
    assert token not in module_log.text
    # A later manager loads the digest and shows nothing; a trailing line end is ignored.
    with open("bootstrap.token", "a") as f:
        f.write("\n")
    n = make_manager(L.HARDENED)
    assert "BOOTSTRAP" not in capsys.readouterr().out
    assert n._validate_bootstrap_token(token) is True


@pytest.mark.parametrize("token", [None, ""])
def test_hardened_validation_needs_a_token(make_manager, module_log, token):
    m = make_manager(L.HARDENED)
    assert m._validate_bootstrap_token(token) is False
    assert "[=] Bootstrap token required but not provided" in module_log.messages


def test_empty_token_file_configures_nothing(make_manager, module_log):
    open("bootstrap.token", "w").close()
    m = make_manager(L.HARDENED)
    assert m._validate_bootstrap_token("whatever") is False
    assert "[=] No bootstrap token configured" in module_log.messages


def test_regeneration_with_the_current_token(make_manager, capsys):
    m = make_manager(L.HARDENED)
    old = banner_token(capsys.readouterr().out)
    new = m.regenerate_bootstrap_token(old)
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", new) and new != old
    assert m._validate_bootstrap_token(old) is False and m._validate_bootstrap_token(new) is True
    assert open("bootstrap.token").read() == m._bootstrap_token_hash and mode("bootstrap.token") == 0o600
    entry = m._audit_log[-1]
    assert (entry["event"], entry["details"], entry["ip"]) == (
        "bootstrap_token_regenerated", {"by_admin": False, "by_bootstrap": True}, None)
    assert new not in capsys.readouterr().out


def test_regeneration_by_admin_token(make_manager, grant, module_log):
    m = make_manager(L.HARDENED)
    with pytest.raises(cim.SecurityError, match="^Valid bootstrap token or admin token required$"):
        m.regenerate_bootstrap_token("", grant(m, cim.AdminRole.OPERATOR))
    new = m.regenerate_bootstrap_token("", grant(m))
    assert "[=] Bootstrap token required but not provided" in module_log.messages
    assert m._validate_bootstrap_token(new)
    assert m._audit_log[-1]["details"] == {"by_admin": True, "by_bootstrap": False}


@pytest.mark.parametrize("level", list(L))
def test_regeneration_without_a_credential_is_refused_at_every_level(make_manager, level):
    m = make_manager(level)
    before = open("bootstrap.token").read() if os.path.exists("bootstrap.token") else None
    for current in ("", "wrong-token", None):
        with pytest.raises(cim.SecurityError, match="^Valid bootstrap token or admin token required$"):
            m.regenerate_bootstrap_token(current)
    after = open("bootstrap.token").read() if os.path.exists("bootstrap.token") else None
    assert before == after


def test_below_hardened_an_admin_token_regenerates(make_manager, grant):
    m = make_manager(L.STAGING)
    new = m.regenerate_bootstrap_token("", grant(m))
    assert mode("bootstrap.token") == 0o600
    later = make_manager(L.HARDENED)
    assert later._validate_bootstrap_token(new)
