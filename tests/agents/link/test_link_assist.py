"""Peer assistance: the entry's branches, the local peer memory sync and the presence store, on a
real model store (SQLite in a temporary folder) and, for the fallback sync, a second link over
mutual TLS on 127.0.0.1."""
import sqlite3

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

SELF_ATTN = np.array([[0.0, 1.2], [0.0, 1.2]])
PEER_ATTN = [[0.2, 0.8], [0.1, 0.9]]
TARGETS = [[0, 1], [0, 1]]


def presence_rows(link):
    con = sqlite3.connect(link.pipeline.storage.db_path)
    rows = con.execute("SELECT model_type, model_data, is_active FROM model_storage WHERE memory_name = ?",
                       ("mem::peer_presence",)).fetchall()
    con.close()
    return rows


def store_peer_memory(link, attn=PEER_ATTN, targets=TARGETS):
    link.pipeline.storage.save_peer_needs_dict("mem", attn, targets, ["agent-x"])


@pytest.fixture
def failures(assist_link):
    sent = []
    assist_link.report_failure = lambda *args: sent.append(args)
    return sent


def ask(link, probs, type="DevicePeer", agreement=False, self_attn=SELF_ATTN):
    return link._handle_peer_agent_request(probs, self_attn, [[1, 2], [3, 4]], type=type, agreement=agreement)


def test_device_peer_calibrates_and_stores_the_result(assist_link, failures, capsys):
    store_peer_memory(assist_link)
    assist_link.temporary_agent_id = "127.0.0.1:4000"
    probs = np.array([[0.1, 0.9], [0.3, 0.7]])
    kept = probs.copy()
    got = ask(assist_link, probs)
    np.testing.assert_allclose(got, [[0.0952, 0.9048], [0.2410, 0.7590]], atol=5e-5)
    np.testing.assert_array_equal(probs, kept)
    out = capsys.readouterr().out.splitlines()
    assert "[||] Connection established and permitted with peer agent: 127.0.0.1:4000" in out
    assert "[||] Successfully calibrate probs with previous Peer using database!" in out
    assert "✅ Saved local peer presence: mem" in out
    assert assist_link.query_node.asked == ["127.0.0.1:4000"]
    (model_type, data, active), = presence_rows(assist_link)
    assert model_type == "peer_presence" and active == 1
    np.testing.assert_allclose(assist_link.pipeline.storage.load_model_dict("mem::peer_presence"), got)
    assert failures == []


@pytest.mark.parametrize("setup, type, line", [
    ("refused", "DevicePeer", "[-] Connection to peer agent None is not permitted, returning regular probs..."),
    (None, None, "[-] Invalid type..., returning regular probs..."),
    (None, "Elsewhere", "[-] Invalid type..., returning regular probs..."),
    (None, "DevicePeer", "[-] Invalid type..., returning regular probs..."),  # no stored peer memory
    (None, "ExternalPeer", "[-] Cant get viable components needed for processing request, returning regular probs..."),
    ("unreadable", "ExternalPeer", "[-] No valid in device peer memory id found in database for memory name: mem "
                                   "and error: The truth value of an array with more than one element is ambiguous. "
                                   "Use a.any() or a.all()"),
    ("beyond", "DevicePeer", "[-] Peer calibration gave back the regular probs, nothing stored"),
    ("no targets", "DevicePeer", "|| No stored peer targets yet, keeping the regular probs"),
])
def test_refusals_hand_back_the_callers_probs(assist_link, failures, capsys, setup, type, line):
    if setup == "refused":
        assist_link.query_node.allow = False
        store_peer_memory(assist_link)
    elif setup == "unreadable":
        assist_link.temporary_message = np.array([0.1, 0.2])
    elif setup == "beyond":
        store_peer_memory(assist_link, targets=[0, 0, 1])  # a class position the probs do not have
    elif setup == "no targets":
        store_peer_memory(assist_link, targets=None)  # a fresh agent's record: nothing to calibrate with
    probs = np.array([[0.5, 0.5], [0.4, 0.6]])
    assert ask(assist_link, probs, type=type) is probs
    out = capsys.readouterr().out.splitlines()
    assert line in out
    assert "[||] Successfully calibrate probs with previous Peer using database!" not in out
    assert presence_rows(assist_link) == [] and failures == []
    assert assist_link.query_node.peer_trust == 1.0
    if setup == "no targets":
        assert not any("Error" in line for line in out)


def test_uncertainty_gate_without_peer_targets_is_quiet(assist_link, capsys):
    probs = np.array([[0.5, 0.5]])
    assert assist_link.handle_peer_uncertainty(probs, None, SELF_ATTN, PEER_ATTN, None) is probs
    captured = capsys.readouterr()
    assert "Error" not in captured.out and "Traceback" not in captured.err


def test_external_peer_message(assist_link):
    assist_link.temporary_message = {"attn_weights": "[0.2 0.8] [0.1 0.9]", "target_preds": "[0 1]"}
    probs = np.array([[0.1, 0.9], [0.3, 0.7]])
    got = ask(assist_link, probs, type="ExternalPeer")
    np.testing.assert_allclose(got, [[0.0952, 0.9048], [0.2410, 0.7590]], atol=5e-5)
    assert len(presence_rows(assist_link)) == 1


def test_agreement_forwards_the_callers_own_attention(assist_link, failures):
    store_peer_memory(assist_link)
    probs = np.array([[0.5, 0.5], [0.4, 0.6]])
    got = ask(assist_link, probs, agreement=True)
    _, given, target, attn, ids = assist_link.pipeline.calls[-1]
    assert given is probs and attn is SELF_ATTN and target == TARGETS and ids == [[1, 2], [3, 4]]
    np.testing.assert_array_equal(got, np.full((2, 2), 0.5))
    assert len(presence_rows(assist_link)) == 1


def test_agreement_with_a_failing_request(assist_link, failures, capsys):
    store_peer_memory(assist_link)

    def broken(*args):
        raise RuntimeError("cannot forward")

    assist_link.process_peer_request = broken
    probs = np.array([[0.5, 0.5], [0.4, 0.6]])
    assert ask(assist_link, probs, agreement=True) is probs
    out = capsys.readouterr().out.splitlines()
    assert "[-] Error processing request: cannot forward, returning regular probs" in out
    assert "[||] Successfully calibrate probs with previous Peer using database!" not in out
    assert failures == [] and presence_rows(assist_link) == []


def test_a_retrieval_that_is_no_pair_is_reported(assist_link, failures, capsys):
    store_peer_memory(assist_link)
    assist_link.pipeline.storage.memory_retrieval = lambda *args, **kwargs: (1, 2, 3)
    probs = np.array([[0.5, 0.5]])
    assert ask(assist_link, probs) is probs
    assert "[-] Error handling request... too many values to unpack (expected 2), returning regular probs" in (
        capsys.readouterr().out.splitlines())
    assert failures == [(id(assist_link), "processing", "too many values to unpack (expected 2)")]
    assert presence_rows(assist_link) == []


# ---- sync and store ----

def test_sync_without_stored_peer_memory(assist_link, capsys):
    assert assist_link.sync_with_local_peer("mem") is False
    out = capsys.readouterr().out
    assert "Retrieved memory" not in out and "Synced" not in out
    assert assist_link.pipeline.memory == {"kept": 1}


def test_sync_with_the_stored_pair_falls_back_to_the_peer(assist_link, capsys):
    store_peer_memory(assist_link)
    asked = []
    assist_link.sync_memory_with_agent = lambda agent, name: asked.append((agent, name))
    assist_link.temporary_agent_id = "10.0.0.9:1234"
    assert assist_link.sync_with_local_peer("other-name") is True
    out = capsys.readouterr().out.splitlines()
    start = out.index("|| Retrieved memory, Samples: 2")
    assert out[start + 1] == "[=] Syncing with local peer memory data..."
    # The stored pair is no key-value data: asking the peer is the normal road, not an error.
    assert not any("Using sync memory function because of" in line for line in out)
    assert out[-1] == "✅ Synced with local peer: 0 memories"
    assert asked == [("10.0.0.9:1234", "other-name")]
    assert assist_link.pipeline.memory == {"kept": 1}


@pytest.mark.parametrize("retrieved, answer, added", [
    ({"kept": 5, "new": 2}, None, {"new": 2}),        # key-value data: only absent keys
    ((1, 2), {"kept": 9, "peer": [1]}, {"peer": [1]}),  # the fallback's key-value answer, merged alike
    ((1, 2), [("peer", 1)], {}),                        # an answer without key-value items adds nothing
])
def test_sync_merges_only_absent_keys(assist_link, capsys, retrieved, answer, added):
    store_peer_memory(assist_link)
    assist_link.pipeline.storage.memory_retrieval = lambda *args, **kwargs: retrieved
    assist_link.sync_memory_with_agent = lambda agent, name: answer
    assert assist_link.sync_with_local_peer("mem") is True
    assert assist_link.pipeline.memory == {"kept": 1, **added}
    assert capsys.readouterr().out.splitlines()[-1] == f"✅ Synced with local peer: {len(added)} memories"


@pytest.mark.parametrize("fault, line, result", [
    ("exists", "Local peer sync failed: store offline", False),
    ("fallback", "[-] Failed converting and syncing with peer, but memory exist is assured.", True),
])
def test_sync_failures(assist_link, capsys, fault, line, result):
    store_peer_memory(assist_link)

    def broken(*args, **kwargs):
        raise RuntimeError("store offline")

    if fault == "exists":
        assist_link.pipeline.storage.memory_exists = broken
    else:
        assist_link.sync_memory_with_agent = broken
    assert assist_link.sync_with_local_peer("mem") is result
    out = capsys.readouterr().out.splitlines()
    assert line in out
    if fault == "exists":
        assert out[-1] == "|| Memory Exist: False"


def test_presence_record_leaves_the_pipeline_memory_in_place(assist_link, capsys):
    storage = assist_link.pipeline.storage
    storage.save_model_dict("mem", {"pipeline": [1, 2]}, type="Pipeline", model_type="Pipeline")
    assert assist_link.save_to_local_peer("mem", np.array([[0.25, 0.75]])) is True
    assert "✅ Saved local peer presence: mem" in capsys.readouterr().out.splitlines()
    assert storage.load_model_dict("mem")["pipeline"] == [1, 2]
    assert storage.load_model_dict("mem::peer_presence") == [[0.25, 0.75]]
    assert presence_rows(assist_link)[0][0] == "peer_presence"


def test_presence_store_failure(assist_link, capsys):
    con = sqlite3.connect(assist_link.pipeline.storage.db_path)
    con.execute("DROP TABLE model_storage")
    con.commit()
    con.close()
    assert assist_link.save_to_local_peer("mem", np.array([[0.5, 0.5]])) is False
    out = capsys.readouterr().out.splitlines()
    # The store prints its own failure and gives no row id: that is no success.
    assert "[-] Cant save model memory due to: no such table: model_storage" in out
    assert out[-1] == "Save to local peer failed: the model store did not write the record"


def test_presence_store_that_raises(assist_link, capsys):
    def broken(*args, **kwargs):
        raise OSError("disk full")

    assist_link.pipeline.storage.save_model_dict = broken
    assert assist_link.save_to_local_peer("mem", np.array([[0.5, 0.5]])) is False
    assert capsys.readouterr().out.splitlines() == ["Save to local peer failed: disk full"]


# ---- the fallback sync against a second link over mutual TLS ----

KEY = "d" * 64
TOKEN = "assist-token"


def test_fallback_sync_over_mutual_tls(make_assist_link):
    server = make_assist_link("there.db", port=0, secret_key=KEY, shared_auth_token=TOKEN)
    client = make_assist_link("here.db", secret_key=KEY, shared_auth_token=TOKEN)
    server.pipeline.memory = {"mem": {"peer_key": [1, 2], "kept": 7}}
    server.start_server()
    try:
        sock = client.connect_to_agent("127.0.0.1", server.port)
        assert sock is not None and sock.version().startswith("TLS")
        client.temporary_agent_id = id(server)  # the registry key of the dialled peer
        store_peer_memory(client)
        assert client.sync_with_local_peer("mem") is True
        assert client.pipeline.memory == {"kept": 1, "peer_key": [1, 2]}
    finally:
        client.stop_server()
        server.stop_server()
