"""Single predictions through the explainer, the batch explanation and the credibility summary."""
import numpy as np
import pytest

TRANS = np.array([[0.8, 0.1, 0.1], [0.1, 0.7, 0.2], [0.6, 0.3, 0.1]])
MLP = np.array([[0.5, 0.3, 0.2], [0.2, 0.6, 0.2], [0.4, 0.4, 0.2]])
ATTN = np.arange(3 * 2 * 4 * 4, dtype=float).reshape(3, 2, 4, 4)


@pytest.fixture
def explained(ensemble, explainer):
    ensemble.explainer = explainer
    return explainer


@pytest.mark.parametrize("cache, passed", [(None, None), ({}, None), ({"lstm_result": "record"}, "record")])
@pytest.mark.parametrize("show", [True, False])
def test_single_prediction(ensemble, explained, cache, passed, show):
    ensemble.pipeline.cache = cache
    got = ensemble.predict_single("open report", TRANS[:1], TRANS[:1], ATTN[:1], show_explanation=show)
    assert list(got) == ["prediction", "confidence", "explanation", "details"]
    assert (got["prediction"], got["confidence"], got["explanation"]) == ("work", 0.8, "explained open report")
    call, = explained.calls
    assert call["lstm_result"] == passed and call["batch_size"] == 2


@pytest.mark.parametrize("texts", [
    ["a", "b", "c"],
    # training texts as the pipeline keeps them: (title, label) pairs are explained by their title
    [("a", "break"), ["b", "work"], ("c", "work")],
], ids=["titles", "labelled-pairs"])
def test_batch_explains_each_text_with_its_own_rows(ensemble, explained, printed, texts):
    results = ensemble.explainability_prediction_batch(texts, MLP, TRANS, ATTN)
    assert [r["prediction"] for r in results] == ["work", "break", "work"]
    assert printed() == ["[+] Explanation: explained a", "[+] Explanation: explained b",
                         "[+] Explanation: explained c"]
    assert [call["text"] for call in explained.calls] == ["a", "b", "c"]
    for i, call in enumerate(explained.calls):
        np.testing.assert_array_equal(call["trans"], TRANS[i:i + 1])
        np.testing.assert_array_equal(call["mlp"], MLP[i:i + 1])
        np.testing.assert_array_equal(call["attn"], ATTN[i:i + 1])


def test_batch_refuses_texts_that_do_not_match_the_rows(ensemble, explained):
    with pytest.raises(ValueError, match="2 texts for 3 prediction rows"):
        ensemble.explainability_prediction_batch(["a", "b"], MLP, TRANS, ATTN)
    assert ensemble.explainability_prediction_batch([], MLP, TRANS, ATTN) == []


@pytest.mark.parametrize("kind", [None, "pipeline", "other"])
def test_summary_reports_and_saves_the_batch(ensemble, explained, printed, kind):
    ensemble.attention_memory_gate = lambda *a: pytest.fail("the gate is only for the Transformer type")
    ensemble.pipeline.texts = ["open report", "coffee break", "file taxes"]
    ids = np.array([[1, 2], [3, 4], [5, 6]])
    assert ensemble.credibility_summarized_prediction(ids, MLP, TRANS, ATTN, type=kind) is None
    out = printed()
    assert out[3:8] == ["", "📊 Batch Summary:", "   Total: 3 predictions", "   Avg Confidence: 70.0%",
                        "   Distribution: {'work': 2, 'break': 1}"]
    texts, stored_ids, mlp, trans, attn = ensemble.memory["TA"]
    assert texts == ensemble.pipeline.texts and stored_ids is ids and trans is TRANS and attn is ATTN


def test_summary_of_an_empty_batch(ensemble, explained, printed):
    ensemble.pipeline.texts = []
    ensemble.credibility_summarized_prediction(np.zeros((0, 2)), np.zeros((0, 3)), np.zeros((0, 3)), None)
    assert printed()[:5] == ["", "📊 Batch Summary:", "   Total: 0 predictions", "   Avg Confidence: nan%",
                             "   Distribution: {}"]
    assert ensemble.memory["TA"][0] == []


def test_summary_skips_texts_that_do_not_match_the_batch(ensemble, explained, printed):
    ensemble.pipeline.texts = ["only one"]
    ensemble.credibility_summarized_prediction(np.ones((3, 2)), MLP, TRANS, ATTN, type="pipeline")
    assert printed() == ["[-] Explainability report skipped: 1 texts for 3 prediction rows"]
    assert explained.calls == [] and ensemble.memory == {}


def test_summary_before_any_encoding_is_skipped(ensemble, explained, printed):
    ensemble.pipeline.texts = None           # a pipeline trained on feature rows knows no texts
    assert ensemble.credibility_summarized_prediction(np.ones((3, 2)), MLP, TRANS, ATTN) is None
    assert "[-] Explainability report skipped: 0 texts for 3 prediction rows" in printed()
    assert explained.calls == []


def test_transformer_type_takes_the_stored_batch(ensemble, explained, printed):
    ensemble.pipeline.texts = ["ignored"]
    ensemble.memory = {"TA": (["s1", "s2"], np.array([[1, 2], [3, 4]]), MLP[:2], TRANS[:2], ATTN[:2])}
    ensemble.credibility_summarized_prediction(np.array([[1, 2], [3, 4]]), None, None, None, type="Transformer")
    assert [c["text"] for c in explained.calls] == ["s1", "s2"]
    assert "   Distribution: {'work': 1, 'break': 1}" in printed()


def test_real_explainer_on_a_batch(ensemble, printed):
    """The explainer built by the constructor explains each text and the summary follows."""
    from sklearn.feature_extraction.text import TfidfVectorizer
    ensemble.pipeline.texts = ["open the quarterly report", "take a coffee break"]
    ensemble.pipeline.tfidf = TfidfVectorizer(max_features=70).fit(ensemble.pipeline.texts)
    ensemble.pipeline.use_transformer = True
    ensemble.credibility_summarized_prediction(np.array([[1, 2, 3], [4, 5, 6]]), MLP[:2], TRANS[:2], ATTN[:2])
    out = printed()
    assert sum(line.startswith("[+] Explanation: ") for line in out) == 2
    assert "   Total: 2 predictions" in out
    history = ensemble.explainer.decision_history
    assert [h["input"] for h in history] == ensemble.pipeline.texts
    assert [h["prediction"] for h in history] == ["work", "break"]
