"""An LSTM regression survives a restart whatever the targets' units: an engine fitted and
calibrated on targets in the millions keeps its residuals, quantiles and label bins in those
units, is saved, and a new process restores it and answers as the first one did."""
import textwrap

import numpy as np

SCRIPT = textwrap.dedent(
    """
    import contextlib, io, json, sys
    import numpy as np
    out, role, name = sys.argv[1], sys.argv[2], sys.argv[3]
    log = io.StringIO()
    rng = np.random.default_rng(7)
    X = rng.uniform(0.0, 1.0, (48, 6, 1))
    Y = 1e6 + 4e6 * X.mean(axis=(1, 2))            # targets from 1e6 to 5e6
    probes = X[-5:]
    with contextlib.redirect_stdout(log):
        import CorvantisIntegratedModule as cim
        p = cim.IntegratedPipeline(memory_name=name)
        p.autonomous = True
        if role == "train":
            p.initialize_lstm_model(input_size=1, hidden_size=8, output_size=1)
            engine = cim.LSTMEngine(p, p.network_model, n_samples=12)
            p.lstm_engine = engine
            engine.fit_stm(X[:36], Y[:36], epochs=3, lr=0.01)
            engine.calibrate(X[36:], Y[36:])
            p.cache["label_bins"] = engine.derive_bins_from_data(Y)
            p.save_weights(name)
            loaded = None
        else:
            loaded = bool(p.load_model_memory()[0])
        engine = p.lstm_engine
        forward = [np.asarray(p.network_model.forward(x)[0], dtype=float).tolist() for x in probes]
        answers = []
        for x in probes:
            np.random.seed(3)
            answers.append(engine.predict(x, label_bins=p.cache["label_bins"]))
    with open(out + ".json", "w") as f:
        json.dump({"loaded": loaded, "report": getattr(p.storage, "last_restore", None),
                   "forward": forward, "answers": repr(answers),
                   "calibration": [engine.residual_mean, engine.residual_std,
                                   sorted((float(k), list(v)) for k, v in engine.quantiles.items())],
                   "bins": repr(p.cache["label_bins"]), "log": log.getvalue()[-4000:]}, f)
    """
)


def test_an_lstm_regression_in_the_millions_restores_in_a_new_process(run_role):
    _, first = run_role(SCRIPT, "train", "train", "millions")
    assert "LSTM weights saved!" in first["log"] and "Cant save" not in first["log"], first["log"]
    assert abs(first["calibration"][0]) > 1e5  # the residuals are in the targets' units
    _, second = run_role(SCRIPT, "restore", "restore", "millions")
    assert second["loaded"] is True and not second["report"]["refused"], second["log"]
    assert "lstm" in second["report"]["restored"] and "pipeline_state" in second["report"]["restored"]
    np.testing.assert_array_equal(second["forward"], first["forward"])
    assert second["calibration"] == first["calibration"]
    assert second["bins"] == first["bins"]
    assert second["answers"] == first["answers"]
