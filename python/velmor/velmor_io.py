"""The Python face of the io plugin, written in Python over Python's own streams.

The import loader binds this module for ``import("io")`` when no ``io.vlm`` or ``io.py`` is on
the search path. It stands in until the io plugin library, which provides the same names as an
extension module, is part of the build; then that module replaces this file.
"""
import builtins as _builtins
import sys as _sys

PROTOCOL = "nv"
VERSION = "0.1.0"


def print(*values, sep=" ", end="\n", file=None, flush=False):
    _builtins.print(*values, sep=sep, end=end, file=file, flush=flush)


def write(*values, sep="", end="", file=None, flush=True):
    _builtins.print(*values, sep=sep, end=end, file=file, flush=flush)


def writeln(*values, sep="", end="\n", file=None, flush=True):
    _builtins.print(*values, sep=sep, end=end, file=file, flush=flush)


def eprint(*values, sep=" ", end="\n", flush=True):
    _builtins.print(*values, sep=sep, end=end, file=_sys.stderr, flush=flush)


def input(prompt=""):
    return _builtins.input(prompt)


open = _builtins.open

__all__ = ["PROTOCOL", "VERSION", "print", "write", "writeln", "eprint", "input", "open"]
