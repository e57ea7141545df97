"""The async result queue and its worker pool: coroutine classes over native cores.

The cores keep the state, the checks, the counters and every change made under the
queue's lock; the coroutines here wait, hand predictions to worker threads and deliver
finished requests (webhook, websockets, result file, stream).
"""
import asyncio
import contextvars
import functools
import os
import secrets
import socket
import sys
import time

import aiohttp

from . import _core
from ._records import RequestStatus


def _logger():
    # The module logger, read at the call so a host's replacement is honoured.
    return sys.modules[__package__].logger


def _private_opener(path, flags):
    # A fresh temporary file only (never one that exists, never through a link), owner-only.
    return os.open(path, flags | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o600)


class _GuardedResolver(aiohttp.ThreadedResolver):
    """Resolves webhook hosts and refuses the whole name when any answer is an address
    the queue must not reach, so the check and the connection see the same answers."""

    def __init__(self, check):
        super().__init__()
        self._check = check

    async def resolve(self, host, port=0, family=socket.AF_INET):
        answers = await super().resolve(host, port, family)
        for answer in answers:
            self._check(answer["host"])
        return answers


class AsyncResultQueue(_core._ResultQueueCore):

    async def start(self, webhook_url=None, storage_path=None, enable_streaming=False):
        self._check_start(webhook_url, storage_path)
        if webhook_url:
            await self._vet_webhook(webhook_url)
        if self._running:
            _logger().warning("[=] AsyncResultQueue already running")
            return
        self._running = True
        self._configure(webhook_url, storage_path, enable_streaming)
        self._cleanup_task = asyncio.create_task(self._cleanup_loop())
        self._processor_task = asyncio.create_task(self._result_processor())
        _logger().info("✅ AsyncResultQueue started")

    async def stop(self):
        self._running = False
        tasks = [t for t in (self._cleanup_task, self._processor_task) if t is not None]
        for task in tasks:
            task.cancel()
        if tasks:
            await asyncio.gather(*tasks, return_exceptions=True)
        _logger().info("✅ AsyncResultQueue stopped")

    async def submit(self, texts, api_key=None, client_ip=None, callback=None, webhook_url=None):
        self._check_submit(api_key, client_ip, webhook_url)
        if webhook_url:
            await self._vet_webhook(webhook_url)
        loop = asyncio.get_running_loop()
        async with self._lock:
            request = self._register(texts, api_key, client_ip, callback, webhook_url, loop.create_future())
        # Room in a full pending queue is awaited outside the lock: workers need it.
        await self._pending_queue.put(request)
        self._log_submitted(request)
        return request.request_id

    async def wait_for_result(self, request_id, timeout=30):
        timeout = self._wait_args(request_id, timeout)
        async with self._lock:
            future = self._result_futures.get(request_id)
            if future is None:
                return self._stored_result(request_id)
            if not self._running:
                # Only the running queue's processor resolves the future: the wait could not end.
                raise RuntimeError("[=] AsyncResultQueue is not running: start() it before waiting for a result")
        try:
            try:
                # Expiry cancels the task and with it the request's future, as wait_for does.
                async with asyncio.timeout(timeout):
                    value = await future
            except asyncio.TimeoutError:
                await self._mark_failed(request_id, "Request timeout")
                raise
            return self._checked_result(value)
        finally:
            async with self._lock:
                self._result_futures.pop(request_id, None)

    async def complete(self, request_id, result):
        async with self._lock:
            self._complete_locked(request_id, result)

    async def _mark_failed(self, request_id, error):
        async with self._lock:
            self._fail_locked(request_id, error)

    async def get_pending(self):
        queue = self._pending_queue
        if not queue.empty():
            return queue.get_nowait()
        # A cancellation passes on: a worker (or asyncio.run's shutdown) that cancels the wait
        # must see its task end, not a None it would loop on.
        return await queue.get()

    async def _result_processor(self):
        log = _logger()
        log.info("[=] Result processor started")
        completions = self._completion_queue
        while self._running:
            try:
                if completions.empty():
                    async with asyncio.timeout(1.0):
                        request = await completions.get()
                else:
                    request = completions.get_nowait()
                callback = self._take_result(request)
                if callback is not None:
                    await self._run_callback(callback, request)
                url = self._resolve_future(request)
                if url is not None:
                    await self._send_webhook(url, self._webhook_payload(request))
                    self._webhook_sent()
                if self._websocket_clients:
                    await self._broadcast_websocket(self._websocket_message(request))
                if self._storage_enabled and request.error is None:
                    await self._store_result(request.request_id, request.result, request)
                self._report(request)
            except asyncio.TimeoutError:
                continue
            except asyncio.CancelledError:
                break
            except Exception as e:
                log.error(f"[=] Result processor error: {e}")
                await asyncio.sleep(0.1)
        log.info("[=] Result processor stopped")

    async def _run_callback(self, callback, request):
        request_id, result, error = request.request_id, request.result, request.error
        try:
            if asyncio.iscoroutinefunction(callback):
                await callback(request_id, result, error)
            else:
                await asyncio.to_thread(callback, request_id, result, error)
            _logger().debug(f"[=] Callback executed for {request_id}")
        except Exception as e:
            _logger().error(f"[=] Callback failed for {request_id}: {e}")

    async def _vet_webhook(self, url):
        target = self._webhook_host(url)
        if target is None:
            return
        host, port = target
        try:
            answers = await asyncio.get_running_loop().getaddrinfo(host, port, type=socket.SOCK_STREAM)
        except OSError:
            # Not resolvable now; the send resolves it again and checks the answers then.
            return
        for answer in answers:
            self._check_webhook_address(url, answer[4][0])

    async def _send_webhook(self, url, data):
        _core._exact_arg(url, "str", "url")
        _core._exact_arg(data, "dict", "data")
        try:
            self._webhook_host(url)
            resolver = _GuardedResolver(functools.partial(self._check_webhook_address, url))
            connector = aiohttp.TCPConnector(resolver=resolver)
            async with aiohttp.ClientSession(connector=connector) as session:
                async with session.post(url, json=data, timeout=aiohttp.ClientTimeout(total=5),
                                        allow_redirects=False) as response:
                    if response.status == 200:
                        _logger().debug(f"[=] Webhook sent to {url}")
                    else:
                        _logger().warning(f"[=] Webhook failed: {response.status}")
        except Exception as e:
            _logger().error(f"[=] Webhook error: {e}")

    async def register_websocket(self, websocket):
        self._websocket_clients.append(websocket)
        try:
            await websocket.wait_closed()
        finally:
            try:
                self._websocket_clients.remove(websocket)
            except ValueError:
                pass  # already dropped by a failed broadcast
        return None

    async def _broadcast_websocket(self, message):
        _core._exact_arg(message, "dict", "message")
        disconnected = []
        try:
            for client in list(self._websocket_clients):
                try:
                    await client.send_json(message)
                except Exception:
                    disconnected.append(client)
        finally:
            for client in disconnected:
                try:
                    self._websocket_clients.remove(client)
                except ValueError:
                    pass  # its registration ended meanwhile

    async def _store_result(self, request_id, result, request):
        self._check_store(request_id, result)
        folder = self._storage_path
        if not folder:
            return
        temporary = None
        try:
            import aiofiles
            import aiofiles.os
            os.makedirs(folder, exist_ok=True)
            name, text = self._result_file(request_id, result, request)
            path = os.path.join(folder, name)
            temporary = os.path.join(folder, f".{name}.{secrets.token_hex(8)}.tmp")
            async with aiofiles.open(temporary, "w", opener=_private_opener) as f:
                await f.write(text)
            await aiofiles.os.replace(temporary, path)
            temporary = None
            _logger().debug(f"[=] Result stored: {path}")
        except Exception as e:
            _logger().error(f"[=] Storage failed: {e}")
        finally:
            if temporary is not None:
                try:
                    os.unlink(temporary)
                except OSError:
                    pass

    async def get_result_stream(self):
        return self._result_stream()

    async def _cleanup_loop(self):
        while self._running:
            await asyncio.sleep(self._cleanup_interval)
            try:
                async with self._lock:
                    self._cleanup_pass()
            except Exception as e:
                _logger().error(f"[=] Cleanup error: {e}")

    async def _cleanup_request(self, request_id):
        _core._exact_arg(request_id, "str", "request_id")

        async def _delayed_remove():
            await asyncio.sleep(3600)
            async with self._lock:
                self._forget(request_id)

        # The loop keeps only weak references to tasks: hold it until it ends.
        task = asyncio.create_task(_delayed_remove())
        self._background_tasks.add(task)
        task.add_done_callback(self._background_tasks.discard)


def _off_loop(loop, *call):
    # The call on the loop's default pool. Once the program's exit has begun, the pool refuses
    # new work: the request was cut short by the exit, and its waiter is told so in the
    # package's own words rather than the pool's.
    try:
        return loop.run_in_executor(None, *call)
    except RuntimeError:
        if not _core._program_ending():
            raise
        raise RuntimeError("[-] The program is ending: the request was not run") from None


class WorkerPool(_core._WorkerPoolCore):

    async def start(self, predict_func):
        async with self._start_lock:
            if self._running:
                _logger().warning("[=] WorkerPool.start() called while already running — ignoring duplicate start")
                return
            self._running = True
            self._reset_workers()
            self._workers = [asyncio.create_task(self._worker(predict_func, worker_idx=i))
                             for i in range(self.num_workers)]
            await self.result_queue.start()
            _logger().info(f"[=] WorkerPool started with {self.num_workers} workers")

    async def stop(self):
        self._running = False
        await self.result_queue.stop()
        for task in self._workers:
            task.cancel()
        if self._workers:
            await asyncio.gather(*self._workers, return_exceptions=True)
        self._workers.clear()
        _logger().info("[=] WorkerPool stopped, all workers cleared")

    async def _worker(self, predict_func, worker_idx):
        worker_idx = _core._int_arg(worker_idx, "worker_idx")
        queue = self.result_queue
        loop = asyncio.get_running_loop()
        consecutive_errors = 0
        while self._running:
            try:
                try:
                    if queue._pending_queue.empty():
                        request = await asyncio.wait_for(queue.get_pending(), 1.0)
                    else:
                        # A request is there: the take cannot wait, so no time-out is armed.
                        request = await queue.get_pending()
                except asyncio.TimeoutError:
                    continue
                if not request:
                    continue
                self._worker_last_active[worker_idx] = time.time()
                async with queue._lock:
                    request.status = RequestStatus.PROCESSING
                try:
                    call = functools.partial(predict_func, texts=request.texts, api_key=request.api_key,
                                             client_ip=request.client_ip)
                    # A thread of the loop's default pool, with the caller's context.
                    work = _off_loop(loop, contextvars.copy_context().run, call)
                    async with asyncio.timeout(30.0):
                        result = await work
                    await queue.complete(request.request_id, result)
                    consecutive_errors = 0
                except asyncio.TimeoutError:
                    self._log_timeout(worker_idx, request.request_id)
                    await queue._mark_failed(request.request_id, "timeout")
                except asyncio.CancelledError:
                    await queue._mark_failed(request.request_id, "cancelled")
                    return
                except Exception as e:
                    await queue._mark_failed(request.request_id, str(e))
                    consecutive_errors = 0
            except asyncio.CancelledError:
                return
            except Exception as e:
                consecutive_errors += 1
                pause = self._count_error(worker_idx, consecutive_errors, e)
                if pause is None:
                    return
                await asyncio.sleep(pause)
