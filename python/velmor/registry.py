"""The builtins of a REPL or interpreter context, bound into its ``globals``.

``Registry(ctx)`` gives a ``Context`` the names the ``velmor`` command's runs see without
importing anything (the host's table: Python builtins, the language's library functions,
``META``, ``ND``, ``RUNTIME``), an ``import`` that follows the context's ``module_policy`` at
each import and binds into ``ctx.globals``, and ``exit``. The package places the class on the
runtime module as ``velmor._vorn.Registry``, where the REPL looks it up.
"""
from . import _vorn

__all__ = ["Registry"]


def _exit(code=0):
    """Ends the program: the VM reports the exit with its code."""
    raise SystemExit(code)


class Registry:
    """The builtins bound into one context's ``globals``."""

    def __init__(self, ctx):
        self.ctx = ctx
        names = ctx.globals
        for name, value in _vorn.Pipeline().globals().items():
            if name != "import":
                names[name] = value
        names["import"] = _vorn.ImportLoader(None, context=ctx)
        names["exit"] = _exit


_vorn.Registry = Registry
