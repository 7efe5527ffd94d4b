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


def __getattr__(name):
    # The scheduler class the ND declarations build, from the runtime (imported on first use so
    # that importing this module does not load the runtime).
    if name == "NDScheduler":
        from ._vorn import NDScheduler

        return NDScheduler
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _worker_init():
    """Prepares a process-pool worker for ND recursion: nothing is shared with the parent, so
    this only makes sure the runtime is loaded before the first task arrives."""
    from . import _vorn  # noqa: F401


def _worker_execute_simple(seed, nd_lambda, globals_):
    """Runs one ND recursion in a process-pool worker and returns its result.

    The shipped module globals fill the names the lambda's own globals lack (a lambda that
    carries its globals keeps them); the recursion runs sequentially in this process.
    """
    from ._vorn import NDScheduler

    own = getattr(nd_lambda, "__globals__", None)
    if isinstance(own, dict):
        for name, value in globals_.items():
            own.setdefault(name, value)
    return NDScheduler(1, "sequential", False).execute_sync(seed, nd_lambda)
