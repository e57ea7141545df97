"""Label rules run under one time bound per call, without stopping the other threads, and match
exactly what Python's re matches."""
import re
import time
import unicodedata

import pytest

HOSTILE = "a*" * 10 + "b"

# Shapes that take Python's own engine from seconds to hours on a short title: repeats one after
# another over the same letters, optional letters before required ones, nested repeats and
# alternations. None of them matches its title.
SLOW = [
    (HOSTILE, "a" * 32),
    (r"\w*" * 8 + "!", "a" * 40),
    ("[a-z]*" * 6 + r"\d", "a" * 60),
    (r"\w*\w*\w*\w*x", "a" * 300),
    (r"\d+" * 5 + "!", "1" * 200),
    ("(?:a?){32}a{32}", "a" * 31 + "!" + "a" * 31),
    (".*.*x", "a" * 100_000),
    ("(a+)+$", "a" * 40 + "!"),
    ("(a|aa)+$", "a" * 40 + "!"),
    (r"(?x) (a+) + $", "a" * 40 + "!"),
]
SLOW_IDS = ["a*-x10", "w*-x8", "az*-x6", "w*-x4-300", "d+-x5", "optional-32", "dotstar-100k", "nested",
            "alternation", "verbose-nested"]


@pytest.mark.parametrize("pattern, text", SLOW, ids=SLOW_IDS)
def test_a_slow_rule_ends_within_the_bound_and_later_rules_still_label(pipe, capsys, ticker, pattern, text):
    rules = [(pattern, "slow"), ("mail", "mail")]
    with ticker() as tick:
        labels = pipe.auto_generate_labels_from_texts(rules, [text, "mail"])
        _, y, n, _ = pipe.mlp_training_features(rules, [text, "Mail", "mail"])
    assert tick.seconds < 10
    assert labels == ["other", "mail"]
    assert n == 1 and y.tolist() == [0, 0, 0]  # the slow title falls back to the only label matched
    if tick.seconds > 0.3:
        assert tick.ticks >= 5, "another thread stood still while the rule was matched"


def test_other_threads_run_while_a_rule_is_matched(pipe, capsys, ticker):
    # This one exhausts the matcher itself, so the call lasts at least one search's time.
    with ticker() as tick:
        assert pipe.auto_generate_labels_from_texts([("(a|aa)+c", "slow")], ["a" * 40] * 3) == ["other"] * 3
    assert tick.seconds < 10 and tick.ticks >= 10
    out = capsys.readouterr().out
    assert out.count("ran past its time bound") == 1 and "'(a|aa)+c'" in out


@pytest.mark.parametrize("hostile", [1, 5, 10, 20, 60])
def test_many_slow_rules_share_one_budget(pipe, capsys, hostile):
    rules = [(f"(a|aa)+c{i}", "slow") for i in range(hostile)]
    rules.append(("mail", "mail"))
    titles = ["a" * 40, "a" * 41 + "b", "inbox - mail"]
    start = time.monotonic()
    labels = pipe.auto_generate_labels_from_texts(rules, titles)
    took = time.monotonic() - start
    assert took < 15
    assert labels[:2] == ["other", "other"]
    out = capsys.readouterr().out
    # each slow rule is given up after its first time-out, never retried on the other titles
    assert out.count("ran past its time bound on") <= hostile
    if "rules were not tried on every text" in out:
        assert labels[2] == "other"  # the budget was spent before the last rule's turn
    else:
        assert labels[2] == "mail"


def test_harmless_rules_cost_no_interpreter_each(pipe, capsys):
    # Grouped alternations inside repeats, a back-reference: shapes that are fast on titles.
    rules = [(rf"(?:mail|inbox{i})+ client", "m") for i in range(400)] + [(r"(\w)\1", "double")]
    start = time.monotonic()
    labels = pipe.auto_generate_labels_from_texts(rules, ["Inbox - Mail client", "main.py", "bash"])
    assert time.monotonic() - start < 10
    assert labels == ["m", "other", "other"]
    assert "time bound" not in capsys.readouterr().out


# A repeated choice whose ways open with different letters matches at most one way at any
# place: re searches it within the proven bound, so the time-bounded matcher (blocked here) is
# never needed. Ways that may open alike (case aside), or an empty way, still need the matcher.
ONE_WAY = [(r"(?:mail|inbox)+ client", True), (r"(?i)(?:Mail|inbox|7zip)+", True), (r"(mail|inbox)* x", True),
           (r"(?:ab|b)+c", True), (r"(?:mail|Mail)+ client", False), (r"(?i)(?:mail|Maul)+", False),
           (r"(?:a|ab)+c", False), (r"(?:mail|)+", False), (r"(?:ma(?:il)?|inbox)+", False)]


def searched_by_re_alone(pipe, monkeypatch, pattern, titles, by_re):
    """With the time-bounded matcher blocked, a rule re searches itself labels as re does; one
    that needs the matcher fails to import it."""
    pattern += f"(?#{time.monotonic_ns()})"  # no matcher form made by an earlier test
    monkeypatch.setitem(__import__("sys").modules, "regex", None)
    if not by_re:
        with pytest.raises(ImportError):
            pipe.auto_generate_labels_from_texts([(pattern, "hit")], titles)
        return
    labels = pipe.auto_generate_labels_from_texts([(pattern, "hit")], titles)
    assert labels == ["hit" if re.search(pattern, t.lower(), re.IGNORECASE) else "other" for t in titles]
    assert "hit" in labels


@pytest.mark.parametrize("pattern, one_way", ONE_WAY)
def test_repeated_choices_that_open_apart_are_searched_by_re(pipe, monkeypatch, pattern, one_way):
    titles = ["Inbox - Mail client", "mailinbox client", "MAILmail", "7zip x", "abbabc", "bash"]
    searched_by_re_alone(pipe, monkeypatch, pattern, titles, one_way)


# A repeat whose passes the text alone cuts apart (each opens with a character it holds nowhere
# after, or closes with one it holds nowhere before), and a part that opens with what the text
# before it cannot hold, add one choice, not one per pass: re searches them within the bound.
# Passes that may open or close alike (case aside, as rules match), ambiguous passes and nested
# repeats still need the time-bounded matcher (blocked here).
CUT_BY_TEXT = [(r"\b\w+(?:[-']\w+)+\b", True), (r"[a-z]+(?:\.[a-z]+)+", True), (r"(?:\d+\.)+\d+", True),
               (r"\w+@\w+\.\w+", True), (r"(?-i:[a-z]+(?:[A-Z][a-z]+)*)", True), (r"(?:-(?:ab|cd))+", True),
               (r"(\w+)+$", False), (r"(?:\w+\s?)+", False), (r"(a|a)+b", False), (r"(\w+\s?)*x", False),
               (r"(?:\w+[-']?)+", False), (r"([a-z]+\.?)+!", False), (r"(?:-.*b)*x", False),
               (r"[a-z]+(?:[A-Z][a-z]+)*", False), (r"(?:(?:-\w+)+)+", False)]


@pytest.mark.parametrize("pattern, by_re", CUT_BY_TEXT)
def test_repeats_the_text_cuts_into_passes_are_searched_by_re(pipe, monkeypatch, pattern, by_re):
    titles = ["e-mail client", "don't panic", "main.py", "v1.2.3 notes", "a@b.io mail", "MainWindow", "-ab-cd"]
    searched_by_re_alone(pipe, monkeypatch, pattern, titles, by_re)


def test_many_plain_rules_label_as_re_does_while_other_threads_run(pipe, capsys, ticker):
    rules = [(rf"\bword{i}\b", f"w{i}") for i in range(2000)] + [(r"^.*\bend\b", "end")]
    titles = [f"window title number {i} - word{i % 2300}" for i in range(300)] + ["word2000 end", "no words"]
    with ticker() as tick:
        labels = pipe.auto_generate_labels_from_texts(rules, titles)
    want = [next((lab for p, lab in rules if re.search(p, t)), "other") for t in titles]
    assert labels == want and labels[-2:] == ["end", "other"]
    if tick.seconds > 0.3:
        assert tick.ticks >= 5, "another thread stood still while the rules were matched"
    # On a title too long for re's bound the time-bounded matcher searches instead, alike.
    long_titles = ["x " * 400_000 + "word1999 end", "x " * 400_000 + "the end", "x " * 400_000]
    assert pipe.auto_generate_labels_from_texts(rules[1999:], long_titles) == ["w1999", "end", "other"]
    assert "time bound" not in capsys.readouterr().out


def nfd(text):
    return unicodedata.normalize("NFD", text)


# Titles and patterns where the two engines' own classes part: combining accents (decomposed
# titles), superscripts and fractions, file-separator controls, other scripts' digits, the
# ASCII flag in and out of scope, case-folding next to classes, boundaries at the ends.
ORDINARY = [
    (r"^\w+$", [nfd("téléchargements"), "téléchargements", "downloads", "x²", "½", "a\u0301"]),
    (r"\bcafe\b", [nfd("Café"), "cafe", "cafe\u0301 noir"]),
    (r"\w\b", [nfd("é"), "\u0301", "x²"]),
    (r"\B", ["", "a", "ab", " "]),
    (r"\b", ["", " ", "a"]),
    (r"a\sb", ["a\x1cb", "a b", "a\u2003b", "a\x85b"]),
    (r"\S+", ["\x1c\x1d", " "]),
    (r"^\d+$", ["123", "١٢٣", "\U00010D40\U00010D41", "²", "४२"]),
    # letters and digits newer than the interpreter's Unicode tables
    (r"\w|\d", ["\U00031350", "\U00010D40", "é\U00031350"]),
    (r"\b\W\b", ["a\U00031350", "a\U00031350b", "\U00031350 x"]),
    (r"[^\W\d_]+-\d", ["ÉDITION-2", nfd("É") + "-2", "x_-2"]),
    (r"(?a)\w+$", ["abc", "été", "x²"]),
    (r"(?a:\w)\w", ["éé", "aé", "a²"]),
    (r"(?i)[^\W\d]+\s", ["Éé ", "K ", "\u212a "]),
    (r"(?i:k)", ["\u212a", "K", "k"]),
    (r"[a-z]+", ["\u212a", "\u017f", "ABC"]),
    (r"(?x) mail \s+ client  # a comment [", ["Mail   Client", "mailclient"]),
    (r"report\Z", ["Quarterly REPORT", "report\n"]),
    (r"report$", ["report\n", "report\nx"]),
    (r"(?m)^inbox$", ["x\ninbox\ny", "inboxes"]),
    (r"(?s)a.b", ["a\nb", "ab"]),
    (r"(?<!un)read", ["unread items", "Reader"]),
    (r"(\w)\1", ["Inbox (12)", nfd("ée") + nfd("e"), "Hello"]),
    (r"(?P<q>['\"]).*?(?P=q)", ['say "hi"', "it's"]),
    (r"(?:(a)|b)(?(1)c|d)", ["ac", "bd", "ad", "bc"]),
    (r"(?>a+)b|x++y", ["aab", "xxy"]),
    (r"\d{1,3}(?:\.\d{1,3}){3}", ["ssh 10.0.0.12", "1.2.3"]),
    (r"[\w.-]+@[\w-]+\.\w{2,}", ["mail jörg@exämple.de", "a@b"]),
    (r"メール|\w{2}表", ["受信トレイ - メール", "予算表.xlsx", "表"]),
    (r"\bпочта\b", ["Входящие — Почта", "почтальон"]),
    (r"[\u0300-\u036f]", [nfd("é"), "é"]),
    (r"\N{EM DASH}|\x2d", ["a — b", "a - b", "ab"]),
    (r"[]a]|[^]b]", ["]", "b"]),
]


# A pattern whose search has a small proven bound is searched by re itself; a trailing repeated
# empty choice matches nothing more but takes that bound away, so the same table also runs on
# the time-bounded matcher.
# Case folding where re and the bounded matcher's own folding part: the long s, final sigma,
# micro sign and Kelvin sign beside their letters, the dotless and dotted i, the sharp s.
FOLDING = [
    (r"(.)\1", ["ſs", "sſ", "σς", "µμ", "İi", "Ss", "ΣΣ", "ab"]),
    (r"(\w)\1", ["ſS", "ǅǆ", "Kk"]),
    (r"(?P<c>\w+)-(?P=c)", ["Straße-STRASSE", "µ-Μ", "ſ-s"]),
    (r"i", ["ı", "I", "İ"]),
    (r"s|k", ["ſ", "\u212a"]),
    (r"[i]|[^sſ]x", ["ı", "Sx", "ſx"]),
    (r"ß", ["ẞ", "ss"]),
    (r".*?i", ["ı", "x" * 40]),
    (r"(?a)k", ["\u212a", "K"]),
    (r"^[h-j]$|^[^a-z]$", ["ı", "İ", "ſ", "\u212a", "J"]),
    (r"^(?a:[a-z])$|^(?a:[^k])k$", ["İ", "ſ", "\u212a", "\u212a\u212a"]),
    (r"^[ǅ]$|^[ς-σ]$|^[\u0345]$", ["ǆ", "Ǆ", "Σ", "ι", "\u1fbe"]),
]
ORDINARY += FOLDING


@pytest.mark.parametrize("suffix", ["", "(?:|)*"], ids=["re", "bounded-matcher"])
@pytest.mark.parametrize("pattern, texts", ORDINARY, ids=[p for p, _ in ORDINARY])
def test_ordinary_rules_match_as_python_re_does(pipe, capsys, pattern, texts, suffix):
    rule = pattern + suffix
    for text in texts + [t.upper() for t in texts]:
        # the label generator searches the lowered title, without regard to case
        want = re.search(pattern, text.lower(), re.IGNORECASE) is not None
        assert pipe.auto_generate_labels_from_texts([(rule, "hit")], [text]) == ["hit" if want else "other"], text
        # training features search the title ignoring case; with nothing matched they say so
        capsys.readouterr()
        pipe.mlp_training_features([(rule, "hit")], [text])
        unmatched = "No texts matched any rule" in capsys.readouterr().out
        assert unmatched == (re.search(pattern, text, re.IGNORECASE) is None), text


def test_ignore_case_rules_label_training_titles_as_re_does(pipe, capsys):
    rules = [(p, f"l{i:02d}") for i, (p, _) in enumerate(ORDINARY)]
    texts = [t for _, ts in ORDINARY for t in ts]
    _, y, _, _ = pipe.mlp_training_features(rules, texts)
    out = capsys.readouterr().out
    want = [sorted({lab for p, lab in rules if re.search(p, t, re.IGNORECASE)}) for t in texts]
    names = sorted({w[0] for w in want if w})
    got = [names[i] for i in y.tolist()]
    assert [g for g, w in zip(got, want) if w] == [w[0] for w in want if w]
    assert "time bound" not in out


def test_rules_written_as_titles_are_spelled_label_the_lowered_titles(pipe, capsys):
    rules = [("YouTube|Netflix", "video"), ("Visual Studio Code", "code")]
    titles = ["YouTube - Home", "NETFLIX", "main.py - Visual Studio Code", "Inbox - Mail"]
    assert pipe.auto_generate_labels_from_texts(rules, titles) == ["video", "video", "code", "other"]
    assert pipe.rules is rules


# Shapes whose search re's own bound once rated at one step a place: empty groups and
# look-arounds repeated by a count, long runs of empty groups. Each is searched by the
# time-bounded matcher (re would hold the process for seconds) and answers as re does.
BLIND = [
    ("(?:()){1000000}x", ["a" * 20, "a" * 200, "a" * 79 + "x"]),
    ("(?:(?=)){1000000}x", ["a" * 80, "ax"]),
    ("(?:(?<=a)|()){1000}x", ["a" * 80, "ax"]),
    ("()" * 3000 + "[xz]y", ["a" * 100_000, "a" * 50_000 + "zy"]),
    ("(?:()){4294967294}x", ["a", "x"]),
    ("(?:(?:){3}(?=)){65535}(?:()){65535}x", ["a" * 200, "x"]),
]


@pytest.mark.parametrize("suffix", ["", "(?:|)*"], ids=["as-written", "bounded-matcher"])
@pytest.mark.parametrize("pattern, texts", BLIND, ids=["group-1e6", "look-1e6", "choice-1000", "groups-3000",
                                                     "group-max", "nested"])
def test_rules_of_empty_repeats_end_within_the_budget_while_other_threads_run(pipe, capsys, ticker, pattern,
                                                                               texts, suffix):
    with ticker() as tick:
        labels = pipe.auto_generate_labels_from_texts([(pattern + suffix, "hit")], texts)
    assert labels == ["hit" if t.endswith(("x", "zy")) else "other" for t in texts]
    assert tick.seconds < 2.0 + 0.1 + 3.0  # the call's budget, one search, slack for a loaded machine
    if tick.seconds > 0.3:
        assert tick.ticks >= 5, "another thread stood still while the rule was matched"


@pytest.mark.parametrize("pattern", ["(?:a){4294967294}x", "(?:(?:ab){60000}){60000}", "(?:ab|cd){100000}z"])
def test_a_rule_neither_engine_can_compile_in_bounded_memory_is_refused(pipe, pattern):
    pipe.rules = before = [("mail", "m")]
    with pytest.raises(ValueError, match="is refused: the time-bounded matcher's form of it"):
        pipe.auto_generate_labels_from_texts([("mail", "m"), (pattern, "x")], ["mail"])
    with pytest.raises(ValueError, match="use smaller repeat counts"):
        pipe.mlp_training_features([(pattern, "x")], ["mail"])
    assert pipe.rules is before


# The budget counts everything a call does with its rules: compiling them, laying out the
# matcher's forms, searching.
BUDGETED = [
    ([(f"(a|aa)+$(?#{i})", "slow") for i in range(1000)], ["a" * 40 + "!"] * 3),
    # forms too large to compile within any budget: texts too long for re count as unmatched
    ([(r"\b" * 5000, "x")], ["a " * 1000]),
    # forms that each compile within the budget, but not all of them
    ([(r"\b" * 400 + f"q{i}", "x") for i in range(40)], ["a " * 5000]),
]


@pytest.mark.parametrize("rules, texts", BUDGETED, ids=["timeouts-1000", "boundaries-5000", "boundaries-40x400"])
def test_a_call_ends_within_its_budget_and_one_search(pipe, capsys, ticker, rules, texts):
    budget = 2.0 + 0.0005 * len(rules) * len(texts)
    with ticker() as tick:
        labels = pipe.auto_generate_labels_from_texts(rules, texts)
    assert tick.seconds < budget + 0.1 + 1.5  # slack for a loaded machine
    assert set(labels) <= {"other", "x"}
    out = capsys.readouterr().out
    assert "time bound" in out or "too large for the time-bounded matcher" in out
