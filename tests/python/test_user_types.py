"""User types at run time: struct, trait, enum and union declarations, construction (positional,
keywords, defaults, init, abstract types), method calls (fields, methods, static methods, super,
union methods), struct operator methods, the enum and union objects Python sees, and the texts
of every malformed declaration."""
import gc

import pytest

from velmor import _vorn

MAKE_STRUCT, MAKE_TRAIT, MAKE_ENUM, MAKE_UNION, HALT = 83, 84, 85, 98, 86


@pytest.fixture
def p():
    return _vorn.Pipeline()


def error_of(p, source):
    """The kind and message of the error a request stops with."""
    with pytest.raises(BaseException):
        p.execute(source)
    context = p.get_last_error_context()
    return context["error_type"], context["message"]


def run_declaration(op, constant):
    return _vorn.VM().execute_simple(((op, 0), (HALT, 0)), (constant,))


def declaration_error(op, constant):
    with pytest.raises(BaseException) as info:
        run_declaration(op, constant)
    return type(info.value).__name__, str(info.value)


def code(name="m"):
    return _vorn.CodeObject(((39, 0), (63, 0)), (None,), (), 1, ("self",), {"self": 0}, 1, (), name, (), -1)


POINT = """
struct Point {
  x
  y = 5
  sum(self) => { 1 }
}
"""


# ---- Construction ---------------------------------------------------------------------------


@pytest.mark.parametrize("call, shown", [
    ("Point(1)", "Point(x=1, y=5)"),
    ("Point(1, 2)", "Point(x=1, y=2)"),
    ("Point(y=2, x=7)", "Point(x=7, y=2)"),
    ("Point(7, y=2)", "Point(x=7, y=2)"),
    ("Point(x=7)", "Point(x=7, y=5)"),
])
def test_construction_binds_positions_keywords_and_defaults(p, call, shown):
    p.execute(POINT)
    assert repr(p.execute(call)) == shown


@pytest.mark.parametrize("call, error", [
    ("Point()", ("TypeError", "Point() missing 1 required argument(s)")),
    ("Point(1, 2, 3)", ("TypeError", "Point() takes 2 argument(s) but 3 were given")),
    ("Point(1, 2, y=3)", ("TypeError", "Point() got multiple values for argument 'y'")),
    ("Point(1, 2, 3, y=3)", ("TypeError", "Point() takes 2 argument(s) but 3 were given")),
    ("Point(1, z=3)", ("TypeError", "Point() got an unexpected keyword argument 'z'")),
    ("Point(y=3)", ("TypeError", "Point() missing required argument: 'x'")),
    ("Point(x=None)", ("TypeError", "Point() missing required argument: 'x'")),
])
def test_construction_errors(p, call, error):
    p.execute(POINT)
    assert error_of(p, call) == error
    # Nothing half-built is left behind.
    assert p._debug_struct_slots() == []


def test_init_runs_on_the_new_instance_and_its_result_is_dropped(p):
    p.execute("""
log = []
struct Box {
  v = 0
  init(self) => { log.append(self); 99 }
}
b = Box(3)
""")
    log = p.get_global("log")
    assert [repr(x) for x in log] == ["Box(v=3)"]
    assert repr(p.get_global("b")) == "Box(v=3)"


def test_live_instances_are_listed_and_released(p):
    p.execute(POINT + "keep = Point(1)\nPoint(2).sum()")
    slots = p._debug_struct_slots()
    assert [name for _, _, name in slots] == ["Point"]
    p.execute("keep = None")
    assert p._debug_struct_slots() == []


# ---- Methods and super ----------------------------------------------------------------------


def test_methods_static_methods_and_fields_holding_functions(p):
    p.execute("""
struct Counter {
  step = 1
  f = (x) => { x * 10 }
  twice(self, n) => { n + n }
  @static make() => { Counter(2) }
}
c = Counter()
""")
    assert p.execute("c.twice(4)") == 8
    assert repr(p.execute("Counter.make()")) == "Counter(step=2, f=<VMFunction <lambda>>)"
    # A field holding a function is called without the receiver.
    assert p.execute("c.f(3)") == 30
    assert error_of(p, "c.nope()") == ("RuntimeError", "'Counter' has no attribute 'nope'")
    assert error_of(p, "c.twise(1)") == ("RuntimeError", "'Counter' has no attribute 'twise'. Did you mean 'twice'?")
    assert error_of(p, "Counter.nope()") == ("RuntimeError", "'Counter' has no attribute 'nope'")
    # An instance method read from the type is no suggestion for itself.
    assert error_of(p, "Counter.twice") == ("RuntimeError", "'Counter' has no attribute 'twice'")


def test_super_walks_on_from_the_type_that_supplied_the_method(p):
    p.execute("""
struct A { who(self) => { "A" } }
struct B extends(A) { who(self) => { "B>" + super.who() } }
struct C extends(B) { who(self) => { "C>" + super.who() } }
""")
    assert p.execute("C().who()") == "C>B>A"
    assert error_of(p, "struct D extends(A) { x(self) => { super.nope() } }\nD().x()") == \
        ("RuntimeError", "super has no method 'nope'")


def test_an_inherited_init_gets_super_after_its_owner(p):
    p.execute("""
trace = []
struct Root { init(self) => { trace.append("root") } }
struct Parent extends(Root) { init(self) => { trace.append("parent"); super.init() } }
struct Child extends(Parent) { n = 1 }
Child()
""")
    assert p.get_global("trace") == ["parent", "root"]


def test_union_unit_variant_reaches_the_union_methods(p):
    p.execute("union Shape { Circle(r); Empty\n  area(self) => { 42 } }")
    shape = p.get_global("Shape")
    p.set_global("e", shape.Empty)
    assert p.execute("e.area()") == 42
    assert shape.Empty.area() == 42
    assert repr(shape.Empty.area) == "<BoundVelmorMethod>"


# ---- Declarations ---------------------------------------------------------------------------


def test_struct_type_object(p):
    p.execute(POINT + "struct Origin { @static zero() => { 0 } }")
    point = p.get_global("Point")
    assert isinstance(point, _vorn.VelmorStructType)
    assert repr(point) == "<struct 'Point'>" and point.__name__ == "Point"
    origin = p.get_global("Origin")
    assert dir(origin) == ["zero"] and origin.zero() == 0
    with pytest.raises(AttributeError, match=r"^<struct 'Origin'> has no attribute 'zeri'. Did you mean 'zero'\?$"):
        origin.zeri
    # Called from Python: a detached instance, with the Python-side texts.
    assert repr(point(1)) == "Point(x=1, y=5)"
    for args, kwargs, text in [((1, 2, 3), {}, "Point() takes at most 2 argument(s) (3 given)"),
                               ((1,), {"x": 2}, "Point() got multiple values for argument 'x'"),
                               ((1,), {"z": 2}, "Point() got unexpected keyword argument 'z'"),
                               ((), {}, "Point() missing required argument: 'x'")]:
        with pytest.raises(TypeError) as info:
            point(*args, **kwargs)
        assert str(info.value) == text


def test_redeclaring_a_struct_shadows_the_old_type_object(p):
    p.execute(POINT)
    old = p.get_global("Point")
    assert old.current_declaration() is None
    p.execute(POINT)
    assert p.get_global("Point") is not old
    assert p.get_global("Point").shape_signature() == old.shape_signature()


@pytest.mark.parametrize("source, error", [
    ("struct A { x }\nstruct B extends(A) { x }", "Struct 'B' redefines inherited field 'x'"),
    ("struct B extends(Nope) { x }", "Unknown base struct 'Nope'"),
    ("struct Base { x }\nstruct A extends(Base) { y }\nstruct B extends(Base, A) { z }",
     "Cannot create a consistent MRO for 'B': C3 linearization failed"),
    ("struct S implements(Missing) { x }", "Trait 'Missing' not found"),
    ("trait T { @abstract b(self)\n @abstract a(self) }\nstruct S implements(T) { x }", "struct 'S' must implement abstract method(s): a, b"),
])
def test_declaration_errors(p, source, error):
    assert error_of(p, source) == ("RuntimeError", error)


def test_abstract_struct_refuses_instances(p):
    p.execute("struct S { x = 1\n  @abstract b(self)\n  @abstract a(self) }")
    assert error_of(p, "S()") == ("RuntimeError", "cannot instantiate abstract struct 'S' (unimplemented: 'a', 'b')")
    with pytest.raises(TypeError, match=r"^Cannot instantiate 'S': unresolved abstract method\(s\): "):
        p.get_global("S")()


def test_traits_compose_and_are_published(p):
    p.execute("""
trait Named { name(self) => { "named" }
  describe(self) => { "a thing" } }
trait Loud extends(Named) { shout(self) => { "HEY" } }
struct Dog implements(Loud) { age = 3
  describe(self) => { "a dog" } }
d = Dog()
""")
    assert [p.execute(s) for s in ["d.name()", "d.shout()", "d.describe()"]] == ["named", "HEY", "a dog"]
    traits = p.get_global("__traits__")
    assert list(traits) == ["Named", "Loud"]
    assert traits["Loud"]["extends"] == ["Named"] and traits["Loud"]["fields"] == []
    assert list(traits["Named"]["methods"]) == ["name", "describe"]
    p.execute("trait Named { other(self) => { 1 } }")
    assert list(p.get_global("__traits__")) == ["Named", "Loud"]


def test_enum_objects(p):
    p.execute("enum Color { Red; Green }")
    color = p.get_global("Color")
    assert repr(color) == "<enum 'Color'>" and str(color) == "Color"
    red, again = color.Red, color.Red
    assert isinstance(red, _vorn.VelmorEnumVariant) and red is not again
    assert str(red) == "Color.Red" and red == again and hash(red) == hash(again)
    assert red != "Color.Red" and red != color.Green
    assert (red.enum_name, red.variant_name) == ("Color", "Red")
    with pytest.raises(AttributeError, match=r"^enum 'Color' has no variant 'Blue'$"):
        color.Blue
    with pytest.raises(AttributeError, match=r"^'Color.Red' has no attribute 'x'$"):
        red.x


def test_union_objects(p):
    p.execute("union Shape { Circle(r); Empty }\nunion Box[T] { Full(item: T ); Nothing }")
    shape = p.get_global("Shape")
    assert repr(shape) == "<union 'Shape'>" and str(shape) == "Shape"
    assert shape.variants() == ["Circle", "Empty"]
    assert isinstance(shape.Circle, _vorn.VelmorStructType) and repr(shape.Circle) == "<struct 'Shape.Circle'>"
    assert isinstance(shape.Empty, _vorn.VelmorEnumVariant) and str(shape.Empty) == "Shape.Empty"
    assert shape.Circle is shape.Circle
    with pytest.raises(AttributeError, match=r"^union 'Shape' has no variant 'Triangle'$"):
        shape.Triangle
    box = p.get_global("Box")
    assert repr(box) == "<union 'Box[T]'>"
    assert repr(p.execute("Shape.Circle(2)")) == "Shape.Circle(r=2)"


@pytest.mark.parametrize("argument, expected", [
    ("Box.Full(5)", "ok"),
    ("Box.Nothing", "ok"),
    ("Pair.Two(1, 'x')", "ok"),
    ("Box.Full('s')", "TypeError: typed parameter expects 'Box[int]' but a payload field has the wrong type"),
    ("Pair.Two('x', 1)", "TypeError: typed parameter expects 'Pair[int, str]' but a payload field has the wrong type"),
])
def test_generic_parameters_check_payloads_against_the_type_arguments(p, argument, expected):
    # A payload field typed by a type parameter is checked against that parameter's argument.
    p.execute("union Box[T] { Full(item: T); Nothing }\nunion Pair[A, B] { Two(a: A, b: B) }\n"
              "f = (b: Box[int]) => { 'ok' }\ng = (q: Pair[int, str]) => { 'ok' }")
    call = ("g(" if argument.startswith("Pair") else "f(") + argument + ")"
    try:
        got = p.execute(call)
    except RuntimeError as e:
        got = str(e).splitlines()[0]
    assert got == expected


BAD_CONSTANTS = [
    (MAKE_STRUCT, ["P"], "MakeStruct: bad constant: 'list' object is not an instance of 'tuple'"),
    (MAKE_STRUCT, None, "MakeStruct: bad constant: 'None' is not an instance of 'tuple'"),
    (MAKE_TRAIT, 3, "MakeTrait: bad constant: 'int' object is not an instance of 'tuple'"),
    (MAKE_ENUM, "E", "MakeEnum: bad constant: 'str' object is not an instance of 'tuple'"),
    (MAKE_UNION, {}, "MakeUnion: bad constant: 'dict' object is not an instance of 'tuple'"),
    (MAKE_STRUCT, ("P",), "IndexError: tuple index out of range"),
    (MAKE_STRUCT, ("P", (["x", False],), 0), "'list' object is not an instance of 'tuple'"),
    (MAKE_STRUCT, (1, (), 0), "TypeError: 'int' object is not an instance of 'str'"),
    (MAKE_STRUCT, ("P", (), 0, [("m", 5)]), "Expected CodeObject: 'int' object is not an instance of 'CodeObject'"),
    (MAKE_STRUCT, ("P", (), 0, [["m", None]]), "'list' object is not an instance of 'tuple'"),
    (MAKE_ENUM, ("E", ["A"]), "'list' object is not an instance of 'tuple'"),
    (MAKE_UNION, ("U", ()), "MakeUnion: expected (name, type_params, variants) tuple"),
    (MAKE_UNION, ("U", (), (["A", ()],)), "MakeUnion: bad variant: 'list' object is not an instance of 'tuple'"),
    (MAKE_UNION, ("U", (), (("A",),)), "MakeUnion: variant tuple too small"),
    (MAKE_UNION, ("U", (), (("A", ["x"]),)), "MakeUnion: bad fields: 'list' object is not an instance of 'tuple'"),
    (MAKE_UNION, ("U", (), (("A", ()), ("A", ("x",)))), "ValueError: union 'U': duplicate variant 'A'"),
    (MAKE_UNION, ("U", (), (("A", ()),), [("A", code("A"))]),
     "ValueError: union 'U': method 'A' collides with a variant of the same name"),
    (MAKE_UNION, ("U", (), (), [("m", 1)]), "Expected CodeObject: 'int' object is not an instance of 'CodeObject'"),
]


@pytest.mark.parametrize("op, constant, text", BAD_CONSTANTS)
def test_malformed_declarations(op, constant, text):
    kind, message = declaration_error(op, constant)
    assert message == text
    assert kind == ("TypeError" if text.startswith("Expected CodeObject") else "RuntimeError")


def test_declarations_through_execute_simple():
    """A struct declared by hand-made code is bound in the context's globals as a usable type:
    the one default popped from the stack belongs to the field flagged with one."""

    class Context:
        globals = {}

    vm = _vorn.VM()
    vm.set_context(Context())
    assert vm.execute_simple(((39, 0), (MAKE_STRUCT, 1), (HALT, 0)),
                             (7, ("P", (("a", False), ("b", True, "int")), 1))) is None
    point = Context.globals["P"]
    assert isinstance(point, _vorn.VelmorStructType)
    assert repr(vm.execute_simple(((39, 0), (39, 1), (59, 1), (HALT, 0)), (point, 1))) == "P(a=1, b=7)"
    assert repr(point(1)) == "P(a=1, b=7)"
    vm.execute_simple(((MAKE_ENUM, 0), (MAKE_UNION, 1), (HALT, 0)), (("E", ("A",)), ("U", (), (("V", ()),))))
    assert repr(Context.globals["E"]) == "<enum 'E'>" and repr(Context.globals["U"]) == "<union 'U'>"


def test_struct_fields_may_come_as_a_list():
    """The unified compiler hands a struct's fields over as a list, the pure one as a tuple."""

    class Context:
        globals = {}

    vm = _vorn.VM()
    vm.set_context(Context())
    vm.execute_simple(((39, 0), (MAKE_STRUCT, 1), (HALT, 0)), (7, ("Q", [("a", False), ("b", True)], 1)))
    assert repr(Context.globals["Q"](1)) == "Q(a=1, b=7)"


# ---- Operator methods -----------------------------------------------------------------------


OPERATORS = """
struct V {
  n = 0
  op +(self, other) => { "add" }
  op -(self) => { "neg" }
  op ==(self, other) => { "eq" }
  op <(self, other) => { "lt" }
  op >(self, other) => { "gt" }
}
struct Plain { n = 0 }
v = V()
"""


@pytest.mark.parametrize("expression, result", [
    ("v + 1", "add"),
    ("1 + v", "add"),
    ("-v", "neg"),
    ("v == 2", "eq"),
    ("v < 2", "lt"),
    ("v > 2", "gt"),
])
def test_operator_methods(p, expression, result):
    p.execute(OPERATORS)
    assert p.execute(expression) == result


def test_operators_without_methods(p):
    p.execute(OPERATORS)
    assert error_of(p, "+Plain()") == ("TypeError", "bad operand type for unary +: struct")
    assert p.execute("Plain() == Plain()") is True
    kind, _ = error_of(p, "Plain() + 1")
    assert kind == "TypeError"


# ---- Proxies --------------------------------------------------------------------------------


def test_proxy_reads_fields_and_binds_methods(p):
    p.execute(POINT + "pt = Point(1, 2)")
    pt = p.get_global("pt")
    assert (pt.x, pt.y) == (1, 2)
    assert repr(pt.sum) == "<BoundVelmorMethod>" and pt.sum() == 1
    assert sorted(dir(pt)) == ["sum", "x", "y"]
    with pytest.raises(AttributeError, match=r"^'Point' has no attribute 'sun'. Did you mean 'sum'\?$"):
        pt.sun
    # A write through the proxy reaches the instance the VM holds.
    pt.x = 10
    assert p.execute("pt.sum() + 0") == 1 and repr(p.get_global("pt")) == "Point(x=10, y=2)"


def test_proxy_writes_refused(p):
    p.execute(POINT + "pt = Point(1, 2)")
    pt = p.get_global("pt")
    with pytest.raises(AttributeError, match=r"^'Point' has no field 'z'$"):
        pt.z = 1
    with pytest.raises(AttributeError, match=r"^can't delete attribute$"):
        del pt.x
    hash(pt)
    with pytest.raises(TypeError, match=r"^cannot mutate 'Point' after it has been hashed \(used as dict/set key\)$"):
        pt.x = 3
    # The registry remembers: a later proxy of the same instance is frozen too.
    with pytest.raises(TypeError, match="after it has been hashed"):
        p.get_global("pt").y = 3


def test_proxy_writes_check_declared_field_types_as_the_vm_does(p):
    p.execute("struct T { x: int\n y: float = 0.5 }\nt = T(1)")
    t = p.get_global("t")
    with pytest.raises(TypeError, match=r"^field 'x' of 'T' expects 'int' but got 'str'$"):
        t.x = "no"
    assert p.execute("t.x") == 1 and repr(t) == "T(x=1, y=0.5)", "a refused write changes nothing"
    t.y = 2
    assert p.execute("t.y") == 2.0 and type(p.execute("t.y")) is float
    t.x = 7
    assert p.execute("t.x") == 7


def test_proxy_equality_and_hashing(p):
    p.execute(POINT + """
struct Eq { v = 0
  op ==(self, other) => { True } }
struct Hashed { v = 0
  op ==(self, other) => { True }
  op_hash(self) => { 7 } }
""")
    a, b = p.execute("[Point(1, 2), Point(1, 2)]")
    assert a == b and not (a != b) and hash(a) == hash(b) and a != p.execute("Point(1, 3)")
    with pytest.raises(TypeError, match=r"^unhashable type: 'Eq' \(defines op_eq without op_hash\)$"):
        hash(p.execute("Eq()"))
    assert hash(p.execute("Hashed()")) == 7
    assert p.execute("Eq()") == 5


def test_proxy_operators_call_the_struct_methods_struct_first(p):
    p.execute("""
struct V { n = 0
  op -(self, other) => { [self, other] }
  op_neg(self) => { "neg" }
  op_in(self, item) => { item == 3 } }
struct Plain { n = 0 }
""")
    v, plain = p.execute("[V(1), Plain()]")
    assert [repr(x) for x in v - 5] == ["V(n=1)", "5"]
    assert [repr(x) for x in 5 - v] == ["V(n=1)", "5"]  # the struct comes first also on the right
    assert -v == "neg" and 3 in v and 4 not in v
    with pytest.raises(TypeError, match=r"^bad operand type for unary op: 'Plain'$"):
        -plain
    with pytest.raises(TypeError, match=r"^argument of type 'Plain' is not iterable$"):
        1 in plain
    with pytest.raises(TypeError):
        plain + 1


def test_proxies_in_containers_show_compare_and_hash_the_live_instance():
    p = _vorn.Pipeline()
    p.execute("""
struct Job { name
  done = False }
struct Team { members }
jobs = [Job("a"), Job("b")]
for j in jobs { j.done = True }
team = Team([Job("c")])
team.members[0].done = True
""")
    assert p.execute("str(jobs)") == "[Job(name='a', done=True), Job(name='b', done=True)]"
    assert p.execute("str(team)") == "Team(members=[Job(name='c', done=True)])"
    assert p.execute('Job("a", True) in jobs') is True
    assert p.execute('Job("a") in jobs') is False
    jobs = p.get_global("jobs")
    done = p.execute('Job("a", True)')
    assert jobs[0] == done and hash(jobs[0]) == hash(done)
    # Once the registry is gone, a proxy answers from the copy it was made with.
    del p, done
    gc.collect()
    assert repr(jobs) == "[Job(name='a', done=False), Job(name='b', done=False)]"


def test_items_read_by_index_keep_their_kind_and_give_back_every_count(p):
    # A list item read at an index in a loop: a proxy anchored here is its instance's word, and
    # everything else (a hashed proxy, another pipeline's, a float, a wide int) is converted
    # as any value from Python is. The instances' counts all come back once the list goes.
    other = _vorn.Pipeline()
    other.execute("struct P { x\n  get(self) => { self.x } }")
    p.execute("struct P { x\n  get(self) => { self.x } }\nkept = P(1)\nmarked = P(2)")
    marked = p.get_global("marked")
    hash(marked)
    p.set_global("items", [p.get_global("kept"), marked, other.execute("P(3)"), 2.5, 2**70, "s"])
    p.execute("""
read = (xs, k) => {
  out = []
  for round in range(k) {
    for i in range(len(xs)) { out.append(xs[i]) }
    for i in range(3) { out.append(xs[i].get()) }
  }
  out
}
""")
    out = p.execute("read(items, 40)")
    assert [str(v) for v in out[:9]] == ["P(x=1)", "P(x=2)", "P(x=3)", "2.5", str(2**70), "s", "1", "2", "3"]
    assert out == out[:9] * 40
    del out, marked
    p.execute("kept = None\nmarked = None\nitems = None")
    gc.collect()
    assert p._debug_struct_slots() == []


def test_proxies_answer_for_their_type_as_it_stood_when_they_were_made(p):
    p.execute("struct P { x\n  who(self) => { 'p' } }\nstruct Q { y\n  who(self) => { 'q' } }")
    mixed = p.execute("[P(1), Q(2), P(3)]")
    assert [repr(o) for o in mixed] == ["P(x=1)", "Q(y=2)", "P(x=3)"]
    assert [o.who() for o in mixed] == ["p", "q", "p"]
    # Redefined while an instance lives (a new record beside the old one), then again with none
    # left (the record replaced where it stands).
    old = mixed[0]
    del mixed
    p.execute("struct P { a\n  who(self) => { 'second' } }")
    second = p.execute("P(1)")
    assert (repr(old), old.who(), repr(second), second.who()) == ("P(x=1)", "p", "P(a=1)", "second")
    del old, second
    assert p._debug_struct_slots() == []
    p.execute("struct P { b = 2\n  who(self) => { 'third' }\n  @static make() => { 0 } }")
    third = p.execute("P(1)")
    assert (repr(third), third.who(), third.make()) == ("P(b=1)", "third", 0)
    assert dir(third) == ["b", "make", "who"]
    with pytest.raises(AttributeError, match="'P' has no attribute 'a'"):
        third.a
    assert p.execute("P(5)") != third and p.execute("P(1)") == third


def test_a_collection_leaves_the_methods_the_proxies_of_a_type_share(p):
    p.execute("struct P { x\n  twice(self) => { self.x * 2 }\n  @static unit() => { 1 } }")
    proxies = p.execute("[*map((k) => { P(k) }, range(40))]")
    gc.collect()
    assert [q.twice() + q.unit() for q in proxies] == [2 * k + 1 for k in range(40)]


@pytest.mark.parametrize("write", [
    lambda proxy, value: setattr(proxy, "x", value),
    lambda proxy, value: proxy.__setstate__([value, 2.5]),
], ids=["field", "setstate"])
def test_a_cycle_written_into_a_proxy_of_plain_fields_is_collected(write):
    freed = []

    class Mark:
        def __del__(self):
            freed.append(True)

    p = _vorn.Pipeline()
    kept = p.execute("struct P { x = 1\n  y = 2.5 }\nP()")
    del p  # the proxy's own copy is all there is: the cycle is the collector's to find
    gc.collect()
    write(kept, [kept, Mark()])
    del kept
    gc.collect()
    assert freed == [True]


def test_proxies_of_two_pipelines_met_in_turn_each_reach_their_own_registry():
    a, b = _vorn.Pipeline(), _vorn.Pipeline()
    for q, name in ((a, "A"), (b, "B")):
        q.execute(f"struct P {{ x\n  who(self) => {{ '{name}' }} }}\nkept = P(0)")
    ka, kb = a.get_global("kept"), b.get_global("kept")
    mixed = [q.execute(f"P({k})") for k in range(3) for q in (a, b)]
    ka.x, kb.x = 1, 2
    assert [o.who() for o in mixed] == ["A", "B"] * 3 and [o.x for o in mixed] == [0, 0, 1, 1, 2, 2]
    assert (a.execute("kept.x"), b.execute("kept.x")) == (1, 2)
    del mixed
    assert len(a._debug_struct_slots()) == len(b._debug_struct_slots()) == 1
    # A proxy outliving its pipeline answers from its copy; the other still reaches its own.
    del b
    gc.collect()
    assert kb.x == 2 and repr(kb) == "P(x=2)"
    ka.x = 3
    assert a.execute("kept.x") == 3
    a.execute("kept = None")
    del ka
    assert a._debug_struct_slots() == []


# ---- Methods read as values -----------------------------------------------------------------


def test_a_method_read_off_an_instance_keeps_its_receiver(p):
    p.execute("struct P { x\n get(self, k = 0) => { [self.x, k] } }\nm = P(1).get")
    assert repr(p.get_global("m")) == "<BoundVelmorMethod>"
    assert p.execute("m(2)") == [1, 2]
    assert p.execute("m()") == [1, 0]
    assert p.execute("m(k=3)") == [1, 3]
    assert p.execute("P(1).get(k=2)") == [1, 2]
    assert p.execute("[*map(P(4).get, [5])]") == [[4, 5]]  # called from Python
    assert p.get_global("m")(6) == [1, 6]


# ---- Enum redeclaration ---------------------------------------------------------------------


def test_redeclaring_an_enum_keeps_every_variant(p, capsys):
    p.execute("enum Color { Red; Green }\nold = Color.Red\nenum Color { Blue; Red }\nprint(Color.Red, Color.Blue)")
    assert capsys.readouterr().out == "Color.Red Color.Blue\n"
    assert p.execute("old == Color.Red") is True
    assert p.execute("old == Color.Blue") is False


CHILD = "struct A { name: str\n  bal: float = 0.0 }\nstruct S extends(A) { rate: float = 1.0 }\n"


def test_a_child_struct_with_typed_fields_takes_positions_in_construction_order(p):
    assert repr(p.execute(CHILD + 'S("cy", 500, rate=2.0)')) == "S(name='cy', bal=500.0, rate=2.0)"
    call = len(CHILD) + len("x = 1\n")
    with pytest.raises(RuntimeError) as info:
        p.execute(CHILD + 'x = 1\nS("cy", "lots")')
    assert str(info.value) == f"@at:{call} E300: argument 'bal' of 'S' expects 'float' but got 'str'"
