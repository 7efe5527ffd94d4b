"""The reference side of the numeric differential test.

`check(op, a, b, native)` receives two operands as Python numbers (or True, False, None for
words that are no native numbers) and the outcome of the native operation, and returns None
when the outcome is right, else a description of the difference.

The expected outcome is what CPython computes, except where the language's own rules give
another result: LANGUAGE_RULES lists those cases, each with the rule it follows. The first rule
that applies decides; everything else is compared with CPython (value, type and error class).

Outcomes are tuples: ("ok", value[, word class]), ("division", text), ("unsupported", text),
("memory", text), ("value", text), ("overflow", text), ("eq", 0 | 1 | 2), and on the reference
side only ("skip",) for results too large to compute here.
"""

import ctypes
import ctypes.util
import math
import operator

SMALL_MIN = -(2**46)
SMALL_MAX = 2**46 - 1
MAX_INTEGER_BITS = 2**32  # exact integer results beyond this are refused (MemoryError)
MAX_EXACT_EXPONENT = 4294967295
# Exact results this large are not recomputed here (the generator avoids them).
REFERENCE_BITS_LIMIT = 200_000

_libm = ctypes.CDLL(ctypes.util.find_library("m"))


def _libm_function(name, arity):
    f = getattr(_libm, name)
    f.restype = ctypes.c_double
    f.argtypes = [ctypes.c_double] * arity
    return f


# The C library's functions themselves: Python's math module raises where C returns inf/nan.
c_pow = _libm_function("pow", 2)
c_floor = _libm_function("floor", 1)
c_sqrt = _libm_function("sqrt", 1)
c_log = _libm_function("log", 1)
c_exp = _libm_function("exp", 1)
c_atan2 = _libm_function("atan2", 2)
c_cos = _libm_function("cos", 1)
c_sin = _libm_function("sin", 1)

UNSUPPORTED_TEXT = {
    "+": "unsupported operand types for +",
    "-": "unsupported operand types for -",
    "*": "unsupported operand types for *",
    "/": "unsupported operand types for /",
    "//": "unsupported operand types for //",
    "%": "unsupported operand types for %",
    "**": "unsupported operand types for **",
    "<<": "unsupported operand type(s) for <<",
    ">>": "unsupported operand type(s) for >>",
}
ZERO_POWER_TEXT = "0.0 to a negative or complex power"
TOO_LARGE_TEXT = "integer result too large: it would need more than 512 MiB"

CPYTHON = {
    "+": operator.add,
    "-": operator.sub,
    "*": operator.mul,
    "/": operator.truediv,
    "//": operator.floordiv,
    "%": operator.mod,
    "**": operator.pow,
    "<<": operator.lshift,
    ">>": operator.rshift,
    "==": operator.eq,
}


def num_class(x):
    """I small int, B big int, F float, C complex, O anything else (bools included)."""
    if isinstance(x, bool) or x is None:
        return "O"
    if isinstance(x, int):
        return "I" if SMALL_MIN <= x <= SMALL_MAX else "B"
    if isinstance(x, float):
        return "F"
    if isinstance(x, complex):
        return "C"
    return "O"


def classes(a, b):
    return {num_class(a), num_class(b)}


def ok(value):
    return ("ok", value)


def division(text):
    return ("division", text)


def unsupported(op):
    return ("unsupported", UNSUPPORTED_TEXT[op])


def too_large():
    return ("memory", TOO_LARGE_TEXT)


def division_text(op, a, b):
    if op == "/":
        return "division by zero"
    if op == "**":
        return ZERO_POWER_TEXT
    floats = "F" in classes(a, b)
    if op == "//":
        return "float floor division by zero" if floats else "integer division or modulo by zero"
    return "float modulo by zero" if floats else "integer division or modulo by zero"


def nearest(n):
    """A big integer as the nearest double, +-inf beyond range."""
    try:
        return float(n)
    except OverflowError:
        return -math.inf if n < 0 else math.inf


def as_double(x, convert):
    return convert(x) if num_class(x) == "B" else float(x)


def complex_parts(x, convert):
    if isinstance(x, complex):
        return x.real, x.imag
    return as_double(x, convert), 0.0


def exact_power_bits(base, n):
    return 0 if abs(base) <= 1 else n * math.log2(abs(base))


# ---------------------------------------------------------------------------------------------
# The language's rules where its result differs from CPython's.


def complex_power(x, y, a, b):
    """Base x+yi to the power a+bi by the polar formula, with the C library's functions."""
    if a == 0 and b == 0:
        return ok(complex(1.0, 0.0))
    if x != 0 or y != 0:
        r = c_sqrt(x * x + y * y)
        theta = c_atan2(y, x)
        log_r = c_log(r)
        m = c_exp(a * log_r - b * theta)
        phi = b * log_r + a * theta
        return ok(complex(m * c_cos(phi), m * c_sin(phi)))
    if a > 0 and b == 0:
        return ok(complex(0.0, 0.0))
    return division(ZERO_POWER_TEXT)


def float_power(x, y):
    if x < 0 and math.isfinite(y) and y != c_floor(y):
        return complex_power(x, 0.0, y, 0.0)
    return ok(c_pow(x, y))


def exact_power_applies(a, b):
    return (
        isinstance(b, int)
        and 0 <= b <= MAX_EXACT_EXPONENT
        and num_class(a) in ("I", "B")
        and num_class(b) == "I"
    )


def power_rule(op, a, b):
    # Where Python's power is a float or complex one, its operands convert as Python converts
    # them (OverflowError beyond the double range); an integer to a big power keeps +-inf.
    try:
        if "C" in classes(a, b):
            x, y = complex_parts(a, float)
            p, q = complex_parts(b, float)
            return complex_power(x, y, p, q)
        if num_class(a) == "I" and num_class(b) == "I" and b < 0:
            return ok(c_pow(float(a), float(b)))
        if "F" in classes(a, b) or (num_class(b) == "I" and b < 0):
            return float_power(float(a), float(b))
    except OverflowError as e:
        return ("overflow", str(e))
    return float_power(as_double(a, nearest), as_double(b, nearest))


def exact_power_size_rule(op, a, b):
    bits = exact_power_bits(a, b)
    if bits > MAX_INTEGER_BITS:
        return too_large()
    return ("skip",)


def shift_size_applies(op, a, b):
    return (
        op == "<<"
        and isinstance(a, int)
        and num_class(a) in ("I", "B")
        and num_class(b) == "I"
        and 0 <= b < 2**32
        and a != 0
        and a.bit_length() + b > REFERENCE_BITS_LIMIT
    )


def shift_size_rule(op, a, b):
    return too_large() if a.bit_length() + b > MAX_INTEGER_BITS else ("skip",)


def complex_division_rule(op, a, b):
    try:
        p, q = complex_parts(a, float)
        c, d = complex_parts(b, float)
    except OverflowError as e:
        return ("overflow", str(e))
    t = d * d + c * c
    if t == 0:
        return division("division by zero")
    return ok(complex((d * q + c * p) / t, (c * q - d * p) / t))


def float_floor_rule(op, a, b):
    x, y = float(a), float(b)
    if y == 0:
        return division(division_text(op, a, b))
    q = c_floor(x / y)
    return ok(q if op == "//" else x - y * q)


class Rule:
    def __init__(self, name, applies, result):
        self.name, self.applies, self.result = name, applies, result


LANGUAGE_RULES = [
    # Bools and nil are no native numbers: the operation is left to operator methods and
    # Python (1 + True is decided there, not natively).
    Rule("no native rule for bool or nil",
         lambda op, a, b: op != "==" and "O" in classes(a, b),
         lambda op, a, b: unsupported(op)),
    # Equality decides natively only between numbers it can compare exactly, nil, and two
    # bools; a bool against anything else, and a big integer against a float, are left to
    # Python.
    Rule("equality with a bool or of a big integer with a float is undecided",
         lambda op, a, b: op == "==" and (
             (isinstance(a, bool) != isinstance(b, bool) and a is not None and b is not None)
             or classes(a, b) == {"B", "F"}),
         lambda op, a, b: ("eq", 2)),
    # Shift counts must be small integers; a big-integer count has no native rule.
    Rule("shift counts are small integers",
         lambda op, a, b: op in ("<<", ">>") and num_class(b) == "B"
         and num_class(a) in ("I", "B"),
         lambda op, a, b: unsupported(op)),
    # A left shift by 2^32 or more fails, whatever the value.
    Rule("left shifts by 2^32 or more are refused",
         lambda op, a, b: op == "<<" and num_class(a) in ("I", "B") and num_class(b) == "I"
         and b >= 2**32,
         lambda op, a, b: ("value", "shift count too large")),
    # Exact integer results beyond 2^32 bits fail with MemoryError before they are computed.
    Rule("left shifts beyond the integer size limit",
         shift_size_applies, shift_size_rule),
    Rule("exact powers beyond the integer size limit",
         lambda op, a, b: op == "**" and exact_power_applies(a, b)
         and exact_power_bits(a, b) > REFERENCE_BITS_LIMIT,
         exact_power_size_rule),
    # Powers other than an integer to a non-negative small-integer exponent (up to 2^32 - 1)
    # are computed with the C library's pow (so 0 ** -1 is inf, an overflow is inf, and an
    # integer to a big-integer power is a float), a negative base to a non-integer exponent and
    # complex operands by the polar formula; big integers enter as the nearest double.
    Rule("float and complex powers",
         lambda op, a, b: op == "**" and not exact_power_applies(a, b),
         power_rule),
    # A big integer meeting a float has no native floor division or modulo.
    Rule("no native // or % between a big integer and a float",
         lambda op, a, b: op in ("//", "%") and classes(a, b) == {"B", "F"},
         lambda op, a, b: unsupported(op)),
    # Float floor division and modulo are floor(a / b) and a - b * floor(a / b) in doubles:
    # 1 // 0.1 is 10.0, 1 % 0.1 is 0.0 and 5.0 % inf is NaN.
    Rule("float floor division and modulo by floor(a / b)",
         lambda op, a, b: op in ("//", "%") and "F" in classes(a, b)
         and classes(a, b) <= {"I", "F"},
         float_floor_rule),
    # Complex division is the textbook formula without scaling; a divisor whose squared
    # modulus is 0 (also by underflow) divides by zero.
    Rule("complex division without scaling",
         lambda op, a, b: op == "/" and "C" in classes(a, b),
         complex_division_rule),
]


def from_cpython(op, a, b):
    try:
        value = CPYTHON[op](a, b)
    except ZeroDivisionError:
        return division(division_text(op, a, b))
    except TypeError:
        return unsupported(op)
    except ValueError:
        return ("value", "negative shift count")
    except OverflowError as e:
        return ("overflow", str(e))
    if op == "==":
        return ("eq", 1 if value else 0)
    return ok(value)


def expected(op, a, b):
    """(outcome, name of the language rule or "CPython")."""
    for rule in LANGUAGE_RULES:
        if rule.applies(op, a, b):
            return rule.result(op, a, b), rule.name
    return from_cpython(op, a, b), "CPython"


def same_float(x, y):
    if math.isnan(x) or math.isnan(y):
        return math.isnan(x) and math.isnan(y)
    return x == y and math.copysign(1.0, x) == math.copysign(1.0, y)


def same(x, y):
    if type(x) is not type(y):
        return False
    if isinstance(x, float):
        return same_float(x, y)
    if isinstance(x, complex):
        return same_float(x.real, y.real) and same_float(x.imag, y.imag)
    return x == y


def difference(native, want):
    if native[0] != want[0]:
        return "outcome"
    if want[0] == "ok":
        value, word_class = native[1], native[2]
        if not same(value, want[1]):
            return "value"
        if isinstance(value, int) and (word_class == "I") != (SMALL_MIN <= value <= SMALL_MAX):
            return "integer not normalised"
        return None
    return None if native[1] == want[1] else "text"


def check(op, a, b, native):
    """(None or a description of the difference, the name of the rule that decided)."""
    want, source = expected(op, a, b)
    if want[0] == "skip":
        return None, source
    problem = difference(native, want)
    if problem is None:
        return None, source
    return f"{a!r} {op} {b!r}: {problem}: native {native!r}, expected {want!r} ({source})", source
