"""The Python face of the sys plugin, written in Python: a snapshot of the process.

The import loader binds this module for ``import("sys")`` when no ``sys.vlm`` or ``sys.py`` is
on the search path, after setting ``argv`` (and ``executable``) from the program's globals. It
stands in until the sys plugin library, which provides the same names as an extension module,
is part of the build; then that module replaces this file.
"""
import os as _os
import sys as _sys

PROTOCOL = "nv"
argv = list(_sys.argv)
environ = dict(_os.environ)
executable = _sys.executable or ""
version = "0.1.3"
platform = _sys.platform
cpu_count = _os.cpu_count() or 1


def exit(code=0):
    raise SystemExit(code)
