"""The script demonstration with stand-in pipeline and manager classes and scripted
answers: what it builds, which file it loads, what it trains, the three test blocks, and
the embedded answers when standard input ends."""
import pytest

import CorvantisIntegratedModule as cim

ABORT = "|| Program Prediction test aborted!"
FALLBACK = "|| Fallback to Original given files..."
SEARCHING = "[=] Searching fallback filename: ManualsTraining.txt, window_title, label"
BUILTIN = ("ManualsTraining.txt", "window_title", "label")
DATASET = (["t1", "t2", "t3"], [0, 1, 0], {"a": 0, "b": 1})
# filename, title, label, agent id, memory name, certificate, key
OWN = ["f.csv", "col_t", "col_l", "agent7", "mem", "cert.pem", "key.pem"]
PROMPTS = [
    "|| Insert Filename (press N to skip): ",
    "|| Insert Title name you have in your file (press N to skip): ",
    "|| Insert Label name you have in your file (press N to skip): ",
    "|| Insert Agent ID for distributed inference (press N to skip): ",
    "|| Insert Memory name: ",
    "|| Insert SSL certificate file (press N to skip): ",
    "|| Insert SSL key file (press N to skip): ",
]
HYBRID_Q = "|| Allow Hybrid prediction test? [Y/N]: "
ASYNC_Q = "|| Do you want to test the Asynchronous wrapper for multiple predictions? [Y/N]: "
DEPLOY_Q = "|| Do you want to test the Cohesive Agent Deployment with Async Manager? [Y/N]: "


class Demo:
    """Stand-ins for everything PermissiveTest calls, logging into one list."""

    def __init__(self, calls):
        self.calls = calls
        demo = self

        class Pipeline:
            def __init__(self, *args, **kwargs):
                calls.append(("IntegratedPipeline", args, kwargs))
                self.distribution = type("Link", (), {})()
                self.trained = False
                self.timeout = 120
                demo.pipeline = self

            def __getattr__(self, name):
                if name.startswith(("train", "initialize_")):
                    return lambda *a, **k: calls.append((name, a, k))
                raise AttributeError(name)

        class Manager:
            def __init__(self, *args, **kwargs):
                calls.append(("PipelinePredictionManager", args, kwargs))
                demo.manager = self

            def load_labels_from_csv(self, *args):
                calls.append(("load_labels_from_csv", args, {}))
                return DATASET

            def advanced_prediction_method(self, *args, **kwargs):
                calls.append(("advanced_prediction_method", args, kwargs))

            def regular_prediction_method(self, *args, **kwargs):
                calls.append(("regular_prediction_method", args, kwargs))

        self.Pipeline, self.Manager = Pipeline, Manager

    def install(self, namespace, recorder):
        namespace(IntegratedPipeline=self.Pipeline, PipelinePredictionManager=self.Manager,
                  AsyncWrappertest=recorder("AsyncWrappertest"),
                  initiate_cohesive_agent_deployment_test=recorder("deployment"))


@pytest.fixture
def demo(calls, namespace, recorder):
    d = Demo(calls)
    d.install(namespace, recorder)
    return d


def demo_data(calls):
    """The demonstration titles and rules as the first training call received them."""
    (_, kwargs), = calls.named("initialize_mlp_model")[:1]
    return kwargs["titles"], kwargs["rules"]


def training_calls(titles, rules, label_map):
    common = dict(titles=titles, rules=rules, label_map=label_map)
    lstm = dict(input_size=1, hidden_size=32, output_size=1, dropout_rate=0.1, seed=42)
    return [
        ("initialize_lstm_model", (), lstm),
        ("initialize_mlp_model", (), dict(common, total_layers=None)),
        ("initialize_transformer_model", (), dict(common, vocab_size=None, num_classes=None, d_model=128, n_heads=4,
                                                  n_features=None, attn_dropout=0.1, ffn_dropout=0.05,
                                                  weight_decay=0.0001, task="classification")),
        ("initialize_lstm_model", (), lstm),
        ("train_lstm", (), dict(common, raw_X=None, raw_Y=None, input_ids=None, n_train=0.8, n_display=5,
                                train_epochs=10, lr=0.1)),
        ("train_mlp_model", (), dict(common, X=None, y=None, task="classification", train_epochs=500,
                                     momentum=0.75, lr=0.01)),
        ("train_transformer", (), dict(common, X=None, y=None, task="classification", d_model=128,
                                       train_epochs=10, mode="dynamic_backward", lr=0.5, batch_size=2)),
    ]


def test_one_declined_pass_builds_loads_trains_and_aborts(demo, answers, calls, printed):
    answers(*OWN, "n", "n", "n")
    assert cim.PermissiveTest() is None
    out = printed()
    assert out[:4] == ["", "=" * 60, "🔮 = TESTING HYBRID PREDICTION SYSTEM = ", "=" * 60]
    assert out[-1] == ABORT

    (args, kwargs), = calls.named("IntegratedPipeline")
    assert args == ("mem",)
    assert kwargs == dict(use_async=True, agent_port=5001, ssl_cert_file="cert.pem", ssl_key_file="key.pem",
                          bind_host="127.0.0.1", security_level="PRODUCTION")
    (args, kwargs), = calls.named("PipelinePredictionManager")
    assert args == (demo.pipeline,)
    assert kwargs == dict(label_csv="ManualsTraining.txt", target_title="window_title", label="label")
    assert demo.pipeline.distribution.predict_manager is demo.manager
    assert calls.named("load_labels_from_csv") == [(("f.csv", "col_t", "col_l"), {})]
    assert calls.named("train") == [((DATASET[0], DATASET[1]), {})]
    assert "✅ Loaded 3 labeled examples" in out and FALLBACK not in out

    titles, rules = demo_data(calls)
    training = training_calls(titles, rules, DATASET[2])
    assert [c for c in calls if c[0].startswith(("initialize_", "train_"))] == training
    assert demo.pipeline.trained is True
    assert calls[-7:] == training  # nothing after the training block
    assert len(titles) == 20 and titles[0] == ("Opening Thesis.docx", "slight_work")
    assert titles[-1] == ("Using Google Translate", "utility")
    assert len(rules) == 42 and rules[10] == ("google|search|wiki|wiki|article", "information")
    assert rules[-1] == ("rarer|oracle|system|config|server_linux_router", "absolute rare")
    assert all(type(t) is tuple and len(t) == 2 for t in titles + rules)


@pytest.mark.parametrize("file_answers, loaded, fallback", [
    (["N", "col_t", "col_l"], BUILTIN, True),
    (["", "col_t", "col_l"], BUILTIN, True),
    (["f.csv", "", "col_l"], BUILTIN, True),
    (["f.csv", "col_t", ""], BUILTIN, True),
    (["n", "col_t", "col_l"], ("n", "col_t", "col_l"), False),
    (["f.csv", "N", "col_l"], ("f.csv", "N", "col_l"), False),
    ([" N", "col_t", "col_l"], (" N", "col_t", "col_l"), False),
], ids=["N file", "empty file", "empty title", "empty label", "lower-case n", "N title", "N with a blank"])
def test_label_file_choice_for_loading_and_for_the_deployment(demo, answers, calls, printed, file_answers, loaded,
                                                              fallback):
    answers(*file_answers, *OWN[3:], "n", "n", "Y", "n", "n", "n")
    cim.PermissiveTest()
    out = printed()
    assert calls.named("load_labels_from_csv") == [(loaded, {})]
    assert (FALLBACK in out) is fallback and (SEARCHING in out) is fallback
    (args, _), = calls.named("deployment")
    assert args[7:10] == loaded


@pytest.mark.parametrize("agent, memory, cert, key, expected", [
    ("N", "", "N", "N", ("local", "csv_file.pkl", None, None)),
    ("", "N", "", "", ("", "N", None, None)),
    ("x", " ", "c.pem", "n", ("x", " ", "c.pem", "n")),
], ids=["skips", "empty answers", "ordinary answers"])
def test_agent_memory_and_tls_answers(demo, answers, calls, printed, agent, memory, cert, key, expected):
    answers("N", "N", "N", agent, memory, cert, key, "n", "n", "Y", "n", "n", "n")
    cim.PermissiveTest()
    (args, kwargs), = calls.named("IntegratedPipeline")
    assert (args[0], kwargs["ssl_cert_file"], kwargs["ssl_key_file"]) == expected[1:]
    assert ("|| Using original csv_file.pkl file as fallback..." in printed()) is (memory == "")
    (args, _), = calls.named("deployment")
    assert args[6] == expected[0]


def test_deployment_call_and_one_training_block_over_two_passes(demo, answers, calls, printed):
    answers(*OWN, "n", "n", "Y", "n", "n", "n")
    cim.PermissiveTest()
    out = printed()
    titles, rules = demo_data(calls)
    assert len([c for c in calls if c[0].startswith(("initialize_", "train_"))]) == 7
    (args, kwargs), = calls.named("deployment")
    assert args == (demo.pipeline, titles, DATASET[2], rules, None, None, "agent7", "f.csv", "col_t", "col_l",
                    demo.manager)
    assert kwargs == dict(daily=None, feature_cols=[], target_col_name=None)
    assert out.index("== Cohesive Agent Deployment Successfully tested! ==") < out.index(ABORT)
    assert calls.names()[-1] == "deployment"


def test_hybrid_block_makes_its_four_calls(demo, answers, calls, printed):
    answers(*OWN, "Y", "n", "n")
    cim.PermissiveTest()
    titles, rules = demo_data(calls)
    plain = [t for t, _ in titles]
    lm = DATASET[2]
    got = [c for c in calls if c[0].endswith("_prediction_method")]
    assert got == [
        ("advanced_prediction_method", (plain, lm, rules), dict(X=None, y=None, show_proba=True)),
        ("advanced_prediction_method", (titles, lm, rules),
         dict(X=None, y=None, show_proba=True, top_k=4, use_transformer=False, return_attention=True)),
        ("regular_prediction_method", (plain, lm, rules), dict(X=None, y=None, use_transformer=False)),
        ("regular_prediction_method", (titles, lm, rules), dict(X=None, y=None, use_transformer=True)),
    ]
    out = printed()
    heads = ["== TEST 1: (titles only without transformer) ==",
             "== TEST 2: (advanced predictions with expected labels and also use transformer)",
             "📊 COMPARISON: MLP-only vs Hybrid", "== CompletePipeline Successfully tested! =="]
    assert [line for line in out if line in heads] == heads


@pytest.mark.parametrize("answer, yes", [("Y", True), ("y", True), ("yes", False), (" Y", False), ("", False),
                                         ("N", False)])
def test_only_y_means_yes(demo, answers, calls, printed, answer, yes):
    answers(*OWN, "n", answer, "n")
    cim.PermissiveTest()
    got = calls.named("AsyncWrappertest")
    if yes:
        titles, rules = demo_data(calls)
        assert got == [((demo.pipeline, demo.manager, titles, DATASET[2], rules, None, None), {})]
        assert "== Asynchronous wrapper Successfully tested! ==" in printed()
    else:
        assert got == []


def dialogue(out):
    """The prompt lines of a transcript whose answers were embedded."""
    return [line for line in out if line.startswith("|| Insert") or line.endswith(("[Y/N]: Y", "[Y/N]: N"))]


@pytest.mark.parametrize("end", [EOFError, OSError])
def test_embedded_answers_from_the_end_of_input(demo, answers, calls, printed, end):
    asked = answers(end=end)
    cim.PermissiveTest()
    out = printed()
    assert asked == [PROMPTS[0]]  # input is not asked again once it has ended
    assert dialogue(out) == [
        PROMPTS[0] + "N", PROMPTS[1] + "N", PROMPTS[2] + "N", PROMPTS[3] + "N", PROMPTS[4], PROMPTS[5] + "N",
        PROMPTS[6] + "N", HYBRID_Q + "Y", ASYNC_Q + "Y", DEPLOY_Q + "Y", HYBRID_Q + "N", ASYNC_Q + "N",
        DEPLOY_Q + "N",
    ]
    assert out[-1] == ABORT
    assert demo.pipeline.autonomous is True  # nothing may ask without a console
    assert out.count("[>] No console: the pipeline runs autonomously, without its console menus") == 1
    (args, kwargs), = calls.named("IntegratedPipeline")
    assert args == ("csv_file.pkl",) and kwargs["ssl_cert_file"] is None and kwargs["ssl_key_file"] is None
    assert calls.named("load_labels_from_csv") == [(BUILTIN, {})]
    assert len(calls.named("advanced_prediction_method")) == 2
    assert len(calls.named("AsyncWrappertest")) == 1
    (args, _), = calls.named("deployment")
    assert args[6:10] == ("local", *BUILTIN)


@pytest.mark.parametrize("typed", [["mem"], ["mem", "c.pem", "k.pem"]], ids=["before the pipeline", "after it"])
def test_input_ending_midway_keeps_the_typed_answers(demo, answers, calls, printed, typed):
    answers("f.csv", "col_t", "col_l", "a1", *typed)
    cim.PermissiveTest()
    out = printed()
    assert calls.named("load_labels_from_csv") == [(("f.csv", "col_t", "col_l"), {})]
    assert calls.named("IntegratedPipeline")[0][0] == ("mem",)
    assert calls.named("deployment")[0][0][6] == "a1"
    assert out[-1] == ABORT
    # Autonomous from the first embedded answer on, so the hybrid tests ask nothing.
    assert demo.pipeline.autonomous is True
    assert out.index("[>] No console: the pipeline runs autonomously, without its console menus") < out.index(
        "== TEST 1: (titles only without transformer) ==")


def test_a_console_run_leaves_the_pipeline_as_built(demo, answers, calls):
    answers(*OWN, "Y", "Y", "n")
    cim.PermissiveTest()
    assert "autonomous" not in vars(demo.pipeline)


@pytest.mark.parametrize("error", [RuntimeError("lost sys.stdin"), KeyboardInterrupt()])
def test_other_input_failures_reach_the_caller(demo, monkeypatch, calls, error):
    def broken(prompt=""):
        raise error

    monkeypatch.setattr("builtins.input", broken)
    with pytest.raises(type(error)):
        cim.PermissiveTest()
    assert calls == []


def test_construction_errors_reach_the_caller(demo, answers, namespace, recorder):
    answers(*OWN)
    namespace(IntegratedPipeline=recorder("IntegratedPipeline", ValueError("no such memory")))
    with pytest.raises(ValueError, match="no such memory"):
        cim.PermissiveTest()


@pytest.mark.parametrize("argv", [["--help"], ["-h"]])
def test_help_says_what_the_command_does_and_runs_nothing(argv, monkeypatch, capsys):
    from CorvantisIntegratedModule import __main__ as entry
    ran = []
    monkeypatch.setattr(cim, "PermissiveTest", lambda: ran.append(True))
    with pytest.raises(SystemExit) as exit_:
        entry.main(argv)
    out = capsys.readouterr().out
    assert exit_.value.code == 0 and ran == []
    assert out.startswith("usage: python -m CorvantisIntegratedModule")
    assert "demonstration" in out and "CIM_DB_DIR" in out and "< /dev/null" in out


def test_an_unknown_option_is_refused_before_the_demonstration(monkeypatch, capsys):
    from CorvantisIntegratedModule import __main__ as entry
    ran = []
    monkeypatch.setattr(cim, "PermissiveTest", lambda: ran.append(True))
    with pytest.raises(SystemExit) as exit_:
        entry.main(["--hlep"])
    assert exit_.value.code == 2 and ran == []
    assert "unrecognized arguments: --hlep" in capsys.readouterr().err


def test_without_arguments_the_demonstration_runs(monkeypatch):
    from CorvantisIntegratedModule import __main__ as entry
    ran = []
    monkeypatch.setattr(cim, "PermissiveTest", lambda: ran.append(True))
    monkeypatch.setattr(cim, "logger", cim.logger)      # main() names the program's logger
    assert entry.main([]) == 0 and ran == [True]
