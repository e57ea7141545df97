"""Building the hub: settings, collaborators, the port, the stored memory and "local"."""
import datetime
import os
import ssl
import sqlite3

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


@pytest.fixture
def build(in_tmp, monkeypatch):
    """Builds pipelines whose store lives in the test's folder, with caller TLS contexts."""
    real_store = cim.ModelStorage
    db = os.path.join(str(in_tmp), "store.db")

    class Store(real_store):
        def __init__(self, pipeline, memory_name, db_path="activity_log.db"):
            super().__init__(pipeline, memory_name, db_path=db)

    monkeypatch.setattr(cim, "ModelStorage", Store)
    monkeypatch.delenv("AGENT_PORT", raising=False)
    contexts = dict(ssl_context=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER),
                    client_ssl_context=ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT), secret_key="k" * 64)

    def make(*args, **kwargs):
        return cim.IntegratedPipeline(*args, **{**contexts, **kwargs})

    make.db = db
    make.contexts = contexts
    return make


def test_defaults_lines_and_the_local_record(build, capsys):
    p = build()
    out = capsys.readouterr().out
    assert out.startswith("[= MEMORY =] Initializing IntegratedPipeline with memory name: agent_memory")
    assert "[= PORT =] IntegratedPipeline initialized on port 5555" in out
    expected = {"memory_name": "agent_memory", "port": 5555, "manager": None, "input_size": 1, "hidden": 32,
                "dropout_rate": 0.1, "max_size": 500, "error_decay": 0.85, "mlp_lr": 0.01, "lstm_lr": 0.05,
                "trained": False, "knn_tf": None, "use_lstm": False, "_PAD_IDX": 0, "_UNK_IDX": 1,
                "_SPECIAL_TOKENS": {"[PAD]": 0, "[UNK]": 1}, "model2": None, "model3": None,
                "use_transformer": True, "autonomous": False, "_cache_save_count": 0, "_prob_save_count": 0,
                "temperature": 1.0, "max_seq_len": 16, "timeout": 120, "confidence_threshold": 0.45,
                "n_hash_dim": 1024, "hash_analyzer": "char_wb", "hash_ngram_range": (2, 5), "vocab": {}, "cache": {}, "memory": {}, "hashing_vectorizer": None}
    for name, value in expected.items():
        assert getattr(p, name) == value, name
    assert not hasattr(p, "label_map") and 0 <= p.agent_id <= 10000
    assert p.tfidf.max_features == 70 and type(p.standard_scaler).__name__ == "StandardScaler"
    assert p.mlp is not p.focused_mlp and isinstance(p.batcher, cim.AutoBatcherAutomation)
    assert isinstance(p.accurate_cache_lookup, cim.AccurateAnswerCache) and p.accurate_cache_lookup.max_size == 500
    local = p.distribution.remote_agents["local"]
    assert {k: local[k] for k in ("sock", "host", "port", "trust", "failures")} == {
        "sock": None, "host": "localhost", "port": 5555, "trust": 1.0, "failures": 0}
    assert isinstance(local["last_seen"], datetime.datetime)
    assert p.ssl_context is build.contexts["ssl_context"]          # caller contexts are kept


@pytest.mark.parametrize("agent_port, env, expected", [
    (5001, None, 5001), (0, "6000", 6000), (None, "6000", 6000), ("7000", None, 7000),
    (None, None, 5555),
])
def test_ports(build, monkeypatch, agent_port, env, expected):
    if env:
        monkeypatch.setenv("AGENT_PORT", env)
    assert build(agent_port=agent_port).port == expected


@pytest.mark.parametrize("agent_port, env, name", [
    (70000, None, "agent_port"), ("http", None, "agent_port"), (True, None, "agent_port"),
    (None, "port", "AGENT_PORT"), (None, "0", "AGENT_PORT"),
])
def test_bad_ports_fail_before_any_component(build, monkeypatch, agent_port, env, name):
    if env:
        monkeypatch.setenv("AGENT_PORT", env)
    built = []
    monkeypatch.setattr(cim, "LSTMNetwork", lambda *a, **k: built.append(1))
    with pytest.raises(ValueError, match=name):
        build(agent_port=agent_port)
    assert built == []


def test_second_init_changes_nothing(build, capsys):
    p = build("mem", agent_port=5001)
    store = p.storage
    capsys.readouterr()
    p.__init__("other", agent_port=6001)
    out = capsys.readouterr().out.splitlines()
    assert out == ["[= MEMORY =] Initializing IntegratedPipeline with memory name: other",
                   "[===] IntegratedPipeline already initialized, reusing..."]
    assert p.memory_name == "mem" and p.port == 5001 and p.storage is store


def test_stored_memory_kept_or_reset(build, capsys, monkeypatch):
    p = build("mem")
    p.storage.save_model_dict("mem", {"TP": [[1, 2], [0.5, 0.5]]}, "Pipeline", "probs")
    p.storage.save_model_dict("mem", {"att": [1.0]}, "Transformer", "attn")
    q = build("mem")
    out = capsys.readouterr().out
    assert "|| Found Matched Memory: mem!" in out and "TP" in q.memory
    # a memory judged "unexpected" is reset; the attention rows of the name stay active
    q.storage.save_model_dict("mem", {"bad": b"x"}, "Pipeline", "probs")
    monkeypatch.setattr(cim.IntegratedPipeline, "is_memory_corrupted", lambda self, memory, num_classes=None: (
        True, "Unexpected memory type: bytes", "Clear and reinitialize memory"))
    r = build("mem")
    out = capsys.readouterr().out
    assert "[!] Unexpected shape in memory - resetting memory" in out and r.memory == {}
    con = sqlite3.connect(build.db)
    assert con.execute("select count(*) from model_attn_storage where memory_name='mem' and is_active=1").fetchone()[0] == 1
    assert con.execute("select count(*) from model_storage where memory_name='mem' and is_active=1").fetchone()[0] == 0
