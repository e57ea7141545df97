"""Input hygiene: refusals, control characters, written-out escapes and batch sizes."""
import pytest

import CorvantisIntegratedModule as cim

S = cim.InputSanitizer


@pytest.mark.parametrize(
    "text, allow, expected",
    [
        ("", False, ""),
        ("   \x01\x02  ", False, ""),
        ("a" * 10000, False, "a" * 10000),
        ("a\tb\nc\rd", False, "abcd"),
        ("a\tb\nc\rd", True, "a\tb\nc\rd"),
        ("\n\t a\tb \r\n", True, "a\tb"),
        ("\x00\x0b\x0c\x1f\x7fz", False, "z"),
        ("\x00\x0b\x0c\x1f\x7fz", True, "z"),
        ("\x80\x9f\u00e9\u2028x", False, "\x80\x9f\u00e9\u2028x"),
        ("\\x414", False, "?4"),
        ("\\u00411", False, "?1"),
        ("\\x4", False, "\\x4"),
        ("\\X41 \\U00000041", False, "\\X41 \\U00000041"),
        ("\\\x00x41", False, "?"),
        ("\\\\x41", False, "\\?"),
        ("\U0001F600 ok", False, "\U0001F600 ok"),
    ],
)
def test_sanitize_text(text, allow, expected):
    assert S.sanitize_text(text, 10000, allow) == expected
    assert S().sanitize_text(text, allow_newlines=allow) == expected


@pytest.mark.parametrize(
    "text, warnings, expected",
    [
        ("\\x41", ["\\\\x[0-9a-fA-F]{2}"], "?"),
        ("\\u0041", ["\\\\u[0-9a-fA-F]{4}"], "?"),
        ("\\x41 and \\u0041", ["\\\\x[0-9a-fA-F]{2}", "\\\\u[0-9a-fA-F]{4}"], "? and ?"),
        ("\\x41" * 10, ["\\\\x[0-9a-fA-F]{2}"], "?" * 10),
        ("plain", [], "plain"),
    ],
)
def test_written_out_escapes_warn_once_per_pattern(module_log, text, warnings, expected):
    assert S.sanitize_text(text) == expected
    logged = [r.getMessage() for r in module_log.records if r.levelname == "WARNING"]
    assert logged == [
        f"[!] sanitize_text: literal escape sequence pattern detected and neutralized (pattern={p})" for p in warnings
    ]


@pytest.mark.parametrize("text", [None, 5, b"bytes", ["x"]])
def test_only_text_is_accepted(text):
    with pytest.raises(cim.SecurityError, match=r"^\[-\] Input must be a string$"):
        S.sanitize_text(text)


def test_length_is_judged_before_any_removal():
    with pytest.raises(cim.SecurityError, match=r"^\[-\] Text exceeds maximum length of 10000$"):
        S.sanitize_text("a" + "\x00" * 10000)
    with pytest.raises(cim.SecurityError, match=r"maximum length of 5$"):
        S.sanitize_text("abcdef", 5)


def test_class_patterns():
    assert S._CONTROL_CHARS_PATTERN.pattern == "[\\x00-\\x1f\\x7f]"
    assert S._CONTROL_CHARS_ALLOW_WHITESPACE.pattern == "[\\x00-\\x08\\x0b\\x0c\\x0e-\\x1f\\x7f]"


@pytest.mark.parametrize(
    "size, max_batch, message",
    [
        (1, 100, None),
        (100, 100, None),
        (0, 100, "[-] Batch size must be between 1 and 100"),
        (-1, 100, "[-] Batch size must be between 1 and 100"),
        (101, 100, "[-] Batch size must be between 1 and 100"),
        (6, 5, "[-] Batch size must be between 1 and 5"),
        (2.0, 100, "[-] Batch size must be an integer, got float"),
        ("5", 100, "[-] Batch size must be an integer, got str"),
        (None, 100, "[-] Batch size must be an integer, got NoneType"),
    ],
)
def test_validate_batch_size(size, max_batch, message):
    if message is None:
        assert S.validate_batch_size(size, max_batch) is True
    else:
        with pytest.raises(cim.SecurityError) as info:
            S.validate_batch_size(size, max_batch)
        assert info.value.args == (message,)
