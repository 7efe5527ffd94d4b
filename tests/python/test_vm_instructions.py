"""The computing, iteration, collection and unpacking instructions of the VM, run from
hand-written bytecode: native results at the edges of the number rules, the hand-over to
Python, loops over Python iterables and integer ranges, containers, f-string pieces and
destructuring."""
import cmath
import math

import pytest

from velmor import _vorn

ADD, SUB, MUL, FLOORDIV, MOD, POW, NEG, POS, EQ, NE = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10
LT, LE, GT, GE, NOT, BAND, BOR, BXOR, BNOT, LSHIFT, RSHIFT = 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21
DIV, LOAD_CONST, LOAD_LOCAL, STORE_LOCAL, DUP_TOP, JUMP = 32, 39, 40, 41, 46, 48
GET_ITER, FOR_ITER, FOR_RANGE_INT, FOR_RANGE_STEP = 55, 56, 57, 58
BUILD_LIST, BUILD_TUPLE, BUILD_SET, BUILD_DICT, BUILD_SLICE, FORMAT_VALUE, BUILD_STRING = 65, 66, 67, 68, 69, 70, 71
UNPACK_SEQUENCE, UNPACK_EX, HALT = 81, 82, 86
ADD_INT, ADD_FLOAT, SUB_INT, SUB_FLOAT, MUL_INT, MUL_FLOAT, DIV_FLOAT = 101, 102, 103, 104, 105, 106, 107

# One VM serves every case: each run starts from fresh frames, so nothing carries over.
VM = _vorn.VM()

SMALL_MIN = -2**46
NAN = float("nan")


def run_binary(op, left, right):
    return VM.execute_simple(((LOAD_CONST, 0), (LOAD_CONST, 1), (op, 0), (HALT, 0)), (left, right))


def run_unary(op, value):
    return VM.execute_simple(((LOAD_CONST, 0), (op, 0), (HALT, 0)), (value,))


def same(actual, expected):
    """Equal and of the same type (1.0 is not 1); NaN equals NaN."""
    if type(actual) is not type(expected):
        return False
    if isinstance(expected, float) and math.isnan(expected):
        return math.isnan(actual)
    return actual == expected


BINARY_CASES = [
    # Powers at the edges of the integer rules.
    (POW, 2, 64, 2**64),
    (POW, 2, 46, 2**46),
    (POW, -3, 3, -27),
    (POW, 2, -1, 0.5),
    (POW, 0, -1, math.inf),
    (POW, 2, 4294967296, math.inf),
    (POW, 1, 2**70, 1.0),
    (POW, 2**50, 2, 2**100),
    (POW, 2.0, 0.5, math.sqrt(2.0)),
    (POW, 7, 0, 1),
    # Small-int overflow goes to big integers, exactly.
    (SUB, SMALL_MIN, 1, SMALL_MIN - 1),
    (MUL, 2**40, 2**40, 2**80),
    (MUL, 1.5, 4.0, 6.0),
    (SUB, 0.5, 2, -1.5),
    (FLOORDIV, -7, 2, -4),
    (MOD, -7, 2, 1),
    (DIV, 1, 4, 0.25),
    # A small integer meeting a float, either side; a NaN operand stays NaN.
    (ADD, 2, 0.5, 2.5),
    (SUB, 0.5, 2, -1.5),
    (MUL, 3, -0.5, -1.5),
    (MUL, 2**50, 0.5, 2.0**49),
    (DIV, 1.0, 4, 0.25),
    (DIV, -3, 2.0, -1.5),
    (MUL, NAN, 2, NAN),
    (DIV, 2, NAN, NAN),
    # Python decides what has no native rule.
    (MUL, "ab", 3, "ababab"),
    (SUB, {1, 2}, {2}, {1}),
    # Ordered comparisons: NaN is never ordered; a big integer against a float is Python's.
    (LT, 1, 1.5, True),
    (GE, 2**80, 3, True),
    (LT, 2**80, 1.5, False),
    (LE, "a", "b", True),
    (GT, NAN, 1.0, False),
    (LT, NAN, 1, False),
    (LE, 1.0, NAN, False),
    (GE, NAN, NAN, False),
    (EQ, 1, 1.0, True),
    (NE, "a", "b", True),
    (EQ, 2**70, 2**70, True),
    # Bitwise: big integers in two's complement; bools and floats go to Python.
    (BAND, -1, 2**70 + 5, 2**70 + 5),
    (BOR, 2**70, 1, 2**70 + 1),
    (BXOR, -2**70, 3, -2**70 ^ 3),
    (BAND, 6, 3, 2),
    (BAND, True, 3, 1),
    (BOR, True, False, True),
    # Shifts.
    (LSHIFT, 1, 64, 2**64),
    (LSHIFT, 1, 45, 2**45),
    (LSHIFT, -1, 46, -2**46),
    (RSHIFT, -5, 1000, -1),
    (RSHIFT, 2**80, 79, 2),
    (RSHIFT, -(2**80), 200, -1),
    # Typed instructions: an int operand behaves as in the int form.
    (ADD_INT, 2**46 - 1, 1, 2**46),
    (MUL_INT, 3, -4, -12),
    (ADD_FLOAT, 1.5, 2, 3.5),
    (SUB_FLOAT, 1.5, 0.25, 1.25),
    (MUL_FLOAT, 1.5, 2.0, 3.0),
    (DIV_FLOAT, 1.0, 4.0, 0.25),
    (DIV_FLOAT, 1, 4, 0.25),
]


@pytest.mark.parametrize("op, left, right, expected", BINARY_CASES)
def test_binary_instructions(op, left, right, expected):
    assert same(run_binary(op, left, right), expected)


def test_negative_base_to_a_fraction_is_the_principal_complex_root():
    result = run_binary(POW, -8, 1 / 3)
    assert isinstance(result, complex)
    assert cmath.isclose(result, cmath.rect(2.0, math.pi / 3))


UNARY_CASES = [
    (NEG, SMALL_MIN, 2**46),
    (NEG, 2**46, SMALL_MIN),
    (NEG, 2**80, -(2**80)),
    (NEG, 1.5, -1.5),
    (NEG, 0.0, -0.0),
    (NEG, 2 + 3j, -2 - 3j),
    (NEG, True, -1),
    (BNOT, 5, -6),
    (BNOT, 2**70, -(2**70) - 1),
    (BNOT, True, -2),
    (POS, "text", "text"),
    (POS, -3, -3),
    (NOT, 0, True),
    (NOT, [1], False),
    (NOT, NAN, False),
    (NOT, None, True),
]


@pytest.mark.parametrize("op, value, expected", UNARY_CASES)
def test_unary_instructions(op, value, expected):
    assert same(run_unary(op, value), expected)


def test_negated_zero_keeps_its_sign():
    assert math.copysign(1.0, run_unary(NEG, 0.0)) == -1.0


def test_not_on_an_empty_stack_is_true():
    assert VM.execute_simple(((NOT, 0), (HALT, 0)), ()) is True


ERROR_CASES = [
    (LSHIFT, 1, -1, ValueError, "negative shift count"),
    (RSHIFT, 1, -1, ValueError, "negative shift count"),
    (LSHIFT, 1, 4294967296, ValueError, "shift count too large"),
    (LSHIFT, True, 1, TypeError, "unsupported operand type(s) for <<"),
    (RSHIFT, 1.0, 1, TypeError, "unsupported operand type(s) for >>"),
    (DIV, 1, 0, ZeroDivisionError, "division by zero"),
    (DIV, 1, -0.0, ZeroDivisionError, "division by zero"),
    (DIV, 1.5, 0, ZeroDivisionError, "division by zero"),
    (FLOORDIV, 1, 0, ZeroDivisionError, "integer division or modulo by zero"),
    (MOD, 1.0, 0.0, ZeroDivisionError, "float modulo by zero"),
    (DIV_FLOAT, 1.0, -0.0, ZeroDivisionError, "division by zero"),
    (DIV_FLOAT, "a", 1.0, TypeError, "unsupported operand types for /"),
    (SUB_INT, "a", "b", TypeError, "unsupported operand types for -"),
    (ADD_FLOAT, "a", 1.0, TypeError, "unsupported operand types for +"),
    (POW, 0j, -1, ZeroDivisionError, "0.0 to a negative or complex power"),
    # An exact power that would need gigabytes is refused before it is computed.
    (POW, 3, 4294967295, MemoryError, "integer result too large"),
    (POW, 2**50, 2**27, MemoryError, "integer result too large"),
    (LSHIFT, 2**80, 4294967290, MemoryError, "integer result too large"),
]


@pytest.mark.parametrize("op, left, right, exc, message", ERROR_CASES)
def test_binary_instruction_errors(op, left, right, exc, message):
    with pytest.raises(exc) as raised:
        run_binary(op, left, right)
    assert str(raised.value).startswith(message)


def test_one_complex_cell_with_a_nan_part_is_unequal_to_itself():
    z = complex(NAN, 0)
    assert VM.execute_simple(((LOAD_CONST, 0), (DUP_TOP, 0), (EQ, 0), (HALT, 0)), (z,)) is False
    assert VM.execute_simple(((LOAD_CONST, 0), (DUP_TOP, 0), (NE, 0), (HALT, 0)), (z,)) is True


def test_python_errors_reach_the_user_with_python_text():
    with pytest.raises(AttributeError, match="__neg__"):
        run_unary(NEG, "abc")
    with pytest.raises(TypeError, match="unsupported operand"):
        VM.execute_simple(((ADD, 0), (HALT, 0)), ())
    with pytest.raises(TypeError, match="'<' not supported"):
        run_binary(LT, "a", 1)


# ---- Loops -------------------------------------------------------------------------------


def run_code(bytecode, constants=(), nlocals=0):
    names = tuple(f"v{i}" for i in range(nlocals))
    code = _vorn.CodeObject(tuple(bytecode), tuple(constants), (), nlocals, names,
                            {n: i for i, n in enumerate(names)}, 0, (), "<module>", (), -1)
    return VM.execute(code)


def sum_loop(iterable):
    """acc = 0; for x in iterable: acc = acc + x; return acc"""
    return run_code([
        (LOAD_CONST, 1), (STORE_LOCAL, 0),
        (LOAD_CONST, 0), (GET_ITER, 0),
        (FOR_ITER, 11),
        (STORE_LOCAL, 1), (LOAD_LOCAL, 0), (LOAD_LOCAL, 1), (ADD, 0), (STORE_LOCAL, 0),
        (JUMP, 4),
        (LOAD_LOCAL, 0), (HALT, 0),
    ], (iterable, 0), nlocals=2)


class TupleSub(tuple):
    pass


class ListSub(list):
    pass


@pytest.mark.parametrize("iterable, total", [
    ([1, 2, 3], 6), ((4, 5), 9), (TupleSub((1, 1)), 2), (ListSub([2, 2]), 4),
    ({1: "a", 2: "b"}, 3), ({7}, 7), (range(5), 10), ([], 0), (iter([3, 4]), 7),
])
def test_for_loop_over_python_iterables(iterable, total):
    assert sum_loop(iterable) == total


class Grower:
    """An item whose reflected addition changes the list being iterated."""

    def __init__(self, items, grow):
        self.items, self.grow = items, grow

    def __radd__(self, total):
        if self.grow:
            self.items.append(Grower(self.items, True))
        else:
            self.items.pop()
        return total + 1


def test_a_list_growing_during_the_loop_visits_its_original_length():
    items = []
    items.extend(Grower(items, True) for _ in range(3))
    assert sum_loop(items) == 3
    assert len(items) == 6


def test_a_list_shrinking_during_the_loop_fails_with_its_index_error():
    items = []
    items.extend(Grower(items, False) for _ in range(4))
    with pytest.raises(IndexError):
        sum_loop(items)


def test_iterator_errors():
    def boom():
        yield 1
        raise ValueError("boom")

    with pytest.raises(RuntimeError) as raised:
        sum_loop(boom())
    assert str(raised.value) == "ValueError: boom"

    class Stopper:
        def __iter__(self):
            return self

        def __next__(self):
            raise StopIteration

    assert sum_loop(Stopper()) == 0
    with pytest.raises(RuntimeError) as raised:
        VM.execute_simple(((LOAD_CONST, 0), (FOR_ITER, 3), (HALT, 0), (HALT, 0)), (5,))
    assert str(raised.value) == "ForIter: object of type 'int' is not a valid iterator (NULL tp_iternext)"
    with pytest.raises(TypeError, match="not iterable"):
        sum_loop(5)


def range_loop(start, stop, step, down=False):
    """acc = 0; v = start; while v < stop (or > stop): acc += v; v += step; return acc"""
    head = 6
    return run_code([
        (LOAD_CONST, 0), (STORE_LOCAL, 0), (LOAD_CONST, 1), (STORE_LOCAL, 1), (LOAD_CONST, 2), (STORE_LOCAL, 2),
        (FOR_RANGE_INT, (0 << 24) | (1 << 16) | (int(down) << 15) | 6),
        (LOAD_LOCAL, 2), (LOAD_LOCAL, 0), (ADD, 0), (STORE_LOCAL, 2),
        (FOR_RANGE_STEP, (0 << 24) | ((step & 0xFF) << 16) | head),
        (LOAD_LOCAL, 2), (HALT, 0),
    ], (start, stop, 0), nlocals=3)


@pytest.mark.parametrize("start, stop, step, down, total", [
    (0, 5, 1, False, 10),
    (5, 0, -1, True, 15),
    (0, 10, 3, False, 18),
    (3, 3, 1, False, 0),
    (3, 3, -1, True, 0),
    (-5, 5, 100, False, -5),
    # Past the small-int range the variable becomes a big integer, compared exactly: stepping
    # out ends the loop instead of wrapping around, and big bounds run their iterations.
    (2**46 - 3, 2**46 - 1, 100, False, 2**46 - 3),
    (-2**46 + 3, -2**46, -100, True, -2**46 + 3),
    (2**46 - 2, 2**46 + 1, 1, False, 3 * 2**46 - 3),
    (2**50, 2**50 + 3, 1, False, 3 * 2**50 + 3),
    (-2**50, -2**50 - 2, -1, True, -2 * 2**50 - 1),
    (True, 3, 1, False, 3),
])
def test_counting_loops(start, stop, step, down, total):
    assert range_loop(start, stop, step, down) == total


@pytest.mark.parametrize("start, stop, kind", [(0, 2.5, "float"), (0, None, "NoneType"), ("a", 3, "str")])
def test_counting_loop_bounds_must_be_integers(start, stop, kind):
    with pytest.raises(TypeError, match=f"'{kind}' object cannot be interpreted as an integer"):
        range_loop(start, stop, 1)


# ---- Collections, strings and unpacking ----------------------------------------------------


def build(op, arg, *values):
    code = [(LOAD_CONST, i) for i in range(len(values))] + [(op, arg), (HALT, 0)]
    return VM.execute_simple(tuple(code), values)


@pytest.mark.parametrize("op, arg, values, expected", [
    (BUILD_LIST, 0, (), []),
    (BUILD_LIST, 3, (1, "a", 2**70), [1, "a", 2**70]),
    (BUILD_TUPLE, 2, (1.5, None), (1.5, None)),
    (BUILD_TUPLE, 0, (), ()),
    # Words that convert by value alone, at the edges of the small ints, and mixed with others.
    (BUILD_TUPLE, 6, (True, False, -(2**46), 2**46 - 1, float("inf"), None), (True, False, -(2**46), 2**46 - 1,
                                                                              float("inf"), None)),
    (BUILD_LIST, 4, (0, 2.5, 2**46, "s"), [0, 2.5, 2**46, "s"]),
    (BUILD_SET, 3, (1, 2, 1), {1, 2}),
    (BUILD_DICT, 0, (), {}),
    (BUILD_DICT, 2, ("a", 1, "b", 2), {"a": 1, "b": 2}),
    (BUILD_SLICE, 2, (1, 5), slice(1, 5)),
    (BUILD_SLICE, 3, (None, 5, -1), slice(None, 5, -1)),
    (BUILD_STRING, 0, (), ""),
    (BUILD_STRING, 3, ("ab", 7, "ç"), "abç"),
    (BUILD_STRING, 3, ("ab", "", "cd"), "abcd"),
    (BUILD_STRING, 2, (type("S", (str,), {})("ab"), "\u20ac"), "ab\u20ac"),
    (FORMAT_VALUE, 0, (3.5,), "3.5"),
    (FORMAT_VALUE, 4, ("x",), "'x'"),
    (FORMAT_VALUE, 1, (42, ">5"), "   42"),
    (FORMAT_VALUE, 3, ("ab", ">4"), "  ab"),
    (FORMAT_VALUE, 6, ("é",), "'\\xe9'"),
    (FORMAT_VALUE, 1, (2**70, ","), "1,180,591,620,717,411,303,424"),
])
def test_build_instructions(op, arg, values, expected):
    result = build(op, arg, *values)
    assert type(result) is type(expected) and repr(result) == repr(expected)  # True is not 1


def test_build_dict_keeps_the_later_of_equal_keys_in_first_position():
    result = build(BUILD_DICT, 3, "a", 1, "b", 2, "a", 3)
    assert list(result.items()) == [("a", 3), ("b", 2)]


def test_build_errors():
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        build(BUILD_SET, 2, 1, [2])
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        build(BUILD_DICT, 1, [1], 2)
    with pytest.raises(RuntimeError, match=r"^BUILD_SLICE expects 2 or 3 args, got 1$"):
        build(BUILD_SLICE, 1, 1)
    with pytest.raises(ValueError, match="Unknown format code 'z'"):
        build(FORMAT_VALUE, 1, 42, "zz")


@pytest.mark.parametrize("op, arg, present, message", [
    (BUILD_TUPLE, 3, 1, "BuildTuple of 3 operands on an operand stack of 1 values"),
    (BUILD_DICT, 1, 1, "BuildDict of 2 operands on an operand stack of 1 values"),
    (BUILD_STRING, 2, 0, "BuildString of 2 operands on an operand stack of 0 values"),
])
def test_a_build_beyond_the_stack_is_refused(op, arg, present, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        build(op, arg, *range(present))


def unpack(op, arg, value, keep):
    """Unpacks `value`, then gathers the top `keep` values into a tuple (deepest first)."""
    return VM.execute_simple(((LOAD_CONST, 0), (op, arg), (BUILD_TUPLE, keep), (HALT, 0)), (value,))


def test_unpack_sequence_leaves_the_first_item_on_top():
    assert unpack(UNPACK_SEQUENCE, 3, [1, 2, 3], 3) == (3, 2, 1)
    assert unpack(UNPACK_SEQUENCE, 2, "ab", 2) == ("b", "a")
    assert unpack(UNPACK_SEQUENCE, 0, (), 0) == ()


def test_unpack_ex_order():
    # One target before the star, one after: from the top 1, [2, 3], 4.
    assert unpack(UNPACK_EX, (1 << 8) | 1, [1, 2, 3, 4], 3) == (4, [2, 3], 1)
    assert unpack(UNPACK_EX, (2 << 8) | 0, iter(range(2)), 3) == ([], 1, 0)
    assert unpack(UNPACK_EX, 0, (5, 6), 1) == ([5, 6],)


@pytest.mark.parametrize("op, arg, value, exc, message", [
    (UNPACK_SEQUENCE, 2, [1, 2, 3], RuntimeError, "Cannot unpack 3 values into 2 variables"),
    (UNPACK_SEQUENCE, 2, [1], RuntimeError, "Cannot unpack 1 values into 2 variables"),
    (UNPACK_SEQUENCE, 2, 5, TypeError, "Cannot unpack non-iterable int"),
    (UNPACK_EX, 5, None, TypeError, "Cannot unpack non-iterable NoneType"),
    (UNPACK_EX, (1 << 8) | 1, [1], RuntimeError, "Not enough values to unpack (expected at least 2, got 1)"),
])
def test_unpack_errors(op, arg, value, exc, message):
    with pytest.raises(exc) as raised:
        unpack(op, arg, value, 1)
    assert str(raised.value) == message


def test_errors_while_unpacking_an_iterator_are_python_errors():
    def broken():
        yield 1
        raise KeyError("gone")

    with pytest.raises(KeyError):
        unpack(UNPACK_SEQUENCE, 2, broken(), 2)
