"""Struct instances across Velmor functions called from Python during a run (a callback of the
run works on the running VM's registry itself; one handed an instance of the caller's works on
a child copy of the registry, merged back afterwards), cycles of instances, and struct proxies
that travel through pickle."""
import gc
import pickle
import time

import pytest

from velmor import _vorn

POINT = "struct P { x\n y = 0 }\n"


@pytest.fixture
def p():
    pipeline = _vorn.Pipeline()
    pipeline.set_global("to_list", list)  # Velmor's own list() wraps its argument
    return pipeline


def live_names(p):
    return sorted(name for _, _, name in p._debug_struct_slots())


# ---- Callbacks and the caller's instances ---------------------------------------------------


def test_instances_made_in_callbacks_live_on_in_the_caller(p):
    before = _vorn._debug_child_vm_clone_count()
    p.execute(POINT + """
made = sorted(map((v) => { P(v, v * 10) }, range(4)), key=(q) => { -q.x })
later = P(100)
""")
    # The key function, handed the caller's instances, runs on the caller's VM as map's
    # callbacks do: no child registry.
    assert _vorn._debug_child_vm_clone_count() - before == 0
    assert [q.y for q in p.get_global("made")] == [30, 20, 10, 0]
    assert p.execute("later.x") == 100
    slots = p._debug_struct_slots()
    assert len(slots) == 5 and len({slot for slot, _, _ in slots}) == 5
    p.execute("made = None\nlater = None")
    assert p._debug_struct_slots() == []


def test_a_caller_without_structs_gets_the_types_made_inside_callbacks(p):
    # The caller has declared nothing; callbacks handed no instance run on its VM (no child
    # registry), and a type and instances made inside a callback are the caller's.
    before = _vorn._debug_child_vm_clone_count()
    assert p.execute("sum(map((v) => { v * 2 }, range(5)))") == 20
    assert _vorn._debug_child_vm_clone_count() - before == 0
    made = p.execute("""
make = (v) => { struct Q { a }
  Q(v) }
to_list(map(make, [1, 2, 3]))
""")
    assert [q.a for q in made] == [1, 2, 3]
    assert live_names(p) == ["Q", "Q", "Q"]
    del made
    gc.collect()
    assert p._debug_struct_slots() == []


def test_callbacks_run_on_the_callers_vm_with_the_jit_on_too(p):
    p.set_jit_enabled(True)
    before = _vorn._debug_child_vm_clone_count()
    assert p.execute("sorted(map((v) => { v * 2 }, range(5)), key=(v) => { -v })") == [8, 6, 4, 2, 0]
    assert _vorn._debug_child_vm_clone_count() - before == 0
    # The JIT stays on for the caller.
    assert p.execute("total = 0\nfor i in range(300) { total = total + i }\ntotal") == 44850


def test_calls_that_touch_no_instance_between_ones_that_do_keep_every_instance_right(p):
    # Calls that reach no instance between ones that make, read or write one: each must see
    # the caller's instances, and what it makes stays the caller's (the calls, handed ints,
    # run on the caller's VM: no child registry).
    before = _vorn._debug_child_vm_clone_count()
    p.execute(POINT + """
base = P(1000, 0)
step = (v) => { if v % 3 == 0 { P(v, base.x) } else { if v % 3 == 1 { v } else { base.y = base.y + 1
  v } } }
made = to_list(map(step, range(9)))
""")
    assert _vorn._debug_child_vm_clone_count() - before == 0
    made = p.get_global("made")
    assert [m if isinstance(m, int) else (m.x, m.y) for m in made] == [
        (0, 1000), 1, 2, (3, 1000), 4, 5, (6, 1000), 7, 8]
    assert p.execute("base.y") == 3
    assert live_names(p) == ["P", "P", "P", "P"]
    del made
    p.execute("made = None\nbase = None")
    gc.collect()
    assert p._debug_struct_slots() == []


def test_nested_callbacks_each_get_their_own_vm_and_host(p):
    p.execute(POINT + """
outer = (v) => { sum(map((w) => { P(v * w).x }, range(3))) }
r = to_list(map(outer, range(4)))
""")
    assert p.get_global("r") == [0, 3, 6, 9]
    assert p._debug_struct_slots() == []


def test_writes_to_captured_instances_come_back(p):
    p.execute(POINT + """
c = P(1)
bump = (v) => { c.x = c.x + v
  c.y = P(v)
  v }
total = sum(map(bump, range(5)))
""")
    assert p.execute("c.x") == 11
    assert p.execute("c.y.x") == 4
    p.execute("c = None\nbump = None")
    assert p._debug_struct_slots() == []


def test_a_callback_that_drops_a_captured_instance_does_not_lose_new_ones(p):
    # Clearing the only field that holds `inner` frees it in the child; the instance the
    # call then makes must not take its number.
    p.execute(POINT + """
holder = P(P(7))
swap = (v) => { holder.x = None
  P(v) }
fresh = to_list(map(swap, [40, 41]))
""")
    assert [q.x for q in p.get_global("fresh")] == [40, 41]
    assert p.execute("holder.x") is None
    assert live_names(p) == ["P", "P", "P"]


def test_returning_a_captured_instance_hands_back_the_callers_own(p):
    p.execute(POINT + "c = P(5)\nsame = to_list(map((v) => { c }, [1]))[0]")
    p.execute("same.x = 6")
    assert p.execute("c.x") == 6
    p.execute("same = None\nc = None")
    assert p._debug_struct_slots() == []


def test_arguments_are_copies_and_errors_still_merge(p):
    p.execute(POINT + """
a = P(1)
poke = (q) => { q.x = 99
  q.x }
seen = to_list(map(poke, [a]))
""")
    assert p.execute("seen") == [99]
    assert p.execute("a.x") == 1, "the callback worked on its own copy of the argument"
    with pytest.raises(Exception):
        p.execute("kept = []\nfail = (v) => { kept.append(P(v))\n v.nope }\nto_list(map(fail, [3]))")
    assert p.execute("kept[0].x") == 3
    p.execute("a = None\nkept = None\nseen = None")
    assert p._debug_struct_slots() == []


def test_instances_handed_to_callbacks_on_the_callers_vm_are_copies_as_on_a_vm_of_their_own(p):
    # One copy per instance across the arguments and fields, the caller's left as they were;
    # a proxy of another pipeline's instance takes the general road.
    other = _vorn.Pipeline().execute(POINT + "P(3, 4)")
    p.set_global("foreign", other)
    before = _vorn._debug_child_vm_clone_count()
    p.execute(POINT + """
import("functools", "reduce")
inner = P(5)
a = P(inner, 1)
seen = reduce((u, w) => { w.x.x = 50
  tuple(u is w, u.x is w.x, u.x.x, u is a, u.x is inner) }, [a, a])
kept = to_list(map((q) => { q }, [a]))[0]
keys = sorted([P(2), P(1), P(3)], key=(q) => { q.x = -q.x
  q.x })
""")
    assert _vorn._debug_child_vm_clone_count() - before == 0
    assert p.get_global("seen") == (True, True, 50, False, False)
    assert p.execute("tuple(a.x.x, kept is a, kept.x is inner, kept.x.x)") == (5, False, False, 5)
    assert p.execute("to_list(map((q) => { q.x }, keys))") == [3, 2, 1]
    assert p.execute("to_list(map((q) => { q.x * 10 + q.y }, [foreign]))") == [34]
    p.execute("a = None\ninner = None\nseen = None\nkept = None\nkeys = None\nforeign = None")
    del other
    gc.collect()
    assert p._debug_struct_slots() == []


def test_many_callbacks_leak_no_table_slots():
    source = POINT + "box = P([1, 2])\nr = sum(map((v) => { len(box.x) + P(v).x }, range(200)))\nr"

    def live():
        gc.collect()
        return _vorn._debug_live_counts()[:2]

    assert _vorn.Pipeline().execute(source) == 200 * 2 + sum(range(200))
    before = live()
    for _ in range(3):
        assert _vorn.Pipeline().execute(source) == 200 * 2 + sum(range(200))
    assert live() == before


@pytest.mark.parametrize("mode", ["sequential", "thread"])
def test_parallel_callbacks_may_not_write_captured_instances(mode):
    p = _vorn.Pipeline()
    p.set_nd_mode(mode)
    p.set_global("poke", lambda s: setattr(s, "x", 5))
    p.execute(POINT + "c = P(1)")
    with pytest.raises(RuntimeError, match="cannot mutate 'P' inside a parallel ND callback"):
        p.execute("[1, 2].[~> (v) => { c.x = v }]")
    with pytest.raises(RuntimeError, match="cannot mutate 'P' inside a parallel ND callback"):
        p.execute("[1].[~> (v) => { poke(c) }]")
    assert p.execute("[1, 2].[~> (v) => { q = P(v)\n q.x = v * 2\n q.x }]") == [2, 4]
    assert p.execute("c.x") == 1


@pytest.mark.parametrize("mode", ["sequential", "thread"])
def test_instances_made_by_parallel_callbacks_all_reach_the_caller(mode):
    # Callbacks on worker threads are siblings on one parent, merged while the others still
    # run (the pause lets them interleave): each new instance keeps a number of its own.
    p = _vorn.Pipeline()
    p.set_nd_mode(mode)
    p.set_global("to_list", list)
    p.set_global("pause", lambda: time.sleep(0.001))
    p.execute(POINT + "old = to_list(map((v) => { P(v) }, range(30)))\nkept = old[::3]\nold = None")
    made = p.execute("made = to_list(range(40)).[~> (v) => { q = P(v, v * 3)\n pause()\n q }]\nmade")
    assert [(q.x, q.y) for q in made] == [(v, v * 3) for v in range(40)]
    slots = p._debug_struct_slots()
    assert len(slots) == 10 + 40 and len({slot for slot, _, _ in slots}) == len(slots)
    assert p.execute("sum(map((q) => { q.y }, made))") == 3 * sum(range(40))


# ---- Instances held in Python containers ---------------------------------------------------


def test_an_instance_reaching_itself_through_a_list_converts_once_per_instance(p):
    # An instance whose fields are numbers or plain objects (a str, a list) converts without
    # the conversion's memory of the proxies it made; one that reaches itself through a list,
    # or through a struct field, must still end.
    a = p.execute(POINT + "a = P(1)\na.y = [a, P(2.5)]\na")
    assert repr(a) == "P(x=1, y=[P(x=1, y=[...]), P(x=2.5, y=0)])"
    assert a.y[1].x == 2.5 and p.execute("P(1.5, True)").y is True
    b = p.execute("b = P('one')\nb.y = b\nb")
    assert repr(b) == "P(x='one', y=...)" and b.y.y.x == "one"
    p.execute("b.y = None\nb = None")
    del b
    p.execute("a.y = None\na = None")
    del a
    gc.collect()
    assert p._debug_struct_slots() == []


@pytest.mark.parametrize("holder", ["[q, q]", "tuple(q, q)", "{0: q, 1: q}"])
def test_an_instance_read_out_of_a_container_is_the_instance_itself(p, holder):
    # Read back many times (the reads adapt), written through one read, seen through the other.
    assert p.execute(POINT + f"""
q = P(1)
h = {holder}
for i in range(20) {{ h[i % 2].x = h[i % 2].x + 1 }}
h[1].x * 100 + q.x
""") == 2121
    assert live_names(p) == ["P"]


@pytest.mark.parametrize("holder", ["[q]", "{0: q}"])
def test_a_hashed_instance_read_out_of_a_container_still_refuses_writes(p, holder):
    p.execute(POINT + f"q = P(1)\nh = {holder}")
    hash(p.get_global("q"))
    with pytest.raises(RuntimeError, match=r"cannot mutate 'P' after it has been hashed \(used as dict/set key\)"):
        p.execute("for i in range(5) { h[0].x = i }")
    assert p.execute("h[0].x + q.x") == 2


# ---- Cycles ---------------------------------------------------------------------------------


def test_unreachable_cycles_are_collected(p):
    p.execute("""
struct Node { other = None }
for i in range(300) {
  a = Node()
  b = Node(a)
  a.other = b
  s = Node()
  s.other = s
}
""")
    assert len(p._debug_struct_slots()) < 300, "cycles of earlier iterations were freed"


@pytest.mark.parametrize("value", ["Node(None, 7)", "7", "'seven'", "[Node()]"])
def test_a_field_write_that_drops_its_receivers_last_reference_frees_it(p, value):
    # The value's expression cuts the field that held the receiver, so that the write holds
    # the instance's last reference: the instance, and the value just written into it, go with
    # the write, at a site that has settled on the type as before it.
    p.execute(f"""
struct Node {{ next = None; n = 0 }}
cut = (a) => {{
  a.next = None
  {value}
}}
total = 0
for i in range(40) {{
  a = Node(Node(None, i), i)
  a.next.n = cut(a)
  total = total + a.n
}}
a = None
""")
    assert p.execute("total") == sum(range(40))
    assert p._debug_struct_slots() == []



# Instances of several sizes made and freed in turn, some freeing others with them, so that a
# new instance gets the fields' room of one freed before: each must read as it was made.
@pytest.mark.parametrize("make, read, expected", [
    ("Two(i, 'w' + str(i))", "len(a.b) + a.a", sum(len("w" + str(i)) + i for i in range(60))),
    ("Wide(i, Two(i, [i]), None, i * 0.5, True, 'x', Two(i), i)",
     "a.a + a.b.a + len(a.b.b) + a.h + len(a.f)", sum(3 * i + 2 for i in range(60))),
    ("Two(Two(Two(i)), Wide(i))", "a.a.a.a + a.b.a + a.b.b", sum(2 * i for i in range(60))),
    ("if i % 2 == 0 { Two(i) } else { Wide(i, 'ab') }", "a.a + (if a.b == None { 0 } else { len(a.b) })",
     sum(i + (0 if i % 2 == 0 else 2) for i in range(60))),
])
def test_instances_made_where_others_were_freed_hold_their_own_fields(p, make, read, expected):
    p.execute(f"""
struct Two {{ a = 0; b = None }}
struct Wide {{ a = 0; b = 0; c = 0; d = 0; e = 0; f = ''; g = 0; h = 0 }}
total = 0
for i in range(60) {{
  a = {make}
  total = total + {read}
}}
a = None
""")
    assert p.execute("total") == expected
    assert p._debug_struct_slots() == []

# ---- A proxy's own copy of its fields --------------------------------------------------------


# Fields of every kind a proxy keeps for itself: numbers, text and the like (kept as words until
# asked for), and the kinds it converts at once (a list, a big int, a struct, more than eight).
@pytest.mark.parametrize("fields, made, changed", [
    ("a = 0\n b = 0", "W(1, 'p')", "W(a=1, b='p')"),
    ("a = 0\n b = 0", "W(2.5, True)", "W(a=2.5, b=True)"),
    ("a = 0\n b = 0", "W(None, b'x')", "W(a=None, b=b'x')"),
    ("a = 0\n b = 0", "W(2 ** 80, 3)", "W(a=1208925819614629174706176, b=3)"),
    ("a = 0\n b = 0", "W([1, 2], 'q')", "W(a=[1, 2], b='q')"),
    ("a = 0\n b = 0", "W(W(1, 2), 3)", "W(a=W(a=1, b=2), b=3)"),
    ("a = 0\n b = 0\n c = 0\n d = 0\n e = 0\n f = 0\n g = 0\n h = 0", "W(1, 2, 3, 4, 5, 6, 7, 'x')",
     "W(a=1, b=2, c=3, d=4, e=5, f=6, g=7, h='x')"),
    ("a = 0\n b = 0\n c = 0\n d = 0\n e = 0\n f = 0\n g = 0\n h = 0\n i = 0", "W(1, 2, 3, 4, 5, 6, 7, 8, 9)",
     "W(a=1, b=2, c=3, d=4, e=5, f=6, g=7, h=8, i=9)"),
])
def test_a_proxy_keeps_the_fields_it_was_made_with_once_its_run_is_gone(fields, made, changed):
    p = _vorn.Pipeline()
    p.execute(f"struct W {{\n {fields}\n}}\nw = {made}\nheld = [w]\nw.a = 'later'\nheld")
    w = p.get_global("held")[0]
    # While the run lives the proxy reads the instance; its pickled copy is the copy it made.
    assert w.a == "later"
    assert repr(pickle.loads(pickle.dumps(w))) == changed
    del p
    gc.collect()
    assert repr(w) == changed
    w.b = "set"
    assert w.b == "set" and repr(w).startswith(changed.split(",")[0])


# ---- Pickling -------------------------------------------------------------------------------


def test_pickled_structs_come_back_detached_with_text_hash_and_frozen_state(p):
    p.execute(POINT + "q = P(1, 5)\nh = P(2, 3)")
    q, h = p.get_global("q"), p.get_global("h")
    thawed = pickle.loads(pickle.dumps(q))
    thawed.x = 9
    assert repr(thawed) == "P(x=9, y=5)" and repr(q) == "P(x=1, y=5)"
    hash(h)
    for original in (q, h):
        copy = pickle.loads(pickle.dumps(original))
        assert type(copy) is _vorn.VelmorStruct
        assert repr(copy) == repr(original)
        assert hash(copy) == hash(original)
    frozen = pickle.loads(pickle.dumps(h))
    with pytest.raises(TypeError, match=r"cannot mutate 'P' after it has been hashed"):
        frozen.x = 9


@pytest.mark.parametrize("args, message", [
    (("P", "xy", {}, {}, 1, False), "Can't extract `str` to `Vec`"),
    ((1, ["x"], {}, {}, 1, False), "type_name"),
    (("P", ["x"], [], {}, 1, False), "methods"),
    (("P", ["x"], {}, {}, -1, False), "shape_signature"),
    (("P", ["x"], {}, {}, 1, 0), "frozen"),
])
def test_reconstruct_refuses_malformed_parts(args, message):
    with pytest.raises(TypeError, match=message):
        _vorn._reconstruct_struct(*args)


def test_setstate_replaces_the_values_and_refuses_a_str():
    s = _vorn._reconstruct_struct("P", ["x", "y"], {}, {}, 7, True)
    s.__setstate__((1, 2))
    assert repr(s) == "P(x=1, y=2)"
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        s.__setstate__("xy")
    with pytest.raises(TypeError, match="after it has been hashed"):
        s.x = 3


# ---- Python callables of broadcast filters --------------------------------------------------


def test_a_python_predicate_of_a_filter_gets_a_detached_copy(p):
    seen = []

    def meddle(s):
        seen.append(s)
        s.x = 99
        s.y.x = 98
        return s.x == 99

    p.set_global("meddle", meddle)
    kept = p.execute(POINT + "q = P(1, P(2))\nkept = [q].[if meddle]\n[q.x, q.y.x, kept[0].x]")
    assert kept == [1, 2, 1], "the program's instances are untouched, and the kept element is q"
    assert repr(seen[0]) == "P(x=99, y=P(x=98, y=0))"
    assert p.execute("[q].[if (s) => { s.x == 1 }]")[0].x == 1  # a Velmor function gets q itself


def test_a_detached_copy_keeps_shared_and_cyclic_structs_one(p):
    seen = []
    p.set_global("look", lambda s: seen.append(s) or True)
    p.execute(POINT + "a = P(1)\nb = P(a, a)\na.y = a\n[b].[if look]")
    copy = seen[0]
    assert copy.x is copy.y and copy.x.y is copy.x
    assert copy.x.x == 1


# ---- An argument a callback only reads ------------------------------------------------------
# A lone instance whose fields hold numbers, exact strs and the like goes to a function that
# only reads its fields as itself; a function that could tell it from a copy, or fields that
# could run code of their own, still get the copy.


@pytest.mark.parametrize("ys, key, expected", [
    ((0, 0, 0), "(q) => { q.x }", [1, 2, 3]),
    ((1, 2, 3), "(q) => { -q.x * 2 + q.y }", [3, 2, 1]),
    ((0, 0, 0), "(q) => { tuple(q.y, -q.x) }", [3, 2, 1]),
    ((0, 0, 0), "(q) => { if q.x > 1 { q.x } else { 10 } }", [2, 3, 1]),
    ((0, 0, 0), "(q) => { w = q.x\n  w % 2 }", [2, 3, 1]),
    (("a", "c", "b"), "(q) => { q.y + '!' }", [2, 1, 3]),
])
def test_a_key_that_only_reads_fields_sorts_and_keeps_every_instance(p, ys, key, expected):
    made = ", ".join(f"P({x}, {y!r})" for x, y in zip((2, 3, 1), ys))
    p.execute(POINT + f"ps = [{made}]\nordered = sorted(ps, key={key})")
    assert [q.x for q in p.get_global("ordered")] == expected
    assert p.execute("tuple(ps[0].x, ps[1].x, ps[2].x, ordered[0] is ps[0] or ordered[0] is ps[1] "
                     "or ordered[0] is ps[2])") == (2, 3, 1, True)
    p.execute("ps = None\nordered = None")
    assert p._debug_struct_slots() == []


@pytest.mark.parametrize("source, expected", [
    # A call before the read may change the caller's instance: the argument is its copy.
    ("bump = () => { a.x = a.x + 1 }\nseen = to_list(map((q) => { bump()\n  q.x }, [a]))", ([1], 2)),
    # A method read binds the argument: what the method writes stays on the copy.
    ("m = to_list(map((q) => { q.grow }, [a]))[0]\nm()\nseen = [m()]", ([3], 1)),
    # A write, a return and a store each make the copy as before.
    ("seen = to_list(map((q) => { q.x = 7\n  q.x }, [a]))", ([7], 1)),
    ("seen = [to_list(map((q) => { q }, [a]))[0] is a]", ([False], 1)),
    ("held = []\nseen = to_list(map((q) => { held.append(q)\n  q.x }, [a]))\nheld[0].x = 5", ([1], 1)),
    # A method value whose method writes its instance: each call writes a copy.
    ("seen = to_list(map(a.grow, [0, 0]))", ([2, 2], 1)),
    # The instance twice: one copy for both.
    ("seen = to_list(map((q, r) => { q.x = 5\n  r.x }, [a], [a]))", ([5], 1)),
])
def test_a_callback_that_could_tell_its_argument_from_a_copy_gets_the_copy(p, source, expected):
    p.execute("struct G { x\n grow(self, by = 0) => { self.x = self.x + 1\n  self.x } }\na = G(1)\n" + source)
    assert (p.execute("seen"), p.execute("a.x")) == expected


@pytest.mark.parametrize("made, call", [
    ("P(sneaky, 1)", "to_list(map((q) => { q.x + 0 + q.y }, [a]))"),  # a field's object
    ("P(0, 1)", "to_list(map((q, s) => { s + 0 + q.y }, [a], [sneaky]))"),  # another argument
])
def test_an_object_that_runs_code_keeps_the_argument_a_copy(p, made, call):
    class Sneaky:
        def __add__(self, other):
            target.y = 100  # written through the caller's instance while the callback runs
            return 0

    p.set_global("sneaky", Sneaky())
    target = p.execute(POINT + f"a = {made}\na")
    assert p.execute(call) == [1]
    assert p.execute("a.y") == 100


def test_a_method_value_and_a_reader_of_several_arguments_read_the_instances_themselves(p):
    p.execute("""struct S { k = 3
  n = 1
  of(self, v) => { self.k * v } }
s = S()
ps = [S(1, 2), S(2, 5)]
""")
    assert p.execute("sum(map(s.of, range(5)))") == 30
    # Small ints beside the receiver go as words; a wide int or a str after one takes the general road.
    assert p.execute("to_list(map(s.of, [2, 10 ** 30, 'x', -1]))") == [6, 3 * 10 ** 30, "xxx", -3]
    assert p.execute("to_list(map((q, m) => { q.k * m + q.n }, ps, [10, 100]))") == [12, 205]
    assert p.execute("to_list(map((m, q) => { q.k * m }, ['a', 'b'], ps))") == ["a", "bb"]
    p.execute("s = None\nps = None")
    assert p._debug_struct_slots() == []
