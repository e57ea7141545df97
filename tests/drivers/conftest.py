import builtins

import pytest

import CorvantisIntegratedModule as cim


@pytest.fixture
def printed(capsys):
    """Lines printed since the last call."""
    return lambda: capsys.readouterr().out.splitlines()


@pytest.fixture
def answers(monkeypatch):
    """`answers(*texts, end=EOFError)`: builtins.input answers the texts in turn, then
    raises `end` (writing the prompt first, as the interpreter's input does)."""

    def install(*texts, end=EOFError):
        queue = list(texts)
        asked = []

        def fake_input(prompt=""):
            asked.append(prompt)
            if queue:
                return queue.pop(0)
            print(prompt, end="")
            raise end("stand-in end of input")

        monkeypatch.setattr(builtins, "input", fake_input)
        return asked

    return install


@pytest.fixture
def demo_key(monkeypatch):
    key = "k" * 40
    monkeypatch.setenv("DEMO_MASTER_KEY", key)
    return key


class Calls(list):
    """A log of (name, args, kwargs) shared by the stand-ins of one test."""

    def named(self, name):
        return [(a, k) for n, a, k in self if n == name]

    def names(self):
        return [n for n, _, _ in self]


@pytest.fixture
def calls():
    return Calls()


@pytest.fixture
def recorder(calls):
    """`recorder(name, result=None)`: a callable that logs its calls under `name`."""

    def make(name, result=None):
        def record(*args, **kwargs):
            calls.append((name, args, kwargs))
            if isinstance(result, BaseException):
                raise result
            return result

        return record

    return make


@pytest.fixture
def namespace(monkeypatch):
    """Replace names of the package namespace for one test."""

    def put(**names):
        for name, value in names.items():
            monkeypatch.setattr(cim, name, value)

    return put
