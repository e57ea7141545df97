"""Lines a training keeps back are kept for its own thread: the program's sys.stdout is never
replaced. Two trainings on two threads once swapped it in turn (contextlib's redirect), so the
main thread's lines went into a training's buffer, came out late or not at all, and the program
was left printing into a StringIO."""
import os
import re
import subprocess
import sys
import textwrap

BENCH = os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench")

# Two pipelines trained at once on two threads while the main thread prints numbered lines.
SCRIPT = textwrap.dedent("""
    import sys, threading
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    from title_data import make_titles
    import CorvantisIntegratedModule as cim

    own = sys.stdout
    data = make_titles(200, seed=3)
    label_map = {k: i for i, k in enumerate(sorted({k for _, k in data}))}
    y = np.array([label_map[k] for _, k in data])

    def pipeline(name):
        p = cim.IntegratedPipeline(memory_name=name)
        p.autonomous = True
        p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 12, 0.1, 2
        p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[16], seed=0)
        return p, p.data_preparation([t for t, _ in data])[1]

    errors = []
    def train(p, X):
        try:
            p.integrated_training(X=X, y=y, label_map=label_map)
        except BaseException as e:
            errors.append(repr(e))

    threads = [threading.Thread(target=train, args=pipeline(name)) for name in ("kept_a", "kept_b")]
    for t in threads:
        t.start()
    n = 0
    alive = threads
    while alive:
        print("<main %d>" % n)
        n += 1
        alive[0].join(0.002)
        alive = [t for t in threads if t.is_alive()]
    for t in threads:
        t.join()
    print("<main %d>" % n)
    print("MAIN-LINES", n + 1)
    print("SAME-STDOUT", sys.stdout is own)
    print("ERRORS", errors)
""")


def test_two_trainings_on_threads_leave_the_programs_stdout_and_lines_alone(tmp_path):
    env = dict(os.environ, CIM_DB_DIR=str(tmp_path))
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run([sys.executable, "-c", SCRIPT, os.path.abspath(BENCH)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)
    out = done.stdout
    assert done.returncode == 0, done.stderr[-3000:]
    assert "SAME-STDOUT True" in out
    assert "ERRORS []" in out
    # Every line the main thread printed reached its stream, once and in order: none waited in a
    # training's buffer.
    count = int(re.search(r"MAIN-LINES (\d+)", out).group(1))
    assert [int(k) for k in re.findall(r"<main (\d+)>", out)] == list(range(count))
    # Each training still keeps its MLP's lines back and shows them after the Transformer's: none
    # comes before the first Transformer line, and both trainings' come after it.
    lines = out.splitlines()
    started = [i for i, line in enumerate(lines) if "[+] MLP Training started" in line]
    allowed = [i for i, line in enumerate(lines) if "[=] Transformer Training allowed" in line]
    assert len(allowed) == 2
    assert len(started) >= 2 and min(started) > allowed[0]
    assert out.count("[>] All Model Trained!") == 2
