"""Depth and size at the edges of the runtime, each case in a fresh interpreter so that a crash
fails its case only: long closure chains, deep Python-made scopes and pattern forms, Python and
Velmor calling each other without end, builds and unpacks out of proportion, modules with many
definitions, and error texts holding a NUL byte. Every case ends in a result or a clear error."""
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

PRELUDE = """
import itertools, pickle, struct, sys, threading
from velmor import _vorn
CodeObject, ClosureScope, VMFunction = _vorn.CodeObject, _vorn.ClosureScope, _vorn.VMFunction

def code(bytecode=((39, 0), (63, 0)), constants=(5,), names=(), patterns=None):
    return CodeObject(bytecode, constants, names, 0, (), {}, 0, (), "f", (), -1, patterns)

def outcome(call):
    try:
        return repr(call())
    except BaseException as e:
        return f"{type(e).__name__}: {e}"

def scope_chain(depth):
    scope = None
    for i in range(depth):
        scope = ClosureScope({f"v{i}": i}, scope)
    return scope

def deep_pattern(depth):
    form = {"t": "w"}
    for _ in range(depth):
        form = {"t": "o", "p": [form]}
    return form

def text(s):
    data = s.encode()
    return b"X" + struct.pack("<I", len(data)) + data

def crafted_pickle(depth):
    # The CodeObject of code() with its pattern list nested `depth` levels, written by hand:
    # Python's own pickler would stop at its recursion limit long before.
    def frag(value):
        return pickle.dumps(value, protocol=2)[2:-1]
    args = b"".join(frag(v) for v in (((39, 0), (63, 0)), (5,), (), 0, (), {}, 0, (), "f", (), -1))
    nest = (b"}(" + text("t") + text("o") + text("p") + b"]") * depth
    inner = b"}" + text("t") + text("w") + b"s"
    close = b"au" * depth
    return b"\\x80\\x02cvelmor._vorn\\nCodeObject\\n(" + args + b"]" + nest + inner + close + b"atR."

def mutual_recursion():
    p = _vorn.Pipeline()
    p.set_global("down", lambda n: f(n))
    p.execute("g = (n) => { down(n + 1) }")
    f = p.get_global("g")
    return outcome(lambda: f(0)).split(":")[0]
"""

CASES = [
    # One closure per iteration, each capturing the one before: a chain a million long.
    ("closures made in a loop", """
        p = _vorn.Pipeline()
        print(p.execute("run = (n) => {\\n  for i in range(n) { f = (x) => { x + i } }\\n  7\\n}\\nrun(1000000)"))
        del p
        print("freed")
    """, ["7", "freed"]),
    ("deep ClosureScope chain to a VMFunction, then freed", """
        chain = scope_chain(100000)
        fn = VMFunction(code(bytecode=((42, 0), (63, 0)), names=("v0",)), chain)
        print(fn(), chain._resolve("v0"))
        del fn, chain
        chain = scope_chain(300000)
        del chain
        print("freed")
    """, ["0 0", "freed"]),
    ("deep pattern form", """
        print(outcome(lambda: code(patterns=[deep_pattern(100000)])))
        print(outcome(lambda: code(patterns=[deep_pattern(999)])).startswith("<CodeObject"))
        print(outcome(lambda: code(patterns=[deep_pattern(1000)])))
    """, ["ValueError: pattern nested more than 1000 levels deep", "True",
          "ValueError: pattern nested more than 1000 levels deep"]),
    ("deep pattern form in a crafted pickle", """
        print(outcome(lambda: pickle.loads(crafted_pickle(100000))))
        print(type(pickle.loads(crafted_pickle(10))).__name__)
    """, ["ValueError: pattern nested more than 1000 levels deep", "CodeObject"]),
    ("Python and Velmor recursing into each other", """
        print(mutual_recursion())
        sys.setrecursionlimit(100000)
        print(mutual_recursion())
        threading.stack_size(1 << 21)
        seen = []
        t = threading.Thread(target=lambda: seen.append(mutual_recursion()))
        t.start(); t.join()
        print(seen[0])
    """, ["RecursionError"] * 3),
    ("builds and unpacks larger than their operands", """
        vm = _vorn.VM()
        print(outcome(lambda: vm.execute_simple(((66, 2**31),), ())))
        print(outcome(lambda: vm.execute_simple(((39, 0), (39, 0), (65, 0xFFFFFFFF)), ("held",))))
        print(outcome(lambda: vm.execute_simple(((68, 2**31),), ())))
        endless = itertools.repeat(None)
        print(outcome(lambda: vm.execute_simple(((39, 0), (82, 1), (86, 0)), (endless,))))
        print(outcome(lambda: vm.execute_simple(((39, 0), (81, 2), (86, 0)), (endless,))))
        print(outcome(lambda: vm.execute_simple(((39, 0), (81, 2), (86, 0)), (range(10**6),))))
        print(vm.execute_simple(((39, 0), (39, 1), (66, 2), (86, 0)), (1, 2)))
    """, ["RuntimeError: BuildTuple of 2147483648 operands on an operand stack of 0 values",
          "RuntimeError: BuildList of 4294967295 operands on an operand stack of 2 values",
          "RuntimeError: BuildDict of 4294967296 operands on an operand stack of 0 values",
          "MemoryError: cannot unpack more than 67108864 values",
          "MemoryError: cannot unpack more than 67108864 values",
          "RuntimeError: Cannot unpack 1000000 values into 2 variables",
          "(1, 2)"]),
    # Sized by the front end, whose analysis of the module still grows faster than the module.
    ("a module of 6,000 definitions", """
        n = 6000
        source = "\\n".join(f"f{i} = (x) => {{ x + {i} + g(x) }}" for i in range(n))
        p = _vorn.Pipeline()
        print(p.execute(source + "\\ng = (x) => { 1 }\\nf0(1) + f5999(1)"))
        del p
        print("freed")
    """, ["6003", "freed"]),
    ("error texts holding a NUL byte", """
        p = _vorn.Pipeline()
        def boom():
            raise ValueError("before\\0after")
        p.set_global("boom", boom)
        print("ValueError: before\\0after" in outcome(lambda: p.execute("boom()")))
        print(repr(outcome(lambda: code(patterns=[{"t": "a\\0b"}]))))
    """, ["True", "'ValueError: Unknown pattern tag: a\\x00b'"]),
]


@pytest.mark.parametrize("body, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_case_ends_in_a_result_or_a_clear_error(body, expected):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == expected
