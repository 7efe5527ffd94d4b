"""The hand-built classes of _vorn are made at their first use, from whichever entry comes first:
in a process that touched nothing else, each class's attributes, a new instance's attributes
and the objects they hand out (an NDFuture's NDState) work."""
import subprocess
import sys

import pytest

HAND_BUILT = [
    "PatternWildcard", "PatternLiteral", "PatternVar", "PatternOr", "PatternTuple", "PatternStruct",
    "PatternEnum", "Op", "Ref", "TailCall", "VelmorMeta", "Params", "Lvalue", "Identifier", "Member",
    "CallMember", "Call", "SetAttrTarget", "VelmorStruct", "VelmorEnumVariant", "VelmorUnionType",
    "VelmorStructType", "SuperProxy", "VelmorMethod", "BoundVelmorMethod", "NDVmDecl", "NDVmRecur",
    "NDParallelDecl", "NDParallelRecur", "NDState", "NDFuture", "NDRecur", "NDScheduler", "NDDeclaration",
    "PragmaType", "Pragma", "PragmaContext", "Compiler", "Scope", "FrozenNamespace", "ContextBase",
    "VelmorRuntime",
]

# Reads every attribute of the class, and of an instance made without arguments when the class
# allows one, and their texts.
SWEEP = """\
import sys
from velmor import _vorn
cls = getattr(_vorn, sys.argv[1])
def sweep(obj):
    repr(obj)
    for name in dir(obj):
        try:
            repr(getattr(obj, name))
        except Exception:
            pass
sweep(cls)
try:
    made = cls()
except Exception:
    made = None
if made is not None:
    sweep(made)
print("ok")
"""


def test_each_class_works_from_its_own_first_use():
    runs = {name: subprocess.Popen([sys.executable, "-c", SWEEP, name], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True) for name in HAND_BUILT}
    failed = {}
    for name, run in runs.items():
        out, err = run.communicate(timeout=120)
        if (run.returncode, out) != (0, "ok\n"):
            failed[name] = (run.returncode, err[-500:])
    assert failed == {}


@pytest.mark.parametrize("entry, shown", [
    ("_vorn.NDFuture().state", "NDState.PENDING"),
    ("_vorn.NDFuture(dependencies=[_vorn.NDFuture()]).is_ready()", "False"),
    ("_vorn.NDScheduler().execute_sync(3, lambda n, recur: n if n < 2 else recur(n - 1) + recur(n - 2))", "2"),
])
def test_first_uses_that_hand_out_other_classes(entry, shown):
    run = subprocess.run([sys.executable, "-c", f"from velmor import _vorn\nprint(repr({entry}))"],
                         capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout) == (0, shown + "\n"), run.stderr
