"""Address lists against every caller of a deployment's prediction roads: a caller in the
process names no address and is on no list; a named address is compared as the address it
is, also in the mapped spelling a dual-stack listener reports for an IPv4 peer."""
import pytest

from .conftest import StubPipeline


class VectorPipeline(StubPipeline):
    """Plain answers are probability vectors, as the batch evaluation reads them."""

    async def predict_async_await(self, text, timeout=30):
        return [0.2, 0.8]


PAIRS = [("open report", "work"), ("play chess", "game")]


def answered_predict(d, client):
    return d.async_manager.predict("open report", client_ip=client, method="plain") is not None


def answered_predict_batch(d, client):
    # predict_batch names no address; the batch evaluation hands its caller's on to it.
    if client is None:
        return all(a is not None for a in d.async_manager.predict_batch(["open report", "play chess"]))
    lines = d.async_manager.advanced_batch_prediction(PAIRS, {"game": 0, "work": 1}, [], client_ip=client)
    return len(lines) == len(PAIRS)


def answered_predict_sync(d, client):
    return d.predict_sync("open report", client_ip=client, method="simple")["prediction"] != "error"


def answered_local_peer_answer(d, client):
    # The peer-assisted prediction's own answer is asked from within the process.
    assert client is None
    return d._local_peer_answer("open report", None, "simple", False)["prediction"] != "error"


ENTRIES = {"predict": answered_predict, "predict_batch": answered_predict_batch,
           "predict_sync": answered_predict_sync, "local_peer_answer": answered_local_peer_answer}
NAMING = ("predict", "predict_batch", "predict_sync")  # the entries whose caller can give an address

BLOCK = {"blocklisted_ips": ["10.0.0.0/8"]}
ALLOW = {"allowed_ips": ["192.168.1.0/24"]}
# (lists, client, answered)
CASES = [
    (BLOCK, None, True),                    # in-process caller: on no list
    (BLOCK, "192.168.1.5", True),
    (BLOCK, "::ffff:192.168.1.5", True),
    (BLOCK, "10.1.1.1", False),
    (BLOCK, "::ffff:10.1.1.1", False),
    (ALLOW, None, False),                   # no address is on no allow list either
    (ALLOW, "192.168.1.5", True),
    (ALLOW, "::ffff:192.168.1.5", True),
    (ALLOW, "10.1.1.1", False),
    (ALLOW, "::ffff:10.1.1.1", False),
]


@pytest.mark.parametrize("entry, lists, client, answered", [
    (entry, lists, client, answered) for lists, client, answered in CASES for entry in ENTRIES
    if client is None or entry in NAMING])
def test_address_lists_hold_each_caller_as_the_address_it_names(make_deployment, capsys, entry, lists, client,
                                                                 answered):
    d = make_deployment(VectorPipeline())
    for field, entries in lists.items():
        setattr(d.async_manager.config, field, list(entries))
    try:
        assert ENTRIES[entry](d, client) is answered, capsys.readouterr().out[-2000:]
    finally:
        d.async_manager.stop(timeout=2, force=True)
    if not answered:
        assert "IP not allowed" in capsys.readouterr().out
