import datetime
import json
import logging

import pytest


@pytest.fixture
def info(caplog):
    caplog.set_level(logging.INFO)
    return caplog


def test_defaults_without_files(make_deployment, capsys):
    d = make_deployment()
    assert [tuple(p) for p in d._load_known_peers()] == [("127.0.0.1", 5555), ("127.0.0.1", 5556)]
    assert "[==] Loading known peers from config: peer_config.json" in capsys.readouterr().out
    assert [tuple(p) for p in d._load_consecutive_known_peers()] == [("127.0.0.1", 5656), ("127.0.0.1", 5655)]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "text, expected",
    [('{"other": 1}', []), ('{"known_peers": []}', []), ('{"known_peers": [["h", 1]]}', [["h", 1]]),
     ("[1, 2]", TypeError), ("{not json", ValueError)],
)
def test_peer_file_contents(make_deployment, env, text, expected):
    (env.path / "peer_config.json").write_text(text)
    (env.path / "consecutive_peers.json").write_text(text)
    d = make_deployment()
    for load in (d._load_known_peers, d._load_consecutive_known_peers):
        if isinstance(expected, type):
            with pytest.raises(expected):
                load()
        else:
            assert load() == expected


def test_save_writes_where_the_loader_reads(make_deployment, env, info):
    d = make_deployment(peer_config="custom.json")
    d.save_peer_config([["127.0.0.1", 6001], ["10.0.0.2", 6002]])
    text = (env.path / "custom.json").read_text()
    assert text == json.dumps({"known_peers": [["127.0.0.1", 6001], ["10.0.0.2", 6002]]}, indent=2)
    assert d._load_known_peers() == [["127.0.0.1", 6001], ["10.0.0.2", 6002]]
    assert "[==] Saved 2 peers to config" in info.text
    d.save_peer_config([])
    assert d._load_known_peers() == []
    with pytest.raises(TypeError):
        d.save_peer_config(None)
    with pytest.raises(TypeError):
        d.save_peer_config([object()])
    assert d._load_known_peers() == []  # a failed save keeps the previous file


def registry(own_port):
    t = datetime.datetime(2026, 1, 2, 3, 4, 5)
    return {
        "local": {"host": "127.0.0.1", "port": own_port, "trust": 1.0},
        "zero": {"host": "10.0.0.5", "port": 0},
        "self-loop": {"host": "127.0.0.1", "port": own_port, "last_seen": t},
        "self-name": {"host": "localhost", "port": own_port},
        "other-host": {"host": "10.1.2.3", "port": own_port, "trust": 0.5, "last_seen": t},
        "peer": {"host": "127.0.0.1", "port": own_port + 1, "last_seen": t},
    }


def test_listing_exclusions(make_deployment):
    d = make_deployment()
    link = d.pipeline.distribution
    link.remote_agents = registry(link.port)
    listed = d.list_peers()
    assert [e["agent_id"] for e in listed] == ["other-host", "peer"]
    assert listed[0] == {"agent_id": "other-host", "host": "10.1.2.3", "port": link.port, "trust": 0.5,
                         "last_seen": "2026-01-02T03:04:05"}
    assert listed[1]["trust"] == 1.0


def test_status_and_removal(make_deployment, info):
    d = make_deployment()
    link = d.pipeline.distribution
    link.remote_agents = {"local": {"host": "127.0.0.1", "port": link.port},
                          "a": {"host": "127.0.0.1", "port": 6001}, "b": {"host": "127.0.0.1", "port": 6001}}
    disconnected = []
    link.disconnect_agent = lambda agent_id: disconnected.append(agent_id)
    d._known_peers["127.0.0.1:6001"] = {"host": "127.0.0.1", "port": 6001}
    status = d.get_peers_status()
    assert status["connected_peers"] == 3 and status["known_peers"] is d._known_peers
    assert status["remote_agents"]["a"] == {"host": "127.0.0.1", "port": 6001, "trust": 1.0}
    d.remove_peer("127.0.0.1", 6001.7)
    assert disconnected == ["a"] and d._known_peers == {}
    d.remove_peer("localhost", 6001)
    assert disconnected == ["a"]
    assert info.text.count("[-] Removed peer ") == 2
    with pytest.raises(TypeError):
        d.remove_peer("127.0.0.1", "6001")
