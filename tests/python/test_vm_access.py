"""Item, membership, identity, truth, type-of and type-check instructions run from hand-written
bytecode through VM.execute_simple: their results as Python sees them, and their failures as
the Python exceptions of the same kind."""
import pytest

from velmor import _vorn

GETATTR, GETITEM, SETITEM, IN, NOT_IN, IS, IS_NOT, TO_BOOL, TYPE_OF = 22, 24, 25, 33, 34, 35, 36, 37, 38
LOAD_CONST, DUP_TOP, HALT, CHECK_TYPE, CHECK_CALLABLE = 39, 46, 86, 100, 112
INT, FLOAT, STR, BOOL, NONE, LIST, DICT, SET, TUPLE = range(9)

VM = _vorn.VM()


def run(*instructions, constants=()):
    return VM.execute_simple((*instructions, (HALT, 0)), tuple(constants))


class Box:
    pass


@pytest.mark.parametrize("container, key, expected", [
    ([10, 20, 30], -1, 30),
    ((1, "b"), 1, "b"),
    ({"k": [1]}, "k", [1]),
    ({2: "two"}, 2, "two"),
    ("word", 1, "o"),
    (range(10, 20), 3, 13),
])
def test_get_item(container, key, expected):
    assert run((LOAD_CONST, 0), (LOAD_CONST, 1), (GETITEM, 0), constants=(container, key)) == expected


def test_slice_form_reads_start_stop_and_step_none_for_nil():
    sliced = run((LOAD_CONST, 0), (LOAD_CONST, 1), (LOAD_CONST, 2), (LOAD_CONST, 2), (GETITEM, 1),
                 constants=([1, 2, 3, 4], 1, None))
    assert sliced == [2, 3, 4]


@pytest.mark.parametrize("container, key, exception, text", [
    ([1], 4, IndexError, "list index out of range"),
    ({"a": 1}, "b", KeyError, "'b'"),
    ([1], "x", TypeError, "list indices must be integers or slices, not str"),
])
def test_get_item_failures_keep_pythons_kind_and_text(container, key, exception, text):
    with pytest.raises(exception) as raised:
        run((LOAD_CONST, 0), (LOAD_CONST, 1), (GETITEM, 0), constants=(container, key))
    assert raised.value.args == (text,)


def test_set_item_stores_into_the_callers_objects():
    target, table = [0, 0], {}
    run((LOAD_CONST, 0), (LOAD_CONST, 1), (LOAD_CONST, 2), (SETITEM, 0),
        (LOAD_CONST, 3), (LOAD_CONST, 4), (LOAD_CONST, 0), (SETITEM, 0),
        constants=(target, -1, 5, table, "t"))
    assert target == [0, 5] and table == {"t": [0, 5]}
    with pytest.raises(TypeError):
        run((LOAD_CONST, 0), (LOAD_CONST, 1), (LOAD_CONST, 1), (SETITEM, 0), constants=("abc", 0))


@pytest.mark.parametrize("op, item, container, expected", [
    (IN, 2, [1, 2], True),
    (NOT_IN, 2, [1, 2], False),
    (IN, "a", {"a": 0}, True),
    (IN, 3, frozenset([1]), False),
    (NOT_IN, "z", "abc", True),
])
def test_membership(op, item, container, expected):
    assert run((LOAD_CONST, 0), (LOAD_CONST, 1), (op, 0), constants=(item, container)) is expected


class Shouting(str):
    def __contains__(self, item):
        return item.upper() in str(self)


# One byte a character and wider kinds on either side, empty and longer needles, a partial match
# before the real one, a NUL, and str subclasses, whose own test runs.
@pytest.mark.parametrize("item, container", [
    ("o", "word"), ("", ""), ("", "ab"), ("ab", "a"), ("aab", "aaab"), ("aab", "abab"), ("\x00", "a\x00b"),
    ("é", "café"), ("e", "caf\xe9"), ("ф", "фыва"), ("ыв", "фыва"), ("a", "ф"), ("ф", "abc"), ("😀", "a😀b"),
    ("b", "a😀b"), ("a", Shouting("A")), (Shouting("a"), "cat"),
])
def test_a_str_in_a_str_answers_as_python_does(item, container):
    for op, expected in ((IN, item in container), (NOT_IN, item not in container)):
        assert run((LOAD_CONST, 0), (LOAD_CONST, 1), (op, 0), constants=(item, container)) is expected


def test_a_str_in_a_str_refuses_what_python_refuses():
    with pytest.raises(TypeError, match="'in <string>' requires string as left operand, not int"):
        run((LOAD_CONST, 0), (LOAD_CONST, 1), (IN, 0), constants=(3, "abc"))


class Uncomparable:
    __hash__ = object.__hash__

    def __eq__(self, other):
        raise ValueError("no comparison here")


class Picky(list):
    def __contains__(self, item):
        return item == "picked"


# Items that are objects and numbers, equal but not identical, nested, and a list subclass,
# whose own test runs.
@pytest.mark.parametrize("item, container", [
    (2, [1, 2]), (3, (1, 2)), ("b", ["a", "b"]), ("b", ("a",)), (2.0, [1, 2]), ([1], [[1], 2]), ((1,), [(1,)]),
    (1, []), ("picked", Picky()), ("x", Picky(["x"])),
])
def test_membership_in_a_list_or_tuple_answers_as_python_does(item, container):
    for op, expected in ((IN, item in container), (NOT_IN, item not in container)):
        assert run((LOAD_CONST, 0), (LOAD_CONST, 1), (op, 0), constants=(item, container)) is expected


def test_membership_in_a_list_reports_an_items_comparison_error():
    for item in ("a", 1):
        with pytest.raises(ValueError, match="no comparison here"):
            run((LOAD_CONST, 0), (LOAD_CONST, 1), (IN, 0), constants=(item, [Uncomparable()]))


def test_identity_and_truth():
    shared = []
    assert run((LOAD_CONST, 0), (LOAD_CONST, 1), (IS, 0), constants=(shared, shared)) is True
    assert run((LOAD_CONST, 0), (LOAD_CONST, 1), (IS_NOT, 0), constants=([], [])) is True
    assert run((LOAD_CONST, 0), (TO_BOOL, 0), constants=([0],)) is True
    assert run((LOAD_CONST, 0), (TO_BOOL, 0), constants=("",)) is False
    assert run((TO_BOOL, 0)) is False


@pytest.mark.parametrize("value, name", [
    (1, "int"), (True, "bool"), (2.5, "float"), (None, "nil"), ("s", "string"), ([1], "list"),
    ((1,), "tuple"), ({}, "dict"), ({1}, "set"), (1j, "object"), (len, "function"), (Box(), "Box"),
])
def test_type_of(value, name):
    assert run((LOAD_CONST, 0), (TYPE_OF, 0), constants=(value,)) == name


@pytest.mark.parametrize("kind, value, expected", [
    (INT, True, 1),
    (FLOAT, 3, 3.0),
    (FLOAT, 2**60, float(2**60)),
    (TUPLE, "s", "s"),
    (NONE, None, None),
    (LIST, [1], [1]),
])
def test_check_type_passes_and_converts(kind, value, expected):
    result = run((LOAD_CONST, 0), (CHECK_TYPE, kind), constants=(value,))
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("kind, value, text", [
    (STR, 5, "typed parameter expects 'str' but got 'int'"),
    (INT, 1.5, "typed parameter expects 'int' but got 'float'"),
    (DICT, Box(), "typed parameter expects 'dict' but got 'value'"),
    (FLOAT, 2**2000, "int too large to convert to float"),
])
def test_check_type_failures_are_type_errors(kind, value, text):
    with pytest.raises(TypeError) as raised:
        run((LOAD_CONST, 0), (CHECK_TYPE, kind), constants=(value,))
    assert str(raised.value) == text


def test_check_callable_of_python_objects():
    assert run((LOAD_CONST, 0), (CHECK_CALLABLE, 2), constants=(max,)) is max
    with pytest.raises(TypeError) as raised:
        run((LOAD_CONST, 0), (CHECK_CALLABLE, 2), constants=(3,))
    assert str(raised.value) == "typed parameter expects a callable taking 2 argument(s) but got a non-callable value"


def test_attribute_name_index_beyond_the_names_is_a_runtime_error():
    with pytest.raises(RuntimeError) as raised:
        run((LOAD_CONST, 0), (GETATTR, 0), constants=([],))
    assert str(raised.value) == "invalid name index 0 (names len=0)"
