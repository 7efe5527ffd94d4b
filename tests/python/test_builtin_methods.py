"""Methods of built-in str, list, dict, tuple and set objects are called without a bound method:
results, mutations, errors and the object table's counts must be those of the general road."""
import gc
import sys
import tracemalloc

import pytest

from velmor import _vorn

from live_counts import assert_leaves_nothing

# Each source is valid Velmor and Python alike; its last line is the value compared.
CASES = [
    's = "a,b,,c"\ns.split(",")',
    's = "Hello"\n[s.upper(), s.lower(), s.startswith("He"), s.find("l"), s.replace("l", "L", 1)]',
    '"-".join(["x", "y", "z"])',
    's = "  pad  "\n[s.strip(), s.center(11, "*"), s.count(" ")]',
    'xs = [3, 1, 2]\nxs.insert(0, 9)\nxs.sort()\n[xs, xs.pop(), xs.index(2), xs.count(1), xs]',
    'xs = ["a", 2 ** 70, 1.5]\nys = xs.copy()\nys.extend([None, True])\n[xs, ys, ys.pop(1)]',
    'd = {"a": 1, "b": [2]}\n[d.pop("a"), d.setdefault("c", 3), sorted(d.keys()), d]',
    ('t = tuple(1, 2, 2, 3)\n[t.count(2), t.index(3)]', 't = (1, 2, 2, 3)\n[t.count(2), t.index(3)]'),
    ('u = set(1, 2)\nu.add(3)\nu.discard(1)\n[sorted(u), u.issubset(set(2, 3, 4)), u]',
     'u = {1, 2}\nu.add(3)\nu.discard(1)\n[sorted(u), u.issubset({2, 3, 4}), u]'),
    # Sites that adapt inside a function: results of every kind, and receivers of several types
    # at one site.
    ('f = (d) => {\n  out = []\n  for k in [1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6] { out.append(d.setdefault(k)) }\n'
     '  out\n}\nf({1: 2.5, 2: None, 3: 2 ** 70, 4: "four", 5: True, 6: -6})',
     'def f(d):\n  out = []\n  for k in [1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6]: out.append(d.setdefault(k))\n'
     '  return out\nf({1: 2.5, 2: None, 3: 2 ** 70, 4: "four", 5: True, 6: -6})'),
    ('f = () => {\n  out = []\n  for xs in [[1, 2], [2, 1], [3, 1], tuple(1, 5), [1]] { out.append(xs.count(1) + xs.index(1)) }\n'
     '  out\n}\nf()',
     'def f():\n  out = []\n  for xs in [[1, 2], [2, 1], [3, 1], (1, 5), [1]]: out.append(xs.count(1) + xs.index(1))\n'
     '  return out\nf()'),
    # Chains of adapted calls, with arguments that are all handles or not.
    ('f = () => {\n  out = []\n  for w in [" Ab, ", "cD.", " e;", " Ab, ", "cD.", " e;"] {\n'
     '    out.append(w.strip(" ,.;").lower())\n    out.append(w.replace(" ", "", 1).upper())\n  }\n  out\n}\nf()',
     'def f():\n  out = []\n  for w in [" Ab, ", "cD.", " e;", " Ab, ", "cD.", " e;"]:\n'
     '    out.append(w.strip(" ,.;").lower())\n    out.append(w.replace(" ", "", 1).upper())\n  return out\nf()'),
    # Calls of one handle argument once the site has adapted: a result that is the receiver itself
    # (nothing stripped), the receiver passed as its own argument, a receiver that was a temporary
    # (its word the last), and receivers of another type at the same site.
    ('f = () => {\n  out = []\n  for w in ["ab", "b,", "ab,", "b,", "ab", ",,"] {\n    out.append(w.strip(","))\n'
     '    out.append(w.strip(w))\n    out.append((w + "x").strip("x").upper())\n  }\n'
     '  for x in ["ab", "ba", "ab", ["a", "b"], "aa", tuple("a", "a")] { out.append(x.count("a")) }\n  out\n}\nf()',
     'def f():\n  out = []\n  for w in ["ab", "b,", "ab,", "b,", "ab", ",,"]:\n    out.append(w.strip(","))\n'
     '    out.append(w.strip(w))\n    out.append((w + "x").strip("x").upper())\n'
     '  for x in ["ab", "ba", "ab", ["a", "b"], "aa", ("a", "a")]: out.append(x.count("a"))\n  return out\nf()'),
    # A call without arguments once the site has adapted, on receivers of other types that have
    # the method too: each answered by the general road, the str after them by the adapted one.
    ('f = () => {\n  out = []\n  for x in ["ab", "cd", "ef", "gh", b"ij", "kl", bytearray(b"mn"), "op"] {\n'
     '    out.append(x.upper())\n  }\n  out\n}\nf()',
     'def f():\n  out = []\n  for x in ["ab", "cd", "ef", "gh", b"ij", "kl", bytearray(b"mn"), "op"]:\n'
     '    out.append(x.upper())\n  return out\nf()'),
    # A call of one argument after a call without, of a function that is not `len`, and of `len`
    # on results with and without a size.
    ('f = () => {\n  g = (s) => { s + "!" }\n  out = []\n  for w in ["ab", "cd", "ef", "gh"] {\n'
     '    out.append(g(w.upper()))\n    out.append(len(w.upper()) + len(w.split()))\n  }\n  out\n}\nf()',
     'def f():\n  g = lambda s: s + "!"\n  out = []\n  for w in ["ab", "cd", "ef", "gh"]:\n'
     '    out.append(g(w.upper()))\n    out.append(len(w.upper()) + len(w.split()))\n  return out\nf()'),
    # Calls of one number, bool or nil argument once the site has adapted: ints small and large,
    # negative, floats, bools and nil appended and searched for, receivers of another type at the
    # same site, and results that are ints, None and bools.
    ('f = () => {\n  xs = [1, 2.5, True, None, -3, 300]\n  out = []\n'
     '  for v in [1, 2.5, True, None, -3, 300, 2 ** 70, 7, 0.0, False, 256, 257, -5, -6] {\n'
     '    out.append(xs.count(v))\n    xs.append(v)\n    out.append(xs.index(v))\n  }\n'
     '  for r in [[1, 2], [2, 1], tuple(2, 2), [2], [0, 2]] { out.append(r.count(2)) }\n'
     '  for w in ["a", "bb", "ccc", "dddd"] { out.append(w.ljust(3)) }\n  out.append(xs)\n  out\n}\nf()',
     'def f():\n  xs = [1, 2.5, True, None, -3, 300]\n  out = []\n'
     '  for v in [1, 2.5, True, None, -3, 300, 2 ** 70, 7, 0.0, False, 256, 257, -5, -6]:\n'
     '    out.append(xs.count(v))\n    xs.append(v)\n    out.append(xs.index(v))\n'
     '  for r in [[1, 2], [2, 1], (2, 2), [2], [0, 2]]: out.append(r.count(2))\n'
     '  for w in ["a", "bb", "ccc", "dddd"]: out.append(w.ljust(3))\n  out.append(xs)\n  return out\nf()'),
    ('f = () => {\n  xs = []\n  out = []\n  for i in range(8) {\n    xs.append(i)\n    xs.append(i * 0.5)\n'
     '    out.append(xs.remove(i * 0.5))\n  }\n  for y in [xs, xs, [9], xs] { y.append(1) }\n  out.append(xs)\n'
     '  out\n}\nf()',
     'def f():\n  xs = []\n  out = []\n  for i in range(8):\n    xs.append(i)\n    xs.append(i * 0.5)\n'
     '    out.append(xs.remove(i * 0.5))\n  for y in [xs, xs, [9], xs]: y.append(1)\n  out.append(xs)\n'
     '  return out\nf()'),
    # Results of adapted calls without arguments and of one str argument that are no str: ints
    # small and large, bools, None, bytes and floats, at sites that see several of them.
    ('f = () => {\n  out = []\n  for x in ["tea", "oat", "", "t", "tot", "2", "ate"] {\n'
     '    out.append([x.find("t"), x.startswith("t"), x.isdigit(), x.encode(), x.count("t")])\n  }\n'
     '  xs = [None, 2 ** 70, 1.5, True, -7, "s", b"b", 300]\n  ys = []\n  for i in range(8) { ys.append(xs.pop()) }\n'
     '  out.append(ys)\n  out\n}\nf()',
     'def f():\n  out = []\n  for x in ["tea", "oat", "", "t", "tot", "2", "ate"]:\n'
     '    out.append([x.find("t"), x.startswith("t"), x.isdigit(), x.encode(), x.count("t")])\n'
     '  xs = [None, 2 ** 70, 1.5, True, -7, "s", b"b", 300]\n  ys = []\n  for i in range(8): ys.append(xs.pop())\n'
     '  out.append(ys)\n  return out\nf()'),
    # Seven arguments, the most taken off the stack directly.
    '"{}{}{}{}{}{}{}".format(1, "b", 2.5, None, True, [1], {2: 3})',
    # `len` of a result answered with the call: views of a dict and bytes, a dict emptied between.
    ('f = (d) => {\n  out = []\n  for i in range(4) {\n    out.append([len(d.items()), len(d.keys()), len(d.values())])\n'
     '    out.append(len("\u00e9t\u00e9".encode()))\n    d.popitem()\n  }\n  out\n}\nf({1: 1, 2: 2, 3: 3, 4: 4})',
     'def f(d):\n  out = []\n  for i in range(4):\n    out.append([len(d.items()), len(d.keys()), len(d.values())])\n'
     '    out.append(len("\u00e9t\u00e9".encode()))\n    d.popitem()\n  return out\nf({1: 1, 2: 2, 3: 3, 4: 4})'),
    # Calls without arguments on a local, with and without a `len` of the result: receivers of
    # several types at one site, a local stored into between calls, module-level locals.
    ('f = () => {\n  out = []\n  for x in [[1], [2, 3], [4], [5], {1: 2}, [6], set(7, 8), [9], [0]] {\n'
     '    y = x\n    out.append(len(y.copy()))\n    out.append(y.copy())\n  }\n  out\n}\nf()',
     'def f():\n  out = []\n  for x in [[1], [2, 3], [4], [5], {1: 2}, [6], {7, 8}, [9], [0]]:\n'
     '    y = x\n    out.append(len(y.copy()))\n    out.append(y.copy())\n  return out\nf()'),
    ('out = []\nfor w in ["Ab", "cD", "eF", "gH", "iJ", "kL"] {\n  out.append(len(w.upper()) + len(w.lower().upper()))\n'
     '  out.append(w.swapcase())\n}\nout',
     'out = []\nfor w in ["Ab", "cD", "eF", "gH", "iJ", "kL"]:\n  out.append(len(w.upper()) + len(w.lower().upper()))\n'
     '  out.append(w.swapcase())\nout'),
    # Keyword arguments to built-in callables: bound methods, types, functions; values of every
    # kind, positional ones around them.
    ('f = () => {\n  out = []\n  for s in ["a,b,c", "d,e", "f"] {\n    out.append(s.split(",", maxsplit=1))\n'
     '    out.append("{a}{b}{c}".format(a=s, b=2 ** 70, c=1.5))\n    out.append(int("ff", base=16))\n'
     '    out.append(sorted([3, 1, 2], reverse=True))\n    out.append(dict(x=None, y=[s]))\n  }\n  out\n}\nf()',
     'def f():\n  out = []\n  for s in ["a,b,c", "d,e", "f"]:\n    out.append(s.split(",", maxsplit=1))\n'
     '    out.append("{a}{b}{c}".format(a=s, b=2 ** 70, c=1.5))\n    out.append(int("ff", base=16))\n'
     '    out.append(sorted([3, 1, 2], reverse=True))\n    out.append(dict(x=None, y=[s]))\n  return out\nf()'),
    # Results of keyword calls of every kind (bytes, a str, an int past the small ones, a bool,
    # None, a list), with `len` of bytes, a bytearray and a dict's views after them.
    ('f = () => {\n  out = []\n  xs = [2, 3, 1]\n  d = {"a": 1, "b": 2}\n  for s in ["a,b", "c", "d,e,f"] {\n'
     '    b = s.encode(errors="strict")\n    out.append([b, len(b), b.decode(errors="strict"), len(bytearray(b))])\n'
     '    out.append(int.from_bytes(b * 9, byteorder="big") % 1000003)\n    out.append(s.startswith(",", 1))\n'
     '    out.append([xs.sort(reverse=True), xs, s.rsplit(",", maxsplit=1)])\n'
     '    ks = d.keys()\n    vs = d.items()\n    out.append([len(ks), len(vs)])\n  }\n  out\n}\nf()',
     'def f():\n  out = []\n  xs = [2, 3, 1]\n  d = {"a": 1, "b": 2}\n  for s in ["a,b", "c", "d,e,f"]:\n'
     '    b = s.encode(errors="strict")\n    out.append([b, len(b), b.decode(errors="strict"), len(bytearray(b))])\n'
     '    out.append(int.from_bytes(b * 9, byteorder="big") % 1000003)\n    out.append(s.startswith(",", 1))\n'
     '    out.append([xs.sort(reverse=True), xs, s.rsplit(",", maxsplit=1)])\n'
     '    ks = d.keys()\n    vs = d.items()\n    out.append([len(ks), len(vs)])\n  return out\nf()'),
    # Keyword calls of methods of locals, with arguments of locals and constants of every kind
    # (a str, an int past the small ones, a float-free bool, nil), receivers of several built-in
    # types at one site, a method that takes no keywords its fast way, one whose keyword calls
    # back into Velmor, and results that are lists, bytes, strs and nil.
    ('f = () => {\n  out = []\n  sep = ","\n  n = 1\n  k = (v) => { -v }\n  xs = [2, 3, 1]\n'
     '  for x in ["a,b,c", "d e", b"x,y z", "f,g", bytearray(b"h i"), "j"] {\n'
     '    out.append([x.split(maxsplit=n), x.split(None, maxsplit=True), x.splitlines(keepends=False)])\n'
     '    out.append([x.rsplit(maxsplit=2 ** 40), x.split(sep=None, maxsplit=0), x.splitlines(keepends=True)])\n'
     '    out.append([xs.sort(key=k), xs, xs.sort(reverse=True), xs])\n  }\n'
     '  for s in ["a,b", "c"] {\n    out.append([s.split(sep, maxsplit=n), s.encode(errors="strict"), s.center(5, "-")])\n'
     '    out.append(s.encode("utf-8", errors="strict").decode(errors="strict"))\n  }\n  out\n}\nf()',
     'def f():\n  out = []\n  sep = ","\n  n = 1\n  k = lambda v: -v\n  xs = [2, 3, 1]\n'
     '  for x in ["a,b,c", "d e", b"x,y z", "f,g", bytearray(b"h i"), "j"]:\n'
     '    out.append([x.split(maxsplit=n), x.split(None, maxsplit=True), x.splitlines(keepends=False)])\n'
     '    out.append([x.rsplit(maxsplit=2 ** 40), x.split(sep=None, maxsplit=0), x.splitlines(keepends=True)])\n'
     '    out.append([xs.sort(key=k), xs, xs.sort(reverse=True), xs])\n'
     '  for s in ["a,b", "c"]:\n    out.append([s.split(sep, maxsplit=n), s.encode(errors="strict"), s.center(5, "-")])\n'
     '    out.append(s.encode("utf-8", errors="strict").decode(errors="strict"))\n  return out\nf()'),
    # Keyword calls whose arguments mix locals and constants in every position, with the locals
    # rebound (to other kinds too) between calls: each argument is read from the load it was.
    ('f = () => {\n  out = []\n  e = "strict"\n  m = 1\n  r = False\n  k = (v) => { -v }\n  xs = [2, 3, 1]\n'
     '  for s in ["a,b,c", "d", "e,f", "g,h,i", "j,k"] {\n    sep = ","\n'
     '    out.append([s.encode("utf-8", errors=e), s.encode(encoding="ascii", errors=e), s.split(sep, maxsplit=m)])\n'
     '    out.append([s.rsplit(sep=",", maxsplit=m), s.rsplit(sep, maxsplit=1), xs.sort(key=k, reverse=r), xs])\n'
     '    m = m + 1\n    e = "ignore"\n    r = not r\n    k = (v) => { v % 3 }\n  }\n  out\n}\nf()',
     'def f():\n  out = []\n  e = "strict"\n  m = 1\n  r = False\n  k = lambda v: -v\n  xs = [2, 3, 1]\n'
     '  for s in ["a,b,c", "d", "e,f", "g,h,i", "j,k"]:\n    sep = ","\n'
     '    out.append([s.encode("utf-8", errors=e), s.encode(encoding="ascii", errors=e), s.split(sep, maxsplit=m)])\n'
     '    out.append([s.rsplit(sep=",", maxsplit=m), s.rsplit(sep, maxsplit=1), xs.sort(key=k, reverse=r), xs])\n'
     '    m = m + 1\n    e = "ignore"\n    r = not r\n    k = lambda v: v % 3\n  return out\nf()'),
    # `len` of keyword calls' results, answered with the call, on several receiver types at one
    # site; and a `len` of the function's own, which is called.
    ('f = () => {\n  out = []\n  for x in ["a,b c", b"d,e", bytearray(b"f g h"), "i"] {\n'
     '    out.append([len(x.split(maxsplit=1)), len(x.splitlines(keepends=True)), len(x)])\n  }\n'
     '  g = (len, s) => { len(s.split(",", maxsplit=1)) }\n  out.append(g((v) => { [v] }, "a,b"))\n  out\n}\nf()',
     'def f():\n  out = []\n  for x in ["a,b c", b"d,e", bytearray(b"f g h"), "i"]:\n'
     '    out.append([len(x.split(maxsplit=1)), len(x.splitlines(keepends=True)), len(x)])\n'
     '  g = lambda len, s: len(s.split(",", maxsplit=1))\n  out.append(g(lambda v: [v], "a,b"))\n  return out\nf()'),
    # Keyword calls whose receiver and arguments are worked out in the call: an item read, a
    # call's result and a sum as receivers, of several built-in types at one site and then of a
    # struct (a method of its own) and a list (no such method), keyword calls nested in the
    # arguments, a struct and a big int as arguments, a branch in the arguments, and receivers of
    # another type met inside the arguments of a call of the same site (the recursion of g).
    ('struct W {\n  s\n  split(self, sep, maxsplit) => { ["own", sep, maxsplit] }\n}\n'
     'f = () => {\n  out = []\n  xs = ["a,b", "c,d,e", b"f,g", bytearray(b"h,i"), "j"]\n  seps = [",", ",", b",", b",", ","]\n'
     '  partner = {"m,n": b"m,n", b"m,n": "m,n"}\n  comma = {"m,n": ",", b"m,n": b","}\n'
     '  g = (x, i) => { if i > 0 { x.split(comma[x], maxsplit=len(g(partner[x], i - 1))) } else { [x] } }\n'
     '  h = (len, x, sep) => { len([x][0].split(sep, maxsplit=1)) }\n'
     '  for i in range(12) {\n    x = xs[i % 5]\n'
     '    out.append([xs[i % 5].split(seps[i % 5], maxsplit=i % 2), (x + x).rsplit(sep=seps[i % 5], maxsplit=1)])\n'
     '    out.append([xs[i % 5].split(seps[i % 5], maxsplit=len(xs[(i + 1) % 5].split(seps[(i + 1) % 5], maxsplit=1))), '
     'xs[i % 5].split(seps[i % 5], maxsplit=if i % 2 == 1 { 1 } else { 0 })])\n'
     '    out.append([xs[i % 5].splitlines(keepends=2 ** 70 > i), str(i).encode(errors="str" + "ict")])\n'
     '    out.append([g("m,n", i % 4), g(b"m,n", i % 3)])\n'
     '    out.append([len(xs[i % 5].split(seps[i % 5], maxsplit=1)), h((v) => { [v, v] }, xs[i % 5], seps[i % 5])])\n  }\n'
     '  for y in ["o,p", "q,r", "s,t", W("u"), "v,w", [1]] {\n'
     '    try { out.append([y][0].split(",", maxsplit=1)) } except { AttributeError => { out.append("no split") } }\n  }\n'
     '  for y in ["o,p", "q,r", "s,t", "v,w"] {\n'
     '    try { out.append([y][0].split(W(1), maxsplit=1)) } except { TypeError => { out.append("not str") } }\n'
     '    out.append([y][0].split(",", maxsplit=2 ** 62))\n  }\n'
     '  out\n}\nf()',
     'class W:\n  def __init__(self, s): self.s = s\n  def split(self, sep, maxsplit): return ["own", sep, maxsplit]\n'
     'def f():\n  out = []\n  xs = ["a,b", "c,d,e", b"f,g", bytearray(b"h,i"), "j"]\n  seps = [",", ",", b",", b",", ","]\n'
     '  partner = {"m,n": b"m,n", b"m,n": "m,n"}\n  comma = {"m,n": ",", b"m,n": b","}\n'
     '  def g(x, i): return x.split(comma[x], maxsplit=len(g(partner[x], i - 1))) if i > 0 else [x]\n'
     '  def h(len, x, sep): return len([x][0].split(sep, maxsplit=1))\n'
     '  for i in range(12):\n    x = xs[i % 5]\n'
     '    out.append([xs[i % 5].split(seps[i % 5], maxsplit=i % 2), (x + x).rsplit(sep=seps[i % 5], maxsplit=1)])\n'
     '    out.append([xs[i % 5].split(seps[i % 5], maxsplit=len(xs[(i + 1) % 5].split(seps[(i + 1) % 5], maxsplit=1))), '
     'xs[i % 5].split(seps[i % 5], maxsplit=1 if i % 2 == 1 else 0)])\n'
     '    out.append([xs[i % 5].splitlines(keepends=2 ** 70 > i), str(i).encode(errors="str" + "ict")])\n'
     '    out.append([g("m,n", i % 4), g(b"m,n", i % 3)])\n'
     '    out.append([len(xs[i % 5].split(seps[i % 5], maxsplit=1)), h(lambda v: [v, v], xs[i % 5], seps[i % 5])])\n'
     '  for y in ["o,p", "q,r", "s,t", W("u"), "v,w", [1]]:\n'
     '    try: out.append([y][0].split(",", maxsplit=1))\n    except AttributeError: out.append("no split")\n'
     '  for y in ["o,p", "q,r", "s,t", "v,w"]:\n'
     '    try: out.append([y][0].split(W(1), maxsplit=1))\n    except TypeError: out.append("not str")\n'
     '    out.append([y][0].split(",", maxsplit=2 ** 62))\n'
     '  return out\nf()'),
    # Methods of built-in objects read as values and called later, on every built-in kind; a
    # class method read on an instance.
    ('f = () => {\n  ms = []\n  for i in range(3) {\n    a = "a b".count\n    b = [1, 2, 1].count\n'
     '    c = {1: 2}.get\n    d = tuple(1, 1).index\n    e = set(3).union\n    g = frozenset([4]).union\n'
     '    h = "x y".encode().split\n    k = bytearray(2).count\n'
     '    ms.append([a("b"), b(1), c(1), d(1), e([5]), g([6]), h(), k(0)])\n  }\n'
     '  s = "a,b"\n  split = s.split\n  ms.append([split(","), split(",", maxsplit=0), {1: 2}.fromkeys([3])])\n'
     '  ms\n}\nf()',
     'def f():\n  ms = []\n  for i in range(3):\n    a = "a b".count\n    b = [1, 2, 1].count\n'
     '    c = {1: 2}.get\n    d = (1, 1).index\n    e = {3}.union\n    g = frozenset([4]).union\n'
     '    h = "x y".encode().split\n    k = bytearray(2).count\n'
     '    ms.append([a("b"), b(1), c(1), d(1), e([5]), g([6]), h(), k(0)])\n'
     '  s = "a,b"\n  split = s.split\n  ms.append([split(","), split(",", maxsplit=0), {1: 2}.fromkeys([3])])\n'
     '  return ms\nf()'),
]


def python_value(source):
    lines = source.split("\n")
    scope = {}
    exec("\n".join(lines[:-1]), scope)
    return eval(lines[-1], scope)


@pytest.mark.parametrize("source", CASES)
def test_results_and_mutations_match_python(source):
    # A pair holds the Velmor source and its Python spelling.
    velmor, python = source if isinstance(source, tuple) else (source, source)
    assert _vorn.Pipeline().execute(velmor) == python_value(python)


@pytest.mark.parametrize("source, message", [
    ('s = "abc"\ns.nosuch()', r"has no attribute 'nosuch'"),
    ('xs = []\nxs.pop()', r"pop from empty list"),
    ('s = "abc"\ns.split(1)', r"must be str or None, not int"),
    ('d = dict()\nd.pop("k")', r"KeyError: 'k'"),
    ('s = "abc"\ns.upper(1)', r"takes no arguments"),
    ('f = () => {\n  xs = [1, 2, 3, 4, 5, 6, 7, 8]\n  for i in range(20) { n = len(xs.pop()) }\n}\nf()',
     r"object of type 'int' has no len\(\)"),
    ('f = () => {\n  xs = [[1], [2], [3], [4], [5], [6], [7], [8]]\n  for i in range(20) { n = len(xs.pop()) }\n}\nf()',
     r"pop from empty list"),
    ('s = "abc"\ns.split(",", nosuch=1)', r"'nosuch' is an invalid keyword argument for split\(\)"),
    ('f = () => {\n  for x in [",", ";", ".", "!", [","]] { w = "a,".strip(x) }\n}\nf()',
     r"strip arg must be None or str"),
    ('f = () => {\n  for x in ["a", "b", "c", "d", 5] { n = "xyz".find(x) }\n}\nf()',
     r"must be str, not int"),
    ('f = () => {\n  for x in ["a", "b", "c", "d", [1]] { n = "xyz".find(x) }\n}\nf()',
     r"must be str, not list"),
    ('f = () => {\n  xs = [1, 2, 3]\n  for i in range(20) { n = xs.index(i % 4 + 1) }\n}\nf()',
     r"4 is not in list"),
    ('f = () => {\n  for i in range(20) { n = "abc".ljust(i * 0.5) }\n}\nf()',
     r"'float' object cannot be interpreted as an integer"),
    ('s = "abc"\ns.split(",", sep=",")', r"argument for split\(\) given by name \('sep'\) and position \(1\)"),
    # A method read as a value that the object has not, and a keyword call that fails in the
    # method after its arguments were made.
    ('s = "abc"\nm = s.nosuch', r"'str' object has no attribute 'nosuch'"),
    ('f = () => {\n  for s in ["a", "b", "\u00e9"] { b = s.encode("ascii", errors="strict") }\n}\nf()',
     r"'ascii' codec can't encode character"),
    # Keyword calls of methods of locals that fail in the method, in its keyword parsing, and on
    # a method that takes no keywords.
    ('f = (s, m) => { s.split(",", maxsplit=m) }\nf("a,b", 1)\nf("a,b", "x")', r"'str' object cannot be interpreted as an integer"),
    ('f = (s) => { s.split(",", nosuch=1) }\nf("a")', r"'nosuch' is an invalid keyword argument for split\(\)"),
    ('f = (s) => { s.split(",", sep=",") }\nf("a")', r"argument for split\(\) given by name \('sep'\) and position \(1\)"),
    ('f = (s) => { s.ljust(5, fillchar="*") }\nf("a")', r"ljust\(\) takes no keyword arguments"),
    ('f = (s) => { s.split(",", maxsplit=2 ** 70) }\nf("a")', r"Python int too large to convert to C ssize_t"),
    # The same failures of keyword calls whose receiver is worked out, once the site has adapted:
    # in the method, in its keyword parsing, an argument that takes the general road (a big int),
    # and receivers that have no such method (a struct, a list) or whose method is no method.
    ('f = (xs) => {\n  for i in range(20) { n = xs[i % 2].split(",", maxsplit=[i, "x"][i // 10]) }\n}\n'
     'f(["a,b", "c"])', r"'str' object cannot be interpreted as an integer"),
    ('f = (xs) => {\n  for i in range(20) { n = xs[i % 2].split(",", nosuch=i) }\n}\nf(["a,b", "c"])',
     r"'nosuch' is an invalid keyword argument for split\(\)"),
    ('f = (xs) => {\n  for i in range(30) { n = xs[i % 2].split(",", maxsplit=2 ** (40 + i)) }\n}\nf(["a,b", "c"])',
     r"Python int too large to convert to C ssize_t"),
    ('struct P { x }\nf = (xs) => {\n  for i in range(20) { n = xs[i // 10].split(",", maxsplit=i) }\n}\nf(["a,b", P(1)])',
     r"has no attribute 'split'"),
    ('f = (xs) => {\n  for i in range(20) { n = xs[i // 10].split(",", maxsplit=i) }\n}\nf(["a,b", [1]])',
     r"'list' object has no attribute 'split'"),
    ('f = (xs) => {\n  for i in range(20) { n = len([xs][0].sort(key=(v) => { -v }, reverse=i > 10)) }\n}\nf([2, 1])',
     r"object of type 'NoneType' has no len\(\)"),
    ('f = (xs) => {\n  for i in range(20) { n = (xs[i // 10] + "").encode("ascii", errors="str" + "ict") }\n}\n'
     'f(["a,b", "\u00e9"])', r"'ascii' codec can't encode character"),
])
def test_errors_are_pythons(source, message):
    with pytest.raises(RuntimeError, match=message):
        _vorn.Pipeline().execute(source)


@pytest.mark.parametrize("source", [c for c in CASES if isinstance(c, str)] + [
    'xs = [[1]]\nxs.insert(0, [2 ** 71])\nxs.index([5])',  # fails after converting its argument
    'struct P { x }\np = P(1)\nxs = []\nxs.insert(0, p)\nys = xs.copy()',
    's = "abc"\ns.split(1)',
    's = "abc"\nys = [s.split("b", maxsplit=1), s.split(",", nosuch=[1])]',
    # Methods read as values, keyword calls of bytes and str results, len of bytes.
    'f = () => {\n  out = []\n  for s in ["a,b", "c"] {\n    m = s.split\n    b = s.encode(errors="strict")\n'
    '    out.append([m(","), b, len(b), b.decode(errors="strict"), s.split(",", maxsplit=1)])\n  }\n  out\n}\nys = f()',
    'f = () => {\n  out = []\n  for x in [[1], [2], [3], [4], {5: 5}, [6], set(7), [8]] { out.append(len(x.copy())) }\n'
    '  out\n}\nys = f()',
    'f = () => {\n  xs = [[1], [2], [3], [4], [5], [6], [7], [8]]\n  for i in range(20) { n = len(xs.pop()) }\n}\nf()',
    'f = () => {\n  out = []\n  for w in ["ab", "b,", "ab,", "b,"] {\n    out.append(w.strip(","))\n'
    '    out.append((w + "x").strip("x").lower())\n    out.append(w.strip(w))\n  }\n  out\n}\nys = f()',
    'f = () => {\n  for x in ["a", "b", "c", "d", [1]] { n = "xyz".find(x) }\n}\nf()',
    'f = () => {\n  out = []\n  for x in ["ab", "cd", "ef", "gh", b"ij", "kl", bytearray(b"mn"), "op"] {\n'
    '    out.append(x.upper())\n  }\n  out\n}\nys = f()',
    # Keyword calls of arguments from locals and constants in every position, locals rebound.
    'f = () => {\n  out = []\n  e = "strict"\n  m = 1\n  r = False\n  xs = [2, 3, 1]\n'
    '  for s in ["a,b,c", "d", "e,f", "g,h,i"] {\n    sep = "," + ""\n'
    '    out.append([s.encode("utf-8", errors=e), s.split(sep, maxsplit=m), s.rsplit(sep=sep, maxsplit=m)])\n'
    '    out.append([xs.sort(key=(v) => { -v }, reverse=r), xs])\n    m = m + 1\n    r = not r\n  }\n  out\n}\nys = f()',
    # `len` of keyword calls' results, answered with the call.
    'f = () => {\n  n = 0\n  for w in ["a,b", "c", "d,e,f"] {\n'
    '    n = n + len(w.split(",", maxsplit=1)) + len(w.encode(errors="strict"))\n  }\n  n\n}\nys = f()',
    'f = () => {\n  xs = [1, 2, 3]\n  for i in range(20) { n = xs.index(i % 4 + 1) }\n}\nf()',
    'f = () => {\n  g = (s) => { s + "!" }\n  out = []\n  for w in ["ab", "cd", "ef", "gh"] {\n'
    '    out.append(g(w.upper()))\n    out.append(len(w.upper()) + len(w.split()))\n  }\n  out\n}\nys = f()',
])
def test_calls_leave_nothing_behind(source):
    assert_leaves_nothing(source)


def test_methods_read_on_subclasses_are_their_own():
    # A str and a list subclass with methods of their own names: read as values, theirs are found,
    # and the base type's for the names they do not define.
    class Text(str):
        def split(self, sep=None, maxsplit=-1):
            return ["own", sep, maxsplit]

    class Items(list):
        count = 7

    pipeline = _vorn.Pipeline()
    pipeline.set_global("t", Text("a,b"))
    pipeline.set_global("xs", Items([1, 1]))
    source = 'm = t.split\nu = t.upper\nc = xs.count\ni = xs.index\n[m(",", maxsplit=1), u(), c, i(1)]'
    assert pipeline.execute(source) == [["own", ",", 1], "A,B", 7, 0]
    # Called with keywords on a local: the subclass's own method, and the base type's one.
    source = 'f = (x) => { [x.split(",", maxsplit=1), x.encode(errors="strict")] }\nf(t)'
    assert pipeline.execute(source) == [["own", ",", 1], b"a,b"]
    # The same sites after they remembered the exact str's methods, then a str again.
    source = ('f = (x) => { [x.split(",", maxsplit=1), x.encode(errors="strict")] }\n'
              'ys = [f("c,d,e"), f("f"), f("g,h"), f(t), f("i,j")]\nys')
    assert pipeline.execute(source) == [[["c", "d,e"], b"c,d,e"], [["f"], b"f"], [["g", "h"], b"g,h"],
                                        [["own", ",", 1], b"a,b"], [["i", "j"], b"i,j"]]


def run_traced(source, counted=()):
    """The source's result with SIZE 20,000, run after a warm-up with SIZE 10 in the same pipeline,
    the traced bytes that the run left behind, and how far it moved the counts of `counted`."""
    pipeline = _vorn.Pipeline()
    pipeline.execute(source.replace("SIZE", "10"))
    gc.collect()
    counts = [sys.getrefcount(o) for o in counted]
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        result = pipeline.execute(source.replace("SIZE", "20000"))
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    return result, grown, [sys.getrefcount(o) - n for o, n in zip(counted, counts)]


def test_adapted_calls_give_back_their_operands_and_results():
    # Receivers that are temporaries, results that are their receivers and results that are new:
    # twenty thousand strs of each would stay behind were a reference kept.
    source = ('f = (n) => {\n  m = 1\n  for i in range(n) {\n    w = ("ab," + str(i)).strip(",")\n'
              '    k = w.strip("x").upper()\n    m = k.count(w) + len(k.lower()) - len(w.swapcase().lower())\n  }\n  m\n}\nf(SIZE)')
    result, grown, _ = run_traced(source)
    assert result == 0
    assert grown < 200_000


def test_number_arguments_are_given_back():
    # Ints, floats and the int a failed search made: each call makes its argument's object, which
    # must go after the call (on the failing one too), whether it was appended or not. A kept
    # reference leaves twenty thousand ints and floats behind, or a shared small int (the least
    # and the greatest the interpreter keeps) counted up.
    source = ('f = (n) => {\n  m = 0\n  xs = [1, 2]\n  for i in range(n) {\n'
              '    if i % 100 == 0 { xs = [1, 2] }\n    xs.append(i * 1000)\n    xs.append(i * 0.5)\n'
              '    m = m + xs.count(i + 0.25) + xs.count(-5) + xs.count(256) - xs.count(256.0) + xs.index(2)\n'
              '    try { m = m + xs.index(-1 - i) } except { ValueError => { m = m + 1 } }\n  }\n  m\n}\nf(SIZE)')
    result, grown, counted = run_traced(source, (-5, 256))
    assert result == 2 * 20000
    assert grown < 200_000
    assert all(abs(n) < 100 for n in counted)


def test_results_that_are_no_str_are_given_back():
    # Bytes made anew each round and small ints and bools handed out by adapted calls: a result's
    # reference kept leaves twenty thousand bytes behind or counts the shared small int up.
    source = ('f = (n) => {\n  m = 0\n  for i in range(n) {\n    w = "ab,c" + str(i)\n    b = w.encode()\n'
              '    m = m + len(b) - w.find("c") + w.count(",")\n    if w.startswith("ab") { m = m + 1 }\n  }\n  m\n}\nf(SIZE)')
    result, grown, (three,) = run_traced(source, (3,))
    assert result == sum(len(f"ab,c{i}") - 1 for i in range(20000))
    assert grown < 200_000
    assert three < 100


def test_keyword_calls_and_methods_read_as_values_give_back_their_references():
    # Receivers made anew each round, methods read off them as values, keyword calls whose results
    # are a list, bytes, a str, a small int and an int past the small ones, `len` of bytes, keyword
    # calls of an argument made anew each round, keyword calls of receivers and arguments worked
    # out in the call, and keyword calls that fail. A bound method, a receiver or a result kept leaves twenty thousand
    # objects behind; a reference of the shared small int kept counts it up.
    source = ('f = (n) => {\n  m = 0\n  for i in range(n) {\n    w = "a,b," + str(i)\n    split = w.split\n'
              '    b = w.encode(errors="strict")\n    xs = [w, w + "!"]\n    xs.sort(reverse=True)\n'
              '    m = m + len(split(",", maxsplit=1)) + len(b) - len(b.decode(errors="strict"))\n'
              '    t = str(i)\n    m = m + len(w.split(t, maxsplit=1)) + len(w.rsplit(sep=t, maxsplit=1))\n'
              '    m = m + int.from_bytes(b"\\xc9", byteorder="big") + int.from_bytes(b, byteorder="little") % 3\n'
              '    m = m + len((w + "").split(str(i), maxsplit=i % 2)) + len(str(i).encode(errors="str" + "ict"))\n'
              '    try { m = m + len([w][0].split(",", maxsplit=str(i))) } except { TypeError => { m = m - 1 } }\n'
              '    try { m = m + int(w, base=10) } except { ValueError => { m = m + 1 } }\n  }\n  m\n}\nf(SIZE)')
    expected = sum(6 + 2 - (i % 2 == 0) + len(str(i)) - 1 + 201 + int.from_bytes(f"a,b,{i}".encode(), byteorder="little") % 3 + 1 for i in range(20000))
    result, grown, (small,) = run_traced(source, (201,))
    assert result == expected
    assert grown < 200_000
    assert small < 100


def test_one_character_arguments_and_receivers_are_given_back():
    # A one-character str is a word the object table keeps pinned: a call taking it as argument
    # or receiver holds its own reference to the str for the call alone.
    source = ('f = (n) => {\n  c = 0\n  for i in range(n) {\n    w = "foo" + str(i)\n'
              '    c = c + w.find("o") + w.count("f") + ",".join([w, "x"]).find(",")\n  }\n  c\n}\nf(SIZE)')
    pipeline = _vorn.Pipeline()
    pipeline.execute(source.replace("SIZE", "10"))

    def counts():
        return [sys.getrefcount(chr(ord(c))) + sys.getrefcount(sys.intern(c)) for c in "ofx,"]

    before = counts()
    assert pipeline.execute(source.replace("SIZE", "20000")) == sum(1 + 1 + 3 + len(str(i)) for i in range(20000))
    assert all(abs(after - was) < 100 for after, was in zip(counts(), before))
