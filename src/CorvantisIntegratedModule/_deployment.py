"""One agent of a cluster: a thin Python class over its native core, holding the
coroutine methods. Each public coroutine method checks its arguments at the call and
returns the inner coroutine, so a wrong argument fails before any coroutine exists."""
import asyncio
import functools
import inspect
import logging
import socket
import sys
import traceback

from . import _core


def _logger():
    return sys.modules[__package__].logger if __package__ in sys.modules else logging.getLogger(__package__)


def _type_error(name, expected, value):
    return TypeError(f"Argument '{name}' has incorrect type (expected {expected}, got {type(value).__name__})")


def _str_arg(name, value, allow_none=True):
    if value is None and allow_none:
        return value
    if type(value) is not str:
        raise _type_error(name, "str", value)
    return value


def _float_arg(name, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise _type_error(name, "float", value)
    return float(value)


class _FirstDatagram(asyncio.DatagramProtocol):
    """Keeps the first datagram of a discovery cycle (cut to 1024 bytes)."""

    def __init__(self):
        self.first = asyncio.get_running_loop().create_future()

    def datagram_received(self, data, addr):
        if not self.first.done():
            self.first.set_result((data[:1024], addr))

    def error_received(self, exc):
        pass


class CohesiveAgentDeployment(_core._DeploymentCore):
    """Agent deployment on an IntegratedPipeline: secured local prediction, a request
    queue with workers, and (with peers enabled) the pipeline's agent link."""

    # ------------------------------------------------------------ start and shutdown

    def start(self, bootstrap_token=None, skip_discovery=False):
        _str_arg("bootstrap_token", bootstrap_token)
        return self._start(bootstrap_token)

    async def _start(self, bootstrap_token):
        if getattr(self, "_started", False):
            return True  # already running: nothing is started twice
        log = _logger()
        log.info("[🚀] Starting Safe Agent Deployment...")
        if not self.async_manager.start(bootstrap_token=bootstrap_token):
            raise RuntimeError("[-] Failed to start Async Manager")
        log.info("[✅] Async Manager started")
        self._link_started = False
        try:
            if self.enable_peers:
                link = self._agent_link()
                if not getattr(link, "running", False):
                    link.start_server()
                    self._link_started = True
                # The port the agent link really serves on (it may differ from the discovery port).
                log.info(f"[✅] Peer server listening on port {getattr(link, 'port', self.peer_discovery_port)}")
                peer_startup = getattr(self, "_start_peer_discovery", None)
                if peer_startup is not None:
                    await peer_startup()
            await self.result_queue.start()
            await self.worker_pool.start(self._prediction_worker)
            monitor = getattr(self, "_health_monitor", None)
            self._monitor_task = asyncio.create_task(monitor()) if monitor is not None else None
        except BaseException:
            await self._undo_start()
            raise
        self._started = True
        log.info("[🎉] Agent fully operational!")
        self._print_status()
        return True

    async def _undo_start(self):
        # Stop what this start brought up before the error reaches the caller.
        started = list(self._peer_tasks)
        discovery = getattr(self, "_discovery_task", None)
        if discovery is not None:
            started.append(discovery)
        for task in started:
            task.cancel()
        if started:
            await asyncio.gather(*started, return_exceptions=True)
        for step in (self.worker_pool.stop, self.result_queue.stop):
            try:
                await step()
            except Exception as e:
                _logger().warning(f"[-] Cleanup after failed start: {e}")
        if self._link_started:
            try:
                self._agent_link().stop_server()
            except Exception as e:
                _logger().warning(f"[-] Cleanup after failed start: {e}")
            self._link_started = False
        try:
            await asyncio.get_running_loop().run_in_executor(None, self._stop_manager)
        except Exception as e:
            _logger().warning(f"[-] Cleanup after failed start: {e}")

    def _stop_manager(self):
        return self.async_manager.stop(timeout=5, force=True)

    def _print_status(self):
        am = self.async_manager
        # Other agents only: the link's own entry is no peer.
        try:
            agents = {p.get("agent_id"): p for p in self.list_peers()}
        except Exception:
            agents = {}
        rule = "=" * 70
        print("\n" + rule)
        print("=== 🤖 COHESIVE INTEGRATED PIPELINE - STATUS ===")
        print(rule)
        print(f"📊 State: {am.state}")
        print(f"🔒 Security Level: {am.security_level.value}")
        print(f"🌐 Peers Enabled: {self.enable_peers}")
        print(f"🔗 Connected Peers: {len(agents)}")
        print(f"📡 Peer Port: {self.peer_discovery_port}")
        print(f"🖥️  Local IPs: {', '.join(self.local_ips)}")
        print(f"⏳ Queue Size: {am._stats.get('queue_size')}")
        requires = bool(am.config.require_api_key)
        print(f"🔑 API Key Required: {requires}")
        if requires:
            key = getattr(am, "_default_api_key", None)
            print("🔑 Default API Key: " + ("N/A" if not key else "********..."))
        if agents:
            print("\n📡 Connected Peers:")
            for info in list(agents.values()):
                host = "unknown" if info.get("host") is None else info.get("host")
                port = "unknown" if info.get("port") is None else info.get("port")
                print(f"   → {host}:{port} (trust: {info.get('trust', 1.0):.2f})")
        print(rule)

    def shutdown(self):
        return self._shutdown()

    async def _shutdown(self):
        log = _logger()
        log.info("🛑 Shutting down agent...")
        self._shutdown_event.set()
        errors = []

        async def attempt(step):
            try:
                result = step()
                if asyncio.iscoroutine(result):
                    await result
            except Exception as e:
                errors.append(e)

        await attempt(self.worker_pool.stop)
        await attempt(self.result_queue.stop)
        if self._peer_tasks:
            for task in self._peer_tasks:
                task.cancel()
            await asyncio.gather(*self._peer_tasks, return_exceptions=True)
        for name in ("_monitor_task", "_discovery_task"):
            task = getattr(self, name, None)
            if task is not None:
                task.cancel()
                await asyncio.gather(task, return_exceptions=True)
        await attempt(self._peer_agent.stop_server)
        if self.enable_peers and getattr(self, "_link_started", False):
            await attempt(self._agent_link().stop_server)
            self._link_started = False
        print("[=] Stopping Asynchronous manager setup...")
        loop = asyncio.get_running_loop()
        await attempt(lambda: loop.run_in_executor(None, self._stop_manager))
        await asyncio.sleep(0.5)
        self._started = False
        print("✅ Agent shutdown complete")
        log.info("✅ Agent shutdown complete")
        if errors:
            raise errors[0]

    # ------------------------------------------------------------ queued and batch prediction

    def predict_async(self, texts, api_key=None, client_ip=None, timeout=30.0):
        _str_arg("api_key", api_key)
        _str_arg("client_ip", client_ip)
        timeout = _float_arg("timeout", timeout)
        return self._predict_async(texts, api_key, client_ip, timeout)

    async def _predict_async(self, texts, api_key, client_ip, timeout):
        if not getattr(self, "_started", False):
            # No worker takes the request before start(): refused now, not after the time-out.
            return {"prediction": "error", "confidence": 0.0, "error": "Deployment not started: call start() first"}
        request_id = await self.result_queue.submit(texts, api_key=api_key, client_ip=client_ip)
        try:
            result = await self.result_queue.wait_for_result(request_id, timeout=timeout)
        except (asyncio.TimeoutError, TimeoutError):
            return {"prediction": "timeout", "confidence": 0.0, "error": "Request timeout"}
        except Exception as e:
            return {"prediction": "error", "confidence": 0.0, "error": str(e)}
        return result

    def predict_batch_async(self, texts, api_key=None, client_ip=None):
        if type(texts) is not list:
            raise _type_error("texts", "list", texts)
        _str_arg("api_key", api_key)
        _str_arg("client_ip", client_ip)
        return self._predict_batch_async(texts, api_key, client_ip)

    async def _predict_batch_async(self, texts, api_key, client_ip):
        results = await asyncio.gather(
            *(self._predict_async(t, api_key, client_ip, 30.0) for t in texts), return_exceptions=True)
        out = []
        for text, r in zip(texts, results):
            if isinstance(r, BaseException):
                out.append({"text": text, "prediction": "error", "confidence": 0.0, "error": str(r)})
            elif isinstance(r, dict):
                entry = {"text": text}
                entry.update(r)
                out.append(entry)
            else:
                out.append({"text": text, "prediction": "error", "confidence": 0.0, "error": "No result"})
        return out

    # ------------------------------------------------------------ fallback and single-peer requests

    def predict_with_peer_consecutive(self, texts, api_key=None, method="advanced"):
        _str_arg("api_key", api_key)
        _str_arg("method", method, allow_none=False)
        return self._predict_with_peer_consecutive(texts)

    async def _predict_with_peer_consecutive(self, texts):
        print("[=] Using Secure Peer Agent fallback...")
        agent = self._peer_agent
        if not agent.running:
            agent.start_server()
        peers = self._load_consecutive_known_peers()
        print(f"[===] Peer addresses: {peers}")
        result = await agent.ensemble_predict(peer_addresses=peers, text=texts,
                                              confidence_threshold=self.pipeline.confidence_threshold)
        return {"prediction": result["prediction"], "confidence": result["confidence"],
                "source": result.get("source", "unknown"), "fallback": True}

    def _request_peer_prediction_async(self, agent_id, texts):
        return self._request_peer_prediction(agent_id, texts)

    async def _request_peer_prediction(self, agent_id, texts):
        try:
            return await self._agent_link().request_prediction_async(agent_id, texts, timeout=5)
        except Exception as e:
            _logger().warning(f"[=-] Peer {agent_id} failed: {e}")
            return None

    # ------------------------------------------------------------ peer start-up and signed discovery

    async def _start_peer_discovery(self):
        for entry in self._load_known_peers():
            host, port = entry
            try:
                await self._connect_to_peer(host, port)
            except Exception as e:
                _logger().error(f"[❌] Peer connection error {host}:{port} - {e}")
        # Discovery is signed: without a key it stays off.
        if not self.discovery_secret:
            return
        if self.peer_discovery_broadcast:
            await self._discover_local_peers()
        if self.peer_discovery_broadcast:
            running = getattr(self, "_discovery_task", None)
            if running is None or running.done():
                self._discovery_task = asyncio.get_running_loop().create_task(self._broadcast_discovery())

    async def _broadcast_discovery(self):
        log = _logger()
        log.info("📡 Starting broadcast discovery...")
        loop = asyncio.get_running_loop()
        while not self._shutdown_event.is_set() and self.discovery:
            pause = 60
            transport = None
            try:
                transport, inbox = await loop.create_datagram_endpoint(
                    _FirstDatagram, family=socket.AF_INET, allow_broadcast=True)
                print(f"[broadcast_discovery() SOCKET CREATED] id={id(transport.get_extra_info('socket'))}")
                nonce, payload = self._new_discovery_request()
                transport.sendto(payload, (self.discovery_address, self.peer_discovery_port))
                try:
                    data, (host, port) = await asyncio.wait_for(inbox.first, 2.0)
                except asyncio.TimeoutError:
                    data = None
                if data is not None:
                    try:
                        answer = self._check_discovery_answer(data, host, port, nonce)
                    except Exception as e:
                        # A malformed datagram is dropped like any other refused answer.
                        log.debug(f"Discovery datagram from {host} dropped: {e}")
                        answer = None
                    if answer is None:
                        pause = 2  # dropped: try again soon, but never back to back
                    elif answer.get("type") == "DISCOVERY_RESPONSE":
                        log.info(f"✅ Received discovery response from {host}")
                        await self._connect_to_peer(host, answer.get("port"))
            except Exception as e:
                log.debug(f"Broadcast discovery error: {e}")
            finally:
                if transport is not None:
                    transport.close()
            await asyncio.sleep(pause)

    async def _discover_local_peers(self):
        _logger().info("🔍 Scanning for local peers...")
        base = self.peer_discovery_port
        for port in range(base + 1, base + 5):
            for ip in list(self.local_ips)[:3]:
                if ip != "127.0.0.1":
                    await self._connect_to_peer(ip, port)

    # ------------------------------------------------------------ peer connection

    def _connect_to_peer(self, host, port):
        host, port = self._peer_args(host, port)
        return self._connect_to_peer_run(host, port)

    async def _connect_to_peer_run(self, host, port):
        return self._connect_peer_now(host, port)

    async def _connect_single_attempt(self, host, port, api_key, timeout=5):
        try:
            if self._live_link(host, port):
                return True
            target = self._begin_registration(host, port, api_key)
            registered = False
            if target is not None:
                # Only the link's connect runs on the worker thread; the entry and the
                # keep-alive are made here, on the loop.
                peer_host, peer_port = target
                pending = asyncio.get_running_loop().run_in_executor(
                    None, self._agent_link().connect_to_agent, peer_host, peer_port)
                # A connect that outlives this wait still ends in a recorded, kept-alive link.
                late = functools.partial(self._adopt_late_link, peer_host, peer_port)
                try:
                    sock = await asyncio.wait_for(asyncio.shield(pending), timeout)
                except asyncio.TimeoutError:
                    pending.add_done_callback(late)
                    print(f"[=] Connection timeout to {host}:{port}")
                    return False
                except asyncio.CancelledError:
                    pending.add_done_callback(late)
                    raise
                registered = self._finish_registration(peer_host, peer_port, sock)
            await asyncio.sleep(0.1)
            if self._live_link(host, port):
                return True
            return registered
        except Exception as e:
            print(f"[=] Connection error to {host}:{port}: {e}")
            return False

    def _ensure_peer_connections(self, api_key=None):
        _str_arg("api_key", api_key)
        return self._ensure_peer_connections_run(api_key)

    async def _ensure_peer_connections_run(self, api_key):
        print("[=] Ensuring peer connections...")
        self._sweep_dead_links()
        known = self._load_known_peers()
        if not known:
            print("[=] No known peers configured")
            return False
        successful = False
        for entry in known:
            host, port = entry
            key = f"{host}:{port}"
            if host in ("127.0.0.1", "localhost") and port == self.peer_discovery_port:
                print(f"[=] Skipping self: {key}")
                continue
            if self._live_link(host, port):
                print(f"[=] Already connected to {key}")
                successful = True
                continue
            print(f"[=] Connecting to {key}...")
            try:
                if await self._connect_single_attempt(host, port, api_key):
                    print(f"[=] ✅ Connected to {key}")
                    successful = True
                else:
                    print(f"[=] ❌ Failed to connect to {key}")
            except Exception as e:
                print(f"[=] ❌ Error connecting to {key}: {e}")
        return successful

    async def _connect_with_smart_retry(self, agent, host, port, api_key, max_retries=3, delay=1):
        def listed():
            return any(p.get("host") == host and p.get("port") == port for p in agent.list_peers())

        for attempt in range(max_retries):
            if listed():
                print(f"[/==] Already connected to {host}:{port}, skipping retry")
                return True
            print(f"[/==] Attempt {attempt + 1}/{max_retries}: Connecting to {host}:{port}...")
            try:
                result = agent.add_peer(host, port, api_key)
                if inspect.isawaitable(result):
                    result = await result
                if result:
                    await asyncio.sleep(0.5)
                    if listed():
                        print(f"[✅] Successfully connected on attempt {attempt + 1}")
                    else:
                        print("[⚠️] Connection reported success but peer not found")
                    return True
            except Exception as e:
                print(f"[=/] Attempt {attempt + 1} failed: {e}")
            if attempt < max_retries - 1:
                if listed():
                    print("[=+=] Already connected, stopping retries")
                    return True
                print(f"[===] Waiting {delay}s before retry...")
                await asyncio.sleep(delay)
                delay = delay * 1.5
        return False

    # ------------------------------------------------------------ keep-alive, local scan, health

    async def _handle_peer_communication(self, peer_host, peer_port, sock):
        log = _logger()
        log.info(f"📡 Peer communication active for {peer_host}:{peer_port}")
        try:
            while not self._shutdown_event.is_set():
                await asyncio.sleep(5)
                # Liveness only: the link owns the socket's traffic, so nothing is written.
                try:
                    self._peer_link_check(sock)
                except Exception:
                    log.warning(f"[-] Peer {peer_host}:{peer_port} disconnected")
                    break
        except asyncio.CancelledError:
            log.info(f"[-] Peer communication cancelled for {peer_host}:{peer_port}")
        except Exception as e:
            log.error(f"[-] Peer communication error: {e}")
        finally:
            self._peer_link_ended(peer_host, peer_port, sock)

    async def _health_monitor(self):
        log = _logger()
        print("[💓] Peer health monitor started")
        while not self._shutdown_event.is_set():
            await asyncio.sleep(30)
            try:
                stats = self.async_manager.get_stats()
                log.info(f"[==] Health Check - Stats: {stats}")
                if self.enable_peers:
                    alive_agents = await asyncio.to_thread(self._agent_link().broadcast_ping)
                    log.info(f"[=+=] Connected peers: {len(alive_agents)}")
            except Exception as e:
                log.error(f"[❌] Health monitor error: {e}")

    # ------------------------------------------------------------ peer-assisted prediction

    async def _ask_peer_simple(self, agent_id, texts):
        # The exchange blocks on the peer's socket (up to its wait): it runs off the loop.
        return await asyncio.to_thread(self._ask_peer_now, agent_id, texts)

    def predict_with_peers(self, texts, api_key=None, method="advanced", disable_sync=False):
        _str_arg("api_key", api_key)
        _str_arg("method", method, allow_none=False)
        return self._predict_with_peers(texts, api_key, method, disable_sync)

    async def _predict_with_peers(self, texts, api_key, method, disable_sync):
        print("[=+=] Starting peer-augmented prediction")
        live = []
        try:
            local = self._local_peer_answer(texts, api_key, method, disable_sync)
            ensured = await self._ensure_peer_connections(api_key)
            print(f"[=] Peer connection ensured: {ensured}")
            await asyncio.sleep(0.3)
            live = self._live_peer_ids()
            if not self._peers_wanted(local, len(live)):
                return self._with_peer_count(local, len(live))
            print(f"[=/=] Asking {len(live)} peers...")
            answers = []
            for agent_id in live:
                try:
                    answer = await self._ask_peer_simple(agent_id, texts)
                except Exception as e:
                    print(f"[/=-] Peer {agent_id} failed: {e}")
                    continue
                if answer:
                    print(f"[/==] Peer {agent_id} result: {answer.get('prediction')} "
                          f"({answer.get('confidence', 0):.1%})")
                    answers.append(answer)
            return self._best_peer_answer(local, answers, len(live))
        except Exception as e:
            print(f"[=] Peer prediction failed: {e}")
            traceback.print_exc()
            return self._with_peer_count(self.predict_sync(texts, api_key, method="basic"), len(live))

    def multi_modal_peer_ensemble_prediction(self, payloads, api_key=None, method="advanced", disable_sync=False,
                                             regression_payload=None, timeout=50.0):
        _str_arg("api_key", api_key)
        _str_arg("method", method, allow_none=False)
        if type(disable_sync) is not bool:
            raise _type_error("disable_sync", "bool", disable_sync)
        if regression_payload is not None and type(regression_payload) is not dict:
            raise _type_error("regression_payload", "dict", regression_payload)
        timeout = _float_arg("timeout", timeout)
        return self._multi_modal(payloads, api_key, method, disable_sync, regression_payload, timeout)

    async def _multi_modal(self, texts, api_key, method, disable_sync, regression_payload, timeout):
        try:
            self._prepare_regression(regression_payload)
            self._go_autonomous()
            answer = await asyncio.wait_for(
                self.predict_with_peers(texts, api_key, method, disable_sync=disable_sync), timeout)
            if self._main_answer_accepted(answer):
                return answer
            print("[=] Initiating Consecutive peer ensemble...")
        except Exception as e:
            print(f"[=] Main prediction failed: {e}, using consecutive ensemble...")
            traceback.print_exc()
        return await self.predict_with_peer_consecutive(texts, api_key, method)
