"""The ``cached`` builtin: memoises a function's results by the text of its arguments.

A result is stored under the call's text (the ``repr`` of each argument), so only arguments
whose ``repr`` spells out their whole value can be trusted as keys: numbers, text, bytes,
``None`` and the built-in collections of those. A call with any other argument (an object
whose ``repr`` is its address, a struct, a function) runs without the cache rather than risk
answering with another value's result.
"""
from .. import _vorn

_FAITHFUL = (type(None), bool, int, float, complex, str, bytes)
_COLLECTIONS = (tuple, list, frozenset, set)
# Deeper arguments are not worth checking; they run uncached.
_MAX_CHECK_DEPTH = 32


def _faithful(value, depth=0):
    kind = type(value)
    if kind in _FAITHFUL:
        return True
    if depth >= _MAX_CHECK_DEPTH:
        return False
    if kind in _COLLECTIONS:
        return all(_faithful(item, depth + 1) for item in value)
    if kind is dict:
        return all(_faithful(k, depth + 1) and _faithful(v, depth + 1) for k, v in value.items())
    return False


def standalone_cached(function):
    """Wraps ``function`` so that a repeated call with equal arguments returns the stored result."""
    memo = _vorn.Memoization()
    name = getattr(function, "__qualname__", None) or getattr(function, "__name__", None) or "function"

    def wrapper(*args, **kwargs):
        if not (_faithful(args) and _faithful(kwargs)):
            return function(*args, **kwargs)
        entry = memo.get_entry(name, args, kwargs)
        if entry is not None:
            return entry.value
        result = function(*args, **kwargs)
        memo.set(name, args, kwargs, result)
        return result

    # What functools.wraps would copy (functools itself costs every host's start-up).
    for attribute in ("__module__", "__name__", "__qualname__", "__doc__"):
        try:
            setattr(wrapper, attribute, getattr(function, attribute))
        except (AttributeError, TypeError):
            pass
    wrapper.__wrapped__ = function
    wrapper.cache = memo
    return wrapper
