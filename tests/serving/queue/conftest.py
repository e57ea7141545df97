import asyncio
import logging

import pytest
from aiohttp import web


@pytest.fixture
def module_log(caplog):
    caplog.set_level(logging.DEBUG, logger="CorvantisIntegratedModule")
    return caplog


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == "CorvantisIntegratedModule" and (level is None or r.levelno == level)]


async def settle(predicate, limit=5.0):
    """Yield to the loop until predicate() holds (bounded, so a fault fails instead of hanging)."""
    loop = asyncio.get_running_loop()
    end = loop.time() + limit
    while not predicate():
        if loop.time() > end:
            raise AssertionError("condition not reached")
        await asyncio.sleep(0.01)


class WebhookServer:
    """A local HTTP server on 127.0.0.1 with routes for 200, 201, a redirect and a slow answer."""

    def __init__(self):
        self.received = []
        self.runner = None
        self.port = None

    async def _record(self, request):
        self.received.append((request.path, request.headers.get("Content-Type"), await request.text()))

    async def ok(self, request):
        await self._record(request)
        return web.Response(text="ok")

    async def created(self, request):
        await self._record(request)
        return web.Response(status=201)

    async def redirect(self, request):
        await self._record(request)
        raise web.HTTPFound("/ok")

    async def slow(self, request):
        await self._record(request)
        await asyncio.sleep(30)
        return web.Response(text="late")

    async def __aenter__(self):
        app = web.Application()
        app.router.add_post("/ok", self.ok)
        app.router.add_post("/created", self.created)
        app.router.add_post("/redirect", self.redirect)
        app.router.add_post("/slow", self.slow)
        self.runner = web.AppRunner(app)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", 0)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        await self.runner.cleanup()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


class Handle:
    """A websocket client handle as an embedding server supplies it."""

    def __init__(self, fail=False):
        self.fail = fail
        self.sent = []
        self.closed = asyncio.Event()

    async def send_json(self, message):
        if self.fail:
            raise ConnectionResetError("peer went away")
        self.sent.append(message)

    async def wait_closed(self):
        await self.closed.wait()


@pytest.fixture
def qh():
    """The helpers above, for test modules (imported by path, they cannot import this file)."""
    import types
    return types.SimpleNamespace(lines=lines, settle=settle, WebhookServer=WebhookServer, Handle=Handle)
