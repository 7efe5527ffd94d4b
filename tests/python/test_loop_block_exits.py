"""A break or continue taken from inside blocks nested in a loop (an except handler's body, a bare
block, a try body) closes those blocks before it jumps, in both compilers: otherwise each pass
leaves a block open, and the code validator (run when a code object is pickled) refuses the code
because its block stack can grow without bound."""

import pickle

import pytest

from velmor._vorn import Pipeline

# A Decimal literal anywhere makes the pipeline compile the whole program with the unified compiler.
UNIFIED = "__d = 1d\n"

SOURCES = {
    "module while, handler body continue": """
i = 0
while i < 10 {
  i = i + 1
  try { raise ValueError("x") } except { ValueError => { seen = i
    continue } }
}
""",
    "nested bare blocks, continue": """
for k in range(10) { { a = k
  { b = a
    if b > 2 { continue } } } }
""",
    "handler body break out of an inner loop": """
for a in range(3) {
  for b in range(10) {
    try { raise KeyError("k") } except { KeyError => { { c = b
      break } } }
  }
}
""",
    "block in a try with a finally": """
n = 0
while n < 10 {
  n = n + 1
  try { { m = n
    if m > 1 { continue } } } finally { n = n + 0 }
}
""",
    "function loop, handler block break": """
f = () => {
  j = 0
  while True {
    j = j + 1
    try { raise IndexError("i") } except { IndexError => { { s = j
      break } } }
  }
  j
}
""",
}


@pytest.mark.parametrize("prefix", ["", UNIFIED], ids=["pure", "unified"])
@pytest.mark.parametrize("source", SOURCES.values(), ids=SOURCES.keys())
def test_loop_exits_from_blocks_pass_validation(prefix, source):
    compiled = Pipeline().compile(prefix + source)
    back = pickle.loads(pickle.dumps(compiled))
    assert back.bytecode == compiled.bytecode
