"""The execution context of a Velmor program.

``Context`` adds the Python-side helpers to the native ``ContextBase``, which holds what native
code reads by attribute name: the globals dict, the locals (a ``Scope``), the JIT, TCO and ND
switches, the call stack, the pure-function set, the extension registry and the registry
back-reference.
"""
from ._vorn import ContextBase
from . import registry as _registry  # noqa: F401  (places velmor._vorn.Registry)

__all__ = ["Context"]


class Context(ContextBase):
    """Globals, locals and runtime switches of one program run.

    Created without arguments (by the REPL, the interpreter object and the worker processes);
    the REPL copies the pragma switches onto it, among them ``nd_memoize`` and
    ``nd_batch_size``, which live in the instance dictionary.
    """

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.nd_memoize = False
        self.nd_batch_size = 0
        # A struct's init parks its super proxy here for the AST-mode executor.
        self._pending_super = None

    def lookup(self, name, default=None):
        """The value a name has for the running code: its local binding, else its global one."""
        scope = self.locals
        if scope.contains(name):
            return scope.get(name)
        return self.globals.get(name, default)

    def _init_jit(self):
        """Prepares the JIT after ``jit_enabled`` was switched on.

        The tracing JIT belongs to the native VM, which records and compiles its traces itself
        (``VM.enable_jit``, ``VELMOR_JIT``). The Python side keeps no JIT objects of its own:
        ``jit_executor``, ``jit_matcher`` and ``jit_codegen`` stay unset and there is nothing to
        prepare here.
        """
        return None
