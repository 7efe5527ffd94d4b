import subprocess
import sys
import os

import pytest

import velmor
from velmor import exc

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_version():
    assert velmor.__version__ == "0.1.3"


def test_native_modules_share_one_library():
    from velmor import _repl, _vorn

    assert _vorn.__name__ == "velmor._vorn"
    assert os.path.realpath(_vorn.__file__) == os.path.realpath(_repl.__file__)


@pytest.mark.parametrize(
    "cls, base",
    [
        (exc.VelmorNameError, NameError),
        (exc.VelmorRuntimeError, RuntimeError),
        (exc.VelmorPragmaError, Exception),
        (exc.VelmorVarezError, RuntimeError),
        (exc.VelmorNDFallbackWarning, Warning),
    ],
)
def test_exception_classes_take_one_message(cls, base):
    err = cls("boom")
    assert isinstance(err, base)
    assert str(err) == "boom"


def test_command_line():
    run = subprocess.run([sys.executable, "-m", "velmor", "--version"], capture_output=True, text=True)
    assert run.returncode == 0
    assert run.stdout.strip() == "0.1.3"
