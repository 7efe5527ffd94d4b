"""The JIT never changes a program's result: every program of tests/programs and a table of
edge programs give the same output, errors and exit status with the JIT on (at a threshold of
2, so that nearly every loop is recorded and compiled) as with it off. Hot loops and integer
code in the table must actually run compiled.

Each run is a fork of this process running the velmor command's ``run_file``, with its output
in files: the corpus costs no interpreter start-ups. Traces compile in the background (the
default) unless a test asks for compilation on the interpreter's thread, which makes the
moment code is installed, and so what a short program runs compiled, deterministic."""
import io
import os
import sys
import tempfile
from pathlib import Path

import pytest

from velmor import _vorn
import velmor.__main__ as command

ROOT = Path(__file__).resolve().parent.parent.parent
PROGRAMS = ROOT / "tests" / "programs"


def run_forked(path, cwd, jit, report=False, background=True):
    """(stdout, stderr, status) of the velmor command on `path`, in a child process."""
    with tempfile.TemporaryDirectory() as tmp:
        out_path, err_path = os.path.join(tmp, "out"), os.path.join(tmp, "err")
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:  # the child: never returns into pytest
            status = 70
            try:
                os.chdir(cwd)
                for fd, name in ((1, out_path), (2, err_path)):
                    handle = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
                    os.dup2(handle, fd)
                    os.close(handle)
                null = os.open(os.devnull, os.O_RDONLY)
                os.dup2(null, 0)
                sys.stdout = io.TextIOWrapper(io.FileIO(1, "w", closefd=False), encoding="utf-8")
                sys.stderr = io.TextIOWrapper(io.FileIO(2, "w", closefd=False), encoding="utf-8")
                extra = Path(path).with_suffix(".env")  # the program's own variables, as the runner sets them
                if extra.exists():
                    for line in extra.read_text().splitlines():
                        name, sep, value = line.partition("=")
                        if sep:
                            os.environ[name.strip()] = value.strip()
                os.environ["VELMOR_JIT"] = "1" if jit else "0"
                os.environ["VELMOR_JIT_THRESHOLD"] = "2"
                os.environ["VELMOR_JIT_REPORT"] = "1" if report else "0"
                os.environ["VELMOR_JIT_BACKGROUND"] = "1" if background else "0"
                status = command.run_file(str(path))
                sys.stdout.flush()
                sys.stderr.flush()
            except BaseException:
                status = 71
            finally:
                os._exit(status if isinstance(status, int) else 1)
        _, wait_status = os.waitpid(pid, 0)
        status = os.waitstatus_to_exitcode(wait_status)
        return (Path(out_path).read_text(encoding="utf-8", errors="replace"),
                Path(err_path).read_text(encoding="utf-8", errors="replace"), status)


@pytest.fixture(scope="module", autouse=True)
def code_generator_loaded(tmp_path_factory):
    """Loads the code generator once here (on this thread), so that the forked runs share it;
    the JIT's caches live in a directory of this module's."""
    saved = {name: os.environ.get(name) for name in ("XDG_CACHE_HOME", "VELMOR_JIT_BACKGROUND")}
    os.environ["XDG_CACHE_HOME"] = str(tmp_path_factory.mktemp("jit_cache"))
    os.environ["VELMOR_JIT_BACKGROUND"] = "0"
    yield from _load_code_generator()
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


def _load_code_generator():
    pipeline = _vorn.Pipeline()
    pipeline.set_jit_threshold(2)
    pipeline.set_jit_enabled(True)
    pipeline.execute("f = () => { t = 0\n for i in range(50) { t = t + i }\n t }\nf()")
    yield


def expected(program, suffix, default):
    path = program.with_suffix(suffix)
    return path.read_text(encoding="utf-8") if path.exists() else default


CORPUS = sorted(PROGRAMS.glob("*.vlm"))


@pytest.mark.parametrize("program", CORPUS, ids=[p.stem for p in CORPUS])
def test_the_corpus_gives_its_expected_results_with_the_jit_on(program):
    out, err, status = run_forked(program.name, PROGRAMS, jit=True)
    assert (out, err, status) == (expected(program, ".out", ""), expected(program, ".err", ""),
                                  int(expected(program, ".status", "0").strip() or 0))


# (name, source, compiled): `compiled` says the program's hot loop must run compiled.
EDGE_PROGRAMS = [
    ("wrapping product", """
f = () => { a = 4294967296
  t = 0
  for i in range(300) { t = a * a + i }
  t }
print(f())""", False),
    ("abs of -2**46", """
f = () => { n = -70368744177664
  t = 0
  for i in range(300) { t = abs(n) + i }
  t }
print(f())""", False),
    ("nil and bool locals that the loop only reads", """
f = () => { x = None
  flag = True
  c = 0
  for i in range(300) { if flag { c = c + 1 } }
  print(x, flag, c) }
f()""", True),
    ("a comparison stored in a local", """
f = () => { b = False
  for i in range(300) { b = i > 100 }
  print(b, typeof(b)) }
f()""", False),
    ("true and 1 stored in locals", """
f = () => { done = False
  k = 0
  for i in range(300) { done = True
    k = 1 }
  print(done, k, typeof(done), typeof(k)) }
f()""", False),
    ("an integer constant stored", """
f = () => { k = 0
  for i in range(300) { k = 7 }
  print(k) }
f()""", True),
    ("growing past the small integers", """
f = () => { s = 1
  for i in range(120) { s = s * 3 }
  s }
print(f())""", False),
    ("while loop with a break mid-pass", """
f = () => { i = 0
  s = 0
  while True { s = s + i
    if s > 100000 { break }
    i = i + 1 }
  print(i, s) }
f()""", False),
    ("while loop", """
f = (n) => { i = 0
  s = 0
  while i < n { s = s + i * i
    i = i + 1 }
  s }
print(f(3000))""", True),
    ("floats and mixed arithmetic", """
f = () => { x = 0.5
  y = 0.0
  for i in range(300) { x = x + i
    y = y * 0.5 + i * 0.25 }
  print(x, y) }
f()""", True),
    ("floor modulo of negative numbers", """
f = () => { s = 0
  for i in range(300) { s = s + (i - 150) % 7 + i % (0 - 5) }
  s }
print(f())""", True),
    ("a loop counting down", """
f = () => { c = 0
  for i in range(250, 0, -3) { c = c + i }
  print(c) }
f()""", True),
    ("module-level names", """
total = 0
for i in range(300) { total = total + i }
print(total)""", True),
    ("a module-level while loop", """
i = 0
s = 0
n = 3000
while i < n { s = s + i * i
  i = i + 1 }
print(i, s, n)""", True),
    ("module-level floats, one only read", """
x = 0.0
y = 1.5
scale = 0.5
for i in range(300) { x = x + y * scale
  y = y * 0.99 }
print(x, y, scale)""", True),
    ("a module-level name that held a string before the loop", """
last = "none"
for i in range(300) { last = i * 2 }
print(last)""", True),
    ("a written module-level name holding a string at each entry", """
v = 0
t = 0
for k in range(40) { v = "s"
  for i in range(60) { v = i
    t = t + v } }
print(v, t)""", True),
    ("a module-level name growing past the small integers", """
s = 1
for i in range(120) { s = s * 3 }
print(s)""", False),
    ("a module-level loop left through a break", """
k = 0
t = 0
while True { t = t + k
  if t > 50000 { break }
  k = k + 1 }
print(k, t)""", True),
    ("module-level names read by a function after the loop", """
c = 0
show = () => { c * 2 }
for i in range(300) { c = c + 3 }
print(show(), c)""", True),
    ("module names of a loop inside a function", """
hits = 0
f = (n) => { for i in range(n) { hits = hits + 1 } }
f(300)
f(300)
print(hits)""", False),
    ("builtins found by name in a module-level loop", """
t = 0
for i in range(300) { t = t + abs(i - 150) + max(i, 7) + min(i, 9) }
print(t)""", True),
    ("a builtin name bound again after the loop compiled", """
f = () => { t = 0
  for i in range(300) { t = t + abs(i - 150) }
  t }
print(f())
abs = (x) => { 1 }
print(f())""", False),
    ("a local only ever written floats", """
f = () => { y = 0
  z = 0
  for i in range(300) { y = i * 0.5
    z = y + 1.0 }
  print(y, z) }
f()""", True),
    ("nested loops", """
f = () => { s = 0
  for i in range(40) { for j in range(40) { s = s + i * j } }
  s }
print(f())""", False),
    ("a while loop with an if/else inside a counting loop", """
f = (limit) => { total = 0
  for start in range(1, limit) { n = start
    while n != 1 { if n % 2 == 0 { n = n // 2 } else { n = 3 * n + 1 }
      total = total + 1 } }
  total }
print(f(3000))""", True),
    ("a while loop inside a while loop", """
f = () => { i = 0
  s = 0
  while i < 300 { j = i
    while j > 0 { s = s + j % 7
      j = j - 3 }
    i = i + 1 }
  print(i, s) }
f()""", True),
    ("three loops deep, the innermost empty in some passes", """
f = () => { s = 0
  for i in range(30) { for j in range(i) { k = j
      while k > 0 { s = s + i * k
        k = k // 2 } } }
  s }
print(f())""", True),
    ("an inner loop left through a break", """
f = () => { s = 0
  for i in range(300) { j = 0
    while True { j = j + 1
      if j * j > i { break } }
    s = s + j }
  s }
print(f())""", True),
    ("an inner loop over floats", """
f = () => { x = 0.0
  for i in range(200) { y = 1.0
    for j in range(i % 9) { y = y * 0.5 + j }
    x = x + y }
  print(x) }
f()""", True),
    ("an inner loop growing a sum past the small integers", """
f = () => { t = 70368744170000
  for i in range(100) { for j in range(50) { t = t + i * j } }
  t }
print(f())""", True),
    ("an inner loop reading and writing module-level names", """
total = 0
j = 0
for i in range(200) { j = i
  while j > 1 { j = j // 2
    total = total + 1 } }
print(total, j)""", True),
    ("and, or and not in conditions", """
f = () => { s = 0
  x = 0.0
  for i in range(400) { if i < 5 or i >= 200 and i != 250 { s = s + 1 }
    if not (i % 3) or x { s = s + 2 }
    if not x and i % 7 { x = x + 0.5 } }
  print(s, x) }
f()""", True),
    ("and and or giving a value", """
f = () => { s = 0
  for i in range(300) { s = s + (i % 4 and i % 3 or 7) + (0 or i) }
  s }
print(f())""", True),
    ("if used as a value", """
f = () => { s = 0
  for i in range(300) { s = s + (if i % 2 == 0 { i } else { 1 }) * 2 }
  s }
print(f())""", True),
    ("branches alternating in the loop", """
f = () => { a = 0
  b = 0
  for i in range(400) { if i % 3 == 0 { a = a + 1 } else { b = b + i } }
  print(a, b) }
f()""", True),
    ("memoised functions differing only in a constant", """
f = (n) => { if n < 2 { return n }
  f(n - 1) + f(n - 2) }
g = (n) => { if n < 2 { return n + 1 }
  g(n - 1) + g(n - 2) }
print(f(20), g(20), f(21), g(21))""", False),
    ("a hot integer function called from a loop", """
sq = (x) => { x * x + 1 }
half = (x) => { x % 2 == 0 }
t = 0
e = 0
for i in range(300) { t = t + sq(i)
  if half(i) { e = e + 1 } }
print(t, e, half(3), sq(2 ** 30))""", True),
    ("true division of integers and floats", """
f = () => { s = 0.0
  for i in range(300) { s = s + i / 7 + 1.5 / (i + 1) + i / 2.0 + (i * 0.5) / 3 - (0 - i) / 0.25 }
  print(s) }
f()""", True),
    ("powers with integer and float results", """
f = () => { s = 0
  x = 0.0
  for i in range(300) { s = s + i ** 2 + (i % 5) ** 3 + 2 ** (i % 40) + (0 - 1) ** i
    x = x + i ** 0.5 + (i + 0.5) ** 2 + (i * 0.1) ** 1.5 + 2.0 ** (i % 9) }
  print(s, x) }
f()""", True),
    ("powers leaving the small integers or turning float", """
f = () => { s = 0
  for i in range(300) { s = s + 3 ** (i % 60) }
  t = 0.0
  for i in range(300) { t = t + 2 ** (i % 7 - 3) }
  print(s, t) }
f()""", False),
    ("a negative base to a fractional power", """
f = () => { v = 0.0
  for i in range(300) { v = (150.5 - i) ** 0.5 + v * 0.0 }
  print(v) }
f()""", True),
    ("a sum past the small integers", """
f = (n) => { t = 70368744170000
  for i in range(n) { t = t + i }
  t }
print(f(30000))""", True),
    ("integers past the small integers inside a compiled loop", """
f = () => { t = 70368000000000
  x = 0.0
  m = 0
  for i in range(3000) { t = t + i * 1000003
    x = x + t / 7
    m = m + t % 97 + (0 - t) % 5 + (t * 2) % (0 - 11) }
  print(t, x, m) }
f()""", True),
    ("a product past 64 bits", """
f = () => { t = 1099511627776
  for i in range(100) { t = t * 3 + i }
  print(t) }
f()""", False),
    ("integers past 2**53 turned into floats", """
f = () => { t = 1152921504606846976
  x = 0.0
  for i in range(300) { t = t + 1
    x = x + t / 3 + t * 0.5 }
  print(t, x) }
f()""", False),
    ("a recursive function called once", """
fib = (n) => { if n < 2 { return n }
  fib(n - 1) + fib(n - 2) }
print(fib(24))""", True),
    ("a recursive function whose name is bound again", """
fib = (n) => { if n < 2 { return n }
  fib(n - 1) + fib(n - 2) }
print(fib(20))
g = fib
fib = (n) => { 1 }
print(g(20), g(3), fib(20))""", True),
    ("recursive functions of two parameters and with several branches", """
gcd = (a, b) => { if b == 0 { return a }
  gcd(b, a % b) }
sign = (n) => { if n < 0 { return 0 - 1 }
  if n == 0 { return 5 }
  7 }
ack = (m, n) => { if m == 0 { return n + 1 }
  if n == 0 { return ack(m - 1, 1) }
  ack(m - 1, ack(m, n - 1)) }
s = 0
for i in range(1, 300) { s = s + gcd(i * 7, 91) + sign(i - 150) * i }
print(s, ack(2, 3), ack(2, 40))""", True),
    ("a recursive function growing past the small integers", """
p = (n) => { if n == 0 { return 1 }
  3 * p(n - 1) }
print(p(20), p(40), p(60), p(20))""", True),
    ("min, max and bool of integers", """
f = () => { s = 0
  for i in range(300) { s = s + min(i, 100) + max(i, 200) + int(i) }
  s }
print(f())""", False),
    ("list and tuple items, negative indices among them", """
f = () => { xs = [*range(10)]
  t = tuple(3, 5, 7)
  s = 0
  for i in range(300) { s = s + xs[i % 10] * t[i % 3] - xs[-1 - i % 10] + t[-3] }
  s }
print(f())""", True),
    ("float items and nested indices", """
f = () => { ws = [0.5, 1.25, -2.0]
  ks = [2, 0, 1]
  s = 0.0
  for i in range(300) { s = s + ws[ks[i % 3]] * i }
  s }
print(f())""", True),
    ("a list that becomes a tuple, then a list of strings", """
f = (xs) => { s = 0
  for i in range(300) { s = s + xs[i % 3] }
  s }
print(f([1, 2, 3]), f(tuple(4, 5, 6)), f([7, 8, 9]))
g = (xs) => { n = 0
  for i in range(300) { if i < 200 { n = n + 1 } else { n = n + len(xs[i % 2]) } }
  n }
print(g(["ab", "cde"]))""", True),
    ("an item that turns from a float into an int", """
f = () => { xs = [1.5, 2.5, 3]
  s = 0.0
  for i in range(300) { s = s + xs[i % 3] }
  s }
print(f())""", True),
    ("struct fields read in a loop", """
struct P {
  x
  y
}
f = () => { p = P(3, 2.5)
  q = P(-1, 0.5)
  s = 0.0
  for i in range(300) { s = s + p.x * p.y - q.x + q.y * i }
  s }
print(f())""", True),
    ("a field of another struct type, then an int where a float was", """
struct A {
  v
}
struct B {
  w
  v
}
f = (a) => { s = 0.0
  for i in range(300) { s = s + a.v }
  s }
print(f(A(1.5)), f(B(0, 2.5)), f(A(3)))""", True),
    ("a container local rebound inside the loop", """
f = () => { xs = [1, 2]
  ys = [5, 6]
  s = 0
  for i in range(300) { s = s + xs[i % 2]
    if i == 150 { xs = ys } }
  s }
print(f())""", False),
    ("abs, int, round and bool of floats", """
f = () => { s = 0
  x = 0.0
  for i in range(300) { v = i * 0.75 - 100.25
    s = s + int(v) + round(v) + round(i * 0.5) + round(0.0 - i * 0.5)
    if bool(v - 0.5) { s = s + 1 }
    x = x + abs(v) + round(v * 1.37, 2) + round(v, 0) + round(i * 0.125, 2) + round(v / 3.0, 17) + round(v, 400) }
  print(s, x) }
f()""", True),
    ("floor division and modulo with a float on either side", """
f = () => { x = 0.0
  for i in range(300) { a = i * 0.5 - 75.0
    x = x + a // 7.0 + a % 7.0 + a // (0.0 - 2.5) + a % (0.0 - 2.5) + i // 4.0 + 7.5 % (i + 1) + a % 1 + (i - 150) // 0.75 }
  print(x) }
f()""", True),
    ("min and max of floats", """
f = () => { x = 0.0
  for i in range(300) { a = i * 0.5 - 75.0
    x = x + min(a, 10.0) + max(a, 0.0 - 3.5) + min(a * a, a) }
  print(x) }
f()""", True),
    ("float of integers, small and past 2**53", """
f = () => { x = 0.0
  for i in range(300) { x = x + float(i) + float(i * 1000006000009) + float(i * i * i * 1000000000) + float(x) * 0.0 }
  print(x) }
f()""", True),
    ("floats at their edges: signed zeros, infinities, NaN, huge values", """
f = () => { inf = float("inf")
  nan = inf - inf
  z = 0.0 - 0.0
  z = z * -1.0
  big = 1e300
  a = 0.0
  b = 0.0
  c = 0.0
  d = 0.0
  e = 0.0
  g = 0.0
  h = 0.0
  for i in range(300) { a = abs(z) + z % 5.0 + min(z, 0.0) + max(0.0, z)
    b = z // 3.0
    c = inf % 7.0 + 5.0 % inf
    d = (0.0 - 5.0) % inf + 5.0 // inf + (0.0 - 5.0) // inf
    e = min(nan, 1.0) + max(1.0, nan) * 0.0
    g = big // 3.0 + big % 7.0 + round(big, 2) + round(1.7976931348623157e308, 5) + (0.0 - big) % 3.0
    h = round(nan, 3) + round(inf, 1) + round(z, 2) + round(0.0 - 0.25, 0) + round(0.0 - 0.25) }
  print(a, b, c, d, e, g, h, z % 5.0, z // 3.0, min(z, 0.0), max(0.0, z), round(z, 2), abs(z), round(0.0 - 0.4, 0)) }
f()""", True),
    ("integer results of round and int past the small integers", """
f = () => { s = 0
  for i in range(300) { s = s + round(i * 1.0e12) + int(i * 3.0e11) + int(0.0 - i * i * i * 1.0e8) + round((i * 1.0) ** 8) }
  s }
print(f())""", True),
    ("a float that becomes an integer", """
f = () => { x = 0.5
  s = 0.0
  m = 0.0
  for i in range(300) { s = s + abs(x) + x // 2 + x % 3 + round(x) + int(x)
    m = max(x, 0.25)
    if i == 150 { x = 7 } }
  print(s, x, m) }
f()""", True),
]


def write_program(tmp_path, source):
    path = tmp_path / "edge.vlm"
    path.write_text(source.lstrip("\n"), encoding="utf-8")
    return path


@pytest.mark.parametrize("name, source, compiled", EDGE_PROGRAMS, ids=[e[0] for e in EDGE_PROGRAMS])
def test_edge_programs_agree_with_the_jit_on_and_off(tmp_path, name, source, compiled):
    path = write_program(tmp_path, source)
    off = run_forked(path, tmp_path, jit=False)
    on = run_forked(path, tmp_path, jit=True, report=True, background=False)
    assert off[2] == 0, off
    lines = on[1].splitlines()
    report = [line for line in lines if line.startswith(("[JIT] compiled ", "[JIT] rejected "))]
    assert (on[0], on[2]) == (off[0], off[2])
    assert "\n".join(line for line in lines if line not in report).strip() == off[1].strip()
    if compiled:
        assert any(line.startswith("[JIT] compiled ") for line in report), f"{name}: nothing compiled"
    # In the background the code arrives at some pass of the loop, or after it: the same result.
    assert run_forked(path, tmp_path, jit=True) == off


# Programs that fail: the error, its text and the exit status are the interpreter's.
ERROR_PROGRAMS = [
    ("a zero divisor after the loop compiled", """
f = (d) => { s = 0.0
  for i in range(300) { s = s + 1 / (d - i) }
  s }
print(f(1000))
print(f(250))"""),
    ("a float zero divisor", """
f = (d) => { s = 0.0
  for i in range(300) { s = s + 1.5 / (d - i * 1.0) }
  s }
print(f(1000.0))
print(f(250.0))"""),
    ("an index out of range after the loop compiled", """
f = (xs, n) => { s = 0
  for i in range(n) { s = s + xs[i - 2] }
  s }
print(f([*range(300)], 300))
print(f([*range(300)], 400))"""),
    ("a negative index past the start after the loop compiled", """
f = (t, n) => { s = 0
  for i in range(n) { s = s + t[-1 - i] }
  s }
print(f(tuple(*range(300)), 300))
print(f(tuple(*range(300)), 301))"""),
    ("an item of another type after the loop compiled", """
f = (xs) => { s = 0
  for i in range(len(xs)) { s = s + xs[i] }
  s }
print(f([*range(300), "x"]))"""),
    ("a zero divisor inside a recursive function", """
r = (n) => { if n == 0 { return 0 }
  r(n - 1) + 100 % (n - 3) }
print(r(2))
print(r(30))"""),
    ("a float zero divisor of // and %", """
f = (d) => { s = 0.0
  for i in range(300) { s = s + 7.5 // (d - i) + 7.5 % (d - i * 1.0) }
  s }
print(f(1000.0))
print(f(250.0))"""),
    ("int of a NaN after the loop compiled", """
f = (x) => { s = 0
  for i in range(300) { s = s + int(x * i) }
  s }
print(f(0.5))
inf = float("inf")
print(f(inf - inf))"""),
    ("round of an infinity after the loop compiled", """
f = (x) => { s = 0
  for i in range(300) { s = s + round(x * i) }
  s }
print(f(0.5))
print(f(float("inf")))"""),
]


@pytest.mark.parametrize("name, source", ERROR_PROGRAMS, ids=[e[0] for e in ERROR_PROGRAMS])
def test_failing_programs_fail_alike_with_the_jit_on_and_off(tmp_path, name, source):
    path = write_program(tmp_path, source)
    off = run_forked(path, tmp_path, jit=False)
    assert off[2] != 0, off
    for background in (False, True):
        assert run_forked(path, tmp_path, jit=True, background=background) == off


def test_compiled_loops_are_counted_and_run():
    code = _vorn.Pipeline().compile("""
f = (n) => { t = 0
  i = 0
  while i < n { t = t + i
    i = i + 1 }
  for k in range(n) { t = t - k }
  t + n }
f(200000)""")
    vm = _vorn.VM()
    vm.enable_jit_with_threshold(2)
    assert vm.execute(code) == 200000
    stats = vm.get_jit_stats()
    assert stats["compiled_loops"] == 2, stats


def test_a_second_process_warm_starts_from_the_trace_cache(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    code = _vorn.Pipeline().compile("""
f = (n) => { t = 0
  for k in range(n) { t = t + k * 3 }
  t }
f(5000)""")
    first = _vorn.VM()
    first.enable_jit_with_threshold(2)
    assert first.execute(code) == 37492500
    assert first.get_jit_stats()["cached_traces"] == 1
    # A threshold the loop never reaches: only the cached trace can compile it.
    second = _vorn.VM()
    second.enable_jit_with_threshold(100000)
    assert second.execute(code) == 37492500
    stats = second.get_jit_stats()
    assert (stats["compiled_loops"], stats["cached_traces"]) == (1, 1), stats
    assert list((tmp_path / "velmor").glob("jit_nv119_llvm_*")), "no machine code in the code cache"
