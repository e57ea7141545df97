"""A real pipeline trained on a few dozen titles answers every prediction road with labels
from its label map."""
import contextlib
import io
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

WORDS = {"work": ["report", "excel", "meeting", "budget"], "game": ["chess", "play", "level", "score"],
         "chat": ["message", "call", "friend", "reply"]}
LABELS = {"work": 0, "game": 1, "chat": 2}
RULES = [(w, label) for label, ws in WORDS.items() for w in ws]


def titles(n, seed):
    rng = np.random.default_rng(seed)
    out = []
    for i in range(n):
        label = list(WORDS)[i % 3]
        out.append((" ".join(rng.choice(WORDS[label], 2, replace=False)) + " " + rng.choice(["new", "my", "today"]),
                    label))
    return out


@pytest.fixture
def trained(real_pipe, in_tmp):
    train = titles(36, seed=0)
    (in_tmp / "labels.csv").write_text("title,label\n" + "".join(f"{t},{l}\n" for t, l in train))
    p = real_pipe
    if not hasattr(p.distribution, "_handle_peer_agent_request"):
        # a link without the peer-memory request on this tree: it answers what it is given,
        # as a device without peers does
        p.distribution._handle_peer_agent_request = (
            lambda probs, attn_weights, input_ids, type="DevicePeer", agreement=None: probs)
    p.transformer_training_epochs, p.mlp_training_epochs, p.lstm_training_epochs = 2, 30, 2
    with contextlib.redirect_stdout(io.StringIO()):
        p.integrated_training(titles=[t for t, _ in train], rules=RULES, label_map=LABELS)
        manager = cim.PipelinePredictionManager(p, "labels.csv")
    assert p.model3 is not None and p.model2 is not None
    return p, manager


def test_every_road_answers_from_the_label_map(trained, capsys):
    p, manager = trained
    held_out = titles(9, seed=1)
    batch = [t for t, _ in held_out]
    regular = manager.regular_prediction_method(batch, LABELS, RULES)
    label, conf = manager.simple_pass_prediction(p, batch, LABELS, RULES)
    results, adv_label, adv_conf = manager.advanced_prediction_method(held_out, LABELS, RULES)
    one, one_label, one_conf = manager.advanced_prediction_method([batch[0]], LABELS, RULES)
    text = capsys.readouterr().out
    assert "Error in advanced prediction method" not in text and "Error during robust prediction" not in text
    assert [r["predicted"] for r in regular] and all(r["predicted"] in LABELS for r in regular)
    assert label in LABELS and 0.0 <= conf <= 1.0
    # every sample given is a sample predicted, in order, each with a label of the map
    assert [r["title"] for r in results] == batch
    assert all(r["predicted"] in LABELS for r in results)
    assert adv_label in LABELS and 0.0 <= float(adv_conf) <= 1.0
    assert one_label in LABELS and 0.0 <= float(one_conf) <= 1.0


def test_the_explainability_report_is_handed_the_texts_of_its_own_rows(trained, capsys):
    p, manager = trained
    held_out = titles(4, seed=2)
    before = p.texts
    assert len(before) != len(held_out)                 # the last encoding was of other texts
    # the report itself, as the ensemble's agreement step calls it for this call's rows
    ensemble = p.ensemble
    rows = np.full((4, 3), 1 / 3)
    explained = []
    ensemble.explainability_prediction_batch = lambda texts, *a, **k: explained.append(list(texts)) or []
    ensemble.modular_attention_saving = lambda *a, **k: None
    roads_call = manager.advanced_prediction_method

    def during_the_call(*args, **kwargs):
        ensemble.credibility_summarized_prediction(np.zeros((4, 8)), rows, rows, None, type="pipeline")
        return original_mlp(*args, **kwargs)

    original_mlp = p.model3.forward
    p.model3.forward = during_the_call
    try:
        roads_call(held_out, LABELS, RULES)
    finally:
        del p.model3.forward
    out = capsys.readouterr().out
    assert "Explainability report skipped" not in out
    assert explained and explained[0] == [t for t, _ in held_out]
    # the pipeline's own texts stay, and nothing of the call is left on it
    assert p.texts is before and not hasattr(p, "_row_texts")


# A caller's or a peer's slow rules: the road answers within the rules' time bound, other
# threads keep running, and the ordinary rules beside them still label.
SLOW_RULES = [("a*" * 10 + "b", "chat"), ("(a|aa)+c", "game"), (r"\w*\w*\w*\w*x", "chat"), ("(?:a?){32}a{32}", "game")]
SLOW_TITLES = ["a" * 32, "a" * 40, "budget report today"]


def test_slow_rules_on_the_advanced_road_end_within_the_bound(trained, capsys, ticker):
    p, manager = trained
    with ticker() as tick:
        results, label, conf = manager.advanced_prediction_method(SLOW_TITLES, LABELS, SLOW_RULES + RULES)
    out = capsys.readouterr().out
    assert tick.seconds < 30 and tick.ticks >= 10
    assert "Error in advanced prediction method" not in out
    assert [r["title"] for r in results] == SLOW_TITLES and all(r["predicted"] in LABELS for r in results)
    assert label in LABELS and "ran past its time bound" in out


class AdmitAll:
    def __init__(self, pipeline, memory_name, storage):
        pass

    def _establish_peer_nodes(self, peer):
        return True


class Peer:
    use_transformer = False

    def __init__(self):
        self.memory = {}
        self._memory_lock = __import__("threading").RLock()


def test_a_peers_slow_rules_on_the_link_end_within_the_bound(trained, monkeypatch, capsys, ticker):
    p, manager = trained
    monkeypatch.setattr(cim, "QueryNode", AdmitAll)
    key, token = "c" * 64, "deployment-token"
    server = cim.AgentDistributedInference(p, "store", "mem", port=0, secret_key=key, shared_auth_token=token)
    server.predict_manager = manager
    server.start_server()
    client = cim.AgentDistributedInference(Peer(), "store", "mem", secret_key=key, shared_auth_token=token)
    try:
        assert client.connect_to_agent("127.0.0.1", server.port) is not None
        send = client._send_message
        # the peer's advanced request: its own titles, label map and rules, as JSON carries them
        client._send_message = lambda sock, m: send(sock, {**m, "test_titles": SLOW_TITLES, "label_map": LABELS,
                                                           "rules": [list(r) for r in SLOW_RULES + RULES]})
        with ticker() as tick:
            answer = client.request_prediction_direct(id(server), "x", timeout=60)
        assert tick.seconds < 30 and tick.ticks >= 10
        assert "error" not in answer, answer
        assert answer["prediction"] in LABELS and len(answer["probabilities"]) == len(SLOW_TITLES)
        assert "ran past its time bound" in capsys.readouterr().out
    finally:
        client.stop_server()
        server.stop_server()


# A new process that restores the pipeline's last save from the same store, then asks the
# advanced road about one title: whether the verified answer of the save's models is used.
RESTORE = textwrap.dedent("""
    import contextlib, io, json, ssl, sys
    import CorvantisIntegratedModule as cim
    db, name, title, labels, rules = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4]), json.loads(sys.argv[5])
    base = cim.ModelStorage

    class Store(base):
        def __init__(self, pipeline, memory_name, db_path="activity_log.db"):
            super().__init__(pipeline, memory_name, db_path=db)

    cim.ModelStorage = Store
    log = io.StringIO()
    with contextlib.redirect_stdout(log):
        p = cim.IntegratedPipeline(memory_name=name, ssl_context=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER),
                                   client_ssl_context=ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT), secret_key="k" * 64)
        p.autonomous = True
        loaded = p.load_model_memory()
        manager = cim.PipelinePredictionManager(p, "labels.csv")
        _, label, confidence = manager.advanced_prediction_method([title], labels, [tuple(r) for r in rules])
        p.distribution.stop()
    print(json.dumps({"loaded": bool(loaded[0]), "label": label, "verified": "Using verified cache" in log.getvalue(),
                      "entries": len(p.accurate_cache_lookup.cache)}))
""")


def test_a_verified_answer_stands_only_while_the_models_that_made_it_answer(trained, in_tmp, capsys):
    p, manager = trained
    title = "budget meeting report"
    records, _, _ = manager.advanced_prediction_method([title], LABELS, RULES)
    first = records[0]["predicted"]
    # the caller confirms the answer: it becomes a verified one, and the next call takes it
    manager.advanced_prediction_method([(title, first)], LABELS, RULES)
    _, label, _ = manager.advanced_prediction_method([title], LABELS, RULES)
    assert "Using verified cache" in capsys.readouterr().out and label == first
    with contextlib.redirect_stdout(io.StringIO()):
        p.save_weights(p.memory_name)
    # the MLP is taught the title as another class: the answer verified for the models
    # before stands for them no more
    other = next(lab for lab in LABELS if lab != first)
    X = p.data_preparation([title] * 8)[1]
    with contextlib.redirect_stdout(io.StringIO()):
        assert p.train_mlp_model(X=X, y=np.full(8, LABELS[other]), label_map=LABELS, train_epochs=80, lr=0.1,
                                 verbose=False)
    assert p.predict_single(title)["prediction"] == other
    capsys.readouterr()
    _, label, _ = manager.advanced_prediction_method([title], LABELS, RULES)
    assert "Using verified cache" not in capsys.readouterr().out
    assert label == other and p.accurate_cache_lookup.cache == {}

    # A new process restoring the save made before the retraining has those models again,
    # and with them their verified answer.
    env = dict(os.environ, CIM_DB_DIR=str(in_tmp), PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("AGENT_PORT", None)
    done = subprocess.run([sys.executable, "-c", RESTORE, str(in_tmp / "store.db"), p.memory_name, title,
                           json.dumps(LABELS), json.dumps(RULES)],
                          cwd=in_tmp, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    restored = json.loads(done.stdout.strip().splitlines()[-1])
    assert restored == {"loaded": True, "label": first, "verified": True, "entries": 1}


def test_a_verified_answer_without_the_identity_of_its_models_is_not_used(trained, capsys):
    """What an older save brought: verified entries that name no models."""
    p, manager = trained
    title = "chess play level"
    records, _, _ = manager.advanced_prediction_method([title], LABELS, RULES)
    manager.advanced_prediction_method([(title, records[0]["predicted"])], LABELS, RULES)
    entries = list(p.accurate_cache_lookup.cache.values())
    assert len(entries) == 1
    entries[0].pop("_answer_models")
    capsys.readouterr()
    manager.advanced_prediction_method([title], LABELS, RULES)
    assert "Using verified cache" not in capsys.readouterr().out


def test_models_agree_only_when_the_two_models_top_classes_agree(trained, capsys):
    p, manager = trained
    # the pipeline's best rows weigh the Transformer: its own class and the MLP's may then differ
    p.ensemble.member_weights = {"transformer": 0.5, "mlp": 0.5, "lstm": 0.0}
    results, _, _ = manager.advanced_prediction_method(titles(30, seed=3), LABELS, RULES)
    capsys.readouterr()
    table = [(r["mlp_prediction"], r["transformer_prediction"], r["models_agree"]) for r in results]
    assert len(table) == 30
    assert [agree for _, _, agree in table] == [mlp == trans for mlp, trans, _ in table], table
    assert any(mlp != trans for mlp, trans, _ in table), table  # the table holds disagreements
