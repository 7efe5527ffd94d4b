"""Deep and large sources through the whole front end: chains built link by link count against
the expression nesting cap (a clear error however long they are, never a crash), chains just
inside the cap pass every stage, and large tables of constants, names and branches compile."""
import pytest

from velmor import _vorn

NESTING = "maximum expression nesting depth exceeded (1000)"

# (name, head, link, tail): the source is head + link * n + tail.
CHAINS = [
    ("attribute", "x", ".a", ""),
    ("subscript", "x", "[0]", ""),
    ("call", "f", "()", ""),
    ("method", "x", ".m()", ""),
    ("comparison", "a", " < a", ""),
    ("targets", "", "a = ", "1"),
    ("attribute target", "x", ".a", " = 1"),
    ("decorators", "", "@d ", "x = 1"),
    ("with bindings", "with a = b", ", a = b", " { 1 }"),
]


def chain(shape, n):
    _, head, link, tail = shape
    return head + link * n + tail


LONG = [(shape, 10**5) for shape in CHAINS] + [(CHAINS[0], 10**6)]


@pytest.mark.parametrize("shape, links", LONG, ids=[f"{c[0]} {n}" for c, n in LONG])
def test_long_chains_stop_at_the_nesting_cap(shape, links):
    source = chain(shape, links)
    p = _vorn.Pipeline()
    for run in (lambda: p.parse_to_ir(source, semantic=False), lambda: p.execute(source)):
        with pytest.raises(RuntimeError) as info:
            run()
        assert NESTING in str(info.value)
    # The pipeline is whole afterwards.
    assert p.execute("1 + 1") == 2


@pytest.mark.parametrize("shape", CHAINS, ids=[c[0] for c in CHAINS])
def test_chains_inside_the_cap_pass_every_stage(shape):
    # A with binding nests its body in several ops, more than the compiler's own nesting cap
    # allows at 900 links.
    source = chain(shape, 150 if shape[0] == "with bindings" else 900)
    p = _vorn.Pipeline()
    raw = p.parse_to_ir(source, semantic=False)
    assert raw[0].to_json().startswith("{") and str(raw[0])
    assert p.parse_to_ir(source)
    p.check(source)
    # Compiling a function body also encodes its IR.
    p.execute("f = () => {\n" + source + "\n}")


def test_large_tables_of_constants_names_and_branches_compile():
    p = _vorn.Pipeline()
    ints = ", ".join(str(i) for i in range(100_000))
    assert p.execute(f"[{ints}]")[-1] == 99_999
    # 1, 1.0 and True stay three constants however many others stand between them.
    mixed = ", ".join(f"{i}, {i}.5, \"{i}\"" for i in range(3000)) + ", 1, 1.0, True, 2.0, 2"
    tail = p.execute(f"[{mixed}]")[-6:]
    assert tail == ["2999", 1, 1.0, True, 2.0, 2]
    assert [type(v) for v in tail] == [str, int, float, bool, float, int]
    names = "\n".join(f"v{i} = {i}" for i in range(50_000))
    assert p.execute(names + "\nv49999 + v1") == 50_000
    branches = "x = 77\nif x == 0 { y = 0 }\n" + "".join(f"elif x == {i} {{ y = {i * 2} }}\n" for i in range(1, 20_000))
    assert p.execute(branches + "y") == 154
