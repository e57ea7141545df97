"""Request gates: IP policy, rate limits and authentication, with their audit entries and
counters; and admin recognition by token and role."""
import hashlib

import pytest

import CorvantisIntegratedModule as cim

R = cim.AdminRole


def events(m):
    return [(e["event"], e["details"].get("reason")) for e in m._audit_log]


@pytest.mark.parametrize(
    "blocked, allowed, admin_allowed, enforce, client, is_admin, expected, audit",
    [
        # no list in force: every client text is admitted, whatever it names
        ([], [], [], True, "unknown", False, True, None),
        ([], [], [], True, "host.example", True, True, None),
        ([], [], [], True, "localhost", False, True, None),
        ([], [], [], True, "", False, True, None),
        # a list in force that must be compared with a name refuses it
        ([], ["10.0.0.0/8"], [], True, "localhost", False, False, None),
        ([], [], ["10.0.0.0/8"], True, "host.example", True, False, "admin_ip_not_allowed"),
        (["10.0.0.1"], [], [], True, "host.example", False, False, "invalid_ip"),
        # a caller that named no address is on no list: a block list does not hold it
        (["10.0.0.1"], [], [], True, "unknown", False, True, None),
        (["10.0.0.0/8"], ["10.0.0.0/8"], [], True, "unknown", False, False, None),
        ([], ["10.0.0.0/8"], [], True, "10.1.2.3", False, True, None),
        ([], ["10.0.0.0/8"], [], True, "11.0.0.1", False, False, None),
        ([], ["10.0.0.0/8"], [], True, "unknown", False, False, None),
        ([], ["10.0.0.0/8"], [], True, "::1", False, False, None),
        ([], ["10.1.2.3/8"], [], True, "10.200.0.1", False, True, None),
        # an entry that does not parse is skipped; the walk goes on
        ([], ["bad/8", "10.0.0.1"], [], True, "10.0.0.1", False, True, None),
        ([], ["garbage/99", "10.0.0.0/8"], [], True, "10.4.4.4", False, True, None),
        ([], ["garbage/99"], [], True, "10.4.4.4", False, False, None),
        ([], [], ["10.0.0.0/99", "192.168.1.0/24"], True, "192.168.1.7", True, True, None),
        ([], [" 10.0.0.0/8 "], [], True, "10.4.4.4", False, True, None),
        ([], ["::1"], [], True, "::1", False, True, None),
        ([], ["::1"], [], True, "0:0:0:0:0:0:0:1", False, False, None),
        # an IPv4 client in the mapped spelling of a dual-stack listener is its IPv4 address
        ([], ["10.1.1.1"], [], True, "::ffff:10.1.1.1", False, True, None),
        ([], ["::ffff:10.1.1.1"], [], True, "10.1.1.1", False, True, None),
        ([], ["10.1.1.1"], [], True, "::ffff:10.1.1.2", False, False, None),
        ([], ["0.0.0.0/0"], [], True, "::ffff:8.8.8.8", False, True, None),
        ([], ["10.0.0.0/8"], [], True, "::FFFF:a01:101", False, True, None),
        ([], ["::ffff:10.0.0.0/104"], [], True, "10.1.2.3", False, True, None),
        ([], ["::/0"], [], True, "::ffff:8.8.8.8", False, True, None),
        ([], [], ["192.168.1.0/24"], True, "::ffff:192.168.1.7", True, True, None),
        ([], [], ["192.168.1.7"], True, "::ffff:192.168.1.8", True, False, "admin_ip_not_allowed"),
        (["10.0.0.1"], ["10.0.0.1"], [], True, "10.0.0.1", False, False, "blocklisted_ip"),
        (["10.0.0.1"], [], [], True, "10.0.0.1", True, False, "blocklisted_ip"),
        # the block list matches by value: every spelling, whole networks
        (["::1"], [], [], True, "0:0:0:0:0:0:0:1", False, False, "blocklisted_ip"),
        (["10.0.0.0/8"], [], [], True, "10.9.9.9", False, False, "blocklisted_ip"),
        (["10.0.0.0/8"], [], [], True, "11.0.0.1", False, True, None),
        # block-list networks are trimmed and read as the addresses they map
        ([" 10.0.0.0/8 "], [], [], True, "10.9.9.9", False, False, "blocklisted_ip"),
        (["\t10.0.0.0/8\n"], [], [], True, "::ffff:10.9.9.9", False, False, "blocklisted_ip"),
        (["::ffff:10.0.0.0/104"], [], [], True, "10.1.2.3", False, False, "blocklisted_ip"),
        (["::ffff:10.0.0.0/104"], [], [], True, "::ffff:10.1.2.3", False, False, "blocklisted_ip"),
        (["::FFFF:a00:0/104"], [], [], True, "10.1.2.3", True, False, "blocklisted_ip"),
        (["::ffff:10.0.0.0/104"], [], [], True, "11.1.2.3", False, True, None),
        (["::ffff:0:0/96"], [], [], True, "192.0.2.1", False, False, "blocklisted_ip"),
        (["2001:db8::/32"], [], [], True, "2001:db8::5", False, False, "blocklisted_ip"),
        (["2001:db8::/32"], [], [], True, "10.1.2.3", False, True, None),
        (["garbage/99", "10.0.0.1"], [], [], True, "10.0.0.1", False, False, "blocklisted_ip"),
        (["unknown"], [], [], True, "unknown", False, False, "blocklisted_ip"),
        # admin callers
        ([], ["10.0.0.0/8"], [], True, "192.168.1.5", True, False, None),
        ([], ["10.0.0.0/8"], [], True, "10.0.0.5", True, True, None),
        ([], [], ["192.168.1.0/24"], True, "10.0.0.1", True, False, "admin_ip_not_allowed"),
        ([], ["10.0.0.0/8"], ["192.168.1.0/24"], True, "192.168.1.7", True, True, None),
        ([], ["10.0.0.0/8"], ["192.168.1.0/24"], False, "10.0.0.1", True, True, None),
        ([], ["10.0.0.0/8"], ["192.168.1.0/24"], False, "192.168.1.7", True, False, None),
    ],
)
def test_ip_policy(make_manager, blocked, allowed, admin_allowed, enforce, client, is_admin, expected, audit):
    m = make_manager()
    m.config.blocklisted_ips[:] = blocked
    m.config.allowed_ips[:] = allowed
    m.config.admin_allowed_ips[:] = admin_allowed
    m.config.enforce_admin_ip_whitelist = enforce
    assert m._check_ip_allowed(client, is_admin) is expected
    assert events(m) == ([("security_block", audit)] if audit else [])
    if audit:
        assert m._audit_log[0]["details"]["ip"] == client and m._audit_log[0]["ip"] == client


@pytest.mark.parametrize("client, expected, audit", [
    # every spelling of the blocked address is the blocked address
    ("10.1.1.1", False, "blocklisted_ip"),
    ("::ffff:10.1.1.1", False, "blocklisted_ip"),       # what a dual-stack listener reports
    ("::FFFF:a01:101", False, "blocklisted_ip"),
    (" 10.1.1.1 ", False, "blocklisted_ip"),
    ("10.1.1.1%eth0", False, "blocklisted_ip"),
    ("\t::ffff:10.1.1.1%2\n", False, "blocklisted_ip"),
    ("10.2.0.9", False, "blocklisted_ip"),              # inside the blocked network
    ("::ffff:10.2.3.4", False, "blocklisted_ip"),
    # what is no address is refused as such
    ("999.1.1.1", False, "invalid_ip"),
    ("", False, "invalid_ip"),
    ("   ", False, "invalid_ip"),
    ("10.1.1", False, "invalid_ip"),
    ("10.1.1.1%", False, "invalid_ip"),
    ("10.1.1.1 %eth0", False, "invalid_ip"),
    ("010.1.1.1", False, "invalid_ip"),
    # other addresses pass
    ("10.1.1.2", True, None),
    ("::ffff:10.1.1.2", True, None),
    ("fe80::1%eth0", True, None),
    # with a block list in force, a named text that cannot be compared with it is refused
    ("localhost", False, "invalid_ip"),
    # a caller in the process that gave no address is on no list
    ("unknown", True, None),
])
def test_block_list_compares_parsed_addresses(make_manager, client, expected, audit):
    m = make_manager()
    m.config.blocklisted_ips[:] = ["10.1.1.1", "10.2.0.0/16"]
    assert m._check_ip_allowed(client) is expected
    assert events(m) == ([("security_block", audit)] if audit else [])


@pytest.mark.parametrize("entry", ["::ffff:10.1.1.1", " 10.1.1.1", "10.1.1.1%eth0"])
def test_block_list_entries_are_read_as_addresses_too(make_manager, entry):
    m = make_manager()
    m.config.blocklisted_ips[:] = [entry]
    assert m._check_ip_allowed("10.1.1.1") is False


@pytest.mark.parametrize("field", ["allowed_ips", "blocklisted_ips", "admin_allowed_ips"])
@pytest.mark.parametrize("value", ["10.0.0.1", b"10.0.0.1", None, 5])
def test_a_list_that_is_no_list_is_refused_where_it_is_set_and_where_it_is_read(make_manager, field, value):
    with pytest.raises(ValueError, match=f"config.{field} must be a list of strings"):
        make_manager(config=cim.SecurityConfig(**{field: value}))
    m = make_manager()
    setattr(m.config, field, value)
    with pytest.raises(ValueError, match=f"config.{field} must be a list of strings"):
        m._check_ip_allowed("10.0.0.1", True)


def test_a_broken_entry_is_reported_when_the_list_is_set_and_skipped(make_manager, capsys):
    config = cim.SecurityConfig(allowed_ips=["garbage/99", "10.0.0.0/8", " 10.1.1.1", 7, "::1"],
                                blocklisted_ips=["10.0.0.0/8.5", "10.9.9.9"])
    m = make_manager(config=config)
    out = capsys.readouterr().out.splitlines()
    reported = [line for line in out if "is neither an IP address nor a network" in line]
    assert reported == [
        f"[⚠️] config.{field}: entry {entry} is neither an IP address nor a network; it matches no address"
        for field, entry in [("allowed_ips", "'garbage/99'"), ("allowed_ips", "' 10.1.1.1'"), ("allowed_ips", "7"),
                             ("blocklisted_ips", "'10.0.0.0/8.5'")]]
    assert m._check_ip_allowed("10.2.3.4") is True
    assert m._check_ip_allowed("10.9.9.9") is False
    assert m._check_ip_allowed("::1") is True and m._check_ip_allowed("11.0.0.1") is False


def test_the_state_file_lists_are_checked_as_they_are_loaded(make_manager, capsys, in_tmp):
    import json
    (in_tmp / "security_state.json").write_text(json.dumps({"allowed_ips": ["bad/8", "10.0.0.1"]}))
    m = make_manager()
    assert "config.allowed_ips: entry 'bad/8' is neither" in capsys.readouterr().out
    assert m._check_ip_allowed("10.0.0.1") is True


def test_every_spelling_of_an_address_shares_its_limiter(make_manager, wall_clock):
    wall_clock(10_000.0)
    m = make_manager(cim.SecurityLevel.HARDENED)
    for i in range(30):
        assert m._check_rate_limit(("10.1.1.1", "::ffff:10.1.1.1", " 10.1.1.1 ")[i % 3]) is True
    assert m._check_rate_limit("10.1.1.1%eth0") is False
    assert list(m._ip_rate_limiters) == ["10.1.1.1"]


def test_thirty_per_minute_from_one_address(make_manager, wall_clock):
    wall_clock(10_000.0)
    m = make_manager(cim.SecurityLevel.HARDENED)
    for _ in range(30):
        assert m._check_rate_limit("10.0.0.1") is True
    assert m._check_rate_limit("10.0.0.1") is False
    assert m._stats["rate_limiter_blocks"] == 1
    entry = m._audit_log[-1]
    assert (entry["event"], entry["details"], entry["ip"]) == (
        "rate_limit_exceeded", {"ip": "10.0.0.1", "is_admin": False}, "10.0.0.1")
    assert m._check_rate_limit("10.0.0.2") is True


def test_every_spelling_of_an_address_shares_its_bucket(make_manager, wall_clock):
    wall_clock(10_000.0)
    m = make_manager(cim.SecurityLevel.HARDENED)
    for i in range(30):
        assert m._check_rate_limit("::1" if i % 2 else "0:0:0:0:0:0:0:1") is True
    assert m._check_rate_limit("0::1") is False
    assert list(m._ip_rate_limiters) == ["::1"]


def test_requests_without_an_address_share_the_global_bucket(make_manager, wall_clock):
    wall_clock(10_000.0)
    m = make_manager()
    m.rate_limiter = cim.RateLimiter(2)
    assert [m._check_rate_limit(ip) for ip in (None, "", None)] == [True, True, False]
    assert m._audit_log[-1]["details"] == {"ip": "global", "is_admin": False}
    assert m._ip_rate_limiters == {}


@pytest.mark.parametrize("admin_rate, third", [(999, True), (300, False)])
def test_admin_callers_share_the_admin_bucket_or_bypass_it(make_manager, wall_clock, admin_rate, third):
    wall_clock(10_000.0)
    m = make_manager()
    m.config.admin_rate_limit = admin_rate
    m.admin_rate_limiter = cim.RateLimiter(2)
    results = [m._check_rate_limit(ip, True) for ip in ("1.1.1.1", "2.2.2.2", "3.3.3.3")]
    assert results == [True, True, third]
    assert m._ip_rate_limiters == {}
    if admin_rate == 999:
        assert m.admin_rate_limiter.tokens == 2


def test_address_table_is_bounded_least_recently_used_first(make_manager):
    m = make_manager(cim.SecurityLevel.DEVELOPMENT)
    m._check_rate_limit("10.0.0.0")
    for i in range(1, 10_001):
        m._check_rate_limit(f"10.0.{i // 256}.{i % 256}")
        if i == 5000:
            m._check_rate_limit("10.0.0.0")  # used again: moves to the back
    assert len(m._ip_rate_limiters) == 10_000
    assert "10.0.0.0" in m._ip_rate_limiters and "10.0.0.1" not in m._ip_rate_limiters


def test_authentication_when_keys_are_not_required(make_manager):
    m = make_manager(cim.SecurityLevel.DEVELOPMENT)
    assert m._authenticate(None) is True and m._authenticate("") is True
    assert "auth_failures" not in m._stats and m._audit_log == []


def test_authentication_reasons_and_counters(make_manager, grant):
    m = make_manager()
    issued = m.api_key_manager.generate_key()
    revoked = m.api_key_manager.generate_key()
    m.api_key_manager.revoke_key(revoked)
    admin = grant(m, R.AUDITOR)
    cases = [
        (m._default_api_key, True, None),
        (issued, True, None),
        (admin, True, None),
        (None, False, "missing_api_key"),
        ("", False, "missing_api_key"),
        ("unknown-key-000000000", False, "invalid_api_key"),
        (revoked, False, "invalid_api_key"),
        (m._default_api_key + " ", False, "invalid_api_key"),
    ]
    for key, ok, reason in cases:
        before = list(m._audit_log)
        assert m._authenticate(key, "10.0.0.1") is ok
        new = m._audit_log[len(before):]
        assert [(e["event"], e["details"], e["ip"]) for e in new] == (
            [("auth_failure", {"reason": reason}, "10.0.0.1")] if reason else [])
    assert m._stats["auth_failures"] == 5
    assert m._is_admin_token(admin) is True


def test_callers_default_key_is_accepted_by_comparison(make_manager):
    m = make_manager(api_key="caller-chosen-key-01")
    assert m._authenticate("caller-chosen-key-01") is True
    assert m._authenticate("caller-chosen-key-02") is False


ROLE_TABLE = [
    (R.ADMIN, {R.ADMIN: True, R.OPERATOR: True, R.AUDITOR: True}),
    (R.OPERATOR, {R.ADMIN: False, R.OPERATOR: True, R.AUDITOR: True}),
    (R.AUDITOR, {R.ADMIN: False, R.OPERATOR: False, R.AUDITOR: True}),
    ("admin", {R.ADMIN: False, R.OPERATOR: False, R.AUDITOR: False}),
]


@pytest.mark.parametrize("role, answers", ROLE_TABLE)
def test_admin_roles(make_manager, grant, role, answers):
    m = make_manager()
    token = grant(m, role)
    for required, expected in answers.items():
        assert m._verify_admin(token, required) is expected
    assert m._verify_admin(token) is answers[R.ADMIN]
    assert m._verify_admin(token, "not-a-role") is True  # an unknown requirement ranks lowest
    assert m._is_admin_token(token) is True
    assert m._verify_admin(token.upper() if token != token.upper() else token.lower(), R.AUDITOR) is False


@pytest.mark.parametrize("token", [None, "", "unknown-token", "\ud800"])
def test_unknown_tokens_are_refused_quietly(make_manager, token):
    m = make_manager()
    assert m._verify_admin(token) is False and m._is_admin_token(token) is False
    m.admin_keys[hashlib.sha256(b"empty-record").hexdigest()] = {}
    assert m._verify_admin("empty-record", "x") is False
