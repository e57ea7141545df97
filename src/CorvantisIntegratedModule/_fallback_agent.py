"""The fallback peer agent: a thin Python class over its native core, for its coroutine
methods. Their bodies never suspend: the blocking socket work runs on the awaiting
loop's thread, one peer after another."""
from . import _core


async def _request(agent, peer_host, peer_port, text, timeout):
    return _core._fallback_request(agent, peer_host, peer_port, text, timeout)


async def _ensemble(agent, peer_addresses, text, confidence_threshold):
    _core._fallback_ensemble_begin(agent, peer_addresses)
    local = await agent.predict_local(text)
    n = len(peer_addresses)
    if _core._fallback_ensemble_local(local, n, confidence_threshold):
        return local
    answers = []
    for entry in peer_addresses:
        host, port = _core._fallback_peer_address(entry)
        answer = await agent.request_peer_prediction(host, port, text, 60)
        if answer is not None:
            answers.append(answer)
            _core._fallback_ensemble_peer(host, port, answer, local)
    return _core._fallback_ensemble_finish(agent, local, answers, n)


class ConsecutivePeerAgent(_core._ConsecutivePeerAgentCore):
    """Robust peer agent with a security layer.

    Used as the fallback when the main system fails during peer-to-peer work.
    """

    async def predict_local(self, text=None):
        return _core._fallback_predict_local(self, text)

    def request_peer_prediction(self, peer_host, peer_port, text, timeout=5.0):
        # Arguments are checked at the call, before a coroutine exists.
        peer_port, timeout = _core._fallback_request_args(peer_host, peer_port, timeout)
        return _request(self, peer_host, peer_port, text, timeout)

    def ensemble_predict(self, peer_addresses, text, confidence_threshold=0.6):
        confidence_threshold = _core._fallback_ensemble_args(peer_addresses, confidence_threshold)
        return _ensemble(self, peer_addresses, text, confidence_threshold)
