"""A program that ends while the serving layer, a queue, a deployment, a fallback agent, a model's
own training or prediction, or a spiking training runs on daemon threads exits with its own
status and prints no traceback: every such entry goes through the exit door, long-lived loops
take it per step, and a request that the exit ends says so in a line, not a traceback."""
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[1]
BENCH = TESTS.parent / "bench"

PROLOGUE = textwrap.dedent(
    """
    import asyncio, io, sys, threading, time
    from datetime import datetime
    import numpy as np
    sys.path.insert(0, {bench!r})
    from title_data import make_titles
    sys.stdout = io.StringIO()   # the entries' console lines are not what this looks at
    import CorvantisIntegratedModule as cim
    data = [(t, lab) for t, lab in make_titles(400, 3) if lab in {classes!r}]
    titles = [t for t, _ in data][:50]
    name = {name!r}

    def restored():
        p = cim.IntegratedPipeline(memory_name=name)
        p.autonomous = True
        assert p.load_model_memory()[0]
        return p

    def manager(p):
        m = cim.PipelineAsyncManager(p, "PM", security_level=cim.SecurityLevel.DEVELOPMENT)
        m.config.max_cpu_percent = 100
        assert m.start()
        return m
    """
)

# Each case builds what it needs, then defines `bodies`: the loops the daemon threads run.
CASES = {
    "manager_predict_batch": """
        m = manager(restored())
        def body():
            while True:
                m.predict_batch(titles[:8])
        bodies = [body] * 4
    """,
    "manager_predict": """
        m = manager(restored())
        def body():
            while True:
                for t in titles:
                    m.predict(t)
        bodies = [body] * 4
    """,
    "manager_runs": """
        p = restored()
        m = manager(p)
        X = p.data_preparation(titles[:6])[1]
        payload = {"test_titles": titles[:6], "label_map": {lab: i for i, lab in enumerate(p.label_map)},
                   "rules": []}
        def runs():
            while True:
                m.prediction_method(payload, X, None, chunk_size=2, max_predictions=3)
        def single_pass():
            while True:
                m.single_pass_predict_batch(titles[:6], 10.0)
        bodies = [runs, single_pass, runs, single_pass]
    """,
    "mlp_train_and_predict": """
        rng = np.random.default_rng(0)
        X, y = rng.random((400, 32)), rng.integers(0, 4, 400)
        def body():
            net = cim.MLP.from_sizes(32, [64], 4, seed=1)
            while True:
                net.train(X, y, epochs=3, verbose=False)
                net.prediction(X)
        bodies = [body] * 3
    """,
    "threaded_queue": """
        q = cim.ThreadedMessageQueue(max_size=100, worker_threads=2)
        q.register_handler("echo", lambda message: message.payload)
        q.start()
        def body():
            i = 0
            while True:
                i += 1
                q.publish(cim.Message(threading.current_thread().name + str(i), "echo", "t", "q", {"n": i},
                                      datetime.now()), timeout=5.0)
        bodies = [body] * 3
    """,
    "deployment": """
        d = cim.CohesiveAgentDeployment(restored(), name, "labels.csv", "title", "label",
                                        security_level="DEVELOPMENT", enable_peers=False)
        d.async_manager.config.max_cpu_percent = 100
        asyncio.run(d.start())
        def body():
            while True:
                for t in titles:
                    d.predict_sync(t, method="simple")
        bodies = [body] * 3
    """,
    "fallback_agent": """
        agent = cim.ConsecutivePeerAgent("exit", 0, "k" * 32, None, restored())
        def body():
            while True:
                for t in titles:
                    asyncio.run(agent.predict_local(t))
        bodies = [body] * 3
    """,
    # The link's local answer: the pipeline's own prediction, asked of the link by name.
    "link_local_answer_road": """
        p = restored()
        def body():
            while True:
                for t in titles:
                    p.distribution.request_prediction("local", t)
        bodies = [body] * 3
    """,
    "spiking_training": """
        def body():
            rng = np.random.default_rng(1)
            X = rng.random((64, 16))
            y = (X[:, 0] > X[:, 1]).astype(int)
            net = cim.SNNNetwork([cim.LIFDenseLayer(16, 64, rng=rng), cim.ReadoutLayer(64, 2, rng=rng)], rng=rng)
            opt = cim.Adam(lr=0.01)
            spikes = (rng.random((20, 64, 16)) < X).astype(float)
            while True:
                net.train_step(spikes, y, opt, max_grad_norm=5.0)
        bodies = [body] * 3
    """,
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_program_ending_with_an_entry_in_flight_exits_with_its_own_status(exit_store, case, tmp_path, ends_in_flight):
    folder, names, name = exit_store
    (tmp_path / "labels.csv").write_text("title,label\n" + "".join(f"t{i},{lab}\n" for i, lab in enumerate(names)))
    ends_in_flight(PROLOGUE.format(bench=str(BENCH), classes=names, name=name) + textwrap.dedent(CASES[case]),
                   env={"CIM_DB_DIR": str(folder)})


# Requests that the exit cuts short: where each kind tells it, and the loop its threads run.
CUT_SHORT = {
    # Queued requests: the manager's own line, on its log (stderr).
    "predict_async": ("stderr", """
        def body():
            while True:
                for t in titles:
                    m.predict_async(t)
                time.sleep(0.01)
    """),
    # Requests on the callers' own threads: the predict function's line, on the console.
    "predict": ("stdout", """
        def body():
            while True:
                for t in titles:
                    m.predict(t)
    """),
}


@pytest.mark.parametrize("case", list(CUT_SHORT))
def test_requests_the_exit_cuts_short_are_told_in_one_line(exit_store, tmp_path, case):
    """Requests of the manager that the exit cuts short end alike: one line for all of them,
    on a line of its own, none per request, and no traceback."""
    import os
    import subprocess

    folder, names, name = exit_store
    stream, body = CUT_SHORT[case]
    script = PROLOGUE.format(bench=str(BENCH), classes=names, name=name) + textwrap.dedent("""
        sys.stdout = sys.__stdout__
        m = manager(restored())
    """) + textwrap.dedent(body) + textwrap.dedent("""
        for _ in range(3):
            threading.Thread(target=body, daemon=True).start()
        time.sleep(0.8)
        sys.exit(0)
    """)
    path = tmp_path / "cut_short.py"
    path.write_text(script)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), CIM_DB_DIR=str(folder))
    for _ in range(2):
        done = subprocess.run([sys.executable, str(path)], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr[-3000:]
        assert "Traceback" not in done.stderr, done.stderr[-3000:]
        assert "Async request failed" not in done.stderr, done.stderr[-3000:]
        told = [line for line in getattr(done, stream).splitlines() if "The program is ending" in line]
        assert len(told) <= 1, told
        assert all(line.startswith("[-] ") for line in told), told   # a line of its own
