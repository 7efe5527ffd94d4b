"""ND values the runtime hands to scripts.

``NDTopos.instance()`` is the empty topos, the value of the literal ``~[]``: one shared object
per process, empty and falsy.
"""
import threading


class NDTopos:
    """The empty ND value: no elements, no shape; equal only to itself."""

    _instance = None
    _lock = threading.Lock()
    __slots__ = ()

    @classmethod
    def instance(cls):
        if cls._instance is None:
            with cls._lock:
                if cls._instance is None:
                    cls._instance = object.__new__(cls)
        return cls._instance

    def __new__(cls):
        return cls.instance()

    def __repr__(self):
        return "~[]"

    def __bool__(self):
        return False

    def __len__(self):
        return 0

    def __iter__(self):
        return iter(())

    def __reduce__(self):
        return (NDTopos.instance, ())
