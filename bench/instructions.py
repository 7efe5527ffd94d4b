#!/usr/bin/env python3
"""Machine instructions per call and per loop iteration, Velmor beside CPython, under callgrind.

Each case runs one program at two problem sizes as a whole process under
``valgrind --tool=callgrind`` and divides the difference of the two instruction totals by the
difference of the work done (calls of fib, iterations of the loop), so that start-up, the
compiler and printing cancel out. Both languages run the same program; the outputs must agree.
Instruction counts hardly move with the machine's load, unlike wall times. Both interpreters run
with a fixed string-hash seed (PYTHONHASHSEED=0): with a random one, start-up's dictionaries
probe differently at the two sizes and the figure per call moves by tens of instructions.

    bench/instructions.py [--native DIR] [--keep DIR] [CASE ...]

The native modules come from --native, else $VELMOR_NATIVE_DIR, else build/native. --keep
writes the callgrind profiles of the larger size there (for callgrind_annotate).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

FIB_VLM = """fib = (n) => {
  if n < 2 { return n }
  fib(n - 1) + fib(n - 2)
}
print(fib(SIZE))
"""
FIB_PY = """def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


print(fib(SIZE))
"""
LOOP_VLM = """count = (n) => {
  total = 0
  for i in range(n) { total = (total + i) % 1000003 }
  total
}
print(count(SIZE))
"""
LOOP_PY = """def count(n):
    total = 0
    for i in range(n):
        total = (total + i) % 1000003
    return total


print(count(SIZE))
"""

CLOSURE_VLM = """make_adder = (k) => { (x) => { x + k } }
run = (n) => {
  total = 0
  for i in range(n) {
    add = make_adder(i)
    total = add(total) % 1000003
  }
  total
}
print(run(SIZE))
"""
CLOSURE_PY = """def make_adder(k):
    return lambda x: x + k


def run(n):
    total = 0
    for i in range(n):
        add = make_adder(i)
        total = add(total) % 1000003
    return total


print(run(SIZE))
"""
BUILTIN_VLM = """run = (n) => {
  total = 0
  s = "abc"
  for i in range(n) { total = total + len(s) }
  total
}
print(run(SIZE))
"""
BUILTIN_PY = """def run(n):
    total = 0
    s = "abc"
    for i in range(n):
        total = total + len(s)
    return total


print(run(SIZE))
"""
MATCH_VLM = """score = (v) => {
  match v {
    0 => { 1 }
    1 | 2 => { 2 }
    (a, b) => { a + b }
    n if n > 5 => { 3 }
    _ => { 4 }
  }
}
run = (n) => {
  subjects = [0, 1, 2, [3, 4], 9, 5, [1, 1]]
  total = 0
  for i in range(n) {
    for v in subjects { total = total + score(v) }
  }
  total
}
print(run(SIZE))
"""
MATCH_PY = """def score(v):
    match v:
        case 0:
            return 1
        case 1 | 2:
            return 2
        case [a, b]:
            return a + b
        case n if n > 5:
            return 3
        case _:
            return 4


def run(n):
    subjects = [0, 1, 2, [3, 4], 9, 5, [1, 1]]
    total = 0
    for i in range(n):
        for v in subjects:
            total = total + score(v)
    return total


print(run(SIZE))
"""


def fib_calls(n):
    """Calls made by fib(n): 2 fib(n+1) - 1."""
    a, b = 0, 1
    for _ in range(n + 1):
        a, b = b, a + b
    return 2 * a - 1


# name: (unit, Velmor text, Python text, small size, large size, work done at a size)
CASES = {
    "call": ("fib call", FIB_VLM, FIB_PY, 18, 20, fib_calls),
    "loop": ("loop iteration", LOOP_VLM, LOOP_PY, 100000, 300000, lambda n: n),
    "closure": ("closure made+run", CLOSURE_VLM, CLOSURE_PY, 20000, 40000, lambda n: n),
    "builtin": ("len() iteration", BUILTIN_VLM, BUILTIN_PY, 20000, 40000, lambda n: n),
    "match": ("match subject", MATCH_VLM, MATCH_PY, 3000, 6000, lambda n: 7 * n),
}


def program_case(name, call, sized, folder="programs"):
    """The texts of bench/<folder>/<name> with its printed `call` replaced by `sized`."""
    folder = ROOT / "bench" / folder
    texts = [(folder / f"{name}.{suffix}").read_text() for suffix in ("vlm", "py")]
    assert all(call in text for text in texts), name
    return tuple(text.replace(call, sized) for text in texts)


# The object programs of bench/compare.py, per word, point and record, line or iteration.
CASES.update({
    "words": ("word counted", *program_case("word_count", "(600000)", "(SIZE)"), 20000, 40000, lambda n: n),
    "records": ("point+record", *program_case("records", "(200000), records(200000)", "(SIZE), records(SIZE)"),
                10000, 20000, lambda n: n),
    "concat": ("line of 30 +", *program_case("string_concat", "(20000)", "(SIZE)"), 1000, 2000, lambda n: n),
    "items": ("item iteration", *program_case("item_access", "(1000000)", "(SIZE)"), 20000, 40000, lambda n: n),
    "lists": ("list of 50", *program_case("list_build", "(20000, 50)", "(SIZE, 50)"), 1000, 2000, lambda n: n),
    "build": ("line built", *program_case("string_build", "(200000)", "(SIZE)"), 10000, 20000, lambda n: n),
    "intloop": ("int_loop step", *program_case("int_loop", "(10000000)", "(SIZE)"), 100000, 300000, lambda n: n),
    "floats": ("Leibniz term", *program_case("float_arith", "(3000000)", "(SIZE)"), 100000, 300000, lambda n: n),
    "nbody": ("n-body step", *program_case("nbody", "(200000)", "(SIZE)"), 2000, 4000, lambda n: n),
    "capture": ("3-name closure", *program_case("closure_capture", "(300000)", "(SIZE)"), 10000, 20000,
                lambda n: n),
})

# The shapes of bench/shapes, per step, call or record.
CASES.update({
    "objects": ("tuple step", *program_case("objects", "(300000)", "(SIZE)", "shapes"), 20000, 40000,
                lambda n: n),
    "bigint": ("step past 2^46", *program_case("big_int_loop", "(3000000)", "(SIZE)", "shapes"), 100000,
               300000, lambda n: n),
    "wordmethods": ("word counted", *program_case("word_methods", "(20000)", "(SIZE)", "shapes"), 1000, 2000,
                    lambda n: 13 * n),
    "keyexpr": ("key-expr store", *program_case("key_expr", "(1000000)", "(SIZE)", "shapes"), 20000, 40000,
                lambda n: n),
    "liststore": ("list store", *program_case("list_store", "(2000000)", "(SIZE)", "shapes"), 20000, 40000,
                  lambda n: n),
    "dictrecords": ("record built+read", *program_case("dict_records", "(200000)", "(SIZE)", "shapes"), 10000,
                    20000, lambda n: n),
    "structrecords": ("struct record", *program_case("struct_records", "(300000)", "(SIZE)", "shapes"), 10000,
                      20000, lambda n: n),
    "method": ("struct method", *program_case("struct_method", "(1000000)", "(SIZE)", "shapes"), 20000, 40000,
               lambda n: n),
    "callbacks": ("2 callbacks", *program_case("callbacks", "(300000)", "(SIZE)", "shapes"), 10000, 20000,
                  lambda n: n),
    "matchshapes": ("match subject", *program_case("match_shapes", "(100000)", "(SIZE)", "shapes"), 2000, 4000,
                    lambda n: 6 * n),
})


# Neighbours of big_int_loop: products between 2^63 and 2^127 (the 128-bit path), products past
# 2^128 (GMP's), and small and large integers mixed in one loop with a comparison.
WIDE_PRODUCT_VLM = """run = (n) => {
  s = 0
  for i in range(n) {
    k = i + 4000000000
    s = (s + k * k * k) % 1000000007
  }
  s
}
print(run(SIZE))
"""
WIDE_PRODUCT_PY = """def run(n):
    s = 0
    for i in range(n):
        k = i + 4000000000
        s = (s + k * k * k) % 1000000007
    return s


print(run(SIZE))
"""
HUGE_PRODUCT_VLM = WIDE_PRODUCT_VLM.replace("k * k * k", "k * k * k * k").replace("4000000000", "1099511627776")
HUGE_PRODUCT_PY = WIDE_PRODUCT_PY.replace("k * k * k", "k * k * k * k").replace("4000000000", "1099511627776")
MIXED_INT_VLM = """run = (n) => {
  big = 1152921504606846976
  s = 0
  for i in range(n) {
    x = big + i * 3
    s = s + x % 1000 + i
    if x > big + 5 { s = s - 1 }
  }
  s
}
print(run(SIZE))
"""
MIXED_INT_PY = """def run(n):
    big = 1152921504606846976
    s = 0
    for i in range(n):
        x = big + i * 3
        s = s + x % 1000 + i
        if x > big + 5:
            s = s - 1
    return s


print(run(SIZE))
"""
# Neighbours of the ones above: subtraction, floor division and an ordered comparison against
# a big bound, with the big operand read from a list; once below 2^128, once past it.
BIG_NEIGHBOUR_VLM = """run = (n) => {
  xs = [1180591620717411303424]
  bound = 1180591620717411303424 - 5000
  s = 0
  for i in range(n) {
    k = xs[0] - i * 3
    s = s + k // 1000000007 % 1000
    if k < bound { s = s + 1 }
  }
  s
}
print(run(SIZE))
"""
BIG_NEIGHBOUR_PY = """def run(n):
    xs = [1180591620717411303424]
    bound = 1180591620717411303424 - 5000
    s = 0
    for i in range(n):
        k = xs[0] - i * 3
        s = s + k // 1000000007 % 1000
        if k < bound:
            s = s + 1
    return s


print(run(SIZE))
"""
HUGE_NEIGHBOUR_VLM = BIG_NEIGHBOUR_VLM.replace("1180591620717411303424", str(2**200))
HUGE_NEIGHBOUR_PY = BIG_NEIGHBOUR_PY.replace("1180591620717411303424", str(2**200))
CASES.update({
    "wideprod": ("wide product", WIDE_PRODUCT_VLM, WIDE_PRODUCT_PY, 100000, 300000, lambda n: n),
    "hugeprod": ("huge product", HUGE_PRODUCT_VLM, HUGE_PRODUCT_PY, 100000, 300000, lambda n: n),
    "mixedint": ("mixed step", MIXED_INT_VLM, MIXED_INT_PY, 100000, 300000, lambda n: n),
    "bigneighbour": ("-, //, < past 2^64", BIG_NEIGHBOUR_VLM, BIG_NEIGHBOUR_PY, 100000, 300000, lambda n: n),
    "hugeneighbour": ("-, //, < past 2^128", HUGE_NEIGHBOUR_VLM, HUGE_NEIGHBOUR_PY, 100000, 300000,
                      lambda n: n),
})


# Neighbours of key_expr and list_store: the same item reads and stores with the dict held in a
# struct field and in a global, the key a call's result, `get` at a key that is an expression, a
# dict of int keys, a list of lists and a tuple read.
ITEM_NEIGHBOURS = {
    "dictfield": ("dict in a field", """struct Box { d }
run = (n) => {
  vocab = ["red", "green", "blue", "cyan", "magenta", "yellow", "black"]
  b = Box({"red": 0, "green": 0, "blue": 0, "cyan": 0, "magenta": 0, "yellow": 0, "black": 0})
  for j in range(n) { b.d[vocab[j % 7]] = b.d[vocab[j % 7]] + j % 3 }
  b.d["red"] + b.d["black"]
}
print(run(SIZE))
""", """class Box:
    def __init__(self, d):
        self.d = d


def run(n):
    vocab = ["red", "green", "blue", "cyan", "magenta", "yellow", "black"]
    b = Box({"red": 0, "green": 0, "blue": 0, "cyan": 0, "magenta": 0, "yellow": 0, "black": 0})
    for j in range(n):
        b.d[vocab[j % 7]] = b.d[vocab[j % 7]] + j % 3
    return b.d["red"] + b.d["black"]


print(run(SIZE))
"""),
    "dictglobal": ("global dict", """counts = {"red": 0, "green": 0, "blue": 0, "cyan": 0, "magenta": 0, "yellow": 0, "black": 0}
run = (n) => {
  vocab = ["red", "green", "blue", "cyan", "magenta", "yellow", "black"]
  for j in range(n) { counts[vocab[j % 7]] = counts[vocab[j % 7]] + j % 3 }
  counts["red"] + counts["black"]
}
print(run(SIZE))
""", """counts = {"red": 0, "green": 0, "blue": 0, "cyan": 0, "magenta": 0, "yellow": 0, "black": 0}


def run(n):
    vocab = ["red", "green", "blue", "cyan", "magenta", "yellow", "black"]
    for j in range(n):
        counts[vocab[j % 7]] = counts[vocab[j % 7]] + j % 3
    return counts["red"] + counts["black"]


print(run(SIZE))
"""),
    "callkey": ("key of a call", """vocab = ["red", "green", "blue", "cyan", "magenta", "yellow", "black"]
key = (j) => { vocab[j % 7] }
run = (n) => {
  counts = {"red": 0, "green": 0, "blue": 0, "cyan": 0, "magenta": 0, "yellow": 0, "black": 0}
  for j in range(n) { counts[key(j)] = counts[key(j)] + 1 }
  counts["red"] + counts["black"]
}
print(run(SIZE))
""", """vocab = ["red", "green", "blue", "cyan", "magenta", "yellow", "black"]


def key(j):
    return vocab[j % 7]


def run(n):
    counts = {"red": 0, "green": 0, "blue": 0, "cyan": 0, "magenta": 0, "yellow": 0, "black": 0}
    for j in range(n):
        counts[key(j)] = counts[key(j)] + 1
    return counts["red"] + counts["black"]


print(run(SIZE))
"""),
    "grid": ("g[i][j] store", """run = (n) => {
  g = [[0] * 8, [0] * 8, [0] * 8, [0] * 8, [0] * 8, [0] * 8, [0] * 8, [0] * 8]
  for i in range(n) { g[i % 8][i % 5] = g[i % 8][i % 5] + 1 }
  g[0][0] + g[7][4]
}
print(run(SIZE))
""", """def run(n):
    g = [[0] * 8, [0] * 8, [0] * 8, [0] * 8, [0] * 8, [0] * 8, [0] * 8, [0] * 8]
    for i in range(n):
        g[i % 8][i % 5] = g[i % 8][i % 5] + 1
    return g[0][0] + g[7][4]


print(run(SIZE))
"""),
    "tupleread": ("tuple item read", """run = (n) => {
  t = tuple(3, 1, 4, 1, 5, 9)
  total = 0
  for i in range(n) { total = total + t[i % 6] }
  total
}
print(run(SIZE))
""", """def run(n):
    t = (3, 1, 4, 1, 5, 9)
    total = 0
    for i in range(n):
        total = total + t[i % 6]
    return total


print(run(SIZE))
"""),
    "getkey": ("get at a key expr", """run = (n) => {
  vocab = ["red", "green", "blue", "cyan", "magenta", "yellow", "black", "white"]
  counts = {"red": 1, "green": 2, "blue": 3, "cyan": 4, "magenta": 5, "yellow": 6, "black": 7}
  total = 0
  for j in range(n) { total = total + counts.get(vocab[j % 8], 0) }
  total
}
print(run(SIZE))
""", """def run(n):
    vocab = ["red", "green", "blue", "cyan", "magenta", "yellow", "black", "white"]
    counts = {"red": 1, "green": 2, "blue": 3, "cyan": 4, "magenta": 5, "yellow": 6, "black": 7}
    total = 0
    for j in range(n):
        total = total + counts.get(vocab[j % 8], 0)
    return total


print(run(SIZE))
"""),
    "listkeys": ("list key-expr store", """run = (n) => {
  xs = [0] * 16
  picks = [3, 1, 4, 1, 5, 9, 2, 6]
  for i in range(n) { xs[picks[i % 8] + 4] = xs[picks[i % 8] + 4] + i % 3 }
  xs[5] + xs[13]
}
print(run(SIZE))
""", """def run(n):
    xs = [0] * 16
    picks = [3, 1, 4, 1, 5, 9, 2, 6]
    for i in range(n):
        xs[picks[i % 8] + 4] = xs[picks[i % 8] + 4] + i % 3
    return xs[5] + xs[13]


print(run(SIZE))
"""),
    "listreadup": ("list update of a read", """run = (n) => {
  xs = [0] * 16
  ys = [*range(10)]
  for i in range(n) { xs[i % 16] = xs[i % 16] + ys[i % 10] }
  xs[5] + xs[13]
}
print(run(SIZE))
""", """def run(n):
    xs = [0] * 16
    ys = [*range(10)]
    for i in range(n):
        xs[i % 16] = xs[i % 16] + ys[i % 10]
    return xs[5] + xs[13]


print(run(SIZE))
"""),
    "intreadup": ("int-key update of a read", """run = (n) => {
  d = dict()
  for i in range(97) { d[i] = 0 }
  ys = [1, 2, 3, 4, 5]
  for i in range(n) { d[i % 97] = d[i % 97] + ys[i % 5] }
  d[0] + d[96]
}
print(run(SIZE))
""", """def run(n):
    d = dict()
    for i in range(97):
        d[i] = 0
    ys = [1, 2, 3, 4, 5]
    for i in range(n):
        d[i % 97] = d[i % 97] + ys[i % 5]
    return d[0] + d[96]


print(run(SIZE))
"""),
    "intkeys": ("int-key store", """run = (n) => {
  d = dict()
  for i in range(97) { d[i] = 0 }
  for i in range(n) { d[i % 97] = d[i % 97] + 1 }
  d[0] + d[96]
}
print(run(SIZE))
""", """def run(n):
    d = dict()
    for i in range(97):
        d[i] = 0
    for i in range(n):
        d[i % 97] = d[i % 97] + 1
    return d[0] + d[96]


print(run(SIZE))
"""),
}
CASES.update({name: (unit, vlm, py, 20000, 40000, lambda n: n) for name, (unit, vlm, py) in ITEM_NEIGHBOURS.items()})

# Neighbours of dict_records: a literal of six keys, keys that are not all constants, a dict
# filled by a loop over its keys (a dict comprehension in the Python twin: the language has no
# comprehensions; also at int keys, and at keys read from a list), records read back with `get`,
# and records sorted by a key function reading a field.
RECORD_NEIGHBOURS = {
    "sixkeys": ("6-key record", """run = (n) => {
  rows = []
  for i in range(n) { rows.append({"id": i, "a": i % 3, "b": i % 5, "c": i % 7, "d": 1.5, "e": "r"}) }
  total = 0
  for r in rows { total = (total + r["id"] + r["a"] + r["b"] + r["c"] + len(r["e"])) % 1000003 }
  total
}
print(run(SIZE))
""", """def run(n):
    rows = []
    for i in range(n):
        rows.append({"id": i, "a": i % 3, "b": i % 5, "c": i % 7, "d": 1.5, "e": "r"})
    total = 0
    for r in rows:
        total = (total + r["id"] + r["a"] + r["b"] + r["c"] + len(r["e"])) % 1000003
    return total


print(run(SIZE))
"""),
    "varkeys": ("record, a key made", """run = (n) => {
  names = ["x", "y", "z"]
  rows = []
  for i in range(n) { rows.append({"id": i, names[i % 3]: i % 101, "name": "r"}) }
  total = 0
  for r in rows { total = (total + r["id"] + len(r) + len(r["name"])) % 1000003 }
  total
}
print(run(SIZE))
""", """def run(n):
    names = ["x", "y", "z"]
    rows = []
    for i in range(n):
        rows.append({"id": i, names[i % 3]: i % 101, "name": "r"})
    total = 0
    for r in rows:
        total = (total + r["id"] + len(r) + len(r["name"])) % 1000003
    return total


print(run(SIZE))
"""),
    "dictcomp": ("comprehension", """run = (n) => {
  total = 0
  for i in range(n) {
    d = dict()
    for k in ["id", "score", "name"] { d[k] = i }
    total = (total + d["id"] + d["score"]) % 1000003
  }
  total
}
print(run(SIZE))
""", """def run(n):
    total = 0
    for i in range(n):
        d = {k: i for k in ["id", "score", "name"]}
        total = (total + d["id"] + d["score"]) % 1000003
    return total


print(run(SIZE))
"""),
    "dictcompint": ("comprehension, int keys", """run = (n) => {
  total = 0
  for i in range(n) {
    d = dict()
    for k in [1, 2, 3] { d[k] = i }
    total = (total + d[1] + d[2]) % 1000003
  }
  total
}
print(run(SIZE))
""", """def run(n):
    total = 0
    for i in range(n):
        d = {k: i for k in [1, 2, 3]}
        total = (total + d[1] + d[2]) % 1000003
    return total


print(run(SIZE))
"""),
    "dictcompexpr": ("comprehension, keys read", """run = (n) => {
  names = ["id", "score", "name"]
  total = 0
  for i in range(n) {
    d = dict()
    for j in range(3) { d[names[j]] = i }
    total = (total + d["id"] + d["score"]) % 1000003
  }
  total
}
print(run(SIZE))
""", """def run(n):
    names = ["id", "score", "name"]
    total = 0
    for i in range(n):
        d = {names[j]: i for j in range(3)}
        total = (total + d["id"] + d["score"]) % 1000003
    return total


print(run(SIZE))
"""),
    "recordget": ("record read by get", """run = (n) => {
  rows = []
  for i in range(n) { rows.append({"id": i, "score": i % 101, "name": "r"}) }
  total = 0
  for r in rows { total = (total + r.get("id") + r.get("score") + len(r.get("name"))) % 1000003 }
  total
}
print(run(SIZE))
""", """def run(n):
    rows = []
    for i in range(n):
        rows.append({"id": i, "score": i % 101, "name": "r"})
    total = 0
    for r in rows:
        total = (total + r.get("id") + r.get("score") + len(r.get("name"))) % 1000003
    return total


print(run(SIZE))
"""),
    "recordsort": ("record sorted", """run = (n) => {
  rows = []
  for i in range(n) { rows.append({"id": i, "score": (i * 7919) % 1009}) }
  ordered = sorted(rows, key=(r) => { r["score"] })
  ordered[0]["id"] + ordered[n - 1]["id"]
}
print(run(SIZE))
""", """def run(n):
    rows = []
    for i in range(n):
        rows.append({"id": i, "score": (i * 7919) % 1009})
    ordered = sorted(rows, key=lambda r: r["score"])
    return ordered[0]["id"] + ordered[n - 1]["id"]


print(run(SIZE))
"""),
}
CASES.update({name: (unit, vlm, py, 10000, 20000, lambda n: n) for name, (unit, vlm, py) in RECORD_NEIGHBOURS.items()})

# Loops over builtin iterators other than a list's: a dict's items unpacked in the loop's target,
# its values, and a str's characters, per item.
ITERATION_CASES = {
    "dictitems": ("items() pair", """run = (n) => {
  d = dict()
  for i in range(100) { d["k" + str(i)] = i }
  total = 0
  for p in range(n // 100) {
    for (k, v) in d.items() { total = (total + v) % 1000003 }
  }
  total
}
print(run(SIZE))
""", """def run(n):
    d = {}
    for i in range(100):
        d["k" + str(i)] = i
    total = 0
    for p in range(n // 100):
        for (k, v) in d.items():
            total = (total + v) % 1000003
    return total


print(run(SIZE))
"""),
    "dictvalues": ("values() item", """run = (n) => {
  d = dict()
  for i in range(100) { d["k" + str(i)] = i }
  total = 0
  for p in range(n // 100) {
    for v in d.values() { total = (total + v) % 1000003 }
  }
  total
}
print(run(SIZE))
""", """def run(n):
    d = {}
    for i in range(100):
        d["k" + str(i)] = i
    total = 0
    for p in range(n // 100):
        for v in d.values():
            total = (total + v) % 1000003
    return total


print(run(SIZE))
"""),
    "strchars": ("str character", """run = (n) => {
  s = "abcdefghij" * 10
  total = 0
  for p in range(n // 100) {
    for c in s { if c == "e" { total = total + 1 } }
  }
  total
}
print(run(SIZE))
""", """def run(n):
    s = "abcdefghij" * 10
    total = 0
    for p in range(n // 100):
        for c in s:
            if c == "e":
                total = total + 1
    return total


print(run(SIZE))
"""),
}
# Neighbours of strchars: strs that are not ASCII, whose iterator is CPython's general one (a
# Latin-1 character is a shared str, one beyond Latin-1 is made on each step).
for name, text in (("strcharslatin", "abcd\u00e9fghij"), ("strcharswide", "abcd\u0436fghij")):
    ITERATION_CASES[name] = ("str character", *(body.replace('"abcdefghij"', f'"{text}"') for body in
                                                 ITERATION_CASES["strchars"][1:]))
CASES.update({name: (unit, vlm, py, 20000, 40000, lambda n: n) for name, (unit, vlm, py) in ITERATION_CASES.items()})

# Neighbours of struct_method and objects: a method of two arguments, a method's result used in
# an expression, a method calling another method on self; the step function over lists, an int
# pair passed through a function, and the step as a method of a struct; a pair of floats returned
# by a method.
CALL_NEIGHBOURS = {
    "method2": ("2-argument method", """struct Acc {
  n = 0
  add(self, v, w) => { self.n = self.n + v - w }
}
run = (k) => {
  acc = Acc()
  for i in range(k) { acc.add(i, 3) }
  acc.n
}
print(run(SIZE))
""", """class Acc:
    __slots__ = ("n",)

    def __init__(self, n=0):
        self.n = n

    def add(self, v, w):
        self.n = self.n + v - w


def run(k):
    acc = Acc()
    for i in range(k):
        acc.add(i, 3)
    return acc.n


print(run(SIZE))
"""),
    "methodvalue": ("method in an expression", """struct Scale {
  k = 3
  of(self, v) => { self.k * v }
}
run = (n) => {
  s = Scale()
  t = 0
  for i in range(n) { t = t + s.of(i) + 1 }
  t
}
print(run(SIZE))
""", """class Scale:
    __slots__ = ("k",)

    def __init__(self, k=3):
        self.k = k

    def of(self, v):
        return self.k * v


def run(n):
    s = Scale()
    t = 0
    for i in range(n):
        t = t + s.of(i) + 1
    return t


print(run(SIZE))
"""),
    "methodself": ("method calling self", """struct Acc {
  n = 0
  add(self, v) => { self.n = self.n + v }
  add_twice(self, v) => { self.add(v)
    self.add(1) }
}
run = (k) => {
  acc = Acc()
  for i in range(k) { acc.add_twice(i) }
  acc.n
}
print(run(SIZE))
""", """class Acc:
    __slots__ = ("n",)

    def __init__(self, n=0):
        self.n = n

    def add(self, v):
        self.n = self.n + v

    def add_twice(self, v):
        self.add(v)
        self.add(1)


def run(k):
    acc = Acc()
    for i in range(k):
        acc.add_twice(i)
    return acc.n


print(run(SIZE))
"""),
    "liststep": ("list step", """step = (p, dt) => {
  (x, y, vx, vy) = p
  [x + vx * dt, y + vy * dt, vx * 0.999, vy - 9.8 * dt]
}
run = (n) => {
  bodies = [*map((k) => { [k * 1.0, 0.0, 1.0 + k, 2.0 * k] }, range(8))]
  for i in range(n) {
    j = i % 8
    bodies[j] = step(bodies[j], 0.001)
  }
  total = 0.0
  for b in bodies { total = total + b[0] + b[1] }
  round(total, 6)
}
print(run(SIZE))
""", """def step(p, dt):
    [x, y, vx, vy] = p
    return [x + vx * dt, y + vy * dt, vx * 0.999, vy - 9.8 * dt]


def run(n):
    bodies = [*map(lambda k: [k * 1.0, 0.0, 1.0 + k, 2.0 * k], range(8))]
    for i in range(n):
        j = i % 8
        bodies[j] = step(bodies[j], 0.001)
    total = 0.0
    for b in bodies:
        total = total + b[0] + b[1]
    return round(total, 6)


print(run(SIZE))
"""),
    "intpair": ("int pair step", """f = (a, b) => { tuple(b, (a + b) % 1000003) }
run = (n) => {
  a = 0
  b = 1
  for i in range(n) { (a, b) = f(a, b) }
  a + b
}
print(run(SIZE))
""", """def f(a, b):
    return (b, (a + b) % 1000003)


def run(n):
    a = 0
    b = 1
    for i in range(n):
        (a, b) = f(a, b)
    return a + b


print(run(SIZE))
"""),
    "stepmethod": ("step method", """struct Body {
  x = 0.0
  v = 1.0
  step(self, dt) => {
    self.x = self.x + self.v * dt
    self.v = self.v * 0.999
  }
}
run = (n) => {
  bodies = [*map((k) => { Body(k * 1.0, 1.0 + k) }, range(8))]
  for i in range(n) { bodies[i % 8].step(0.001) }
  total = 0.0
  for b in bodies { total = total + b.x }
  round(total, 6)
}
print(run(SIZE))
""", """class Body:
    __slots__ = ("x", "v")

    def __init__(self, x=0.0, v=1.0):
        self.x = x
        self.v = v

    def step(self, dt):
        self.x = self.x + self.v * dt
        self.v = self.v * 0.999


def run(n):
    bodies = [*map(lambda k: Body(k * 1.0, 1.0 + k), range(8))]
    for i in range(n):
        bodies[i % 8].step(0.001)
    total = 0.0
    for b in bodies:
        total = total + b.x
    return round(total, 6)


print(run(SIZE))
"""),
    # The step method's neighbour: a struct instance read from a list at an index, then its
    # field read (no method call).
    "structitem": ("struct item field", """struct Body {
  x = 0.0
  v = 1.0
}
run = (n) => {
  bodies = [*map((k) => { Body(k * 1.0, 1.0 + k) }, range(8))]
  total = 0.0
  for i in range(n) {
    b = bodies[i % 8]
    total = total + b.v
  }
  round(total, 6)
}
print(run(SIZE))
""", """class Body:
    __slots__ = ("x", "v")

    def __init__(self, x=0.0, v=1.0):
        self.x = x
        self.v = v


def run(n):
    bodies = [*map(lambda k: Body(k * 1.0, 1.0 + k), range(8))]
    total = 0.0
    for i in range(n):
        b = bodies[i % 8]
        total = total + b.v
    return round(total, 6)


print(run(SIZE))
"""),
    # The int pair's neighbour: a method returning a pair of floats that the caller unpacks.
    "pairmethod": ("pair from a method", """struct Spring {
  k = 0.5
  advance(self, x, v) => { tuple(x + v * 0.01, v - self.k * x * 0.01) }
}
run = (n) => {
  s = Spring()
  x = 1.0
  v = 0.0
  for i in range(n) { (x, v) = s.advance(x, v) }
  round(x + v, 6)
}
print(run(SIZE))
""", """class Spring:
    __slots__ = ("k",)

    def __init__(self, k=0.5):
        self.k = k

    def advance(self, x, v):
        return (x + v * 0.01, v - self.k * x * 0.01)


def run(n):
    s = Spring()
    x = 1.0
    v = 0.0
    for i in range(n):
        (x, v) = s.advance(x, v)
    return round(x + v, 6)


print(run(SIZE))
"""),
}
CASES.update({name: (unit, vlm, py, 20000, 40000, lambda n: n) for name, (unit, vlm, py) in CALL_NEIGHBOURS.items()})

# The callbacks' neighbour: a struct instance as the argument of a key function that Python's
# sort calls back, per instance built, sorted and read.
CASES["structkey"] = ("struct by key", """struct Point {
  x = 0.0
  y = 0.0
}
run = (n) => {
  points = []
  for k in range(n) { points.append(Point((k * 7919) % 1009 * 1.0, k * 1.0)) }
  ordered = sorted(points, key=(p) => { p.x })
  ordered[0].y + ordered[n - 1].y + len(ordered)
}
print(run(SIZE))
""", """class Point:
    __slots__ = ("x", "y")

    def __init__(self, x=0.0, y=0.0):
        self.x = x
        self.y = y


def run(n):
    points = []
    for k in range(n):
        points.append(Point((k * 7919) % 1009 * 1.0, k * 1.0))
    ordered = sorted(points, key=lambda p: p.x)
    return ordered[0].y + ordered[n - 1].y + len(ordered)


print(run(SIZE))
""", 10000, 20000, lambda n: n)

# Its neighbour: instances holding a str, sorted by a key function that returns the str.
CASES["structstrkey"] = ("struct by str key", """struct Word {
  text = ""
  n = 0
}
run = (n) => {
  words = ["kiwi", "fig", "apple", "plum", "pear", "lime", "date", "yam"]
  items = []
  for k in range(n) { items.append(Word(words[(k * 7919) % 8], k)) }
  ordered = sorted(items, key=(w) => { w.text })
  ordered[0].n + ordered[n - 1].n + len(ordered)
}
print(run(SIZE))
""", """class Word:
    __slots__ = ("text", "n")

    def __init__(self, text="", n=0):
        self.text = text
        self.n = n


def run(n):
    words = ["kiwi", "fig", "apple", "plum", "pear", "lime", "date", "yam"]
    items = []
    for k in range(n):
        items.append(Word(words[(k * 7919) % 8], k))
    ordered = sorted(items, key=lambda w: w.text)
    return ordered[0].n + ordered[n - 1].n + len(ordered)


print(run(SIZE))
""", 10000, 20000, lambda n: n)


# Str operations beside the word programs, one per iteration over a list of words: an ordering,
# a character read, a search of one str in another and a str method; `loop` runs the loop alone.
def str_case(velmor_body, python_body):
    vlm = """run = (n) => {
  words = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"]
  t = "fox"
  c = 0
  for i in range(n) {
    w = words[i % 8]
    BODY
  }
  c
}
print(run(SIZE))
""".replace("BODY", velmor_body)
    py = """def run(n):
    words = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"]
    t = "fox"
    c = 0
    for i in range(n):
        w = words[i % 8]
        BODY
    return c


print(run(SIZE))
""".replace("BODY", python_body)
    return vlm, py


STR_NEIGHBOURS = {
    "strloop": ("word iteration", *str_case("c = c + 1", "c = c + 1")),
    "strorder": ("str ordering", *str_case("if w < t { c = c + 1 }", "if w < t: c = c + 1")),
    "strindex": ("str character", *str_case('if w[0] == "b" { c = c + 1 }', "if w[0] == 'b': c = c + 1")),
    "strin": ("str in str", *str_case('if "o" in w { c = c + 1 }', "if 'o' in w: c = c + 1")),
    "strcharin": ("str character in str", *str_case('if w[1] in "aeiou" { c = c + 1 }',
                                                     "if w[1] in 'aeiou': c = c + 1")),
    "strmethod": ("str method", *str_case("c = c + len(w.upper())", "c = c + len(w.upper())")),
    # Method results that are no str: an int of a search, bytes, a bool.
    "strresults": ("str method results", *str_case(
        'b = w.encode()\n    c = c + w.find("o") + b.count(b"o")\n    if w.startswith("t") { c = c + 1 }',
        'b = w.encode()\n        c = c + w.find("o") + b.count(b"o")\n        if w.startswith("t"): c = c + 1')),
}
CASES.update({name: (unit, vlm, py, 20000, 60000, lambda n: n) for name, (unit, vlm, py) in STR_NEIGHBOURS.items()})

# Neighbours of objects and intpair with strs: a pair of strs returned into the caller's unpack,
# and a pair of strs unpacked from a list into locals that already hold strs.
CASES.update({
    "strpair": ("str pair step", """f = (a, b) => { tuple(b, a) }
run = (n) => {
  a = "x"
  b = "y"
  for i in range(n) { (a, b) = f(a, b) }
  a + b
}
print(run(SIZE))
""", """def f(a, b):
    return (b, a)


def run(n):
    a = "x"
    b = "y"
    for i in range(n):
        (a, b) = f(a, b)
    return a + b


print(run(SIZE))
""", 20000, 40000, lambda n: n),
    # A str passed on from a local that dies there, into a helper that uses it once.
    "strpass": ("str passed on", """tag = (w) => { w + "!" }
run = (n) => {
  words = ["a", "bb", "ccc", "dddd"]
  c = 0
  for i in range(n) {
    w = words[i % 4]
    c = c + len(tag(w))
  }
  c
}
print(run(SIZE))
""", """def tag(w):
    return w + "!"


def run(n):
    words = ["a", "bb", "ccc", "dddd"]
    c = 0
    for i in range(n):
        w = words[i % 4]
        c = c + len(tag(w))
    return c


print(run(SIZE))
""", 20000, 40000, lambda n: n),
    "strunpack": ("str pair unpacked", """run = (n) => {
  pairs = [tuple("a", "b"), tuple("d", "c")]
  c = 0
  for i in range(n) {
    (x, y) = pairs[i % 2]
    if x < y { c = c + 1 }
  }
  c
}
print(run(SIZE))
""", """def run(n):
    pairs = [("a", "b"), ("d", "c")]
    c = 0
    for i in range(n):
        (x, y) = pairs[i % 2]
        if x < y:
            c = c + 1
    return c


print(run(SIZE))
""", 20000, 40000, lambda n: n),
})

def collected(command, env, keep=None):
    """Instructions of the whole process and its output."""
    out_file = keep or "/dev/null"
    run = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", *command],
                         env=env, capture_output=True, text=True)
    found = re.findall(r"Collected\s*:\s*(\d+)", run.stderr)
    if run.returncode != 0 or not found:
        tail = (run.stderr.strip().splitlines() or [f"exit status {run.returncode}"])[-1]
        raise RuntimeError(f"{' '.join(command)}: {tail}")
    return int(found[-1]), run.stdout


def per_unit(language, text, small, large, work, env, folder, keep):
    counts, outputs = [], []
    for size in (small, large):
        path = Path(folder) / f"{language}_{size}.{'vlm' if language == 'velmor' else 'py'}"
        path.write_text(text.replace("SIZE", str(size)))
        command = [sys.executable, "-m", "velmor", str(path)] if language == "velmor" else [sys.executable, str(path)]
        keep_file = str(Path(keep) / f"callgrind.{language}.{path.stem}") if keep and size == large else None
        count, output = collected(command, env, keep_file)
        counts.append(count)
        outputs.append(output)
    return (counts[1] - counts[0]) / (work(large) - work(small)), outputs


# Neighbours of objects and grid: a pair and an 8-tuple of floats replaced by a step function,
# records of a str and an int replaced in a list (no float records: what the kept spare costs
# others), and a read of an item of an item multiplied by another.
PAIR_STEP_VLM = """step = (p, dt) => {
  (x, v) = p
  tuple(x + v * dt, v * 0.999)
}
run = (n) => {
  bodies = [*map((k) => { tuple(k * 1.0, 1.0 + k) }, range(8))]
  for i in range(n) {
    j = i % 8
    bodies[j] = step(bodies[j], 0.001)
  }
  total = 0.0
  for b in bodies { total = total + b[0] + b[1] }
  round(total, 6)
}
print(run(SIZE))
"""
PAIR_STEP_PY = """def step(p, dt):
    (x, v) = p
    return (x + v * dt, v * 0.999)


def run(n):
    bodies = [*map(lambda k: (k * 1.0, 1.0 + k), range(8))]
    for i in range(n):
        j = i % 8
        bodies[j] = step(bodies[j], 0.001)
    total = 0.0
    for b in bodies:
        total = total + b[0] + b[1]
    return round(total, 6)


print(run(SIZE))
"""
EIGHT_STEP_VLM = """step = (p, dt) => {
  (a, b, c, d, e, f, g, h) = p
  tuple(a + e * dt, b + f * dt, c + g * dt, d + h * dt, e * 0.999, f * 0.999, g - dt, h - dt)
}
run = (n) => {
  bodies = [*map((k) => { tuple(k * 1.0, 0.0, 1.0, 2.0, 1.0 + k, 2.0 * k, 0.5, 0.25) }, range(8))]
  for i in range(n) {
    j = i % 8
    bodies[j] = step(bodies[j], 0.001)
  }
  total = 0.0
  for b in bodies { total = total + b[0] + b[7] }
  round(total, 6)
}
print(run(SIZE))
"""
EIGHT_STEP_PY = """def step(p, dt):
    (a, b, c, d, e, f, g, h) = p
    return (a + e * dt, b + f * dt, c + g * dt, d + h * dt, e * 0.999, f * 0.999, g - dt, h - dt)


def run(n):
    bodies = [*map(lambda k: (k * 1.0, 0.0, 1.0, 2.0, 1.0 + k, 2.0 * k, 0.5, 0.25), range(8))]
    for i in range(n):
        j = i % 8
        bodies[j] = step(bodies[j], 0.001)
    total = 0.0
    for b in bodies:
        total = total + b[0] + b[7]
    return round(total, 6)


print(run(SIZE))
"""
STR_RECORDS_VLM = """run = (n) => {
  words = ["a", "bb", "ccc", "dddd"]
  recs = [tuple("x", 0), tuple("y", 1), tuple("z", 2)]
  for i in range(n) {
    j = i % 3
    recs[j] = tuple(words[i % 4], i)
  }
  recs[0][1] + recs[2][1]
}
print(run(SIZE))
"""
STR_RECORDS_PY = """def run(n):
    words = ["a", "bb", "ccc", "dddd"]
    recs = [("x", 0), ("y", 1), ("z", 2)]
    for i in range(n):
        j = i % 3
        recs[j] = (words[i % 4], i)
    return recs[0][1] + recs[2][1]


print(run(SIZE))
"""
# Its neighbour: the records are list literals.
STR_LIST_RECORDS_VLM = STR_RECORDS_VLM.replace("tuple(words[i % 4], i)", "[words[i % 4], i]")
STR_LIST_RECORDS_PY = STR_RECORDS_PY.replace("(words[i % 4], i)", "[words[i % 4], i]")
MATRIX_READ_VLM = """run = (n) => {
  m = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]]
  t = 0.0
  for i in range(n) { t = t + m[i % 3][i % 2] * m[2][i % 3] }
  round(t, 3)
}
print(run(SIZE))
"""
MATRIX_READ_PY = """def run(n):
    m = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]]
    t = 0.0
    for i in range(n):
        t = t + m[i % 3][i % 2] * m[2][i % 3]
    return round(t, 3)


print(run(SIZE))
"""
# Neighbour of pairstep: the pair of floats held in a local and replaced by the step's result.
LOCAL_STEP_VLM = """step = (p, dt) => {
  (x, v) = p
  tuple(x + v * dt, v * 0.999)
}
run = (n) => {
  p = tuple(1.0, 2.0)
  for i in range(n) { p = step(p, 0.001) }
  round(p[0] + p[1], 6)
}
print(run(SIZE))
"""
LOCAL_STEP_PY = """def step(p, dt):
    (x, v) = p
    return (x + v * dt, v * 0.999)


def run(n):
    p = (1.0, 2.0)
    for i in range(n):
        p = step(p, 0.001)
    return round(p[0] + p[1], 6)


print(run(SIZE))
"""
# Neighbour of localstep: a list held in a local, changed and returned by the step that replaces
# it (no record made).
LOCAL_BUMP_VLM = """bump = (c, k) => {
  c[0] = c[0] + k
  c
}
run = (n) => {
  c = [0, 0]
  for i in range(n) { c = bump(c, i % 3) }
  c[0]
}
print(run(SIZE))
"""
LOCAL_BUMP_PY = """def bump(c, k):
    c[0] = c[0] + k
    return c


def run(n):
    c = [0, 0]
    for i in range(n):
        c = bump(c, i % 3)
    return c[0]


print(run(SIZE))
"""
# Neighbour of strrecords: the record of a str and an int made by a function.
REC_STEP_VLM = """rec = (w, i) => { tuple(w, i) }
run = (n) => {
  words = ["a", "bb", "ccc", "dddd"]
  recs = [tuple("x", 0), tuple("y", 1), tuple("z", 2)]
  for i in range(n) {
    j = i % 3
    recs[j] = rec(words[i % 4], i)
  }
  recs[0][1] + recs[2][1]
}
print(run(SIZE))
"""
REC_STEP_PY = """def rec(w, i):
    return (w, i)


def run(n):
    words = ["a", "bb", "ccc", "dddd"]
    recs = [("x", 0), ("y", 1), ("z", 2)]
    for i in range(n):
        j = i % 3
        recs[j] = rec(words[i % 4], i)
    return recs[0][1] + recs[2][1]


print(run(SIZE))
"""
# Neighbour of recordstep: the record made by the function holds ints alone.
INT_REC_STEP_VLM = REC_STEP_VLM.replace("tuple(w, i)", "tuple(i, i + len(w))")
INT_REC_STEP_PY = REC_STEP_PY.replace("return (w, i)", "return (i, i + len(w))")
CASES.update({
    "recordstep": ("str record step", REC_STEP_VLM, REC_STEP_PY, 20000, 40000, lambda n: n),
    "intrecordstep": ("int record step", INT_REC_STEP_VLM, INT_REC_STEP_PY, 20000, 40000, lambda n: n),
    "localstep": ("local pair step", LOCAL_STEP_VLM, LOCAL_STEP_PY, 20000, 40000, lambda n: n),
    "localbump": ("local list step", LOCAL_BUMP_VLM, LOCAL_BUMP_PY, 20000, 40000, lambda n: n),
    "pairstep": ("float pair step", PAIR_STEP_VLM, PAIR_STEP_PY, 20000, 40000, lambda n: n),
    "eightstep": ("8-float step", EIGHT_STEP_VLM, EIGHT_STEP_PY, 20000, 40000, lambda n: n),
    "strrecords": ("str record set", STR_RECORDS_VLM, STR_RECORDS_PY, 20000, 40000, lambda n: n),
    "strlistrecords": ("str list record set", STR_LIST_RECORDS_VLM, STR_LIST_RECORDS_PY, 20000, 40000, lambda n: n),
    "matrixread": ("m[i][j] read", MATRIX_READ_VLM, MATRIX_READ_PY, 20000, 40000, lambda n: n),
})


# Neighbours of the word counts' store `counts[w] = counts.get(w, 0) + 1`: another value
# expression, the dict in a parameter, the store through a helper function, a dict of int keys,
# and the dict held in a struct field and in a global.
STORE_NEIGHBOURS = {
    "wordlen": ("word counted", """run = (n) => {
  vocab = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"]
  counts = dict()
  for i in range(n) {
    w = vocab[(i * 7 + i % 5) % 8]
    counts[w] = counts.get(w, 0) + len(w)
  }
  counts["the"] + counts["dog"]
}
print(run(SIZE))
""", """def run(n):
    vocab = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"]
    counts = dict()
    for i in range(n):
        w = vocab[(i * 7 + i % 5) % 8]
        counts[w] = counts.get(w, 0) + len(w)
    return counts["the"] + counts["dog"]


print(run(SIZE))
"""),
    "wordparam": ("word counted", """count_into = (counts, vocab, n) => {
  for i in range(n) {
    w = vocab[(i * 7 + i % 5) % 8]
    counts[w] = counts.get(w, 0) + 1
  }
  counts
}
counts = count_into(dict(), ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"], SIZE)
print(counts["the"] + counts["dog"])
""", """def count_into(counts, vocab, n):
    for i in range(n):
        w = vocab[(i * 7 + i % 5) % 8]
        counts[w] = counts.get(w, 0) + 1
    return counts


counts = count_into(dict(), ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"], SIZE)
print(counts["the"] + counts["dog"])
"""),
    "wordhelper": ("word counted", """bump = (d, k) => { d[k] = d.get(k, 0) + 1 }
run = (n) => {
  vocab = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"]
  counts = dict()
  for i in range(n) { bump(counts, vocab[(i * 7 + i % 5) % 8]) }
  counts["the"] + counts["dog"]
}
print(run(SIZE))
""", """def bump(d, k):
    d[k] = d.get(k, 0) + 1


def run(n):
    vocab = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"]
    counts = dict()
    for i in range(n):
        bump(counts, vocab[(i * 7 + i % 5) % 8])
    return counts["the"] + counts["dog"]


print(run(SIZE))
"""),
    "intcounts": ("int key counted", """run = (n) => {
  counts = dict()
  for i in range(n) {
    k = (i * 7 + i % 5) % 13
    counts[k] = counts.get(k, 0) + 1
  }
  counts[0] + counts[12]
}
print(run(SIZE))
""", """def run(n):
    counts = dict()
    for i in range(n):
        k = (i * 7 + i % 5) % 13
        counts[k] = counts.get(k, 0) + 1
    return counts[0] + counts[12]


print(run(SIZE))
"""),
    "fieldcounts": ("word counted", """struct Tally { d }
run = (n) => {
  vocab = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"]
  t = Tally(dict())
  for i in range(n) {
    w = vocab[(i * 7 + i % 5) % 8]
    t.d[w] = t.d.get(w, 0) + 1
  }
  t.d["the"] + t.d["dog"]
}
print(run(SIZE))
""", """class Tally:
    __slots__ = ("d",)

    def __init__(self, d):
        self.d = d


def run(n):
    vocab = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"]
    t = Tally(dict())
    for i in range(n):
        w = vocab[(i * 7 + i % 5) % 8]
        t.d[w] = t.d.get(w, 0) + 1
    return t.d["the"] + t.d["dog"]


print(run(SIZE))
"""),
    "globalcounts": ("word counted", """counts = dict()
run = (n) => {
  vocab = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"]
  for i in range(n) {
    w = vocab[(i * 7 + i % 5) % 8]
    counts[w] = counts.get(w, 0) + 1
  }
  counts["the"] + counts["dog"]
}
print(run(SIZE))
""", """counts = dict()


def run(n):
    vocab = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"]
    for i in range(n):
        w = vocab[(i * 7 + i % 5) % 8]
        counts[w] = counts.get(w, 0) + 1
    return counts["the"] + counts["dog"]


print(run(SIZE))
"""),
}
CASES.update({name: (unit, vlm, py, 20000, 40000, lambda n: n) for name, (unit, vlm, py) in STORE_NEIGHBOURS.items()})

# The callbacks' neighbours, per callback: a lambda that filter calls, a key function that max
# calls, and a bound struct method as sorted's key.
CALLBACK_NEIGHBOURS = {
    "filterkey": ("filter callback", """run = (n) => {
  kept = [*filter((x) => { x % 3 == 0 }, range(n))]
  len(kept) + kept[len(kept) - 1]
}
print(run(SIZE))
""", """def run(n):
    kept = [*filter(lambda x: x % 3 == 0, range(n))]
    return len(kept) + kept[len(kept) - 1]


print(run(SIZE))
"""),
    "maxkey": ("max key call", """run = (n) => {
  xs = [*range(n)]
  max(xs, key=(x) => { x * 7919 % 1009 })
}
print(run(SIZE))
""", """def run(n):
    xs = [*range(n)]
    return max(xs, key=lambda x: x * 7919 % 1009)


print(run(SIZE))
"""),
    "methodkey": ("bound method key", """struct Ranker {
  m = 1009
  rank(self, x) => { x * 7919 % self.m }
}
run = (n) => {
  r = Ranker()
  ordered = sorted([*range(n)], key=r.rank)
  ordered[0] + ordered[n - 1]
}
print(run(SIZE))
""", """class Ranker:
    __slots__ = ("m",)

    def __init__(self, m=1009):
        self.m = m

    def rank(self, x):
        return x * 7919 % self.m


def run(n):
    r = Ranker()
    ordered = sorted([*range(n)], key=r.rank)
    return ordered[0] + ordered[n - 1]


print(run(SIZE))
"""),
}
CASES.update({name: (unit, vlm, py, 10000, 20000, lambda n: n) for name, (unit, vlm, py) in CALLBACK_NEIGHBOURS.items()})

# Builtin method calls of one number argument, per call: an int appended to a local list (made
# again every 1000 items so that it stays small), and index and count of a short list.
NUMBER_ARGUMENT_CASES = {
    "appendint": ("list append", """run = (n) => {
  xs = []
  for i in range(n) {
    if i % 1000 == 0 { xs = [] }
    xs.append(i)
  }
  len(xs)
}
print(run(SIZE))
""", """def run(n):
    xs = []
    for i in range(n):
        if i % 1000 == 0: xs = []
        xs.append(i)
    return len(xs)


print(run(SIZE))
"""),
    "indexcount": ("index+count", """run = (n) => {
  xs = [3, 1, 4, 1, 2]
  c = 0
  for i in range(n) { c = c + xs.index(2) + xs.count(1) }
  c
}
print(run(SIZE))
""", """def run(n):
    xs = [3, 1, 4, 1, 2]
    c = 0
    for i in range(n):
        c = c + xs.index(2) + xs.count(1)
    return c


print(run(SIZE))
"""),
}
CASES.update({name: (unit, vlm, py, 20000, 40000, lambda n: n)
              for name, (unit, vlm, py) in NUMBER_ARGUMENT_CASES.items()})

# Builtin method calls with keyword arguments, two per iteration: a str split at most once and
# a str encoded with its errors named, the receiver one of three words.
CASES["kwmethod"] = ("2 kw methods", """run = (n) => {
  words = ["a,b", "c,d,e", "f"]
  c = 0
  for i in range(n) {
    w = words[i % 3]
    c = c + len(w.split(",", maxsplit=1)) + len(w.encode(errors="strict"))
  }
  c
}
print(run(SIZE))
""", """def run(n):
    words = ["a,b", "c,d,e", "f"]
    c = 0
    for i in range(n):
        w = words[i % 3]
        c = c + len(w.split(",", maxsplit=1)) + len(w.encode(errors="strict"))
    return c


print(run(SIZE))
""", 20000, 40000, lambda n: n)


# A neighbour of kwmethod: keyword calls on bytes, with arguments read from locals.
CASES["kwlocals"] = ("2 kw bytes methods", """run = (n) => {
  words = ["a,b".encode(), "c,d,e".encode(), "f".encode()]
  sep = b","
  k = 1
  c = 0
  for i in range(n) {
    b = words[i % 3]
    c = c + len(b.split(sep, maxsplit=k)) + len(b.decode(errors="strict"))
  }
  c
}
print(run(SIZE))
""", """def run(n):
    words = ["a,b".encode(), "c,d,e".encode(), "f".encode()]
    sep = b","
    k = 1
    c = 0
    for i in range(n):
        b = words[i % 3]
        c = c + len(b.split(sep, maxsplit=k)) + len(b.decode(errors="strict"))
    return c


print(run(SIZE))
""", 20000, 40000, lambda n: n)

# A neighbour of kwmethod whose arguments are worked out in the call (no load of a local or a
# constant), and whose receiver is an item read in place: the general keyword call's road.
CASES["kwexpr"] = ("2 kw methods", """run = (n) => {
  words = ["a,b", "c,d,e", "f"]
  c = 0
  for i in range(n) {
    c = c + len(words[i % 3].split(",", maxsplit=i % 2)) + len(words[i % 3].encode(errors="str" + "ict"))
  }
  c
}
print(run(SIZE))
""", """def run(n):
    words = ["a,b", "c,d,e", "f"]
    c = 0
    for i in range(n):
        c = c + len(words[i % 3].split(",", maxsplit=i % 2)) + len(words[i % 3].encode(errors="str" + "ict"))
    return c


print(run(SIZE))
""", 20000, 40000, lambda n: n)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Instructions per call and per loop iteration under callgrind.")
    parser.add_argument("--native", help="folder of the built native modules")
    parser.add_argument("--keep", help="folder for the callgrind profiles of the larger size")
    parser.add_argument("cases", nargs="*", help=f"cases to run: {', '.join(CASES)} (default: all)")
    options = parser.parse_args(argv)
    for name in options.cases:
        if name not in CASES:
            parser.error(f"unknown case {name!r} (known: {', '.join(CASES)})")

    native = options.native or os.environ.get("VELMOR_NATIVE_DIR") or str(ROOT / "build" / "native")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), VELMOR_NATIVE_DIR=os.path.abspath(native),
               PYTHONHASHSEED="0")
    if options.keep:
        Path(options.keep).mkdir(parents=True, exist_ok=True)
    print(f"CPython {sys.version.split()[0]} ({sys.executable}); instructions per unit (callgrind)")
    print(f"{'unit':<16} {'velmor':>9} {'cpython':>9} {'ratio':>7}")
    failed = False
    with tempfile.TemporaryDirectory() as folder:
        # The first run after a change to the package writes its bytecode: not inside a count
        # (it made the first case's smaller size the dearer one).
        warm = Path(folder) / "warm.vlm"
        warm.write_text("")
        subprocess.run([sys.executable, "-m", "velmor", str(warm)], env=env, capture_output=True)
        for name in options.cases or CASES:
            unit, vlm, py, small, large, work = CASES[name]
            try:
                velmor, velmor_out = per_unit("velmor", vlm, small, large, work, env, folder, options.keep)
                python, python_out = per_unit("cpython", py, small, large, work, env, folder, options.keep)
            except RuntimeError as error:
                failed = True
                print(f"{unit:<16} {'-':>9} {'-':>9} {'-':>7}  {error}")
                continue
            if velmor_out != python_out:
                failed = True
                print(f"{unit:<16} {'-':>9} {'-':>9} {'-':>7}  outputs differ: {velmor_out!r} vs {python_out!r}")
                continue
            print(f"{unit:<16} {velmor:9.0f} {python:9.0f} {velmor / python:7.2f}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
