"""The object table's live counts around a run: a run that finishes (or fails) and is dropped
must leave the table as it found it."""
import gc

from velmor import _vorn


def live_after(source):
    pipeline = _vorn.Pipeline()
    try:
        pipeline.execute(source)
    except RuntimeError:
        pass
    del pipeline
    gc.collect()
    return _vorn._debug_live_counts()


def assert_leaves_nothing(source):
    live_after("1")
    before = _vorn._debug_live_counts()
    assert live_after(source) == before
