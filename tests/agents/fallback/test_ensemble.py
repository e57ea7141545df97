import asyncio

import pytest

import CorvantisIntegratedModule as cim


class Pipeline:
    def __init__(self, confidence):
        self.confidence = confidence

    def predict_single(self, text):
        return {"prediction": "local-label", "confidence": self.confidence}


def agent_with_peers(local_confidence, answers):
    """An agent whose peers answer from a table: address -> confidence (None: no answer)."""
    agent = cim.ConsecutivePeerAgent("me", 7000, "k", pipeline=Pipeline(local_confidence))
    asked = []

    async def request_peer_prediction(host, port, text, timeout=5.0):
        asked.append((host, port, timeout))
        confidence = answers.get((host, port))
        if confidence is None:
            return None
        return {"text": text, "prediction": f"label-{port}", "confidence": confidence,
                "source": f"peer_{host}:{port}"}

    agent.request_peer_prediction = request_peer_prediction
    return agent, asked


@pytest.mark.parametrize("local, answers, addresses, winner", [
    # the local answer competes and wins on ties
    (0.9, {("h", 1): 0.66}, [("h", 1)], "local-label"),
    (0.2, {("h", 1): 0.66}, [("h", 1)], "label-1"),
    (0.66, {("h", 1): 0.66}, [("h", 1)], "local-label"),
    # among peers the most confident wins, the earlier on ties
    (0.1, {("h", 1): 0.5, ("h", 2): 0.7, ("h", 3): 0.7}, [("h", 1), ["h", 2], ("h", 3)], "label-2"),
    # nobody answers
    (0.3, {}, [("h", 1), ("h", 2)], "local-label"),
])
def test_most_confident_answer_is_returned(local, answers, addresses, winner):
    agent, asked = agent_with_peers(local, answers)
    result = asyncio.run(agent.ensemble_predict(addresses, "text", 0.6))
    assert result["prediction"] == winner
    assert [(h, p) for h, p, _ in asked] == [tuple(a) for a in addresses]
    assert all(timeout == 60 for _, _, timeout in asked)
    assert agent.stats["predictions"] == 1


def test_empty_list_returns_the_local_answer_without_asking(capsys):
    agent, asked = agent_with_peers(0.4, {("h", 1): 0.9})
    result = asyncio.run(agent.ensemble_predict([], "text"))
    assert result == {"text": "text", "prediction": "local-label", "confidence": 0.4, "source": "local"}
    assert asked == [] and agent.stats["predictions"] == 0
    assert "Skipping Ensemble prediction... Peer address is None or empty" in capsys.readouterr().out


@pytest.mark.parametrize("addresses, answers, shown", [
    ([("h", 1)], {("h", 1): 0.9}, "45.0%"),
    ([("h", 1), ("h", 2), ("h", 3)], {("h", 3): 0.9}, "22.5%"),
])
def test_printed_ensemble_confidence(capsys, addresses, answers, shown):
    agent, _ = agent_with_peers(0.1, answers)
    result = asyncio.run(agent.ensemble_predict(addresses, "text"))
    assert result["confidence"] == 0.9
    out = capsys.readouterr().out
    assert f"[ConsecutivePeerAgent] Using Ensemble prediction result is: label-{addresses[-1][1]} || " \
           f"With Confidence: ({shown})" in out
    assert "[ConsecutivePeerAgent] Local: local-label (10.0%)" in out
    assert "[==] Local result: local-label With Confidence: 0.1" in out


@pytest.mark.parametrize("local, notice", [
    (0.59, "Low confidence, asking 1 peers..."),
    (0.6, "Verifying answer.., asking 1 peers..."),
])
def test_threshold_only_chooses_the_notice(capsys, local, notice):
    agent, asked = agent_with_peers(local, {})
    asyncio.run(agent.ensemble_predict([("h", 1)], "text", 0.6))
    assert "[ConsecutivePeerAgent] " + notice in capsys.readouterr().out
    assert len(asked) == 1


@pytest.mark.parametrize("addresses", [(("h", 1),), None, "h:1"])
def test_non_list_is_refused_at_the_call(capsys, addresses):
    agent, _ = agent_with_peers(0.5, {})
    with pytest.raises(TypeError, match="peer_addresses"):
        agent.ensemble_predict(addresses, "text")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("entry, error", [("h1", TypeError), (("h", 1, 2), ValueError), ((5, 1), TypeError),
                                          (("h", "1"), TypeError)])
def test_bad_entry_raises_when_reached(entry, error):
    agent, asked = agent_with_peers(0.5, {})
    del agent.request_peer_prediction  # the real client checks host and port
    with pytest.raises(error):
        asyncio.run(agent.ensemble_predict([entry], "text"))


def test_own_address_is_skipped(serving, kit):
    """Over real TLS: the agent's own address yields nothing, the next peer answers."""
    me, peer = serving.client, serving.server
    me.pipeline.answer = {"prediction": "mine", "confidence": 0.1}
    me.start_server()
    assert kit.wait_until(lambda: me.running)
    result = asyncio.run(me.ensemble_predict([("127.0.0.1", me.port), ("127.0.0.1", peer.port)], "hi"))
    assert result["source"] == f"peer_127.0.0.1:{peer.port}" and result["prediction"] == "spam"
    assert list(me.connected_peers) == [f"127.0.0.1:{peer.port}"]
