"""The demonstration drivers that run on an event loop: the secured two-agent cluster and
the one-agent result-queue tour (coroutine functions), and the plain entry that runs each
in an event loop of its own. The deployments, the demonstrations and the master key are
read when they are used, so a host (or a test) may replace them; the pauses are
asyncio.sleep calls."""
import asyncio
import dataclasses
import errno
import json
import os
import sys
import tempfile
import time
import traceback

from . import _core


def _pkg():
    return sys.modules[__package__]


def _busy_machine_tolerated(deployment):
    """The demonstrations share the machine with whatever else runs there: a busy machine is
    no reason for their agents to refuse to start (that admission check is for deployments)."""
    manager = getattr(deployment, "async_manager", None)
    config = getattr(manager, "config", None)
    if config is not None and dataclasses.is_dataclass(config):
        manager.config = dataclasses.replace(config, max_cpu_percent=100.0)
    return deployment


def _request(test_titles, label_map, rules, X, y, agent_id):
    return {"test_titles": test_titles, "label_map": label_map, "rules": rules, "X": X, "y": y,
            "use_transformer": True, "agent_id": agent_id}


async def run_secure_agent_cluster(pipeline, test_titles, label_map, rules, X=None, y=None, agent_id=None,
                                   filename=None, title_name=None, label_name=None, manager=None, daily=None,
                                   feature_cols=None, target_col_name=None):
    rule = "=" * 60
    print("\n" + rule)
    print("=== SECURE PEER-TO-PEER CLUSTER ===")
    print(rule)
    secret_key = _core._demo_master_key()
    deployment = _pkg().CohesiveAgentDeployment

    def agent(memory_name, port):
        # The demonstration runs on loopback: no other network is trusted, and discovery
        # (when a discovery key is set) is sent to 127.0.0.1 rather than broadcast.
        made = deployment(pipeline=pipeline, memory_name=memory_name, filename=filename, target_title=title_name,
                          label_name=label_name, security_level="PRODUCTION", enable_peers=True,
                          trusted_networks=["127.0.0.1/32"], peer_discovery_port=port,
                          shared_auth_token=secret_key, predict_manager=manager)
        made.discovery_address = "127.0.0.1"
        return _busy_machine_tolerated(made)

    agent1 = agent("agent_primary", 5555)
    agent2 = agent("agent_secondary", 5556)
    links = []
    folder = tempfile.TemporaryDirectory(prefix="cim-cluster-")
    try:
        # Both agents stand on one pipeline, hence on its one agent link: each gets a link of
        # its own, serving on the port it announces, and knows the other's address, so the
        # two really link to each other and answer through that link.
        links = _own_links(pipeline, [(agent1, "agent_primary", 5555), (agent2, "agent_secondary", 5556)],
                           folder.name)
        port1, port2 = (links[0].port, links[1].port) if links else (5555, 5556)
        print("\n🚀 Starting Agent 1...")
        await agent1.start()
        print(f"✅ Agent 1 started on port {port1}")
        print("\n🚀 Starting Agent 2...")
        await agent2.start()
        print(f"✅ Agent 2 started on port {port2}")
        await asyncio.sleep(2)

        api_key = agent1.get_api_key()
        print("\n🔑 Using API Key: " + _core._demo_key_shown(api_key))
        texts = _request(test_titles, label_map, rules, X, y, agent_id)
        payload = None
        if daily is not None:
            payload = {"context": daily, "feature_columns": feature_cols, "target_col_name": target_col_name,
                       "window_size": 30, "horizon": 1}
        asked = dict(payloads=texts, api_key=api_key, method="advanced", disable_sync=True,
                     regression_payload=payload)
        result = await agent1.multi_modal_peer_ensemble_prediction(**asked)
        result2 = await agent2.multi_modal_peer_ensemble_prediction(**asked)

        print("\n📊 Ensemble Result for Agent 1:")
        print(f"   Prediction: {result.get('prediction', 'N/A')}")
        print(f"   Confidence: {result.get('confidence', 0):.2%}")
        print(f"   Second Prediction: {result2.get('prediction', 'N/A')}")
        print(f"   Second Confidence: {result2.get('confidence', 0):.2%}")

        print("\n⏳ Cluster stable. Waiting 30 seconds before shutdown...")
        await asyncio.sleep(30)
        agent1._peer_agent.stop_server()
        agent2._peer_agent.stop_server()
    except Exception as e:
        print(f"\n❌ Error in cluster: {e}")
        traceback.print_exc()

    print("\n🛑 Shutting down cluster...")
    try:
        await agent1.shutdown()
        await agent2.shutdown()
    finally:
        for link in links:
            link.stop_server()
        folder.cleanup()
    print("✅ Cluster shutdown complete")


def _own_links(pipeline, agents, folder):
    """A serving agent link for each (deployment, name, announced port), made like the pipeline's own
    (same authority, keys and level) and named after its agent; each deployment's peer file
    names the other agents' addresses. Stand-in deployments keep the pipeline's link."""
    if not all(isinstance(d, _core._DeploymentCore) for d, _, _ in agents):
        return []
    shared = pipeline.distribution
    links = []
    for deployment, name, port in agents:
        link = _pkg().AgentDistributedInference(
            pipeline, pipeline.storage, name, port=port, use_async=True,
            ssl_context=pipeline.ssl_context, client_ssl_context=pipeline.client_ssl_context,
            predict_manager=deployment.manager, bind_host="127.0.0.1", security_level=deployment.resolved_level)
        link.auth_token = shared.auth_token
        link.secret_key = shared.secret_key
        _serve(link, name)
        deployment._link = link
        links.append(link)
    for i, (deployment, name, _) in enumerate(agents):
        path = os.path.join(folder, f"{name}_peers.json")
        others = [["127.0.0.1", link.port] for j, link in enumerate(links) if j != i]
        with open(path, "w") as fh:
            json.dump({"known_peers": others}, fh)
        deployment.peer_config_name = path
    return links


def _serve(link, name):
    """Serve on the link's port; a port already taken is said, and a free one is taken."""
    try:
        link.start_server()
    except OSError as e:
        if e.errno != errno.EADDRINUSE:
            raise
        print(f"[-] Port {link.port} is already taken: {name} serves on a free port instead")
        link.port = 0
        link.start_server()


async def example_async_with_result_queue(pipeline, test_titles, label_map, rules, X=None, y=None, agent_id=None,
                                          filename=None, title_name=None, label_name=None):
    agent = _pkg().CohesiveAgentDeployment(pipeline=pipeline, memory_name="test_agent", filename=filename,
                                           target_title=title_name, label_name=label_name,
                                           security_level="DEVELOPMENT", enable_peers=False)
    _busy_machine_tolerated(agent)
    await agent.start()
    api_key = agent.get_api_key()
    # The lines that name one title ask about that title alone, so each shows its own answer
    # rather than a vote of the whole list.
    payloads = _request(test_titles[:1], label_map, rules, None if X is None else X[:1], None if y is None else y[:1],
                        agent_id)
    first = test_titles[0] if len(test_titles) else ""
    name = first[0] if isinstance(first, tuple) and first else first

    print(f'[==] Single sync prediction: (using single text: "{name}")')
    sync_result = agent.predict_sync(texts=payloads, api_key=api_key, client_ip="127.0.0.1", method="advanced")
    print(f"[=] Sync Result: {sync_result}")

    print(f"[==] Single async prediction: (using single text: {name})")
    result = await agent.predict_async(texts=payloads, api_key=api_key, client_ip="127.0.0.1")
    print(f"[=] True Async Result: {result.get('prediction')} ({result.get('confidence', 0):.2%})")

    print("\n[=] Batch async predictions (parallel):")
    texts = ["Watching YouTube", "Programming in VS Code", "Checking Slack messages", "Reading documentation",
             "Taking a break"]
    start_time = time.time()
    results = await agent.predict_batch_async(texts, api_key=api_key)
    elapsed = time.time() - start_time
    for r in results:
        print(f"[=] '{r['text']}' → {r['prediction']} ({r['confidence']:.1%})")
    print(f"\n[=] Completed {len(texts)} predictions in {elapsed:.2f}s")

    stats = agent.get_queue_stats()
    print(f"[=] Queue stats: {stats}")
    await agent.shutdown()


def initiate_cohesive_agent_deployment_test(pipeline, test_titles, label_map, rules, X, y, agent_id, filename,
                                            title_name, label_name, manager, daily=None, feature_cols=None,
                                            target_col_name=None):
    print("\n" + "=" * 60)
    print("🔮 = TESTING COHESIVE AGENT DEPLOYMENT WITH ASYNC MANAGER = ")
    print("Test 1 of Multi agent cluster")
    pkg = _pkg()
    first = dict(pipeline=pipeline, test_titles=test_titles, label_map=label_map, rules=rules, X=X, y=y,
                 agent_id=agent_id, filename=filename, title_name=title_name, label_name=label_name)
    asyncio.run(pkg.run_secure_agent_cluster(**first, manager=manager, daily=daily, feature_cols=feature_cols,
                                             target_col_name=target_col_name))
    print("\n1. Basic async with result queue")
    asyncio.run(pkg.example_async_with_result_queue(**first))
