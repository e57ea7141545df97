"""Admin operations by role, their audit entries and saves, and the audit log itself."""
import json
import os
import threading

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

R = cim.AdminRole

OPS = {
    "generate_api_key": lambda m, t: m.generate_api_key({"owner": "ops"}, admin_token=t),
    "revoke_api_key": lambda m, t: m.revoke_api_key("some-issued-key-0000", admin_token=t),
    "list_api_keys": lambda m, t: m.list_api_keys(admin_token=t),
    "add_allowed_ip": lambda m, t: m.add_allowed_ip("10.0.0.1", admin_token=t),
    "remove_allowed_ip": lambda m, t: m.remove_allowed_ip("10.0.0.9", admin_token=t),
    "block_ip": lambda m, t: m.block_ip("1.2.3.4", admin_token=t),
    "unblock_ip": lambda m, t: m.unblock_ip("1.2.3.9", admin_token=t),
    "create_admin_token": lambda m, t: m.create_admin_token(R.AUDITOR, admin_token=t),
    "revoke_admin_token": lambda m, t: m.revoke_admin_token("not-a-token", admin_token=t),
}
OPERATOR_OPS = {"add_allowed_ip", "block_ip"}
AUDITED_REFUSALS = {"generate_api_key", "revoke_api_key", "add_allowed_ip"}


@pytest.mark.parametrize("op", list(OPS))
@pytest.mark.parametrize("role", [R.ADMIN, R.OPERATOR, R.AUDITOR, None])
def test_operations_by_role(make_manager, grant, op, role):
    m = make_manager()
    m.api_key_manager.generate_key(key_value="some-issued-key-0000")
    m.config.allowed_ips.append("10.0.0.9")
    m.config.blocklisted_ips.append("1.2.3.9")
    token = grant(m, role) if role else None
    permitted = role is R.ADMIN or (role is R.OPERATOR and op in OPERATOR_OPS)
    if permitted:
        OPS[op](m, token)
        return
    lists = (list(m.config.allowed_ips), list(m.config.blocklisted_ips), dict(m.admin_keys))
    with pytest.raises(cim.SecurityError) as info:
        OPS[op](m, token)
    assert info.value.args == (
        "Operator authentication required" if op in OPERATOR_OPS else "Admin authentication required",)
    assert (list(m.config.allowed_ips), list(m.config.blocklisted_ips), dict(m.admin_keys)) == lists
    expected = [("unauthorized_admin_access", {"action": op}, "admin")] if op in AUDITED_REFUSALS else []
    assert [(e["event"], e["details"], e["ip"]) for e in m._audit_log] == expected
    assert not os.path.exists("security_state.json")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m, t: m.revoke_api_key(None, admin_token=t), "api_key"),
        (lambda m, t: m.add_allowed_ip(None, admin_token=t), "ip"),
        (lambda m, t: m.block_ip(123, admin_token=t), "ip"),
        (lambda m, t: m.revoke_admin_token(b"x", admin_token=t), "token_to_revoke"),
        (lambda m, t: m.generate_api_key([], admin_token=t), "metadata"),
        (lambda m, t: m.list_api_keys(admin_token=5), "admin_token"),
        (lambda m, t: m.get_audit_log("5", admin_token=t), "limit"),
        (lambda m, t: m.create_admin_token("admin", admin_token=t), "role"),
        (lambda m, t: m.create_admin_token(None, admin_token=None), "role"),
    ],
)
def test_argument_types_are_checked_first(make_manager, grant, call, message):
    m = make_manager()
    token = grant(m)
    keys = dict(m.admin_keys)
    with pytest.raises(TypeError, match=message):
        call(m, token)
    assert m._audit_log == [] and m.admin_keys == keys


def test_api_key_operations(make_manager, grant):
    m = make_manager()
    token = grant(m)
    assert m.list_api_keys(admin_token=token)[0]["metadata"] == {"type": "default"}
    key = m.generate_api_key({"owner": "ops"}, admin_token=token)
    assert m._authenticate(key) is True
    assert m._audit_log[-1]["event"] == "api_key_generated" and m._audit_log[-1]["details"] == {"metadata": {"owner": "ops"}}
    assert os.path.exists("security_state.json")
    listing = m.list_api_keys(admin_token=token)
    assert [list(e) for e in listing] == [["key_hash", "created_at", "last_used", "metadata", "is_active"]] * 2
    assert all(len(e["key_hash"]) == 11 and e["key_hash"].endswith("...") for e in listing)
    assert listing[1]["last_used"] is not None and listing[1]["metadata"] == {"owner": "ops"}
    assert key not in json.dumps(listing)
    assert m.revoke_api_key("never-issued-key-0000", admin_token=token) is False
    n = len(m._audit_log)
    assert m.revoke_api_key(key, admin_token=token) is True
    assert m.revoke_api_key(key, admin_token=token) is True
    assert [e["event"] for e in m._audit_log[n:]] == ["api_key_revoked", "api_key_revoked"]
    assert m._authenticate(key) is False
    assert m.list_api_keys(admin_token=token)[1]["is_active"] is False


def test_ip_list_operations(make_manager, grant):
    m = make_manager()
    op = grant(m, R.OPERATOR)
    admin = grant(m)
    m.add_allowed_ip("10.0.0.1/8", admin_token=op)
    m.add_allowed_ip("10.0.0.1/8", admin_token=op)  # already there: nothing happens
    m.add_allowed_ip("::1", admin_token=op)
    m.add_allowed_ip("0:0:0:0:0:0:0:1", admin_token=op)
    m.block_ip("10.0.0.1", admin_token=op)
    assert m.config.allowed_ips == ["10.0.0.1/8", "::1", "0:0:0:0:0:0:0:1"]
    assert m.config.blocklisted_ips == ["10.0.0.1"]
    assert [(e["event"], e["details"]) for e in m._audit_log] == [
        ("ip_whitelisted", {"ip": "10.0.0.1/8"}), ("ip_whitelisted", {"ip": "::1"}),
        ("ip_whitelisted", {"ip": "0:0:0:0:0:0:0:1"}), ("ip_blocked", {"ip": "10.0.0.1"})]
    for bad, call, message in [("10.0.0.0/33", m.add_allowed_ip, "Invalid IP or CIDR format: "),
                               ("10.0.0.256", m.add_allowed_ip, "Invalid IP or CIDR format: "),
                               ("10.0.0.0/8", m.block_ip, "Invalid IP format: "),
                               ("host.example", m.block_ip, "Invalid IP format: ")]:
        with pytest.raises(cim.SecurityError) as info:
            call(bad, admin_token=op)
        assert info.value.args == (message + bad,)
    assert len(m._audit_log) == 4
    m.unblock_ip("10.0.0.1", admin_token=admin)
    m.unblock_ip("10.0.0.1", admin_token=admin)
    m.remove_allowed_ip("::1", admin_token=admin)
    assert m.config.allowed_ips == ["10.0.0.1/8", "0:0:0:0:0:0:0:1"] and m.config.blocklisted_ips == []
    assert [e["event"] for e in m._audit_log[4:]] == ["ip_unblocked", "ip_removed_from_whitelist"]
    saved = json.load(open("security_state.json"))
    assert (saved["allowed_ips"], saved["blocklisted_ips"]) == (m.config.allowed_ips, [])


def test_admin_tokens(make_manager, grant):
    m = make_manager()
    root = grant(m)
    made = m.create_admin_token(admin_token=root)
    assert len(made) == 43 and made not in m.admin_keys
    (digest,) = [h for h in m.admin_keys if m.admin_keys[h]["created_by"] != "embedder"]
    assert len(digest) == 64 and m.admin_keys[digest]["role"] is R.OPERATOR
    assert m._audit_log[-1]["details"] == {"role": "operator"}
    assert m._verify_admin(made, R.OPERATOR) and not m._verify_admin(made, R.ADMIN)
    assert m._is_admin_token(made) and m._authenticate(made)
    n = len(m._audit_log)
    assert m.revoke_admin_token("not-a-token", admin_token=root) is None and len(m._audit_log) == n
    m.revoke_admin_token(made, admin_token=root)
    assert not m._is_admin_token(made)
    # An admin may revoke its own token; it is refused from then on.
    m.revoke_admin_token(root, admin_token=root)
    with pytest.raises(cim.SecurityError, match="^Admin authentication required$"):
        m.list_api_keys(admin_token=root)


# ---- audit log ----------------------------------------------------------------------------


def test_audit_keeps_the_newest_thousand_and_every_line(make_manager, capsys):
    m = make_manager()
    capsys.readouterr()
    for i in range(1001):
        m._audit("api_key_generated", {"n": i})
    assert len(m._audit_log) == 1000 and m._audit_log[0]["details"] == {"n": 1}
    lines = open("security_audit.log").read().splitlines()
    assert len(lines) == 1001 and json.loads(lines[-1])["details"] == {"n": 1000}
    assert list(json.loads(lines[0])) == ["timestamp", "event", "details", "ip"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("event", ["auth_failure", "security_block", "rate_limit_exceeded"])
def test_security_events_are_shown(make_manager, capsys, event):
    m = make_manager()
    capsys.readouterr()
    m._audit(event, {"reason": "x"}, "1.2.3.4")
    assert capsys.readouterr().out == f"[=⚠️ SECURITY=] {event}: {{'reason': 'x'}}\n"


def test_values_json_cannot_hold(make_manager):
    m = make_manager()
    m._audit("prediction_failed", {"a": np.zeros((2, 3)), "s": np.float64(0.5), "i": np.int32(3), "o": R.ADMIN})
    line = json.loads(open("security_audit.log").read())
    assert line["details"] == {"a": {"ndarray_shape": [2, 3], "dtype": "float64"}, "s": 0.5, "i": 3,
                               "o": "AdminRole.ADMIN"}


def test_unwritable_audit_file_is_reported_and_the_entry_kept(make_manager, grant, capsys):
    m = make_manager()
    os.mkdir("security_audit.log")
    capsys.readouterr()
    m._audit("api_key_generated", {})
    m._audit("ip_blocked", {"ip": "1.2.3.4"})
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 2 and all(l.startswith("[=⚠️ SECURITY=] Failed to write audit log entry: [Errno") for l in out)
    assert [e["event"] for e in m.get_audit_log(admin_token=grant(m, R.AUDITOR))] == ["api_key_generated", "ip_blocked"]


def test_audit_file_rotates_past_ten_mebibytes(make_manager):
    m = make_manager()
    with open("security_audit.log.1", "w") as f:
        f.write("older\n")
    with open("security_audit.log", "wb") as f:
        f.write(b"x" * (10 * 1024 * 1024))
    m._audit("circuit_open", {})
    assert os.path.getsize("security_audit.log") > 10 * 1024 * 1024  # not above the bound yet
    with open("security_audit.log", "ab") as f:
        f.write(b"y")
    m._audit("start_throttled", {})
    assert os.path.getsize("security_audit.log.1") > 10 * 1024 * 1024
    (line,) = open("security_audit.log").read().splitlines()
    assert json.loads(line)["event"] == "start_throttled"
    assert os.stat("security_audit.log").st_mode & 0o777 == 0o600


def test_audit_arguments(make_manager):
    m = make_manager()
    with pytest.raises(TypeError):
        m._audit(5, {})
    with pytest.raises(TypeError):
        m._audit("event", ["not", "a", "dict"])
    assert m._audit_log == []


@pytest.mark.parametrize("limit, expected", [(5, [0, 1, 2]), (2, [1, 2]), (0, [0, 1, 2]), (-1, [1, 2]), (-5, [])])
def test_audit_log_reading(make_manager, grant, limit, expected):
    m = make_manager()
    for i in range(3):
        m._audit("api_key_revoked", {"n": i})
    assert [e["details"]["n"] for e in m.get_audit_log(limit, grant(m, R.AUDITOR))] == expected
    assert len(m._audit_log) == 3


@pytest.mark.parametrize("token", [None, "", "unknown-token"])
def test_audit_log_needs_an_admin_role(make_manager, token):
    m = make_manager()
    with pytest.raises(cim.SecurityError, match="^Auditor authentication required$"):
        m.get_audit_log(admin_token=token)


def test_concurrent_records_and_saves_stay_whole(make_manager):
    m = make_manager()
    m.config.allowed_ips[:] = [f"10.0.{i}.0/24" for i in range(200)]

    def work(n):
        for i in range(100):
            m._audit("prediction_failed", {"thread": n, "i": i, "pad": "x" * 500})
            if i % 10 == 0:
                m._save_state()

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lines = open("security_audit.log").read().splitlines()
    assert len(lines) == 800 and len(m._audit_log) == 800
    assert sorted((e["details"]["thread"], e["details"]["i"]) for e in map(json.loads, lines)) == [
        (n, i) for n in range(8) for i in range(100)]
    assert json.load(open("security_state.json"))["allowed_ips"] == m.config.allowed_ips
    assert [f for f in os.listdir(".") if f.endswith(".tmp")] == []
