"""Python callables called from Velmor code: whatever instruction makes the call, what the
callable's callbacks store into module globals is what the module reads afterwards, and a later
direct call never writes a stale value back."""
import pytest

from velmor import _vorn


class Box:
    """A Python operand whose operators call a Velmor function back."""

    def __init__(self, callback):
        self.callback = callback

    def __add__(self, other):
        return self.callback(other)

    def __lt__(self, other):
        return self.callback(other) < 0


def apply(f, x):
    return f(x)


PRELUDE = "count = 0\nbump = (x) => { count = count + 100; x }\n"


@pytest.mark.parametrize("statement, calls", [
    ("ys = apply(bump, 1)", 1),                              # Call
    ("ys = sorted([2, 1], key=bump)", 2),                    # CallKw
    ("ys = sum(map(bump, [2, 1]))", 2),                      # map callback
    ("ys = sum(filter(bump, [2, 1]))", 2),                   # filter callback
    ("run = () => { sorted([2, 1], key=bump) }\nys = run()", 2),  # CallKw inside a function
    ("run = () => { apply(bump, 1) }\nys = run()", 1),       # TailCall
    ("run = () => { apply(bump, 1); count }\nys = run()", 1),  # the function reads it back
    ("ys = Box(bump) + 1", 1),                               # operator fallback
    ("ys = Box(bump) < 1", 1),                               # comparison fallback
])
def test_module_writes_of_callbacks_are_kept(statement, calls):
    p = _vorn.Pipeline()
    p.set_global("apply", apply)
    p.set_global("Box", Box)
    source = PRELUDE + statement + "\nseen = count\nbump(0)\n[seen, count]"
    assert p.execute(source) == [100 * calls, 100 * calls + 100]
