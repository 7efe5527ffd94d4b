"""Node classes of the Python-side IR tree (AST mode).

``Op`` and ``Ref`` are the native classes of ``velmor._vorn``. The pattern nodes and
``Broadcast`` are plain value classes, built with positional arguments exactly as the native
IR-to-Python conversion calls them; they compare by value and print their fields.
"""
from dataclasses import dataclass
from typing import Any, Optional

from velmor._vorn import Op, Ref


@dataclass(frozen=True)
class PatternLiteral:
    value: Any


@dataclass(frozen=True)
class PatternVar:
    name: str


@dataclass(frozen=True)
class PatternWildcard:
    pass


@dataclass(frozen=True)
class PatternOr:
    alternatives: tuple


@dataclass(frozen=True)
class PatternTuple:
    items: tuple


@dataclass(frozen=True)
class PatternStruct:
    name: str
    fields: list
    variant: Optional[str]


@dataclass(frozen=True)
class PatternEnum:
    enum_name: str
    variant_name: str


@dataclass(frozen=True)
class Broadcast:
    target: Any
    operator: Any
    operand: Any
    is_if: bool

    @property
    def is_filter(self):
        """The name the compiler reads the conditional flag by."""
        return self.is_if


__all__ = ["Op", "Ref", "PatternLiteral", "PatternVar", "PatternWildcard", "PatternOr", "PatternTuple",
           "PatternStruct", "PatternEnum", "Broadcast"]
