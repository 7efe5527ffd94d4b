"""Display texts of exceptions for the debugger and the REPL."""
from .error_report import _exception_line

__all__ = ["format_exception"]


def format_exception(exc):
    """The display text of an exception: its type name and its message."""
    try:
        message = str(exc)
    except Exception:  # noqa: BLE001  (a broken __str__ must not break the report)
        message = "<exception str() failed>"
    return _exception_line(type(exc).__name__, message)
