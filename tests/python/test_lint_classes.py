"""The linter's Python classes: Severity, Diagnostic and LintConfig, and lint_code's arguments."""
import pytest

from velmor import _vorn
from velmor._vorn import Diagnostic, LintConfig, Severity, lint_code

MASK = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash13_zero_keys(data):
    """Reference SipHash-1-3 with both keys zero."""
    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def sipround():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & MASK; v1 = _rotl(v1, 13); v1 ^= v0; v0 = _rotl(v0, 32)
        v2 = (v2 + v3) & MASK; v3 = _rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & MASK; v3 = _rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & MASK; v1 = _rotl(v1, 17); v1 ^= v2; v2 = _rotl(v2, 32)

    tail = len(data) % 8
    blocks = [int.from_bytes(data[i:i + 8], "little") for i in range(0, len(data) - tail, 8)]
    blocks.append(int.from_bytes(data[len(data) - tail:], "little") | ((len(data) & 0xFF) << 56))
    for m in blocks:
        v3 ^= m
        sipround()
        v0 ^= m
    v2 ^= 0xFF
    for _ in range(3):
        sipround()
    return v0 ^ v1 ^ v2 ^ v3


@pytest.mark.parametrize("attr, value, name", [
    ("Error", 0, "ERROR"), ("Warning", 1, "WARNING"), ("Info", 2, "INFO"), ("Hint", 3, "HINT"),
])
def test_severity_values(attr, value, name):
    severity = getattr(Severity, attr)
    assert severity is getattr(Severity, attr)
    assert (severity.name, repr(severity), str(severity), int(severity)) == (name, f"Severity.{name}",
                                                                            f"Severity.{name}", value)
    assert severity == value and severity == severity and not severity != value
    assert severity != value + 1 and severity != "x"
    expected = siphash13_zero_keys(value.to_bytes(8, "little"))
    expected = expected - (1 << 64) if expected >= 1 << 63 else expected
    assert hash(severity) == (-2 if expected == -1 else expected)
    assert hash(severity) != hash(value)


def test_severity_has_no_constructor_and_no_ordering():
    with pytest.raises(TypeError):
        Severity()
    with pytest.raises(TypeError):
        Severity.Error < Severity.Warning
    with pytest.raises(TypeError):
        del Severity.Error.name
    assert {Severity.Warning: 1}[Severity.Warning] == 1


def test_diagnostic_has_no_constructor_and_reads_back_its_record():
    with pytest.raises(TypeError):
        Diagnostic()
    [d] = lint_code("x = 1  \n", LintConfig(check_semantic=False, disabled_codes=["W100"]))
    assert isinstance(d, Diagnostic)
    assert (d.code, d.message, d.line, d.column) == ("W101", "Trailing whitespace", 1, 6)
    assert d.severity is Severity.Warning
    assert (d.end_line, d.end_column, d.source_line, d.suggestion, d.has_suggestion) == (None, None, "x = 1  ",
                                                                                        "x = 1", True)
    assert str(d) == "1:6: warning [W101]: Trailing whitespace"
    assert repr(d) == "Diagnostic(W101, 1:6)"
    with pytest.raises(AttributeError):
        d.code = "W100"
    with pytest.raises(TypeError, match="can't delete attribute"):
        del d.code


def test_diagnostic_with_an_end_position():
    source = "f = (x: int) => { x }\nf('a')\n"
    [d] = [d for d in lint_code(source) if d.code == "E300"]
    assert (d.line, d.column, d.end_line, d.end_column) == (2, 1, 2, 7)
    assert str(d) == "2:1-2:7: error [E300]: argument 'x' of 'f' expects 'int' but got 'str'"
    assert d.severity is Severity.Error and not d.has_suggestion


DEFAULT_REPR = ("LintConfig(syntax=true, style=true, semantic=true, ir=false, names=false, max_nesting=5, "
                "max_complexity=10, max_length=30, max_params=6, disabled=[])")


def test_lint_config_defaults_order_and_repr():
    assert repr(LintConfig()) == DEFAULT_REPR
    assert LintConfig(disabled_codes=None).disabled_codes == []
    c = LintConfig(False, False, False, True, True, 1, 2, 3, 4, ["W101", "E200"])
    assert repr(c) == ("LintConfig(syntax=false, style=false, semantic=false, ir=true, names=true, max_nesting=1, "
                       "max_complexity=2, max_length=3, max_params=4, disabled=[\"W101\", \"E200\"])")
    assert (c.check_syntax, c.check_style, c.check_semantic, c.check_ir, c.check_names) == (False,) * 3 + (True,) * 2
    assert (c.max_nesting_depth, c.max_cyclomatic_complexity, c.max_function_length, c.max_parameters) == (1, 2, 3, 4)
    assert LintConfig.__text_signature__.startswith("(check_syntax=True, check_style=True")
    assert type(LintConfig).__name__ == "type"
    assert LintConfig.disabled_codes.__doc__ == "Diagnostic codes to suppress globally (config-level on/off)."


def test_lint_config_setters_check_their_types():
    c = LintConfig()
    c.check_ir = True
    c.max_parameters = 0
    c.disabled_codes = ["W100"]
    assert (c.check_ir, c.max_parameters, c.disabled_codes) == (True, 0, ["W100"])
    for attr, value, error in [
        ("check_ir", 1, TypeError), ("check_names", None, TypeError),
        ("max_parameters", True, None), ("max_parameters", 1.5, TypeError), ("max_parameters", -1, OverflowError),
        ("disabled_codes", "W100", TypeError), ("disabled_codes", None, TypeError),
        ("disabled_codes", [1], TypeError),
    ]:
        if error is None:
            setattr(c, attr, value)
            continue
        with pytest.raises(error):
            setattr(c, attr, value)
    assert c.disabled_codes == ["W100"]
    for attr in ("check_ir", "max_parameters", "disabled_codes"):
        with pytest.raises(TypeError, match="can't delete attribute"):
            delattr(c, attr)
    with pytest.raises(TypeError):
        LintConfig(check_syntax=1)
    with pytest.raises(OverflowError):
        LintConfig(max_nesting_depth=-1)
    with pytest.raises(TypeError):
        LintConfig(disabled_codes="W100")
    with pytest.raises(TypeError):
        LintConfig(unknown=True)


def test_lint_code_arguments():
    assert lint_code(source="x = 1\n", config=None) == []
    assert lint_code.__text_signature__ == "(source, config=None)"
    with pytest.raises(TypeError, match="source"):
        lint_code(1)
    with pytest.raises(TypeError, match="config"):
        lint_code("x = 1\n", object())
    with pytest.raises(TypeError):
        lint_code()
    # A str that cannot be UTF-8 is linted, never refused.
    assert [d.code for d in lint_code("x = '\ud800'  \n", LintConfig(check_semantic=False, disabled_codes=["W100"]))] == ["W101"]
    config = LintConfig(disabled_codes=["W100", "W101"])
    assert lint_code("x = 1  \n", config) == []
    config.disabled_codes = ["W100"]
    assert [d.code for d in lint_code("x = 1  \n", config)] == ["W101"]


def test_the_names_are_in_the_module():
    for name in ("Severity", "Diagnostic", "LintConfig", "lint_code"):
        assert name in _vorn.__all__ and getattr(_vorn, name) is not None
