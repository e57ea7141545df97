"""The agent link: its coroutine handlers over the native link core, which builds the state
and carries the security layer."""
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
