"""Coroutines of the pipeline's prediction facade, attached to IntegratedPipeline.

The blocking work (a single prediction, a batch, a broadcast) runs on worker threads, so
the event loop that awaits them is never blocked.
"""
import asyncio
import sys
import traceback

from . import _core


def _logger():
    # The module logger, read at the call so a host's replacement is honoured.
    return sys.modules[__package__].logger


def _has_link(pipeline):
    return bool(getattr(pipeline, "distribution", None))


def _timeout_text(total):
    return str(total) if isinstance(total, int) else repr(float(total))


async def predict_async_await(self, text, timeout=30):
    link = getattr(self, "distribution", None)
    if link and link.use_async:
        bound = timeout + 5
        try:
            return await asyncio.wait_for(
                link.request_prediction_async("local", text, timeout=timeout), timeout=bound)
        except (asyncio.TimeoutError, TimeoutError):
            raise TimeoutError(f"[-] Prediction timed out after {_timeout_text(bound)}s") from None
        except Exception as e:
            _logger().error(f"[-] Async prediction failed: {e}")
            traceback.print_exc()
            raise
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(None, self.predict_single, text)


async def predict_batch_async(self, texts, callback=None):
    # The link has no batch operation: both modes take the local batch road, off the loop.
    result = await asyncio.to_thread(self.prediction_batch, texts)
    if callback:
        callback(result)
    return result


async def _gather_cancelled(tasks):
    for task in tasks:
        if not task.done():
            task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


async def _flush_store(self):
    """Shutdown is a save point: the store's queued per-request records are written."""
    flush = getattr(getattr(self, "storage", None), "flush", None)
    if not callable(flush):
        return
    try:
        await asyncio.get_running_loop().run_in_executor(None, flush)
    except Exception as e:  # noqa: BLE001 - shutdown goes on; the failure is reported
        print(f"[-] Cant save model memory due to: {e}")


async def shutdown_async(self):
    print("🛑 Shutting down async components...")
    tasks = list(self._async_tasks)
    if tasks:
        await _gather_cancelled(tasks)
    if _has_link(self):
        self.distribution.stop()
    await _flush_store(self)
    print("✅ Async shutdown complete")


async def shutdown(self):
    await _flush_store(self)
    if not _has_link(self):
        return
    self.distribution.stop()
    self.distribution.stop_server()
    event = getattr(self, "_shutdown_event", None)
    if event is not None:
        event.set()
    tasks = list(self._async_tasks)
    if not tasks:
        return
    await _gather_cancelled(tasks)


async def _handle_custom_prediction_async(self, message):
    try:
        text = message.payload.get("text", "")
        result = await asyncio.to_thread(self.predict_single, text)
        return {"prediction": result["prediction"], "confidence": result["confidence"], "success": True}
    except Exception as e:
        return {"prediction": None, "confidence": 0.0, "success": False, "error": str(e)}


async def _handle_model_update_async(self, message):
    try:
        weights = message.payload.get("weights")
        if weights:
            # No operation installs weights from a message: the reply names what is missing.
            self.update_weights(weights)
            return {"success": True, "message": "Model updated"}
        return {"success": False, "message": "No weights provided"}
    except Exception as e:
        return {"success": False, "error": str(e)}


async def _broadcast(self, message_type, payload):
    if not _has_link(self):
        raise RuntimeError("Distributed inference not initialized")
    broadcast = self.distribution.broadcast
    return await asyncio.to_thread(broadcast, message_type, payload, timeout=10)


for _name in ("predict_async_await", "predict_batch_async", "shutdown_async", "shutdown",
              "_handle_custom_prediction_async", "_handle_model_update_async"):
    _fn = globals()[_name]
    _fn.__qualname__ = f"IntegratedPipeline.{_name}"
    setattr(_core.IntegratedPipeline, _name, _fn)
del _name, _fn
