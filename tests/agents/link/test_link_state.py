"""Construction of the agent link: its state, keys, level fallback and queue handlers."""
import collections
import os
import stat

import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import SecurityLevel, TrustLevel


def test_defaults_and_registries(make_link):
    pipeline = object()
    link = make_link(pipeline)
    assert (link.port, link.use_async, link.enable_ssl, link.running) == (5555, False, True, False)
    assert link.query_node.args == (pipeline, "mem", "store")
    for name in ("agent_comm_log", "remote_agents", "trusted_agents", "socket_owners", "pending_requests"):
        assert getattr(link, name) == {}
    assert link.connections == [] and link.security_log == [] and link.highly_trusted_peer == []
    assert link.MSG_TYPES["AGENT_INFO"] == 9 and link.MSG_TYPES["DISCONNECT"] == 12
    assert sorted(link.MSG_TYPES.values()) == list(range(1, 13))
    assert link.min_trust_level_for_auto_add is TrustLevel.STANDARD
    window = link.request_timestamps["10.0.0.1:5"]
    assert isinstance(window, collections.deque) and window.maxlen == 40 and len(window) == 0
    for t in range(25):
        link.connection_timestamps.append(t)
    assert list(link.connection_timestamps) == list(range(5, 25))
    assert list(link.message_queue.handlers) == ["predict_request", "memory_sync", "ensemble_vote", "ping", "status"]
    assert (link.max_message_size, link.CHUNK_SIZE, link.connection_timeout) == (10485760, 8192, 15)


@pytest.mark.parametrize("kwargs, secret, token", [
    ({"secret_key": "k1", "shared_auth_token": "t1"}, "k1", "t1"),
    ({"secret_key": b"raw", "shared_auth_token": None}, b"raw", None),
])
def test_given_keys_are_kept(make_link, kwargs, secret, token):
    link = make_link(**kwargs)
    assert (link.secret_key, link.auth_token) == (secret, token)
    assert not os.path.exists("agent_secret.key")


def test_missing_key_comes_from_the_deployment_key_file(make_link):
    first = make_link(shared_auth_token="t")
    mode = stat.S_IMODE(os.stat("agent_secret.key").st_mode)
    assert mode == 0o600 and len(first.secret_key) == 64 and int(first.secret_key, 16) >= 0
    assert make_link(secret_key="").secret_key == first.secret_key


@pytest.mark.parametrize("content, mode", [
    ("a" * 64, 0o644),           # readable by others
    ("not a key", 0o600),
    ("a" * 63, 0o600),
])
def test_unsafe_or_malformed_key_file_is_refused(make_link, content, mode, capsys):
    with open("agent_secret.key", "w") as f:
        f.write(content)
    os.chmod("agent_secret.key", mode)
    link = make_link()
    assert link.secret_key is None
    assert "Refusing agent_secret.key" in capsys.readouterr().out
    with pytest.raises(TypeError):
        link._sign_message({"type": 1})


def test_empty_key_file_an_earlier_writer_left_is_set_aside(make_link, capsys):
    """A writer killed between creating the key file and writing it left it empty: that is no
    one's key, so it is set aside (kept) and a new key written."""
    fd = os.open("agent_secret.key", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.close(fd)
    link = make_link()
    assert len(link.secret_key) == 64 and open("agent_secret.key").read() == link.secret_key
    aside = [n for n in os.listdir(".") if n.startswith("agent_secret.key.incomplete-")]
    assert len(aside) == 1 and os.path.getsize(aside[0]) == 0
    assert "Set aside" in capsys.readouterr().out
    assert make_link().secret_key == link.secret_key


def test_key_file_that_is_a_symlink_is_refused(make_link, tmp_path):
    target = tmp_path / "elsewhere"
    target.write_text("b" * 64)
    os.chmod(target, 0o600)
    os.symlink(target, "agent_secret.key")
    assert make_link().secret_key is None


@pytest.mark.parametrize("arg, pipeline_level, expected", [
    (None, "PRODUCTION", "PRODUCTION"),
    (None, None, None),
    (SecurityLevel.STAGING, "PRODUCTION", SecurityLevel.STAGING),
])
def test_security_level_falls_back_to_the_pipelines(make_link, arg, pipeline_level, expected):
    class Pipe:
        pass

    pipe = Pipe()
    if pipeline_level is not None:
        pipe.security_level = pipeline_level
    assert make_link(pipe, security_level=arg).security_level == expected


def test_construction_needs_the_three_required_arguments(make_link):
    with pytest.raises(TypeError):
        cim.AgentDistributedInference(object(), "store")
