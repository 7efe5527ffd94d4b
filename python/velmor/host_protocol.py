"""What the native hosts expect of the Python objects handed to them.

A VM run with an execution context reads the context's ``globals`` (a dict, or a dict subclass;
anything else means the run has no globals) and, for broadcasting and the ND operators, the
registry object in its ``_registry`` attribute. A module policy answers ``check(name)``.
These protocols document that contract; the runtime only ever uses the attributes by name.
"""
from typing import Any, Optional, Protocol, runtime_checkable


@runtime_checkable
class NDRegistry(Protocol):
    def _apply_broadcast(self, target: Any, operator: Any, operand: Optional[Any], is_filter: bool) -> Any: ...

    def execute_nd_map_py(self, value: Any, function: Any) -> Any: ...

    def execute_nd_recursion_py(self, value: Any, function: Any) -> Any: ...


@runtime_checkable
class HostContext(Protocol):
    globals: dict
    _registry: NDRegistry


@runtime_checkable
class ModulePolicy(Protocol):
    def check(self, name: str) -> bool: ...
