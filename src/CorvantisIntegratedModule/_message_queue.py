"""The async message queue: its event-loop half (priority queue, futures, start lock, worker
task) over the native core that keeps the counters, the dead letters and the synchronous
steps of publishing and of the worker."""
import asyncio
import sys
import traceback

from . import _core


def _logger():
    # The package's logger, read at each use so a replaced logger is honoured.
    return sys.modules[__package__].logger


def _expire(future):
    if not future.done():
        future.set_exception(TimeoutError())


class _EntryQueue(asyncio.PriorityQueue):
    """Priority queue whose waiting entries can be moved to a queue of another event loop."""

    def _take_all(self):
        entries, self._queue = self._queue, []
        return entries


class AsyncMessageQueue(_core.AsyncMessageQueueCore):
    def __init__(self, max_size=1000, dead_letter_queue_size=100, latency_smoothing=0.2):
        super().__init__(max_size, dead_letter_queue_size, latency_smoothing)
        self.queue = _EntryQueue(maxsize=max_size)
        self.pending = {}
        self.handlers = {}
        self._running = False
        self._worker_task = None
        self._start_lock = asyncio.Lock()
        # The event loop the worker runs on; the queue, the lock and the futures belong to it.
        self._loop = None
        # The future an idle worker waits on; putting an entry or stopping resolves it.
        self._idle_wait = None

    async def publish(self, message):
        if not self._worker_alive(asyncio.get_running_loop()):
            await self._ensure_started()
        entry, future = self._admit(message)
        try:
            await self.queue.put(entry)
            self._wake_worker()
            # The time limit fails the future itself (one timer, no helper task).
            limit = asyncio.get_running_loop().call_later(message.timeout, _expire, future)
            try:
                return await future
            finally:
                limit.cancel()
        except TimeoutError:
            self._publish_timed_out(message, future)
            raise
        except Exception as error:
            self._publish_failed(message, future, error)
            raise

    async def publish_async(self, message, callback=None):
        """Fire and forget, uses consistent 3-tuple format."""
        if not self._worker_alive(asyncio.get_running_loop()):
            await self._ensure_started()
        message.callback = callback
        self._counter += 1
        await self.queue.put((-message.priority.value, self._counter, message))
        self._wake_worker()

    def _wake_worker(self):
        idle = self._idle_wait
        if idle is not None and not idle.done():
            idle.set_result(None)

    async def _worker(self):
        me = asyncio.current_task()
        loop = asyncio.get_running_loop()
        # While idle the worker waits on a future that publishers resolve after each put, and
        # that a one-second tick resolves too, so a cleared `_running` is seen within a second.
        tick = None

        def on_tick():
            nonlocal tick
            self._wake_worker()
            tick = loop.call_later(1.0, on_tick)

        tick = loop.call_later(1.0, on_tick)
        try:
            while self._running and self._worker_task is me:
                try:
                    queue = self.queue
                    if queue.empty():
                        idle = self._idle_wait = loop.create_future()
                        try:
                            await idle
                        finally:
                            self._idle_wait = None
                        continue
                    entry = queue.get_nowait()
                    picked = self._pickup(entry)
                    if picked is None:
                        continue
                    message, handler, start, is_async = picked
                    try:
                        if is_async:
                            result = await handler(message)
                        else:
                            result = handler(message)
                        self._succeeded(message, result, start)
                    except Exception as error:
                        self._failed(entry, error, traceback.format_exc())
                    continue
                except asyncio.CancelledError:
                    _logger().info("[=] Worker task cancelled")
                    if self._worker_task is me:
                        self._running = False
                    return
                except Exception as error:
                    _logger().error(f"[-] Worker error: {error}\n{traceback.format_exc()}")
                await asyncio.sleep(0.1)
        finally:
            tick.cancel()

    def _worker_alive(self, loop):
        task = self._worker_task
        return self._running and self._loop is loop and task is not None and not task.done()

    def _adopt_loop(self, loop):
        # The worker's loop is gone (closed, or no longer run): move the waiting entries and the
        # start lock to `loop`. A worker still alive on another running loop keeps the queue.
        home = self._loop
        if home is None or home is loop:
            return
        if not home.is_closed() and home.is_running():
            task = self._worker_task
            if self._running and task is not None and not task.done():
                raise RuntimeError("[-] Message queue worker runs on another event loop")
        old = self.queue
        fresh = _EntryQueue(maxsize=old.maxsize)
        for entry in old._take_all():
            fresh.put_nowait(entry)
        self.queue = fresh
        self._start_lock = asyncio.Lock()
        self._idle_wait = None
        for key, future in list(self.pending.items()):
            if future.get_loop().is_closed():
                del self.pending[key]
        self._running = False
        self._loop = None

    async def _ensure_started(self):
        """Single entry point for starting the worker"""
        loop = asyncio.get_running_loop()
        if self._worker_alive(loop):
            return
        self._adopt_loop(loop)
        async with self._start_lock:
            if self._worker_alive(loop):
                return
            self._running = True
            self._loop = loop
            self._worker_task = loop.create_task(self._worker())
            _logger().info("[=] Async message queue worker started")
            await asyncio.sleep(0.1)
            task = self._worker_task
            if task.done() and not task.cancelled() and task.exception() is not None:
                error = task.exception()
                _logger().error(f"[=] Worker failed: {error}")
                self._running = False
                raise error

    async def start(self):
        """delegates to _ensure_started, single code path."""
        try:
            await self._ensure_started()
        except Exception as error:
            print(f"[!] Workers failed to start: {error}")

    async def stop(self, timeout=5.0):
        timeout = self._stop_timeout(timeout)
        loop = asyncio.get_running_loop()
        home = self._loop
        if home is None or home is loop:
            return await self._stop_here(timeout, True)
        if home.is_closed() or not home.is_running():
            return await self._stop_here(timeout, False)
        # The worker's loop runs in another thread: the stop runs there, handed over thread-safely.
        handed = asyncio.run_coroutine_threadsafe(self._stop_here(timeout, True), home)
        waiting = asyncio.wrap_future(handed)
        while True:
            done, _ = await asyncio.wait({waiting}, timeout=0.1)
            if done:
                return waiting.result()
            if home.is_closed():
                handed.cancel()
                return await self._stop_here(timeout, False)

    async def _stop_here(self, timeout, wait):
        log = _logger()
        log.info("[=] Stopping message queue...")
        self._running = False
        task = self._worker_task
        if task is not None and not task.done():
            if wait:
                self._wake_worker()  # an idle worker sees the cleared flag now
                done, _ = await asyncio.wait({task}, timeout=timeout)
                if not done:
                    task.cancel()
                    log.warning("[=] Worker task did not stop gracefully")
            elif not task.get_loop().is_closed():
                task.cancel()
        if task is not None and task.done() and not task.cancelled() and task.exception() is not None:
            # A dead worker must not keep the waiting publishers hanging: report it and go on.
            log.warning(f"[=] Worker task ended with an error: {task.exception()}")
        self._release_pending()
        log.info("[=] Async message queue stopped")
