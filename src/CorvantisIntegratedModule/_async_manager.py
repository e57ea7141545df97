"""The async prediction manager: a thin Python class over its native core, so that its
coroutine methods can live beside the core's checks and state."""
import asyncio
import queue
import sys
import threading
import time
from concurrent.futures import CancelledError as FutureCancelledError
from concurrent.futures import TimeoutError as FutureTimeoutError

from . import _core
from ._records import AdminRole, SecurityLevel, WrapperState


class PipelineAsyncManager(_core._AsyncManagerCore):
    """Robust wrapper for using the asynchronous features from synchronous code.

    Features:
    - Automatic retry on failure
    - Task tracking and cleanup
    - Graceful shutdown with timeout
    - Health monitoring
    - Queue for pending requests
    - Thread-safe operations
    - Security layers
    """

    # Three native methods take an enumeration member as a default, which a native text
    # signature cannot carry: these plain forwards give inspect and help() their signatures.
    def __init__(self, pipeline, prediction_manager, config=None, security_level=SecurityLevel.STAGING,
                 state_file=None, api_key=None, max_workers=4, task_timeout=30, max_retries=3):
        super().__init__(pipeline, prediction_manager, config=config, security_level=security_level,
                         state_file=state_file, api_key=api_key, max_workers=max_workers,
                         task_timeout=task_timeout, max_retries=max_retries)

    def create_admin_token(self, role=AdminRole.OPERATOR, admin_token=None):
        """Issue a new admin token of `role`; needs the bootstrap token or an admin token."""
        return super().create_admin_token(role=role, admin_token=admin_token)

    def _verify_admin(self, admin_token, required_role=AdminRole.ADMIN):
        return super()._verify_admin(admin_token, required_role=required_role)

    # ------------------------------------------------------------ threads of a running manager

    def _run_event_loop(self):
        loop = None
        try:
            loop = asyncio.new_event_loop()
            self._loop = loop
            asyncio.set_event_loop(loop)
            loop.run_forever()
        except Exception as e:
            _logger().error(f"[-] Event loop crashed: {e}")
        finally:
            if self._loop is loop:
                self._loop = None
            if loop is not None:
                _finish_loop(loop)

    def _start_health_monitor(self):
        wake = self._stop_event

        def monitor():
            me = threading.current_thread()
            while self.is_running:
                if wake.wait(self._health_check_interval):
                    return
                _logger().info("[.] Checking health...")
                self._check_health()
                if self._health_thread is not me:
                    return  # a recovery started a monitor of its own

        thread = threading.Thread(target=monitor, name="HealthMonitor", daemon=True)
        self._health_thread = thread
        thread.start()

    def _start_queue_worker(self, method=None):
        wake = self._stop_event

        def process_queue():
            while self.is_running and not wake.is_set():
                try:
                    try:
                        # Short takes, so a stop is noticed at once; at most 1.0 s each.
                        request = self._request_queue.get(timeout=0.1)
                    except queue.Empty:
                        continue
                    self._submit_request(request, method=method)
                except Exception as e:
                    _logger().error(f"[-] Queue worker error: {e}")

        thread = threading.Thread(target=process_queue, name="QueueWorker", daemon=True)
        self._queue_worker = thread
        thread.start()

    # ------------------------------------------------------------ context protocol

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, exc_type, exc_val, exc_tb):
        self.stop()

    def __del__(self):
        try:
            state = self._state
            if state in (WrapperState.STOPPED, WrapperState.UNINITIALIZED):
                return
            self.stop(force=True)
        except AttributeError:
            pass
        except Exception as e:
            try:
                _logger().debug(f"[=] Cleanup error in __del__: {e}")
            except Exception:
                pass

    # ------------------------------------------------------------ prediction roads

    def _predict_sync(self, text, timeout):
        timeout = _core._float_arg(timeout, "timeout")
        loop = self._loop
        if loop is None or not loop.is_running():
            raise RuntimeError("[-] Event loop not available")
        future = asyncio.run_coroutine_threadsafe(self._predict_with_timeout(text, timeout), loop)
        return self._wait(future, timeout)

    def _wait(self, future, timeout):
        task_id = self._add_task(future, timeout)
        try:
            result = _result_of(future, timeout + 1)
        except BaseException:
            future.cancel()
            self._remove_task(task_id)
            raise
        self._remove_task(task_id)
        return result

    def _predict_with_timeout(self, text, timeout):
        # The time-out is converted when the coroutine is made, on the caller's thread.
        return self._predict_with_timeout_run(text, _core._float_arg(timeout, "timeout"))

    async def _predict_with_timeout_run(self, text, timeout):
        try:
            async with asyncio.timeout(timeout):
                return await self.pipeline.predict_async_await(text)
        except asyncio.TimeoutError:
            raise FutureTimeoutError(f"[-] Prediction timed out after {timeout!r}s") from None

    def _predict_batch_sync(self, texts, timeout):
        # The batch road's one hand-over to the loop: the pipeline's batch prediction of the
        # checked texts, tracked and bounded like a single request.
        timeout = _core._float_arg(timeout, "timeout")
        loop = self._loop
        if loop is None or not loop.is_running():
            raise RuntimeError("[-] Event loop not available")
        coro = self._predict_batch_run(texts, timeout)
        try:
            future = asyncio.run_coroutine_threadsafe(coro, loop)
        except BaseException:
            coro.close()
            raise
        return self._wait(future, timeout)

    async def _predict_batch_run(self, texts, timeout):
        try:
            async with asyncio.timeout(timeout):
                return await asyncio.get_running_loop().run_in_executor(None, self.pipeline.prediction_batch, texts)
        except asyncio.TimeoutError:
            raise FutureTimeoutError(f"[-] Prediction timed out after {timeout!r}s") from None

    def _advanced_predict_sync(self, test_titles, label_map, rules, X=None, y=None, agent_id=None,
                               use_transformer=False, timeout=30.0):
        _core._exact_arg(agent_id, "str", "agent_id", True)
        use_transformer = bool(use_transformer)
        timeout = _core._float_arg(timeout, "timeout")
        loop = self._loop
        if loop is None or not loop.is_running():
            raise RuntimeError("[-] Event loop not available")
        coro = self.advanced_predict_async_await(test_titles, label_map, rules, X=X, y=y,
                                                 use_transformer=use_transformer, agent_id=agent_id,
                                                 timeout=timeout)
        future = asyncio.run_coroutine_threadsafe(coro, loop)
        return self._wait(future, timeout)

    def advanced_predict_async_await(self, test_titles, label_map, rules, X=None, y=None, use_transformer=False,
                                     agent_id=None, timeout=30.0):
        # Arguments are checked when the coroutine is made, before any loop is involved.
        _core._exact_arg(label_map, "dict", "label_map")
        _core._exact_arg(agent_id, "str", "agent_id", True)
        return self._advanced_run(test_titles, label_map, rules, X, y, bool(use_transformer), agent_id,
                                  _core._float_arg(timeout, "timeout"))

    async def _advanced_run(self, test_titles, label_map, rules, X, y, use_transformer, agent_id, timeout):
        try:
            request = self.pipeline.distribution.request_advanced_prediction_async(
                self.prediction_manager, use_transformer=use_transformer, agent_id=agent_id,
                test_titles=test_titles, label_map=label_map, rules=rules, X=X, y=y, timeout=timeout)
            async with asyncio.timeout(timeout + 5):
                return await request
        except asyncio.TimeoutError:
            raise FutureTimeoutError(f"[-] Advanced prediction timed out after {timeout!r}s") from None
        except Exception as e:
            print(f"[!] Error in asynchronous advanced prediction: {e}")
            return None

    # ------------------------------------------------------------ queued requests

    def _submit_request(self, request, method=None):
        _core._exact_arg(request, "dict", "request")
        loop = self._loop
        if loop is None or not loop.is_running():
            _logger().error("[-] Cannot submit request: event loop not available")
            callback = request.get("callback")
            if callback:
                callback({"error": "event_loop_unavailable", "success": False})
            return None
        timeout = self.default_timeout
        if method != "advanced":
            coro = self._predict_with_timeout(request["text"], timeout)
        else:
            titles, label_map, rules = request["test_titles"], request["label_map"], request["rules"]
            coro = self.advanced_predict_async_await(test_titles=titles, label_map=label_map, rules=rules,
                                                     X=request.get("X"), y=request.get("y"), timeout=timeout)
        try:
            future = asyncio.run_coroutine_threadsafe(coro, loop)
        except BaseException:
            coro.close()
            raise
        task_id = self._add_task(future, timeout)

        def on_completion(fut):
            self._remove_task(task_id)
            try:
                outcome = fut.result()
            except FutureCancelledError:
                # A cancellation carries no text of its own: say who ended the request.
                if _core._program_ending():
                    why = _ENDING
                    _tell_program_ending()
                elif self._state in (WrapperState.STOPPING, WrapperState.STOPPED):
                    why = "Request cancelled: the manager was stopped before it finished"
                else:
                    why = (f"Request cancelled: it ran past twice its time-out ({float(timeout)!r}s) "
                           "and the health check ended it")
                if why is not _ENDING:
                    _logger().error(f"[-] Async request failed: {why}")
                outcome = {"error": why, "success": False}
            except Exception as e:
                # Once the program's exit has begun, the loop's executor refuses work: every
                # request cut short then fails alike, and one line says so for all of them.
                if _core._program_ending():
                    _tell_program_ending()
                else:
                    _logger().error(f"[-] Async request failed: {e}")
                outcome = {"error": str(e), "success": False}
            callback = request.get("callback")
            if callback:
                try:
                    callback(outcome)
                except Exception as e:
                    # Told once: a failing callback is not called again with its own error.
                    _logger().error(f"[-] Async request callback failed: {e}")

        future.add_done_callback(on_completion)
        return None


# A daemon thread's wait for the loop looks at the program's exit this often.
_EXIT_LOOK = 0.05

# What a request cut short by the program's exit ends with, told once for all of them.
_ENDING = "[-] The program is ending: requests in flight were cut short"
_ending_told = threading.Lock()


def _tell_program_ending():
    if _ending_told.acquire(blocking=False):
        _logger().error(_ENDING)


def _result_of(future, timeout):
    # The future's result within `timeout` seconds. Once the program's exit has begun, the
    # loop's executor refuses work and a job it queued earlier may never run: a daemon thread
    # then stops waiting, so its road ends before the exit's bounded wait for roads runs out
    # (a non-daemon thread, which the exit joins, waits its time-out out).
    if not threading.current_thread().daemon:
        return future.result(timeout=timeout)
    deadline = time.monotonic() + timeout
    step = min(_EXIT_LOOK, timeout)
    while True:
        try:
            return future.result(timeout=step)
        except FutureTimeoutError:
            # An answer that came at the end of the slice is the answer (or its failure).
            if future.done():
                return future.result(timeout=0)
            if _core._program_ending():
                raise RuntimeError("[-] The program is ending: the answer was not waited for") from None
            left = deadline - time.monotonic()
            if left <= 0:
                raise
            step = min(_EXIT_LOOK, left)


def _logger():
    # The module logger, read at the call so a host's replacement is honoured.
    return sys.modules[__package__].logger


def _finish_loop(loop):
    # Let what is left on the loop see its cancellation and end, then close the loop, so
    # no loop object outlives the run that made it.
    try:
        tasks = [t for t in asyncio.all_tasks(loop) if not t.done()]
        for task in tasks:
            task.cancel()
        if tasks:
            loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
        loop.run_until_complete(loop.shutdown_asyncgens())
    except Exception as e:
        _logger().error(f"[-] Event loop crashed: {e}")
    finally:
        loop.close()
