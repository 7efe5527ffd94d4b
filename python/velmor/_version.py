from . import __version__  # noqa: F401  (kept in the package's __init__)

__lang_id__ = "velmor"


def _get_build_date():
    """When the native runtime was built, "YYYY-MM-DD-HH:MM:SS" in UTC (the modification time of
    its library), so that cached compiler output never outlives the compiler that made it; None
    when the library cannot be found."""
    import os
    import time

    from . import _vorn

    try:
        stamp = os.stat(_vorn.__file__).st_mtime
    except (AttributeError, OSError, TypeError):
        return None
    return time.strftime("%Y-%m-%d-%H:%M:%S", time.gmtime(stamp))
