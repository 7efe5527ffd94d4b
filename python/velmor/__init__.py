"""Velmor: a dynamic scripting language hosted by CPython.

The native runtime (modules ``_vorn`` and ``_repl``, one shared library) is built into
``build/native`` of the source tree, or into ``$VELMOR_NATIVE_DIR``; that folder joins this
package's search path so that ``import velmor._vorn`` finds it.
"""
import os as _os

from ._version import __version__


def _native_dir():
    configured = _os.environ.get("VELMOR_NATIVE_DIR")
    if configured:
        return configured
    root = _os.path.dirname(_os.path.dirname(_os.path.dirname(_os.path.abspath(__file__))))
    return _os.path.join(root, "build", "native")


__path__.append(_native_dir())

__all__ = ["__version__"]
