"""Session files: format, merge, signing, bounds, confinement, listing, device sync, menu."""
import json
import os
import socket
import ssl
import threading

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class Link:
    def __init__(self, key):
        self.secret_key = key


@pytest.fixture
def pipe(in_tmp):
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.memory = {}
    return p


@pytest.fixture
def sessions(pipe):
    s = cim.CrossSessionAutomation(pipe)
    pipe.session_automation = s
    return s


def test_export_format(sessions, pipe):
    assert len(sessions.session_id) == 15 and sessions.sync_timeout == 10.0
    assert sessions.max_session_bytes == 10_485_760 and sessions.ssl_context is None
    big = np.arange(2000, dtype=float)
    pipe.memory = {"TW": (big, np.float64(0.5)), "bad": float("nan"), "name": "café", 3: {1, 2}}
    assert sessions.export_session() == f"session_{sessions.session_id}.json"
    text = open(f"session_{sessions.session_id}.json").read()
    assert "\n" not in text and text.isascii() and "NaN" in text
    data = json.loads(text)
    assert list(data) == ["session_id", "session_name", "timestamp", "memories"]
    assert data["memories"]["TW"][0] == big.tolist() and data["memories"]["TW"][1] == 0.5
    assert data["memories"]["3"] == "{1, 2}"


def test_import_adds_only_missing_keys(sessions, pipe, capsys):
    pipe.memory = {"a": 1, "b": [1.0, 2.0]}
    sessions.export_session("s1")
    pipe.memory = {"a": "mine"}
    for _ in range(2):
        sessions.import_session("s1.json")
        assert pipe.memory == {"a": "mine", "b": [1.0, 2.0]}
    out = capsys.readouterr().out
    assert "   Memories: 2" in out and out.count("Total memories: 2") == 2


def test_signed_round_trip_and_tampering(sessions, pipe):
    pipe.distribution = Link("k3y")
    pipe.memory = {"x": 1}
    sessions.export_session("signed")
    data = json.loads(open("signed.json").read())
    assert list(data)[-1] == "signature" and len(data["signature"]) == 64
    pipe.memory = {}
    sessions.import_session("signed.json")
    assert pipe.memory == {"x": 1}
    for tamper in ({"memories": {"x": 2}}, {"signature": "0" * 64}):
        forged = dict(data, **tamper)
        if "signature" not in tamper:
            forged["signature"] = data["signature"]
        open("forged.json", "w").write(json.dumps(forged))
        pipe.memory = {}
        with pytest.raises(ValueError, match="forged.json"):
            sessions.import_session("forged.json")
        assert pipe.memory == {}
    unsigned = {k: v for k, v in data.items() if k != "signature"}
    open("unsigned.json", "w").write(json.dumps(unsigned))
    with pytest.raises(ValueError):
        sessions.import_session("unsigned.json")


def test_size_bound_and_confinement(sessions, pipe, tmp_path):
    pipe.memory = {"x": "y" * 100}
    sessions.export_session("big")
    sessions.max_session_bytes = 50
    with pytest.raises(ValueError, match="limit"):
        sessions.import_session("big.json")
    outside = tmp_path.parent / "outside.json"
    os.symlink(outside, "link.json")
    for bad in ("../escape", str(tmp_path.parent / "abs")):
        with pytest.raises(ValueError, match="outside"):
            sessions.export_session(bad)
    with pytest.raises(ValueError, match="outside"):
        sessions.import_session("link.json")
    with pytest.raises(ValueError, match="outside"):
        sessions.list_sessions("../")
    assert not outside.exists()


def test_failed_export_keeps_the_old_file(sessions, pipe):
    pipe.memory = {"x": 1}
    sessions.export_session("keep")
    before = open("keep.json").read()
    pipe.memory = {("tuple", "key"): 1}          # JSON cannot take this key
    with pytest.raises(TypeError):
        sessions.export_session("keep")
    assert open("keep.json").read() == before
    assert [f for f in os.listdir(".") if f.endswith(".tmp")] == []


def test_listing_goes_past_a_stray_json_file(sessions, pipe, capsys):
    assert sessions.list_sessions("none_") == []
    assert "[-] No available sessions! " in capsys.readouterr().out
    pipe.memory = {"a": 1}
    sessions.export_session("memory_one")
    open("memory_state.json", "w").write('{"other": 1}')
    found = sessions.list_sessions("memory_")
    assert sorted(found) == ["memory_one.json", "memory_state.json"]
    out = capsys.readouterr().out
    assert "memory_one.json: memory_one (1 memories)" in out and "memory_state.json: not a session file" in out


def _receiver(test_ca, silent=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(test_ca["cert"], test_ca["key"])
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    got = {}

    def serve():
        conn, _ = srv.accept()
        got["accepted"] = True
        if silent:
            got["conn"] = conn
            return
        try:
            tls = ctx.wrap_socket(conn, server_side=True, suppress_ragged_eofs=False)
        except (ssl.SSLError, OSError):
            got["refused"] = True      # the client gave up in the handshake
            conn.close()
            return
        with tls:
            chunks = []
            try:
                while True:
                    data = tls.recv(65536)
                    if not data:
                        got["clean"] = True
                        break
                    chunks.append(data)
            except ssl.SSLEOFError:
                got["clean"] = False
            got["data"] = b"".join(chunks)

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    return srv, t, got


def _finish(srv, t, got):
    """Join the receiver before closing the sockets it uses; a receiver the client never reached
    is woken by one plain connection, which it refuses."""
    if "accepted" not in got:
        socket.create_connection(srv.getsockname(), timeout=5).close()
    t.join(10)
    assert not t.is_alive()
    srv.close()
    if "conn" in got:
        got["conn"].close()


def test_sync_sends_the_file_exactly_with_a_clean_close(sessions, pipe, test_ca, capsys):
    pipe.memory = {"a": [1, 2, 3]}
    sessions.ssl_context = ssl.create_default_context(cafile=test_ca["ca"])
    srv, t, got = _receiver(test_ca)
    sessions.sync_with_another_device("127.0.0.1", port=srv.getsockname()[1])
    _finish(srv, t, got)
    assert got["data"] == open(f"sync_{sessions.session_id}.json", "rb").read()
    assert got["clean"] is True
    assert "📡 Synced to 127.0.0.1 || " in capsys.readouterr().out


@pytest.mark.parametrize("context", ["default", "unverified"])
def test_sync_refuses_unverified_peers(sessions, pipe, test_ca, capsys, context):
    if context == "unverified":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        sessions.ssl_context = ctx
    srv, t, got = _receiver(test_ca)
    sessions.sync_with_another_device("127.0.0.1", port=srv.getsockname()[1])
    _finish(srv, t, got)
    assert "❌ Sync failed: " in capsys.readouterr().out
    assert not got.get("data")


def test_sync_to_a_silent_listener_is_bounded(sessions, pipe, test_ca, capsys):
    sessions.ssl_context = ssl.create_default_context(cafile=test_ca["ca"])
    sessions.sync_timeout = 0.3
    srv, t, got = _receiver(test_ca, silent=True)
    sessions.sync_with_another_device("127.0.0.1", port=srv.getsockname()[1])
    _finish(srv, t, got)
    assert "❌ Sync failed: " in capsys.readouterr().out


@pytest.mark.parametrize("answers, expected, file", [
    (["1", "mem"], "🚀 mem successfully exported as json!", "mem.json"),
    (["1", ""], "[-] Invalid filename!", None),
    ([" 1", "mem"], "[-] Invalid options! ", None),
    (["2", "missing"], "[-] Warning! Error detected during session availability: ", None),
    (["3", ""], None, None),
    (["4", ""], "[-] No available sessions! ", None),
    ([], "[-] Warning! Error detected during session availability: ", None),
])
def test_session_menu(sessions, pipe, monkeypatch, capsys, answers, expected, file):
    prompts = []
    feed = iter(answers)

    def fake_input(prompt):
        prompts.append(prompt)
        try:
            return next(feed)
        except StopIteration:
            raise EOFError("no more input")

    monkeypatch.setattr("builtins.input", fake_input)
    assert pipe._cross_session_availability() is None
    out = capsys.readouterr().out
    if expected:
        assert expected in out
    if answers[:1] == ["3"]:
        assert not any("filename" in p for p in prompts) and not os.listdir(".")
    if file:
        assert os.path.exists(file)
