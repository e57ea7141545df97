"""One agent of a cluster: a thin Python class over its native core, holding the
coroutine methods. Each public coroutine method checks its arguments at the call and
returns the inner coroutine, so a wrong argument fails before any coroutine exists."""
import asyncio
import logging
import sys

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
                link = self.pipeline.distribution
                if not getattr(link, "running", False):
                    link.start_server()
                    self._link_started = True
                log.info(f"[✅] Peer server listening on port {self.peer_discovery_port}")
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
        for step in (self.worker_pool.stop, self.result_queue.stop):
            try:
                await step()
            except Exception as e:
                _logger().warning(f"[-] Cleanup after failed start: {e}")
        if self._link_started:
            try:
                self.pipeline.distribution.stop_server()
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
        agents = getattr(self.pipeline.distribution, "remote_agents", None) or {}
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
                host = info.get("host", "unknown")
                port = info.get("port", "unknown")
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
        monitor = getattr(self, "_monitor_task", None)
        if monitor is not None:
            monitor.cancel()
            await asyncio.gather(monitor, return_exceptions=True)
        await attempt(self._peer_agent.stop_server)
        if self.enable_peers and getattr(self, "_link_started", False):
            await attempt(self.pipeline.distribution.stop_server)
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
            return await self.pipeline.distribution.request_prediction_async(agent_id, texts, timeout=5)
        except Exception as e:
            _logger().warning(f"[=-] Peer {agent_id} failed: {e}")
            return None
