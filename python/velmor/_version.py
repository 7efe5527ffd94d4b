__lang_id__ = "velmor"
__version__ = "0.1.3"


def _get_build_date():
    """The build date of this package, or None for a source tree."""
    return None
