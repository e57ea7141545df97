"""Failures of the native core that reach a caller say what was given: a value the core could
not convert is a TypeError naming its type (never pybind11's "Unable to cast ... '?'")."""
import pytest

import CorvantisIntegratedModule as cim


@pytest.fixture
def pipe():
    return cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)


@pytest.mark.parametrize("value, got", [("x", "str"), ([1, 2], "list"), (None, "NoneType"), (2.5, "float")],
                         ids=["str", "list", "none", "float"])
def test_a_value_the_core_cannot_convert_is_a_type_error_naming_its_type(pipe, value, got):
    with pytest.raises(TypeError) as caught:
        pipe._validate_list_memory([1], value)
    text = str(caught.value)
    assert f"a value of type '{got}' was given where this call needs another type" in text
    assert "Unable to cast" not in text and "C++" not in text


def test_a_convertible_value_still_works(pipe):
    assert pipe._validate_list_memory([], 3)[0] in (True, False)
