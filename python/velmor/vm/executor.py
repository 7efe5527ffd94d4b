"""``VMExecutor``: runs a parsed program on a native VM of its own over a given context.

``vm._vm`` is that native ``VM``; a debugger installs its callback and breakpoints there before
calling ``execute``.
"""
from .. import _vorn

__all__ = ["VMExecutor"]


class ExecutorVM:
    """The executor's VM: the native ``VM`` (``_vm``) with the context installed."""

    def __init__(self, context):
        self._vm = _vorn.VM()
        self._vm.set_context(context)

    def set_source(self, source, filename):
        """The program's source bytes and file name, for the positions of run-time errors."""
        self._vm.set_source(source, filename)


class VMExecutor:
    """Compiles and runs programs for ``context`` (``registry`` is the context's builtins)."""

    def __init__(self, registry, context):
        self.registry = registry
        self.context = context
        self.vm = ExecutorVM(context)

    def execute(self, code):
        """Runs ``code`` (an op list from ``TreeSitterParser`` or a ``CodeObject``) and returns
        its result; the program's exception is raised."""
        if not isinstance(code, _vorn.CodeObject):
            code = _vorn.Compiler().compile(code, "<module>")
        return self.vm._vm.execute(code)
