import asyncio
import json
import logging
import threading

import pytest

from .conftest import reset, settle


@pytest.fixture
def info(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog


def peers_file(env, peers):
    (env.path / "peer_config.json").write_text(json.dumps({"known_peers": peers}))


# ------------------------------------------------------------------ peer start-up


def test_startup_walks_known_peers_in_file_order_without_discovery(make_deployment, env):
    peers_file(env, [["127.0.0.1", 6001], ["10.0.0.9", 6002], ["127.0.0.1", 6003]])
    d = make_deployment(enable_peers=True)
    link = d.pipeline.distribution

    async def run():
        await d._start_peer_discovery()
        assert not hasattr(d, "_discovery_task")  # no key, no discovery
        assert len(d._peer_tasks) == 3
        await settle(d._peer_tasks)

    asyncio.run(run())
    assert [(h, p) for h, p, _ in link.connects] == [("127.0.0.1", 6001), ("10.0.0.9", 6002), ("127.0.0.1", 6003)]
    assert list(d._known_peers) == ["127.0.0.1:6001", "10.0.0.9:6002", "127.0.0.1:6003"]
    assert d._connecting_to == set()


def test_three_item_entry_fails_start(make_deployment, env):
    peers_file(env, [["127.0.0.1", 6001, "x"]])
    d = make_deployment(enable_peers=True)

    async def run():
        with pytest.raises(ValueError):
            await d.start()

    asyncio.run(run())
    assert not d.async_manager.is_running
    assert d.pipeline.distribution.calls == ["start", "stop"]


@pytest.mark.parametrize("peers", [[], [["127.0.0.1", 6001]]])
def test_discovery_starts_after_walk_with_key(make_deployment, env, monkeypatch, peers):
    monkeypatch.setenv("DISCOVERY_SECRET", "cluster-discovery-key")
    peers_file(env, peers)
    d = make_deployment(enable_peers=True)
    d.local_ips = ["127.0.0.1"]
    link = d.pipeline.distribution
    events = []

    async def broadcast():
        events.append(("broadcast", len(link.connects)))
        await asyncio.Event().wait()

    d._broadcast_discovery = broadcast

    async def run():
        await d._start_peer_discovery()
        first = d._discovery_task
        await d._start_peer_discovery()  # one loop task at a time
        assert d._discovery_task is first
        await asyncio.sleep(0)
        await settle(d._peer_tasks + [first])

    asyncio.run(run())
    assert events == [("broadcast", len(peers))]


def test_discovery_flag_off_neither_scans_nor_broadcasts(make_deployment, env, monkeypatch):
    monkeypatch.setenv("DISCOVERY_SECRET", "cluster-discovery-key")
    peers_file(env, [])
    d = make_deployment(enable_peers=True)
    d.peer_discovery_broadcast = False
    d.local_ips = ["192.0.2.7"]

    asyncio.run(d._start_peer_discovery())
    assert not hasattr(d, "_discovery_task")
    assert d.pipeline.distribution.connects == []


def test_startup_connection_error_logged_and_walk_goes_on(make_deployment, env, info):
    peers_file(env, [[5, 6001], ["10.0.0.9", 6002]])
    d = make_deployment(enable_peers=True)

    async def run():
        await d._start_peer_discovery()
        await settle(d._peer_tasks)

    asyncio.run(run())
    assert "[❌] Peer connection error 5:6001 - " in info.text
    assert [(h, p) for h, p, _ in d.pipeline.distribution.connects] == [("10.0.0.9", 6002)]


# ------------------------------------------------------------------ add_peer


@pytest.mark.parametrize("host, port", [("127.0.0.1", 7000), ("localhost", 7000), ("0.0.0.0", 7000),
                                        ("localhost", 0), ("192.0.2.44", 7000), ("127.0.0.1", 7000.5)])
def test_add_peer_refuses_self_before_anything(make_deployment, capsys, host, port):
    d = make_deployment()
    d.local_ips = ["127.0.0.1", "192.0.2.44"]
    link = d.pipeline.distribution
    assert d.add_peer(host, port, "peer-key-0123456789") is False
    assert f"[❌] Cannot add self as peer ({host}:{int(port)})" in capsys.readouterr().out
    assert link.connects == [] and link.trusted == [] and d._known_peers == {}


def test_add_peer_success_records_entry_and_one_task(make_deployment, info):
    d = make_deployment()
    link = d.pipeline.distribution

    async def run():
        assert d.add_peer("10.0.0.5", 5556.9, "peer-key-0123456789") is True
        entry = d._known_peers["10.0.0.5:5556"]
        assert list(entry) == ["host", "port", "sock", "last_seen", "connected"]
        assert entry["sock"] is link.remote_agents["agent-1"]["sock"]
        assert entry["port"] == 5556 and type(entry["port"]) is int and entry["connected"] is True
        assert len(d._peer_tasks) == 1 and not d._peer_tasks[0].done()
        await settle(d._peer_tasks)

    asyncio.run(run())
    assert link.trusted == [("10.0.0.5:5556", "peer-key-0123456789")]
    assert "✅ Manually added peer 10.0.0.5:5556" in info.text


def test_add_peer_failure_leaves_nothing(make_deployment, info):
    d = make_deployment()
    link = d.pipeline.distribution
    link.refuse_all = True
    assert d.add_peer("10.0.0.5", 5556, "") is False
    assert "[-] Failed to add peer 10.0.0.5:5556" in info.text
    assert d._known_peers == {} and d._peer_tasks == [] and link.trusted == []


def test_add_peer_outside_a_loop_raises_after_the_entry(make_deployment):
    d = make_deployment()
    with pytest.raises(RuntimeError):
        d.add_peer("10.0.0.5", 5556)
    assert d._known_peers["10.0.0.5:5556"]["connected"] is True and d._peer_tasks == []


@pytest.mark.parametrize("args, name", [(("10.0.0.5", "5556"), "port"), (("10.0.0.5", True), "port"),
                                        ((5, 5556), "host"), (("10.0.0.5", 5556, 7), "api_key")])
def test_add_peer_type_errors(make_deployment, args, name):
    d = make_deployment()
    with pytest.raises(TypeError, match=f"'{name}'"):
        d.add_peer(*args)
    assert d.pipeline.distribution.connects == [] and d.pipeline.distribution.trusted == []


# ------------------------------------------------------------------ _connect_to_peer


def test_connect_to_peer_live_dead_and_failing(make_deployment, info):
    d = make_deployment()
    link = d.pipeline.distribution

    async def run():
        live = link.connect_to_agent("10.0.0.1", 6001)
        assert await d._connect_to_peer("10.0.0.1", 6001.0) is True  # live record: no new link
        assert len(link.connects) == 1 and d._peer_tasks == []
        assert "[=+=] Already connected to 10.0.0.1:6001" in info.text

        live.close()  # dead record: closed, dropped and replaced by a new link
        assert await d._connect_to_peer("10.0.0.1", 6001) is True
        assert "agent-1" not in link.remote_agents and "agent-2" in link.remote_agents
        assert d._known_peers["10.0.0.1:6001"]["sock"] is link.remote_agents["agent-2"]["sock"]
        assert len(d._peer_tasks) == 1

        link.refuse.add("10.0.0.2")
        assert await d._connect_to_peer("10.0.0.2", 6002) is False
        assert await d._connect_to_peer("10.0.0.2", 6002) is False  # the key left with the first attempt
        assert d._connecting_to == set()
        await settle(d._peer_tasks)

    asyncio.run(run())
    assert [(h, p) for h, p, _ in link.connects][-2:] == [("10.0.0.2", 6002)] * 2
    assert info.text.count("[❌] Failed to connect to 10.0.0.2:6002") == 2


def test_connect_to_peer_checks_arguments_at_call(make_deployment, capsys):
    d = make_deployment()
    capsys.readouterr()
    with pytest.raises(TypeError, match="'host'"):
        d._connect_to_peer(5, 6001)
    with pytest.raises(TypeError, match="'port'"):
        d._connect_to_peer("10.0.0.1", None)
    assert capsys.readouterr().out == ""


def test_connect_to_peer_error_is_reported(make_deployment, info):
    d = make_deployment()

    def broken(host, port):
        raise OSError("link down")

    d.pipeline.distribution.connect_to_agent = broken
    assert asyncio.run(d._connect_to_peer("10.0.0.1", 6001)) is False
    assert "[-] Peer connection error 10.0.0.1:6001 - link down" in info.text
    assert d._connecting_to == set()


# ------------------------------------------------------------------ _connect_single_attempt


def test_single_attempt_connects_on_worker_thread_and_keeps_alive(make_deployment):
    d = make_deployment()
    link = d.pipeline.distribution

    async def run():
        assert await d._connect_single_attempt("10.0.0.3", 6003, None) is True
        assert len(d._peer_tasks) == 1 and not d._peer_tasks[0].done()
        assert await d._connect_single_attempt("10.0.0.3", 6003, None) is True  # live check
        await settle(d._peer_tasks)

    asyncio.run(run())
    assert link.connects == [("10.0.0.3", 6003, False)]  # made off the loop's thread
    assert d._known_peers["10.0.0.3:6003"]["connected"] is False  # its keep-alive ended


@pytest.mark.parametrize("ending", ["timeout", "cancelled"])
def test_single_attempt_late_link_adopted(make_deployment, capsys, ending):
    d = make_deployment()
    link = d.pipeline.distribution
    gate = threading.Event()
    plain = link.connect_to_agent

    def slow(host, port):
        gate.wait(5)
        return plain(host, port)

    link.connect_to_agent = slow

    async def run():
        if ending == "timeout":
            assert await d._connect_single_attempt("10.0.0.4", 6004, None, timeout=0.05) is False
            assert "[=] Connection timeout to 10.0.0.4:6004" in capsys.readouterr().out
        else:
            attempt = asyncio.create_task(d._connect_single_attempt("10.0.0.4", 6004, None))
            await asyncio.sleep(0.05)
            attempt.cancel()
            with pytest.raises(asyncio.CancelledError):
                await attempt
        assert d._known_peers == {}
        gate.set()
        for _ in range(200):
            if d._peer_tasks:
                break
            await asyncio.sleep(0.01)
        assert d._known_peers["10.0.0.4:6004"]["connected"] is True and len(d._peer_tasks) == 1
        assert await d._connect_single_attempt("10.0.0.4", 6004, None) is True
        assert len(link.connects) == 1
        await settle(d._peer_tasks)

    asyncio.run(run())


@pytest.mark.parametrize("case", ["refused", "bad-key"])
def test_single_attempt_failures(make_deployment, capsys, case):
    d = make_deployment()
    link = d.pipeline.distribution
    link.refuse_all = True
    result = asyncio.run(d._connect_single_attempt("10.0.0.5", 6005, 12 if case == "bad-key" else None))
    assert result is False
    out = capsys.readouterr().out
    if case == "bad-key":
        assert "[=] Connection error to 10.0.0.5:6005: " in out and "'api_key'" in out
        assert link.connects == []
    else:
        assert "Connection error" not in out and len(link.connects) == 1


# ------------------------------------------------------------------ connection manager and smart retry


def test_manager_skips_self_and_connects_the_rest(make_deployment, capsys):
    d = make_deployment(peer_discovery_port=5555)
    link = d.pipeline.distribution

    async def run():
        assert await d._ensure_peer_connections() is True
        await settle(d._peer_tasks)

    asyncio.run(run())
    out = capsys.readouterr().out
    assert "[=] Skipping self: 127.0.0.1:5555" in out and "[=] ✅ Connected to 127.0.0.1:5556" in out
    assert [(h, p) for h, p, _ in link.connects] == [("127.0.0.1", 5556)]


def test_manager_sweep_and_no_known_peers(make_deployment, env, capsys):
    peers_file(env, [])
    d = make_deployment()
    link = d.pipeline.distribution
    link.remote_agents["local"] = {"host": "127.0.0.1", "port": 7000, "sock": None}
    dead = link.connect_to_agent("10.0.0.6", 6006)
    reset(link.far_ends["agent-1"])
    link.remote_agents["nosock"] = {"host": "10.0.0.7", "port": 6007, "sock": None}
    d._known_peers["10.0.0.6:6006"] = {"host": "10.0.0.6", "port": 6006, "sock": dead, "connected": True}

    assert asyncio.run(d._ensure_peer_connections()) is False
    out = capsys.readouterr().out
    assert "[=] Dead connection detected: agent-1" in out and "Dead connection detected: nosock" not in out
    assert "[=] Removing dead connection: agent-1" in out and "[=] Removing dead connection: nosock" in out
    assert "[=] No known peers configured" in out
    assert list(link.remote_agents) == ["local"]
    assert dead.fileno() == -1 and d._known_peers["10.0.0.6:6006"]["connected"] is False


def test_manager_already_connected_and_failures(make_deployment, env, capsys):
    peers_file(env, [["10.0.0.8", 6008], ["10.0.0.9", 6009]])
    d = make_deployment()
    link = d.pipeline.distribution
    link.connect_to_agent("10.0.0.8", 6008)
    link.refuse.add("10.0.0.9")

    assert asyncio.run(d._ensure_peer_connections("some-api-key-0123456789")) is True
    out = capsys.readouterr().out
    assert "[=] Already connected to 10.0.0.8:6008" in out
    assert "[=] Connecting to 10.0.0.9:6009..." in out and "[=] ❌ Failed to connect to 10.0.0.9:6009" in out
    assert len(link.connects) == 2
    assert link.trusted == [("10.0.0.9:6009", "some-api-key-0123456789")]

    link.refuse.add("10.0.0.8")
    link.remote_agents.clear()
    assert asyncio.run(d._ensure_peer_connections()) is False  # every attempt failed
    with pytest.raises(TypeError, match="'api_key'"):
        d._ensure_peer_connections(5)


def test_manager_three_item_entry_raises_after_sweep(make_deployment, env, capsys):
    peers_file(env, [["10.0.0.8", 6008, 1]])
    d = make_deployment()
    d.pipeline.distribution.remote_agents["gone"] = {"host": "10.0.0.1", "port": 1, "sock": None}
    with pytest.raises(ValueError):
        asyncio.run(d._ensure_peer_connections())
    assert "gone" not in d.pipeline.distribution.remote_agents


class RetryAgent:
    def __init__(self, outcomes, listed_after=None):
        self.outcomes = list(outcomes)
        self.listed_after = listed_after
        self.calls = 0

    def list_peers(self):
        if self.listed_after is not None and self.calls >= self.listed_after:
            return [{"host": "10.0.0.1", "port": 6001}]
        return [{"host": "10.0.0.2", "port": 6001}]

    def add_peer(self, host, port, api_key):
        self.calls += 1
        outcome = self.outcomes.pop(0)
        if isinstance(outcome, Exception):
            raise outcome
        return outcome


def test_smart_retry_schedule(make_deployment, sleeps, capsys):
    d = make_deployment()
    capsys.readouterr()
    agent = RetryAgent([OSError("no"), OSError("still no"), True], listed_after=3)
    assert asyncio.run(d._connect_with_smart_retry(agent, "10.0.0.1", 6001, None)) is True
    lines = [line for line in capsys.readouterr().out.splitlines() if line]
    assert lines == ["[/==] Attempt 1/3: Connecting to 10.0.0.1:6001...", "[=/] Attempt 1 failed: no",
                     "[===] Waiting 1s before retry...",
                     "[/==] Attempt 2/3: Connecting to 10.0.0.1:6001...", "[=/] Attempt 2 failed: still no",
                     "[===] Waiting 1.5s before retry...",
                     "[/==] Attempt 3/3: Connecting to 10.0.0.1:6001...", "[✅] Successfully connected on attempt 3"]
    assert sleeps.calls == [1, 1.5, 0.5]


def test_smart_retry_edges(make_deployment, sleeps, capsys):
    d = make_deployment()
    capsys.readouterr()
    assert asyncio.run(d._connect_with_smart_retry(RetryAgent([]), "10.0.0.1", 6001, None, max_retries=0)) is False
    assert capsys.readouterr().out == ""

    assert asyncio.run(d._connect_with_smart_retry(RetryAgent([True]), "10.0.0.1", 6001, None)) is True
    assert "[⚠️] Connection reported success but peer not found" in capsys.readouterr().out

    assert asyncio.run(d._connect_with_smart_retry(RetryAgent([False, False]), "10.0.0.1", 6001, None,
                                                   max_retries=2, delay=0.5)) is False
    assert sleeps.calls[-1] == 0.5

    class AsyncAgent(RetryAgent):
        async def add_peer(self, host, port, api_key):
            return RetryAgent.add_peer(self, host, port, api_key)

    assert asyncio.run(d._connect_with_smart_retry(AsyncAgent([True], listed_after=1), "10.0.0.1", 6001,
                                                   None)) is True
    assert "[✅] Successfully connected on attempt 1" in capsys.readouterr().out


# ------------------------------------------------------------------ keep-alive, local scan, health monitor


def test_keepalive_writes_nothing_and_ends_on_shutdown(make_deployment, sleeps, capsys):
    d = make_deployment()
    link = d.pipeline.distribution

    def stop_during_first_sleep(delay):
        d._shutdown_event.set()

    sleeps.hook = stop_during_first_sleep

    async def run():
        assert d.add_peer("10.0.0.1", 6001) is True
        sock = d._known_peers["10.0.0.1:6001"]["sock"]
        assert await d._peer_tasks[0] is None
        return sock

    sock = asyncio.run(run())
    assert sleeps.calls == [5] and link.sent == []
    assert "[==] Peer name: ('127.0.0.1', " in capsys.readouterr().out
    assert d._known_peers["10.0.0.1:6001"]["connected"] is False and sock.fileno() == -1


def test_keepalive_reset_peer(make_deployment, sleeps, info):
    d = make_deployment()
    link = d.pipeline.distribution
    sock = link.connect_to_agent("10.0.0.1", 6001)
    other = link.connect_to_agent("10.0.0.2", 6002)
    d._known_peers["10.0.0.1:6001"] = {"host": "10.0.0.1", "port": 6001, "sock": sock, "connected": True}
    reset(link.far_ends["agent-1"])
    reset(link.far_ends["agent-2"])

    async def run():
        assert await d._handle_peer_communication("10.0.0.1", 6001, sock) is None
        assert await d._handle_peer_communication("10.0.0.2", 6002, other) is None  # not a known peer

    asyncio.run(run())
    assert "[-] Peer 10.0.0.1:6001 disconnected" in info.text
    assert d._known_peers["10.0.0.1:6001"]["connected"] is False and sock.fileno() == -1
    assert other.fileno() == -1 and list(d._known_peers) == ["10.0.0.1:6001"]


def test_keepalive_cancellation_ends_normally(make_deployment, info):
    d = make_deployment()
    sock = d.pipeline.distribution.connect_to_agent("10.0.0.1", 6001)

    async def run():
        task = asyncio.create_task(d._handle_peer_communication("10.0.0.1", 6001, sock))
        await asyncio.sleep(0)
        task.cancel()
        result = await asyncio.gather(task)
        assert result == [None] and not task.cancelled()

    asyncio.run(run())
    assert "[-] Peer communication cancelled for 10.0.0.1:6001" in info.text and sock.fileno() == -1


@pytest.mark.parametrize(
    "local_ips, hosts",
    [(["192.0.2.7", "127.0.0.1"], ["192.0.2.7"]),
     (["127.0.0.1"], []),
     (["192.0.2.7", "127.0.0.1", "192.0.2.8", "192.0.2.9"], ["192.0.2.7", "192.0.2.8"])],
)
def test_local_scan(make_deployment, info, local_ips, hosts):
    d = make_deployment(peer_discovery_port=5555)
    d.local_ips = local_ips
    attempts = []

    async def connect(host, port):
        attempts.append((host, port))
        return False

    d._connect_to_peer = connect
    asyncio.run(d._discover_local_peers())
    assert "🔍 Scanning for local peers..." in info.text
    assert attempts == [(h, p) for p in (5556, 5557, 5558, 5559) for h in hosts]


@pytest.mark.parametrize("enable_peers", [False, True])
def test_health_monitor(make_deployment, sleeps, info, capsys, enable_peers):
    d = make_deployment(enable_peers=enable_peers)
    d.pipeline.distribution.alive = ["a", "b"]
    stats = iter([RuntimeError("stats down"), {"state": "running"}])

    def get_stats():
        value = next(stats)
        if isinstance(value, Exception):
            raise value
        return value

    d.async_manager.get_stats = get_stats

    def stop_on_second(delay):
        if len(sleeps.calls) == 2:
            d._shutdown_event.set()

    sleeps.hook = stop_on_second
    assert asyncio.run(d._health_monitor()) is None
    assert "[💓] Peer health monitor started" in capsys.readouterr().out
    assert sleeps.calls == [30, 30]
    assert "[❌] Health monitor error: stats down" in info.text
    assert "[==] Health Check - Stats: {'state': 'running'}" in info.text
    assert ("[=+=] Connected peers: 2" in info.text) is enable_peers
    assert d.pipeline.distribution.pings == (1 if enable_peers else 0)
