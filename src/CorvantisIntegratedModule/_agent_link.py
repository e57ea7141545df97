"""The agent link: its coroutine handlers and event-loop glue over the native link core, which
builds the state and carries the security layer, the server and the exchanges."""
import asyncio

from . import _core


class AgentDistributedInference(_core.AgentLinkCore):
    def __init__(self, pipeline, storage, memory_name, port=5555, use_async=False, secret_key=None,
                 ssl_cert_file=None, ssl_key_file=None, ssl_context=None, client_ssl_context=None,
                 shared_auth_token=None, predict_manager=None, bind_host=None, security_level=None):
        super().__init__()
        self._build(pipeline, storage, memory_name, port, use_async, secret_key, ssl_cert_file, ssl_key_file,
                    ssl_context, client_ssl_context, shared_auth_token, predict_manager, bind_host, security_level)

    # Message-queue handlers; the request protocol fills them in.
    async def _handle_predict_request_async(self, message):
        raise NotImplementedError("predict_request handling is not available yet")

    async def _handle_memory_sync_async(self, message):
        raise NotImplementedError("memory_sync handling is not available yet")

    async def _handle_ensemble_vote_async(self, message):
        raise NotImplementedError("ensemble_vote handling is not available yet")

    async def _handle_ping(self, message):
        raise NotImplementedError("ping handling is not available yet")

    async def _handle_status(self, message):
        raise NotImplementedError("status handling is not available yet")

    async def request_prediction_async(self, agent_id, text, timeout=30.0, callback=None):
        timeout = float(timeout)
        loop = asyncio.get_running_loop()
        if agent_id == "local":
            result = await loop.run_in_executor(None, self.pipeline.predict_single, text)
        elif agent_id not in self.remote_agents:
            print(f"[❌] No connection to {agent_id}")
            result = None
        else:
            # The exchange blocks on the socket: it runs off the loop, bounded by the time-out.
            result = await loop.run_in_executor(None, self.request_prediction_method, agent_id, text, timeout)
        if callback is not None:
            callback(result)
        return result

    def request_prediction(self, agent_id, text, timeout=30.0):
        timeout = float(timeout)
        # The thread's current loop, read without making one as a side effect.
        previous = getattr(getattr(asyncio.get_event_loop_policy(), "_local", None), "_loop", None)
        loop = asyncio.new_event_loop()
        try:
            asyncio.set_event_loop(loop)
            return loop.run_until_complete(self.request_prediction_async(agent_id, text, timeout))
        finally:
            loop.close()
            asyncio.set_event_loop(previous)

    def stop(self):
        """Stop the link's loops and its message queue, from any thread."""
        from . import logger
        logger.info("[=] Shutting down AgentDistributedInference...")
        self.running = False
        try:
            try:
                loop = asyncio.get_running_loop()
            except RuntimeError:
                loop = None
            if loop is not None:
                # Called on a running loop: the stop cannot block it, so it runs as a task there.
                # The link keeps the task, since the loop holds tasks only weakly.
                self._stop_task = loop.create_task(self.message_queue.stop())
            else:
                # No loop here: a private loop runs the stop; the queue hands it to its worker's
                # own loop when that one still runs, releasing the publishers waiting there.
                private = asyncio.new_event_loop()
                try:
                    private.run_until_complete(self.message_queue.stop())
                finally:
                    private.close()
        except Exception as error:
            logger.warning(f"[=] Message queue stop warning: {error}")
        logger.info("[=] Shutdown complete")
