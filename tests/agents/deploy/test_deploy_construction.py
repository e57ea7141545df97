import hashlib
import hmac

import pytest

import CorvantisIntegratedModule as cim

from .conftest import StubPipeline, StubPeerAgent


def hkdf(token, info):
    # RFC 5869 with no salt (a zero key of the hash length), one block of output.
    prk = hmac.new(b"\0" * 32, token.encode(), hashlib.sha256).digest()
    return hmac.new(prk, info.encode() + b"\x01", hashlib.sha256).hexdigest()


@pytest.mark.parametrize(
    "level, expected",
    [("DEVELOPMENT", "DEVELOPMENT"), ("STAGING", "STAGING"), ("PRODUCTION", "PRODUCTION"), ("HARDENED", "HARDENED"),
     ("hardened", "PRODUCTION"), ("prod", "PRODUCTION"), ("Staging", "PRODUCTION"), ("", "PRODUCTION")],
)
def test_level_by_exact_name(make_deployment, level, expected):
    pipe = StubPipeline()
    d = make_deployment(pipe, security_level=level)
    assert d.resolved_level is getattr(cim.SecurityLevel, expected)
    assert pipe.security_level is d.resolved_level
    assert pipe.distribution.security_level is d.resolved_level
    assert pipe.autonomous is True


@pytest.mark.parametrize(
    "kw, message",
    [({"security_level": cim.SecurityLevel.HARDENED}, "security_level"),
     ({"peer_discovery_port": "5555"}, "peer_discovery_port"),
     ({"trusted_networks": ("127.0.0.1/32",)}, "trusted_networks"),
     ({"shared_auth_token": 12345678901234567}, "shared_auth_token")],
)
def test_argument_types_checked_before_any_change(make_deployment, kw, message):
    pipe = StubPipeline()
    with pytest.raises(TypeError, match=message):
        make_deployment(pipe, **kw)
    assert pipe.autonomous is False and StubPeerAgent.instances == []


@pytest.mark.parametrize("port, fallback", [(6000, 6100), (6000.9, 6100), (5555, 5655)])
def test_fallback_agent_wiring(make_deployment, port, fallback):
    pipe = StubPipeline()
    d = make_deployment(pipe, peer_discovery_port=port)
    agent = d._peer_agent
    assert (agent.peer_id, agent.port, agent.manager, agent.pipeline) == ("mem-a", fallback, d.manager, pipe)
    assert d.peer_discovery_port == int(port) and type(d.peer_discovery_port) is int


@pytest.mark.parametrize(
    "peer_config, consecutive, name, fallback_name",
    [("peer_config.json", None, "peer_config.json", "consecutive_peers.json"),
     ("", "", "", "consecutive_peers.json"),
     ("mine.json", "theirs.json", "mine.json", "theirs.json")],
)
def test_file_names_and_switches(make_deployment, peer_config, consecutive, name, fallback_name):
    d = make_deployment(peer_config=peer_config, consecutive_peer_config=consecutive, enable_peers=[1])
    assert (d.peer_config_name, d.consecutive_peer_config) == (name, fallback_name)
    assert d.enable_peers is True and d.discovery is True and d.peer_discovery_broadcast is True
    assert d._known_peers == {} and d._peer_tasks == [] and not d._shutdown_event.is_set()
    assert d.discovery_rate_limit == 5 and "127.0.0.1" in d.local_ips


def test_no_token_keyless_fallback_and_link_untouched(make_deployment, capsys):
    pipe = StubPipeline()
    d = make_deployment(pipe, security_level="PRODUCTION")
    assert d._peer_agent.secret_key == ""
    assert (pipe.distribution.auth_token, pipe.distribution.secret_key) == ("link-own-token", "link-own-sign")
    own = d.get_api_key()
    assert isinstance(own, str) and own
    assert "shared auth token" not in capsys.readouterr().out


@pytest.mark.parametrize("token", ["short", "x" * 15])
def test_short_token_touches_nothing(make_deployment, token):
    pipe = StubPipeline()
    with pytest.raises(cim.SecurityError, match=r"at least 16 characters"):
        make_deployment(pipe, shared_auth_token=token)
    assert pipe.autonomous is False and pipe.security_level is None
    assert (pipe.distribution.auth_token, pipe.distribution.secret_key) == ("link-own-token", "link-own-sign")
    assert StubPeerAgent.instances == []


def test_shared_token_derives_separate_keys(make_deployment, capsys, caplog):
    token = "cluster-token-0123456789"
    pipe = StubPipeline()
    d = make_deployment(pipe, security_level="PRODUCTION", shared_auth_token=token)
    link = pipe.distribution
    assert link.auth_token == hkdf(token, "agent-link-auth")
    assert link.secret_key == hkdf(token, "agent-link-sign")
    assert d._peer_agent.secret_key == hkdf(token, "fallback-sign")
    assert len({link.auth_token, link.secret_key, d._peer_agent.secret_key, token}) == 4
    assert d.get_api_key() == token == d.async_manager._default_api_key
    keys = d.async_manager.api_key_manager.keys
    assert len(keys) == 1
    assert [v["metadata"] for v in keys.values()] == [{"type": "shared", "source": "cluster"}]
    assert d.async_manager.api_key_manager.validate_key(token)
    out = capsys.readouterr().out
    assert "[🔑] Using shared auth token for entire cluster" in out
    assert token not in out and token not in caplog.text


def test_predict_manager_donates_config_only(make_deployment):
    donor = type("Donor", (), {"config": {"normalize": True}})()
    d = make_deployment(predict_manager=donor)
    assert d.manager is not donor and d.manager.config == {"normalize": True}


def test_running_link_level_never_lowered(make_deployment, caplog):
    pipe = StubPipeline()
    pipe.distribution.running = True
    pipe.distribution.security_level = cim.SecurityLevel.PRODUCTION
    make_deployment(pipe, security_level="DEVELOPMENT")
    assert pipe.distribution.security_level is cim.SecurityLevel.PRODUCTION
    assert "keeping that level" in caplog.text
    make_deployment(pipe, security_level="HARDENED")
    assert pipe.distribution.security_level is cim.SecurityLevel.HARDENED


def test_queue_stats_and_unawaited_start(make_deployment, caplog):
    import logging
    caplog.set_level(logging.INFO)
    d = make_deployment()
    stats = d.get_queue_stats()
    assert isinstance(stats, dict)
    assert "[=] Fetching result queue stats..." in caplog.text
    coro = d.start()
    coro.close()
    assert not d.async_manager.is_running


@pytest.mark.parametrize(
    "call",
    [lambda d: d.predict_batch_async(("a", "b")),
     lambda d: d.predict_batch_async(type("L", (list,), {})(["a"])),
     lambda d: d.start(bootstrap_token=5),
     lambda d: d.predict_async("a", api_key=5),
     lambda d: d.predict_async("a", timeout="5"),
     lambda d: d.predict_sync("a", method=None),
     lambda d: d.predict_sync("a", method=3)],
)
def test_surface_type_errors_at_call(make_deployment, call):
    d = make_deployment()
    with pytest.raises(TypeError):
        call(d)
