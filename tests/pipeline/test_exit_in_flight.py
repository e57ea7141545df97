"""A program that ends while roads run on daemon threads exits with its own status: its exit
waits briefly for the roads in flight, a road entered after that parks at its door, the threads
the interpreter stops during its finalisation are parked, never unwound through native frames,
and nothing the finalisation waits on is left held by them."""
import sys
import textwrap
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"

# Each script restores the saved pipeline (the training road trains instead), starts the road
# on daemon threads, lets them run and ends the program with the status given.
PROLOGUE = textwrap.dedent(
    """
    import io, sys, threading, time
    import numpy as np
    sys.path.insert(0, {bench!r})
    from title_data import make_titles
    sys.stdout = io.StringIO()   # the roads' console lines are not what this looks at
    import CorvantisIntegratedModule as cim
    data = [(t, lab) for t, lab in make_titles(400, 3) if lab in {classes!r}]
    label_map = {{lab: i for i, lab in enumerate({classes!r})}}
    titles = [t for t, _ in data][:50]

    def restored():
        p = cim.IntegratedPipeline(memory_name={name!r})
        p.autonomous = True
        assert p.load_model_memory()[0]
        return p

    def train(name):
        p = cim.IntegratedPipeline(memory_name=name)
        p.autonomous = True
        p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 10, 0.1, 1
        p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[16])
        X = p.data_preparation([t for t, _ in data])[1]
        p.integrated_training(X=X, y=np.array([label_map[lab] for _, lab in data]), label_map=label_map)
    """
)

ROADS = {
    "prediction_batch": """
        p = restored()
        def body():
            while True:
                p.prediction_batch(titles)
        bodies = [body]
    """,
    "predict_single": """
        p = restored()
        def body():
            while True:
                for t in titles:
                    p.predict_single(t)
        bodies = [body]
    """,
    "integrated_training": """
        def body():
            while True:
                train("exit_in_flight_training")
        bodies = [body]
    """,
    "several_roads_at_once": """
        p, q = restored(), restored()
        m = cim.PipelineAsyncManager(p, "PM", security_level=cim.SecurityLevel.DEVELOPMENT)
        m.config.max_cpu_percent = 100
        assert m.start()
        def batch():
            while True:
                q.prediction_batch(titles)
        def single():
            while True:
                for t in titles:
                    p.predict_single(t)
        def manager():
            while True:
                for t in titles:
                    m.predict(t)
        def training():
            while True:
                train("exit_in_flight_training")
        bodies = [batch, single, manager, manager, training]
    """,
}


@pytest.mark.parametrize("road", list(ROADS))
def test_a_program_ending_with_a_road_in_flight_exits_with_its_own_status(exit_store, road, ends_in_flight):
    folder, names, name = exit_store
    ends_in_flight(PROLOGUE.format(bench=str(BENCH), classes=names, name=name) + textwrap.dedent(ROADS[road]),
                   env={"CIM_DB_DIR": str(folder)})
