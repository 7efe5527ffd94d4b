"""A record of floats replaced in a list goes back to the next literal of as many floats: the
literal must be a new object for everything that can still see the old one (a local, a float
read out of it, Python code that found it through the collector), and its values its own."""
import gc
import sys

import pytest

from velmor import _vorn

# A step that replaces each record by a new literal of its floats, as a simulation does; `keep`
# sees every old record and `seen` every float read out of one, before the record is replaced.
STEP = """
step = (p, dt) => {
  (x, y, vx, vy) = p
  %s
}
run = (n) => {
  bodies = [%s, %s]
  held = []
  for i in range(n) {
    j = i %% 2
    old = bodies[j]
    if i %% 3 == 0 { held = held + [old] }
    first = old[0]
    bodies[j] = step(bodies[j], 0.5)
    seen(first)
  }
  [bodies, held]
}
run(12)
"""


def execute_without_collections(pipeline, source):
    """The source's result, run after a collection and with none meanwhile: records of earlier
    runs, left in garbage cycles, would be found through the collector as well."""
    gc.collect()
    enabled = gc.isenabled()
    gc.disable()
    try:
        return pipeline.execute(source)
    finally:
        if enabled:
            gc.enable()


def python_run(make):
    def step(p, dt):
        x, y, vx, vy = p
        return make(x + vx * dt, y + vy * dt, vx * 0.5, vy - 1.0)

    bodies = [make(0.0, 0.0, 1.0, 2.0), make(1.0, 1.0, 3.0, 4.0)]
    held, seen = [], []
    for i in range(12):
        j = i % 2
        old = bodies[j]
        if i % 3 == 0:
            held.append(old)
        seen.append(old[0])
        bodies[j] = step(bodies[j], 0.5)
    return [bodies, held], seen


@pytest.mark.parametrize("literal, make", [
    ("tuple(x + vx * dt, y + vy * dt, vx * 0.5, vy - 1.0)", lambda *f: tuple(f)),
    ("[x + vx * dt, y + vy * dt, vx * 0.5, vy - 1.0]", lambda *f: list(f)),
])
def test_records_held_elsewhere_keep_their_values(literal, make):
    pipeline = _vorn.Pipeline()
    seen = []
    pipeline.set_global("seen", seen.append)
    first, second = (("tuple(0.0, 0.0, 1.0, 2.0)", "tuple(1.0, 1.0, 3.0, 4.0)") if literal.startswith("tuple")
                     else ("[0.0, 0.0, 1.0, 2.0]", "[1.0, 1.0, 3.0, 4.0]"))
    result = pipeline.execute(STEP % (literal, first, second))
    expected, expected_seen = python_run(make)
    assert result == expected
    assert seen == expected_seen


@pytest.mark.parametrize("hold", [True, False])
@pytest.mark.parametrize("literal", ["tuple(a, a + 1.0, a + 2.0)", "[a, a + 1.0, a + 2.0]"])
def test_a_record_found_through_the_collector_is_never_written_while_held(literal, hold):
    # The replaced record waits unreferenced but for the VM; Python code that finds it through
    # the collector and holds it, or only one of its floats (a list changed and let go), must
    # see it unchanged by the literals after, which are new objects. So must the list's own
    # record found that way, which the next store would otherwise fill with its items.
    found = []

    def grab(marker):
        for obj in gc.get_objects():
            if type(obj) in (tuple, list) and len(obj) == 3 and obj[0] in (marker, marker + 1.0):
                if hold:
                    found.append((obj, list(obj)))
                else:
                    found.append((None, [obj[1]]))
                    if type(obj) is list:
                        obj.append(object())
        return 0

    pipeline = _vorn.Pipeline()
    pipeline.set_global("grab", grab)
    source = f"""
make = (a) => {{ {literal} }}
run = () => {{
  rs = [make(-1.0)]
  for i in range(30) {{
    rs[0] = make(i * 1.0)
    if i == 20 {{ grab(19.0) }}
  }}
  rs
}}
run()
"""
    result = execute_without_collections(pipeline, source)
    make = tuple if literal.startswith("tuple") else list
    assert result == [make([29.0, 30.0, 31.0])]
    assert found  # the record of 19 outlived its store (it was kept), or that of 20 was found
    for obj, items in found:
        if hold:
            assert list(obj) == items and items in ([19.0, 20.0, 21.0], [20.0, 21.0, 22.0])
        else:
            assert items in ([20.0], [21.0])


def test_records_made_after_a_collection_are_tracked_as_new_ones():
    # A collection stops tracking the tuples of floats it meets, the kept record among them; the
    # records made after it are tracked as new tuples are.
    source = ("make = (a) => { tuple(a, a + 1.0) }\nrun = () => {\n  rs = [make(0.0), make(1.0)]\n"
              "  for i in range(40) { rs[i % 2] = make(i * 1.0) }\n  rs\n}\nrun()")
    pipeline = _vorn.Pipeline()
    for _ in range(3):
        gc.collect()
        result = pipeline.execute(source)
        assert result == [(38.0, 39.0), (39.0, 40.0)]
        assert all(gc.is_tracked(record) for record in result)


# The record replaced in a local (`p = step(p)`): every third one is held, and a float read out
# of each is held, before the step replaces it; the later literals are new objects all the same.
LOCAL_STEP = """
step = (p, dt) => {
  (x, v) = p
  %s
}
run = (n) => {
  p = %s
  held = []
  firsts = []
  for i in range(n) {
    if i %% 3 == 0 { held = held + [p] }
    firsts = firsts + [p[0]]
    p = step(p, 0.5)
  }
  [p, held, firsts]
}
run(12)
"""


@pytest.mark.parametrize("literal, start, make", [
    ("tuple(x + v * dt, v * 0.5)", "tuple(1.0, 2.0)", lambda *f: tuple(f)),
    ("[x + v * dt, v * 0.5]", "[1.0, 2.0]", lambda *f: list(f)),
])
def test_records_replaced_in_a_local_and_held_elsewhere_keep_their_values(literal, start, make):
    p, held, firsts = make(1.0, 2.0), [], []
    for i in range(12):
        if i % 3 == 0:
            held.append(p)
        firsts.append(p[0])
        x, v = p
        p = make(x + v * 0.5, v * 0.5)
    assert _vorn.Pipeline().execute(LOCAL_STEP % (literal, start)) == [p, held, firsts]


# Records of strs and numbers stored into a list's item or a local, returned (`recs[j] = rec(w, i)`)
# or written at the store (`recs[j] = tuple(w, i)`): the replaced record waits for the next one
# of its size, its numbers written over in place. Every third old record is held and the items of
# each read before the store replaces it: those keep their values, and the numbers cross Python's
# shared small ints, one digit to two, sign, ints over floats and floats over ints, bools and nil.
MIXED_STEP = """
rec = (w, i) => { LITERAL }
run = (n) => {
  ws = ["a", "b" + "c"]
  recs = [rec("x", 0), rec("y", 1)]
  p = rec("z", 2)
  held = []
  seen = []
  for t in range(n) {
    j = t % 2
    old = recs[j]
    if t % 3 == 0 { held = held + [old, p] }
    seen = seen + [*old, *p]
    k = START + t * STEP
    w = ws[j]
    i = k
    recs[j] = RECORD
    w = ws[1 - j]
    i = k + 1
    p = RECORD
  }
  [recs, p, held, seen]
}
run(14)
"""


@pytest.mark.parametrize("literal, make", [
    ("tuple(w, i)", lambda w, i: (w, i)),
    ("[w, i, i * 0.5]", lambda w, i: [w, i, i * 0.5]),
    ("tuple(i * 1.5, w, i, i > 0, None)", lambda w, i: (i * 1.5, w, i, i > 0, None)),
    ("tuple(if i % 2 == 0 { i } else { i * 1.0 }, w)", lambda w, i: (i if i % 2 == 0 else i * 1.0, w)),
])
@pytest.mark.parametrize("start, step", [(1000, 7), (250, 1), (-10, -1), (2 ** 30 - 5, 1), (-(2 ** 30) + 3, -1)])
@pytest.mark.parametrize("returned", [True, False])
def test_records_of_strs_and_numbers_keep_their_values(literal, make, start, step, returned):
    source = (MIXED_STEP.replace("RECORD", "rec(w, i)" if returned else literal).replace("LITERAL", literal)
              .replace("START", str(start)).replace("STEP", str(step)))
    ws = ["a", "bc"]
    recs, p, held, seen = [make("x", 0), make("y", 1)], make("z", 2), [], []
    for t in range(14):
        j = t % 2
        old = recs[j]
        if t % 3 == 0:
            held += [old, p]
        seen += [*old, *p]
        k = start + t * step
        recs[j] = make(ws[j], k)
        p = make(ws[1 - j], k + 1)
    result = _vorn.Pipeline().execute(source)
    assert result == [recs, p, held, seen]
    assert [type(x) for x in result[0][0]] == [type(x) for x in recs[0]]


@pytest.mark.parametrize("hold", [True, False])
@pytest.mark.parametrize("literal", ['tuple(a, 1000 + i, "s" + str(i))', '[a, 1000 + i, "s" + str(i)]'])
@pytest.mark.parametrize("store", ["make(i * 1.0, i)", "LITERAL"])
def test_a_record_of_strs_found_through_the_collector_is_never_written_while_held(literal, hold, store):
    # The replaced record waits with its numbers and without its str; Python code that finds it
    # and holds it, or only its numbers, sees them unchanged by the records made after.
    found = []

    def grab(marker):
        for obj in gc.get_objects():
            if type(obj) in (tuple, list) and len(obj) == 3 and obj[0] in (marker, marker + 1.0):
                found.append((obj, list(obj)) if hold else (None, [obj[0], obj[1]]))
        return 0

    pipeline = _vorn.Pipeline()
    pipeline.set_global("grab", grab)
    source = f"""
make = (a, i) => {{ {literal} }}
run = () => {{
  rs = [make(-1.0, 0)]
  for i in range(30) {{
    a = i * 1.0
    rs[0] = {store.replace("LITERAL", literal)}
    if i == 20 {{ grab(19.0) }}
  }}
  rs
}}
run()
"""
    result = execute_without_collections(pipeline, source)
    make = tuple if literal.startswith("tuple") else list
    assert result == [make([29.0, 1029, "s29"])]
    assert found
    for obj, items in found:
        if hold:
            assert list(obj) == items and items[:2] in ([19.0, 1019], [20.0, 1020])
        else:
            assert items in ([19.0, 1019], [20.0, 1020])


# A collection within the run stops tracking the records then alive, which the stores after it
# fill with their items in place.
@pytest.mark.parametrize("during", ["", "\n    if i == 20 { collect() }\n  "])
@pytest.mark.parametrize("literal", ["tuple(a, a + 1.0)", 'tuple(a, i, "s")', "tuple(i, i + 1000)"])
def test_records_made_after_a_collection_are_tracked_as_new_ones_of_any_items(literal, during):
    source = (f"make = (a, i) => {{ {literal} }}\nrun = () => {{\n  rs = [make(0.0, 0), make(1.0, 1)]\n"
              f"  for i in range(40) {{ rs[i % 2] = make(i * 1.0, i){during} }}\n  rs\n}}\nrun()")
    pipeline = _vorn.Pipeline()
    pipeline.set_global("collect", gc.collect)
    for _ in range(3):
        gc.collect()
        result = pipeline.execute(source)
        assert len(result) == 2 and all(gc.is_tracked(record) for record in result)


def test_a_list_with_room_replaced_by_a_returned_list_is_a_new_list_of_its_size():
    # A list that grew and shrank has room a new literal has not: it never takes a step's items.
    source = ("step = (p) => {\n  (x, v) = p\n  [x + v, v]\n}\nrun = () => {\n  a = [1.0, 2.0, 3.0]\n  a.pop()\n"
              "  p = [5.0, 6.0, 7.0]\n  p.pop()\n  xs = [a, [3.0, 4.0]]\n"
              "  for i in range(6) {\n    xs[i % 2] = step(xs[i % 2])\n    p = step(p)\n  }\n  [*xs, p]\n}\nrun()")
    result = _vorn.Pipeline().execute(source)
    assert result == [[7.0, 2.0], [15.0, 4.0], [41.0, 6.0]]
    assert [sys.getsizeof(record) for record in result] == [sys.getsizeof([0.5 * k, 1.0]) for k in range(3)]


def test_records_of_strs_give_back_every_reference():
    # A str the program is given goes into each record: once the run is over and its records
    # gone, none of its references is left, in a record kept or anywhere else.
    word = "".join(["w", "ord"])
    pipeline = _vorn.Pipeline()
    pipeline.set_global("word", word)
    source = ("rec = (w, i) => { tuple(w, i, w) }\nrun = () => {\n  recs = [0, 0]\n  more = [0]\n  p = 0\n"
              "  for i in range(50) {\n    recs[i % 2] = rec(word, 1000 + i)\n    p = rec(word, i)\n"
              "    more[0] = tuple(word, i, word)\n  }\n  recs[0][1] + p[1]\n}\nrun()")
    before = sys.getrefcount(word)
    for _ in range(3):
        assert pipeline.execute(source) == 1048 + 49
    gc.collect()
    assert sys.getrefcount(word) <= before + 1  # the global's own
    del pipeline
    gc.collect()
    assert sys.getrefcount(word) == before - 1
