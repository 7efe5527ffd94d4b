"""The interpreter object: ``Velmor().parse(source)`` then ``execute()``.

Every run goes through the native VM on the object's context: the parsed op list is compiled
by the runtime's ``Compiler`` (whose line table the debugger reads) and run by a
``VMExecutor``.
"""
from . import _vorn
from .context import Context
from .registry import Registry
from .vm.executor import VMExecutor

__all__ = ["Velmor"]


class Velmor:
    """One interpreter: a context with its builtins, and the program parsed last."""

    def __init__(self):
        self.context = Context()
        self.registry = Registry(self.context)
        self.context._registry = self.registry
        # Every mode runs on the VM; the text is kept for callers that show it.
        self.vm_mode = "on"
        self.source = None
        self.filename = None
        self.code = None

    def parse(self, source, filename=None):
        """Parses ``source``; afterwards ``code`` holds the op list of the program."""
        self.source = source
        self.filename = filename
        self.code = _vorn.TreeSitterParser().parse(source)
        return self.code

    def execute(self):
        """Runs the program parsed last and returns its value."""
        if self.code is None:
            raise RuntimeError("nothing parsed: call parse(source) first")
        executor = VMExecutor(self.registry, self.context)
        executor.vm.set_source(self.source.encode("utf-8", "surrogatepass"), self.filename or "<input>")
        return executor.execute(self.code)
