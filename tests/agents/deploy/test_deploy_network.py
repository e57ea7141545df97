import hashlib
import hmac
import json
import logging
import socket
import time

import pytest

import CorvantisIntegratedModule as cim


@pytest.mark.parametrize(
    "networks, address, trusted",
    [(None, "127.0.0.1", False),
     (["127.0.0.1/32", "192.168.1.0/24"], "192.168.1.77", True),
     (["127.0.0.1/32", "192.168.1.0/24"], "127.0.0.1", True),
     (["127.0.0.1/32", "192.168.1.0/24"], "192.168.2.1", False),
     (["127.0.0.1/32", "192.168.1.0/24"], "127.0.0.2", False),
     (["127.0.0.1/32", "192.168.1.0/24"], "::1", False),
     (["::/0"], "10.0.0.1", False),
     (["::1/128"], "::1", True),
     (["192.168.1.5/24", "127.0.0.0/8"], "127.0.0.1", False),
     (["127.0.0.0/8", "192.168.1.5/24"], "127.0.0.1", True),
     (["10.0.0.1"], "10.0.0.1", True),
     (["127.0.0.0/8"], "not-an-address", False),
     ([], "127.0.0.1", False)],
)
def test_trusted_networks(make_deployment, networks, address, trusted):
    d = make_deployment(trusted_networks=networks)
    assert d._is_trusted_network(address) is trusted


def test_trusted_network_text_only(make_deployment):
    with pytest.raises(TypeError):
        make_deployment()._is_trusted_network(None)


def test_discovery_rate_limit_per_address(make_deployment, monkeypatch, caplog):
    now = [1000.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    d = make_deployment()
    assert [d._check_discovery_rate_limit("10.0.0.1") for _ in range(6)] == [True] * 5 + [False]
    assert "[=] Discovery rate limit exceeded for 10.0.0.1" in caplog.text
    assert len(d._discovery_requests["10.0.0.1"]) == 5
    assert d._check_discovery_rate_limit("10.0.0.2") is True
    now[0] = 1059.999
    assert d._check_discovery_rate_limit("10.0.0.1") is False
    now[0] = 1060.0  # the oldest times are exactly 60 s old: dropped
    assert d._check_discovery_rate_limit("10.0.0.1") is True


def test_discovery_rate_limit_forgets_quiet_addresses(make_deployment, monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    d = make_deployment()
    for address in ("10.0.0.1", "10.0.0.2"):
        assert d._check_discovery_rate_limit(address) is True
    now[0] = 1030.0
    assert d._check_discovery_rate_limit("10.0.0.1") is True
    now[0] = 1061.0
    assert d._check_discovery_rate_limit("10.0.0.3") is True
    assert dict(d._discovery_requests) == {"10.0.0.1": [1030.0], "10.0.0.3": [1061.0]}


def test_signing_without_secret(make_deployment):
    d = make_deployment()
    assert d.discovery_secret is None
    with pytest.raises(cim.SecurityError):
        d._sign_message({"type": "DISCOVERY"})
    assert d._verify_signature({"type": "DISCOVERY", "signature": "0" * 64}) is False


@pytest.mark.parametrize("value", ["", None])
def test_empty_secret_is_no_secret(make_deployment, monkeypatch, value):
    if value is not None:
        monkeypatch.setenv("DISCOVERY_SECRET", value)
    assert make_deployment().discovery_secret is None


def test_signing_matches_hmac_over_sorted_json(make_deployment, monkeypatch):
    monkeypatch.setenv("DISCOVERY_SECRET", "s3cret-ключ")
    d = make_deployment()
    msg = {"type": "DISCOVERY", "port": 5555, "nested": {"b": 1, "a": [True, None, 1.5]}, "name": "é"}
    expected = hmac.new("s3cret-ключ".encode(), json.dumps(msg, sort_keys=True).encode(), hashlib.sha256).hexdigest()
    assert d._sign_message(msg) == expected
    assert d._sign_message(dict(reversed(list(msg.items())))) == expected
    signed = dict(msg, signature=expected)
    assert d._verify_signature(signed) is True and signed["signature"] == expected
    assert d._verify_signature(dict(signed, port=5556)) is False
    assert d._verify_signature(dict(signed, signature="0" * 64)) is False
    assert d._verify_signature(msg) is False
    with pytest.raises(TypeError):
        d._sign_message([("type", "x")])


def test_discovery_response(make_deployment):
    r = make_deployment(peer_discovery_port=6001)._create_discovery_response()
    assert list(r) == ["type", "version", "port", "requires_auth", "timestamp"]
    assert (r["type"], r["version"], r["port"], r["requires_auth"]) == ("DISCOVERY_RESPONSE", "1.0", 6001, True)


def test_server_listening_needs_a_listener(make_deployment, capsys):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        port = listener.getsockname()[1]
        d = make_deployment(peer_discovery_port=port)
        assert d._is_server_listening() is True
        assert "[=+=] Server is listening!" in capsys.readouterr().out
    assert d._is_server_listening() is False
    assert "Server is listening" not in capsys.readouterr().out


def test_local_addresses(make_deployment, monkeypatch, caplog):
    d = make_deployment()
    assert "127.0.0.1" in d.local_ips
    def fail(*a):
        raise OSError("no name")
    monkeypatch.setattr(socket, "gethostbyname", fail)
    assert d._get_local_ips() == ["127.0.0.1"]
    assert "[-] Could not get local IPs: no name" in caplog.text
