"""Two fits of the same titles and seeds, each in a fresh interpreter with its own string
hashing, give the same models: every member array, the ensemble's member weights and the
answers on titles training never saw agree bit for bit."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

BENCH = os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench")

# One fit as a user writes it: Python's and NumPy's generators seeded, the README's recipe (or
# the pairs form) on a few dozen titles, then answers for titles of another draw. Every NumPy
# array the members hold is written out, with the member weights the ensemble measured.
FIT = textwrap.dedent("""
    import contextlib, io, json, random, sys
    import numpy as np
    sys.path.insert(0, sys.argv[3])
    from title_data import make_titles
    import CorvantisIntegratedModule as cim

    form, out = sys.argv[1], sys.argv[2]
    random.seed(0)
    np.random.seed(0)
    data = make_titles(60, seed=3)
    new = [t for t, _ in make_titles(20, seed=9)]
    label_map = {k: i for i, k in enumerate(sorted({k for _, k in data}))}
    with contextlib.redirect_stdout(io.StringIO()):
        p = cim.IntegratedPipeline(memory_name="repeat_" + form)
        p.autonomous = True
        p.mlp_training_epochs, p.mlp_lr = 20, 0.1
        p.transformer_training_epochs = 4
        if form == "recipe":
            p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[32], seed=0)
            X = p.data_preparation([t for t, _ in data])[1]
            p.integrated_training(X=X, y=np.array([label_map[k] for _, k in data]), label_map=label_map)
        else:
            p.integrated_training(titles=data, label_map=label_map)
        rows = np.asarray(p.prediction_batch(new))
        link = getattr(p, "distribution", None)
        if link is not None:
            link.stop()

    arrays = {"answers": rows}
    def keep(prefix, obj):
        for name, value in sorted((getattr(obj, "__dict__", None) or {}).items()):
            if isinstance(value, np.ndarray) and value.dtype.kind in "fiub":
                arrays[prefix + name] = value
    for i, layer in enumerate(p.model3.layers):
        keep("mlp.%d." % i, layer)
    keep("transformer.", p.model2)
    engine = getattr(p, "lstm_engine", None)
    if engine is not None:
        keep("lstm.", engine)
        keep("lstm.network.", getattr(engine, "model", None))
        keep("lstm.cell.", getattr(getattr(engine, "model", None), "cell", None))
    np.savez(out, **arrays)
    with open(out + ".json", "w") as f:
        json.dump({"member_weights": p.ensemble.member_weights, "label_map": p.label_map}, f)
""")


def fit_in_fresh_process(tmp_path, form, hash_seed):
    """Runs one fit in a new interpreter whose str hashing is seeded with `hash_seed`
    (None: left random); its arrays and records."""
    folder = tmp_path / ("%s_%s" % (form, hash_seed))
    folder.mkdir()
    env = dict(os.environ, CIM_DB_DIR=str(folder))
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.pop("PYTHONHASHSEED", None)
    if hash_seed is not None:
        env["PYTHONHASHSEED"] = str(hash_seed)
    out = str(folder / "fit.npz")
    done = subprocess.run([sys.executable, "-c", FIT, form, out, os.path.abspath(BENCH)], cwd=folder, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    import json
    with np.load(out) as saved:
        arrays = {k: saved[k] for k in saved.files}
    with open(out + ".json") as f:
        return arrays, json.load(f)


@pytest.mark.parametrize("form", ["recipe", "pairs"])
def test_two_fits_of_the_same_titles_and_seeds_give_the_same_models(tmp_path, form):
    first, first_records = fit_in_fresh_process(tmp_path, form, 1)
    second, second_records = fit_in_fresh_process(tmp_path, form, 2)
    assert first_records == second_records
    # The Transformer trained and its output projection was shaped from the data: the draw
    # that once came from a generator no seed reached.
    assert "transformer.W_o" in first and np.ptp(first["transformer.W_o"]) > 0
    assert any(k.startswith("mlp.") for k in first)
    assert sorted(first) == sorted(second)
    differing = {k: (first[k].shape, second[k].shape) if first[k].shape != second[k].shape
                 else float(np.max(np.abs(first[k].astype(float) - second[k].astype(float))))
                 for k in first if not np.array_equal(first[k], second[k])}
    assert not differing, differing
