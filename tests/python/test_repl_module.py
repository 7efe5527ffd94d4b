"""The module ``_repl`` itself, outside a terminal: its definition, argument checks, and the
failure when standard input is not a terminal."""
import subprocess
import sys

import pytest

from velmor import _repl


def test_module_functions_and_signature():
    assert _repl.__name__.endswith("_repl")
    assert _repl.__doc__ in ("", None)
    assert _repl.run_repl.__text_signature__ == "(verbose=False)"
    assert "interpreter lock is released" in _repl.run_repl.__doc__
    assert _repl.run_config_editor.__text_signature__ == "(config_path=None)"


def test_verbose_must_be_a_bool_before_the_terminal_is_touched():
    with pytest.raises(TypeError) as caught:
        _repl.run_repl(verbose="yes")
    assert str(caught.value) == "'str' object is not an instance of 'bool'"
    assert caught.value.__notes__ == ["while processing 'verbose'"]
    with pytest.raises(TypeError):
        _repl.run_repl(colour=True)


def test_without_a_terminal_raw_mode_fails_cleanly():
    code = "from velmor import _repl\ntry:\n    _repl.run_repl(True)\nexcept RuntimeError as e:\n    print(e)\n"
    done = subprocess.run([sys.executable, "-c", code], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=60)
    assert done.stdout.startswith("Failed to enable raw mode: ")
    assert done.returncode == 0
