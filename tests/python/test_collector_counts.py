"""What the cycle collector is told. An object-table slot holds one Python reference however
many words share it, and a captured scope or a closure cell may be shared by several function
values, frames and maps: each such reference may be reported once at most, by a holder that has
all of it. Reported twice, the collector counts a reference that does not exist, and can take an
object that something it cannot see still holds (a local of a running Python function) for
garbage, and clear it."""
import gc
import sys

import pytest

from velmor import _vorn


def over_reported():
    """The objects that the collector's visits of the tracked objects reach more often than
    their reference counts allow (the least a count can be, with this function's own
    references taken off)."""
    gc.collect()
    # Not the keepers: they count the references to themselves, and this list would be one.
    tracked = [o for o in gc.get_objects() if type(o).__name__ not in ("ScopeKeeper", "ClosureKeeper")]
    tracked_ids = {id(o) for o in tracked}
    reached, visits = {}, {}
    for holder in tracked:
        for target in gc.get_referents(holder):
            visits[id(target)] = visits.get(id(target), 0) + 1
            reached.setdefault(id(target), target)
    found = []
    for key, count in visits.items():
        target = reached[key]
        # `reached`, `target` and getrefcount's argument, and `tracked` for a tracked object.
        references = sys.getrefcount(target) - 3 - (1 if key in tracked_ids else 0)
        if count > references:
            found.append((type(target).__name__, count, references))
    return found


SHARED = [
    # Sibling closures of one call: the captured list's slot has a word in each one's scope.
    "make = () => { n = [0]\n  a = () => { n }\n  b = () => { n }\n  [a, b] }\nout = make()",
    # One closure as several function values: they share its cell and its scope.
    "make = () => { n = [0]\n  () => { n } }\nf = make()\nout = [f, f]",
    "make = () => { n = [0]\n  () => { n } }\nf = make()\ng = f\nout = [f, g]",
    # A global list a closure also captures.
    "base = [10]\nadd = (x) => { x + base[0] + len(out) }\nout = [add]",
    "struct Box {\n  fn = 0\n}\nb = Box()\nb.fn = (x) => { x + 1 }\nout = [b, b.fn]",
]


@pytest.mark.parametrize("source", SHARED)
def test_no_reference_is_reported_twice(source):
    assert over_reported() == []
    p = _vorn.Pipeline()
    p.execute(source)
    held = [p.execute("out"), p.execute("out")]
    assert over_reported() == []
    del held, p
    gc.collect()


def test_a_list_a_python_local_holds_survives_the_collection_of_the_closures_sharing_it():
    p = _vorn.Pipeline()
    p.execute("make = () => { n = [1, 2, 3]\n  a = () => { n }\n  b = () => { len(n) }\n  [a, b] }")
    functions = p.execute("make()")
    kept = functions[0]()
    functions.append(functions)  # the function values now live only in a garbage cycle
    del functions, p
    gc.collect()
    assert kept == [1, 2, 3]


def test_a_function_value_runs_after_its_twin_of_one_closure_is_collected():
    p = _vorn.Pipeline()
    p.execute("make = () => { n = [1, 2]\n  () => { len(n) } }\nf = make()")
    first, second = p.execute("f"), p.execute("f")
    assert first is not second
    del p
    junk = [first]
    junk.append(junk)
    del first, junk
    gc.collect()
    assert second() == 2
