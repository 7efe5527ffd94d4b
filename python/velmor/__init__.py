"""Velmor: a dynamic scripting language hosted by CPython.

The native runtime (modules ``_vorn`` and ``_repl``, one shared library) is built into
``build/native`` of the source tree, or into ``$VELMOR_NATIVE_DIR``; that folder joins this
package's search path so that ``import velmor._vorn`` finds it.
"""
import posix as _posix
import sys as _sys

# Here rather than in _version (which takes it from here): the command's start then reads one
# module fewer.
__version__ = "0.1.3"


def _native_dir():
    # The launcher always sets the folder: os (a sixth of an empty run) loads only without it.
    configured = _posix.environ.get(b"VELMOR_NATIVE_DIR")
    if configured:
        return configured.decode(_sys.getfilesystemencoding(), _sys.getfilesystemencodeerrors())
    import os

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return os.path.join(root, "build", "native")


__path__.append(_native_dir())

__all__ = ["__version__", "Velmor"]


def __getattr__(name):
    # The interpreter object loads the native runtime: only when asked for.
    if name == "Velmor":
        from .interpreter import Velmor

        return Velmor
    raise AttributeError(f"module 'velmor' has no attribute '{name}'")
