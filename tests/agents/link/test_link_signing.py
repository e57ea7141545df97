"""Canonical text and HMAC signatures of agent-link messages, checked against Python's own
json and hmac."""
import datetime
import hashlib
import hmac
import json

import pytest

KEY = "k" * 64


@pytest.fixture
def link(make_link):
    return make_link(secret_key=KEY)


def reference(message, key=KEY):
    return hmac.new(key.encode(), link_text(message).encode(), hashlib.sha256).hexdigest()


def link_text(message):
    copy = {k: v for k, v in message.items() if k != "signature"}
    return json.dumps(copy, sort_keys=True)


def test_worked_example(link):
    msg = {"type": 5, "text": "café", "agent_id": "node-a", "timestamp": "2024-01-02T03:04:05Z",
           "meta": {"b": 1, "a": [1.0, 0.1, 1e-05, 2]}}
    assert link._canonical_text(msg) == (
        '{"agent_id": "node-a", "meta": {"a": [1.0, 0.1, 1e-05, 2], "b": 1}, "text": "caf\\u00e9", '
        '"timestamp": 1704164645.0, "type": 5}')
    assert msg["timestamp"] == "2024-01-02T03:04:05Z"   # the caller's message is not changed


@pytest.mark.parametrize("message", [
    {"v": [1.0, 0.1, 1e-05, 1e16, 12.5, -0.0, 123456789012345680.0]},
    {"v": [float("nan"), float("inf"), float("-inf")]},
    {"t": "emoji \U0001F600 and \u2603 and \"quotes\" \\ / \n\t\x01"},
    {"z": {"y": {"b": 2, "a": [{"d": 1, "c": 2}]}}, "a": None, "b": True},
    {"__ndarray__": True, "data": [0.5] * 10, "shape": [2, 5], "dtype": "float64"},
    {},
])
def test_canonical_text_matches_python_json(link, message):
    assert link._canonical_text(message) == link_text(message)
    assert link._sign_message(message) == reference(message)


@pytest.mark.parametrize("stamp, seconds", [
    ("2024-01-02T03:04:05Z", 1704164645.0),
    ("2024-01-02T03:04:05+00:00", 1704164645.0),
    ("2024-01-02T03:04:05.250000+01:00", 1704161045.25),
    (1704164645.5, 1704164645.5),
])
def test_time_stamps_are_signed_as_posix_seconds(link, stamp, seconds):
    assert json.loads(link._canonical_text({"timestamp": stamp}))["timestamp"] == seconds


def test_unparsable_time_stamp_takes_the_clock(link, wall_clock):
    wall_clock(1234.5)
    assert link._canonical_text({"timestamp": "yesterday"}) == '{"timestamp": 1234.5}'
    assert link._canonical_text({"x": {"timestamp": "yesterday"}}) == '{"x": {"timestamp": "yesterday"}}'


def test_integer_member_names_sign_as_the_receiver_sees_them(link):
    sent = {"type": 1, "map": {2: "two", 10: "ten"}}
    received = json.loads(json.dumps(sent))
    assert link._canonical_text(sent) == link._canonical_text(received) == '{"map": {"10": "ten", "2": "two"}, "type": 1}'
    assert link._verify_signature(received, link._sign_message(sent))


def test_values_without_json_form_use_their_text(link):
    when = datetime.datetime(2024, 1, 2, 3, 4, 5)
    assert link._canonical_text({"at": when}) == json.dumps({"at": str(when)})


def test_deep_nesting_is_refused(link):
    deep = []
    for _ in range(150):
        deep = [deep]
    with pytest.raises(ValueError, match="nested"):
        link._sign_message({"x": deep})


@pytest.mark.parametrize("tamper, verifies", [
    (lambda sig, msg, link: (sig, msg), True),
    (lambda sig, msg, link: (sig, dict(reversed(list(msg.items())))), True),
    (lambda sig, msg, link: (sig.upper(), msg), False),
    (lambda sig, msg, link: (sig, {**msg, "text": "other"}), False),
    (lambda sig, msg, link: (sig[:-1], msg), False),
    (lambda sig, msg, link: (sig, {**msg, "signature": "ignored"}), True),
])
def test_verification_table(link, tamper, verifies):
    msg = {"type": 1, "text": "hello", "timestamp": "2024-01-02T03:04:05Z"}
    sig, checked = tamper(link._sign_message(msg), msg, link)
    assert link._verify_signature(checked, sig) is verifies


def test_keys_table(make_link):
    msg = {"type": 9, "token": "t"}
    a = make_link(secret_key="key-a")
    b = make_link(secret_key=b"key-a")
    c = make_link(secret_key="key-c")
    sig = a._sign_message(msg)
    assert b._verify_signature(msg, sig) and not c._verify_signature(msg, sig)
    c.secret_key = None
    for call in (lambda: c._sign_message(msg), lambda: c._verify_signature(msg, sig)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError):
        a._verify_signature(msg, "é" * 64)
    with pytest.raises(TypeError):
        a._verify_signature(msg, None)


def test_sign_and_verify_report_their_work(link, capsys, logs):
    sig = link._sign_message({"a": 1, "b": 2})
    link._verify_signature({"a": 1, "b": 2}, sig)
    out = capsys.readouterr().out.splitlines()
    assert out == ["|| Signing message with: 2 total of size", "|| Verifying message signature total: 2",
                   "[=] Comparing result...", "|| Signature verification result: True"]
    assert logs.texts("INFO") == ["[=] Signing message: 2", "[-] Signature verification result: True"]


def test_float_text_matches_python_on_random_doubles(link):
    # Every finite double pattern family: uniform, wide exponents, raw bit patterns, edges.
    import struct

    import numpy as np

    rng = np.random.default_rng(7)
    values = list(rng.random(5000)) + list(rng.standard_normal(5000) * 10.0 ** rng.integers(-320, 300, 5000))
    values += [struct.unpack("d", struct.pack("q", int(b)))[0] for b in rng.integers(0, 2**63, 5000, dtype=np.int64)]
    values += [5e-324, 1.7976931348623157e308, 1e-4, 9.999999999999999e-05, 1e16, 9999999999999998.0, 1e22, -0.0]
    values = [float(v) for v in values if np.isfinite(v)]
    message = {"v": values}
    assert link._canonical_text(message) == link_text(message)
