"""The agent link: its coroutine handlers and event-loop glue over the native link core, which
builds the state and carries the security layer, the server and the exchanges."""
import asyncio

from . import _core
from ._async_manager import _tell_program_ending


async def _advanced_request(link, manager, use_transformer, agent_id, test_titles, label_map, rules, X, y, timeout,
                            callback):
    # "local" runs the manager's prediction here; any other agent id goes through the link's
    # own queue, whose predict-request handler answers it. Failures come back as a reply.
    try:
        if agent_id == "local":
            call = link._local_advanced_call(manager, use_transformer, test_titles, label_map, rules, X, y)
            outcome = await asyncio.get_running_loop().run_in_executor(None, call)
            return link._local_advanced_result(outcome)
        message = link._queued_prediction_message(agent_id, test_titles, label_map, rules, X, y, timeout, callback)
        return link._queued_prediction_result(await link.message_queue.publish(message))
    except Exception as error:
        return link._advanced_request_failed(error)


async def _off_loop(call, *args):
    # The call on the loop's executor. Once the program's exit has begun, the executors refuse
    # new work: the answer is not coming, which one line says for every request so cut short.
    try:
        return await asyncio.get_running_loop().run_in_executor(None, call, *args)
    except RuntimeError:
        if not _core._program_ending():
            raise
        _tell_program_ending()
        return None


class AgentDistributedInference(_core.AgentLinkCore):
    def __init__(self, pipeline, storage, memory_name, port=5555, use_async=False, secret_key=None,
                 ssl_cert_file=None, ssl_key_file=None, ssl_context=None, client_ssl_context=None,
                 shared_auth_token=None, predict_manager=None, bind_host=None, security_level=None):
        super().__init__()
        self._build(pipeline, storage, memory_name, port, use_async, secret_key, ssl_cert_file, ssl_key_file,
                    ssl_context, client_ssl_context, shared_auth_token, predict_manager, bind_host, security_level)

    # Message-queue handlers. The blocking work (a prediction, a request handler that predicts
    # or reads the store) runs in the loop's default executor, so the queue's loop stays free.
    async def _handle_predict_request_async(self, message):
        request = self._predict_request_read(message)
        if isinstance(request, dict):
            return request
        try:
            call = self._predict_request_start(request)
            if isinstance(call, dict):
                return call
            result = await asyncio.get_running_loop().run_in_executor(None, call)
            return self._predict_request_reply(request, result)
        except Exception as error:
            return self._predict_request_failed(error)

    async def _handle_memory_sync_async(self, message):
        return await asyncio.get_running_loop().run_in_executor(None, self._queued_request, "memory_sync", message)

    async def _handle_ensemble_vote_async(self, message):
        return await asyncio.get_running_loop().run_in_executor(None, self._queued_request, "ensemble_vote", message)

    async def _handle_ping(self, message):
        return self._ping_reply()

    async def _handle_status(self, message):
        return self._status_reply()

    def request_advanced_prediction_async(self, manager, use_transformer=False, agent_id=None, test_titles=None,
                                          label_map=None, rules=None, X=None, y=None, timeout=30.0, callback=None):
        # The arguments are checked by the call itself, before a coroutine exists.
        timeout = self._advanced_request_args(agent_id, test_titles, label_map, rules, timeout)
        return _advanced_request(self, manager, use_transformer, agent_id, test_titles, label_map, rules, X, y,
                                 timeout, callback)

    async def request_prediction_async(self, agent_id, text, timeout=30.0, callback=None):
        timeout = float(timeout)
        if agent_id == "local":
            result = await _off_loop(self.pipeline.predict_single, text)
        elif agent_id not in self.remote_agents:
            print(f"[❌] No connection to {agent_id}")
            result = None
        else:
            # The exchange blocks on the socket: it runs off the loop, bounded by the time-out.
            result = await _off_loop(self.request_prediction_method, agent_id, text, timeout)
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
