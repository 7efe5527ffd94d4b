"""The Python pattern classes: construction and its argument rules, tags, reprs, equality
against hashing, hashes that are the same in every process, pickling through
__getstate__/__setstate__, and the docstrings with their text signatures."""
import pickle
import subprocess
import sys

import pytest

from velmor import _vorn

W, L, V = _vorn.PatternWildcard, _vorn.PatternLiteral, _vorn.PatternVar
O, T, S, E = _vorn.PatternOr, _vorn.PatternTuple, _vorn.PatternStruct, _vorn.PatternEnum
CLASSES = [W, L, V, O, T, S, E]
MASK = 2**64 - 1


def siphash13(data):
    """SipHash-1-3 with both keys zero: the reference the native hashes must reproduce."""
    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & MASK

    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def sipround():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & MASK; v1 = rotl(v1, 13) ^ v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & MASK; v3 = rotl(v3, 16) ^ v2
        v0 = (v0 + v3) & MASK; v3 = rotl(v3, 21) ^ v0
        v2 = (v2 + v1) & MASK; v1 = rotl(v1, 17) ^ v2; v2 = rotl(v2, 32)

    tail = len(data) % 8
    for i in range(0, len(data) - tail, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m
        sipround()
        v0 ^= m
    m = int.from_bytes(data[len(data) - tail:] + b"\0" * (7 - tail), "little") | ((len(data) & 0xFF) << 56)
    v3 ^= m
    sipround()
    v0 ^= m
    v2 ^= 0xFF
    for _ in range(3):
        sipround()
    h = v0 ^ v1 ^ v2 ^ v3
    signed = h - 2**64 if h >= 2**63 else h
    return -2 if signed == -1 else signed


def text(s):
    return s.encode() + b"\xff"


# ---- The class table ---------------------------------------------------------------------

TABLE = [
    # object, tag, repr, state
    (W(), 0, "<PatternWildcard>", None),
    (L(-5), 1, "<PatternLiteral -5>", {"value": -5}),
    (L(), 1, "<PatternLiteral None>", {"value": None}),
    (L(b"x"), 1, "<PatternLiteral b'x'>", {"value": b"x"}),
    (V(), 2, "<PatternVar >", {"name": ""}),
    (V("héllo"), 2, "<PatternVar héllo>", {"name": "héllo"}),
    (O((L(1), L(2))), 3, "<PatternOr (<PatternLiteral 1>, <PatternLiteral 2>)>", {"patterns": (L(1), L(2))}),
    (T([V("a"), ("*", "rest")]), 4, "<PatternTuple [<PatternVar a>, ('*', 'rest')]>",
     {"patterns": [V("a"), ("*", "rest")]}),
    (T(), 4, "<PatternTuple None>", {"patterns": None}),
    (S("Point", ["x", "y"]), 5, "<PatternStruct Point>", {"name": "Point", "fields": ["x", "y"], "variant": None}),
    (S("Option", ["value"], "Some"), 5, "<PatternStruct Option.Some>",
     {"name": "Option", "fields": ["value"], "variant": "Some"}),
    (S(name="P", variant=None), 5, "<PatternStruct P>", {"name": "P", "fields": None, "variant": None}),
    (E("Color", "Red"), 6, "<PatternEnum Color.Red>", {"enum_name": "Color", "variant_name": "Red"}),
    (E(), 6, "<PatternEnum .>", {"enum_name": "", "variant_name": ""}),
]


@pytest.mark.parametrize("obj, tag, text_repr, state", TABLE, ids=[row[2] for row in TABLE])
def test_tag_repr_state_and_pickle_round_trip(obj, tag, text_repr, state):
    assert obj.pattern_tag() == tag and type(obj.pattern_tag()) is int
    assert repr(obj) == text_repr
    assert obj.__getstate__() == state
    copy = pickle.loads(pickle.dumps(obj))
    assert type(copy) is type(obj) and copy == obj and repr(copy) == text_repr


def test_classes_are_plain_value_objects_of_the_extension():
    for cls in CLASSES:
        assert cls.__module__ == "velmor._vorn" and cls.__bases__ == (object,)
        assert not hasattr(cls(), "__dict__")
        for attr in ("value", "name", "patterns", "fields", "variant", "enum_name", "variant_name"):
            assert not hasattr(cls(), attr)
    assert [name for name in _vorn.__all__ if name.startswith("Pattern")] == [
        "PatternLiteral", "PatternVar", "PatternWildcard", "PatternOr", "PatternTuple", "PatternStruct", "PatternEnum"]


# ---- Hashes and equality -----------------------------------------------------------------


def test_hashes_are_keyless_siphash_of_the_names():
    assert hash(W()) == 0x12345678
    assert hash(V("x")) == siphash13(text("x"))
    assert hash(V()) == siphash13(text(""))
    assert hash(E("Color", "Red")) == siphash13(text("Color") + text("Red"))
    assert hash(S("P", ["x"])) == siphash13(text("P") + (0).to_bytes(8, "little"))
    assert hash(S("P", ["x"], "A")) == siphash13(text("P") + (1).to_bytes(8, "little") + text("A"))
    assert hash(S("a-rather-longer-struct-name", None)) == siphash13(
        text("a-rather-longer-struct-name") + bytes(8))
    # The classes that hold Python objects hash them with Python.
    assert hash(L(7)) == hash(7) and hash(O((1, 2))) == hash((1, 2)) and hash(T(None)) == hash(None)


def test_hashes_do_not_change_between_processes():
    script = ("from velmor import _vorn as v; print(hash(v.PatternVar('x')), hash(v.PatternEnum('A', 'B')), "
              "hash(v.PatternStruct('P', [], 'V')))")
    runs = {subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                           env={**__import__("os").environ, "PYTHONHASHSEED": seed}).stdout
            for seed in ("1", "2")}
    assert len(runs) == 1
    assert runs.pop().split() == [str(hash(V("x"))), str(hash(E("A", "B"))), str(hash(S("P", [], "V")))]


EQUALITY = [
    # a, b, equal
    (W(), W(), True),
    (V("x"), V("x"), True),
    (V("x"), V("y"), False),
    (V("x"), "x", False),
    (V("x"), W(), False),
    (L(1), L(1.0), True),
    (L(float("nan")), L(float("nan")), False),
    (E("A", "B"), E("A", "B"), True),
    (E("A", "B"), E("A", "C"), False),
    (S("P", ["x"]), S("P", ["x"]), True),
    (S("P", ["x"]), S("P", ["y"]), False),  # unequal, yet hashed alike
    (S("P", ["x"], "A"), S("P", ["x"]), False),
    (S("P", ["x"], "A"), S("P", ["x"], "B"), False),
    (T([V("a")]), T((V("a"),)), False),  # a list and a tuple of the same patterns
    (T((V("a"),)), T((V("a"),)), True),
    (O([L(1)]), T([L(1)]), False),
]


@pytest.mark.parametrize("a, b, equal", EQUALITY, ids=[f"{a!r}-{b!r}" for a, b, _ in EQUALITY])
def test_equality(a, b, equal):
    assert (a == b) is equal and (a != b) is (not equal)
    if equal:
        assert hash(a) == hash(b)


def test_equal_contents_hash_alike_and_struct_fields_take_no_part():
    assert hash(S("P", ["x"])) == hash(S("P", ["y"]))
    assert len({S("P", ["x"]), S("P", ["y"])}) == 2
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        hash(T([V("a")]))
    assert hash(T((V("a"),))) == hash((V("a"),))


def test_subclass_instances_compare_by_contents_and_orderings_are_refused():
    Mine = type("Mine", (V,), {})
    assert Mine("x") == V("x") and V("x") == Mine("x")
    assert Mine("x").pattern_tag() == 2
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(V("a"), op)(V("b")) is NotImplemented
    with pytest.raises(TypeError):
        V("a") < V("b")


def test_errors_of_stored_objects_propagate():
    class Bad:
        def __eq__(self, other):
            raise ValueError("no eq")

        def __repr__(self):
            raise KeyError("no repr")

        __hash__ = object.__hash__

    with pytest.raises(ValueError, match="no eq"):
        L(Bad()) == L(1)
    with pytest.raises(ValueError, match="no eq"):
        L(Bad()) != L(1)
    with pytest.raises(KeyError, match="no repr"):
        repr(L(Bad()))


def test_deeply_nested_patterns_fail_cleanly_and_free_without_recursion():
    deep, twin = W(), W()
    for _ in range(100_000):
        deep, twin = T((deep,)), T((twin,))
    for action in (repr, hash, lambda p: p == twin, lambda p: p != twin):
        with pytest.raises(RecursionError):
            action(deep)
    del deep, twin  # freed through the trashcan: no crash


def test_a_pattern_holding_itself_is_collected():
    import gc
    import weakref

    class Holder(list):
        pass

    items = Holder()
    p = T(items)
    items.append(p)
    ref = weakref.ref(items)
    del items, p
    gc.collect()
    assert ref() is None


# ---- Construction and state --------------------------------------------------------------


@pytest.mark.parametrize("make, argument", [
    (lambda: V(3), "name"),
    (lambda: V(name=b"x"), "name"),
    (lambda: S(1), "name"),
    (lambda: S("P", [], 5), "variant"),
    (lambda: E(1, "x"), "enum_name"),
    (lambda: E("A", variant_name=None), "variant_name"),
])
def test_text_arguments_must_be_str(make, argument):
    with pytest.raises(TypeError, match=argument):
        make()


def test_arguments_by_position_or_keyword():
    assert S(name="P", fields=["x"], variant="A") == S("P", ["x"], "A")
    assert E(variant_name="R", enum_name="C") == E("C", "R")
    assert L(value=[1]).__getstate__() == {"value": [1]}
    with pytest.raises(TypeError):
        W(1)
    with pytest.raises(TypeError):
        V("a", "b")


def test_setstate_applies_keys_in_order_and_checks_them():
    p = S("P", ["x"], "A")
    assert p.__setstate__({"name": "Q", "fields": ("y",)}) is None
    assert p.__getstate__() == {"name": "Q", "fields": ("y",), "variant": None}
    with pytest.raises(TypeError):
        p.__setstate__({"name": "R", "fields": [], "variant": 3})
    assert repr(p) == "<PatternStruct R>"  # the keys before the bad one stay applied
    e = E("A", "B")
    with pytest.raises(KeyError):
        e.__setstate__({"enum_name": "C"})
    assert repr(e) == "<PatternEnum C.B>"
    with pytest.raises(TypeError):
        V().__setstate__([("name", "x")])
    with pytest.raises(TypeError):
        V().__setstate__({"name": 1})
    with pytest.raises(KeyError):
        L().__setstate__({})
    V().__setstate__(type("D", (dict,), {})(name="z"))  # a dict subclass counts
    assert W().__setstate__(12) is None


class CountedWildcard(W):
    calls = []

    def __setstate__(self, state):
        CountedWildcard.calls.append(state)


def test_wildcard_round_trips_without_setstate():
    copy = pickle.loads(pickle.dumps(CountedWildcard()))
    assert isinstance(copy, CountedWildcard) and CountedWildcard.calls == []


def test_docstrings_and_text_signatures():
    assert W.__doc__ == "Pattern that matches anything without capturing."
    assert W.__text_signature__ == "()"
    assert L.__text_signature__ == "(value=None)"
    assert V.__text_signature__ == "(name=...)"
    assert O.__doc__ == "Pattern that matches any of multiple patterns."
    assert T.__doc__ == "Pattern that matches and destructures tuples/lists: (a, b) or (a, *rest, b)"
    assert E.__text_signature__ == "(enum_name=..., variant_name=...)"
    assert S.__text_signature__ == "(name=..., fields=None, variant=None)"
    assert S.__doc__ == (
        "Pattern that matches a struct instance and destructures its fields.\n\n"
        "`variant` is `Some` when the pattern targets a union variant\n"
        "(`Option.Some{value}`), and `None` for plain struct patterns\n"
        "(`Point{x, y}`). The runtime matches against the qualified name\n"
        "`\"{name}.{variant}\"` when `variant` is set.")
    for cls in CLASSES:
        assert cls.__getstate__.__text_signature__ == "($self)"
        assert cls.pattern_tag.__text_signature__ == "($self)"
    assert V.__setstate__.__text_signature__ == "($self, state)"
    assert W.__setstate__.__text_signature__ == "($self, _state)"
