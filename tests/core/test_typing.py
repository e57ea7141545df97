"""A type checker reads the shipped stub: a short typed use of the main classes checks clean
under the pinned mypy, so callers see the whole public API with its declared types."""
import importlib.resources
import inspect
import subprocess
import sys
import textwrap

import CorvantisIntegratedModule as cim

USAGE = textwrap.dedent(
    """
    import asyncio
    from typing import Any, Dict

    import numpy as np

    import CorvantisIntegratedModule as cim


    def build() -> cim.PipelinePredictionManager:
        pipeline = cim.IntegratedPipeline("demo.pkl", use_async=False)
        manager = cim.PipelinePredictionManager(pipeline)
        storage: cim.ModelStorage = pipeline.storage
        storage.get_database_path()
        return manager


    def serve(pipeline: cim.IntegratedPipeline, manager: cim.PipelinePredictionManager) -> bool:
        wrapper = cim.PipelineAsyncManager(pipeline, manager, security_level=cim.SecurityLevel.PRODUCTION)
        started = wrapper.start(method="Transformer_included")
        wrapper.create_admin_token(cim.AdminRole.OPERATOR)
        wrapper.get_stats()
        wrapper.stop()
        return bool(started)


    async def agents(pipeline: cim.IntegratedPipeline) -> Dict[str, Any]:
        agent = cim.CohesiveAgentDeployment(pipeline=pipeline, memory_name="a", filename="f.csv",
                                            target_title="t", label_name="l", enable_peers=False)
        await agent.start()
        key = agent.get_api_key()
        answer = await agent.predict_async("Writing a report", api_key=key)
        await agent.shutdown()
        results = cim.AsyncResultQueue()
        await results.start()
        await results.stop()
        return dict(answer)


    def models() -> None:
        mlp = cim.MLP.from_sizes(4, [8], 2)
        mlp.forward(np.zeros((1, 4)))
        cim.Transformer(vocab_size=10, d_model=8, n_heads=2, num_classes=2)
        cim.LSTMNetwork(None, 1, 8, 2)
        link: cim.AgentDistributedInference = cim.IntegratedPipeline("x").distribution
        link.stop()
        asyncio.run(agents(cim.IntegratedPipeline("x")))
    """
)


def test_typed_use_of_the_main_classes_checks_clean(tmp_path):
    # The stub as shipped, in a folder of its own, so mypy reads it whether the package runs
    # from the sources or from an installation.
    shipped = importlib.resources.files("CorvantisIntegratedModule")
    stubs = tmp_path / "stubs" / "CorvantisIntegratedModule"
    stubs.mkdir(parents=True)
    for name in ("__init__.pyi", "py.typed"):
        (stubs / name).write_text(shipped.joinpath(name).read_text())
    (tmp_path / "usage.py").write_text(USAGE)
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict-optional", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         "usage.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
        env={"MYPYPATH": str(tmp_path / "stubs"), "PATH": "/usr/bin:/bin"},
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout == ""


def test_the_async_manager_shows_its_enumeration_defaults():
    assert str(inspect.signature(cim.PipelineAsyncManager.create_admin_token)) == \
        "(self, role=<AdminRole.OPERATOR: 'operator'>, admin_token=None)"
    assert inspect.signature(cim.PipelineAsyncManager).parameters["security_level"].default is \
        cim.SecurityLevel.STAGING
