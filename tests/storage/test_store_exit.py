"""A program that ends while daemon threads save or restore through the store directly exits
with its own status: the exit waits for the store's entries in flight and parks the threads that
enter or leave one after that, so none is ended inside native frames; the store stays sound."""
import contextlib
import io
import sys
from pathlib import Path

import pytest

import CorvantisIntegratedModule as cim

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
from title_data import make_titles  # noqa: E402

NAME = "store_exit"


@pytest.fixture(scope="module")
def saved(tmp_path_factory, train_recipe):
    """A small 3-class pipeline trained by the README recipe and saved in a folder of its own."""
    folder = tmp_path_factory.mktemp("store_exit")
    titles = make_titles(300, 5)
    names = sorted({lab for _, lab in titles})[:3]
    data = [(t, lab) for t, lab in titles if lab in names]
    with pytest.MonkeyPatch.context() as mp, contextlib.redirect_stdout(io.StringIO()):
        mp.setenv("CIM_DB_DIR", str(folder))
        mp.chdir(folder)
        train_recipe(NAME, data, {lab: i for i, lab in enumerate(names)}, 16, 5, 1).save_weights(NAME)
    return folder


@pytest.mark.parametrize("entry", ["save_weights", "load_weights"])
def test_a_program_ending_inside_the_store_exits_with_its_own_status(saved, entry, ends_in_flight, monkeypatch):
    ends_in_flight(f"""
        import io, sys
        sys.stdout = io.StringIO()   # the store's console lines are not what this looks at
        import CorvantisIntegratedModule as cim
        p = cim.IntegratedPipeline(memory_name={NAME!r})
        p.autonomous = True
        assert p.load_model_memory()[0]
        def body():
            while True:
                p.storage.{entry}({NAME!r})
        bodies = [body, body]
    """, cwd=saved, env={"CIM_DB_DIR": str(saved)})
    # What the ended programs left restores in this process.
    monkeypatch.setenv("CIM_DB_DIR", str(saved))
    monkeypatch.chdir(saved)
    with contextlib.redirect_stdout(io.StringIO()):
        p = cim.IntegratedPipeline(memory_name=NAME)
        p.autonomous = True
        assert p.load_model_memory()[0]
        assert p.storage.load_weights(NAME)[0] is True
