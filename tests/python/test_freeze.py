"""freeze and thaw: the bytes of the worked examples, what each Python type freezes to and thaws
back as, the errors, the nesting bound, and a seeded round trip."""
import math
import random
import struct

import pytest

from velmor import _vorn
from velmor._vorn import freeze, thaw


@pytest.mark.parametrize(
    "value, encoded",
    [
        (1, "00 02"), (-1, "00 01"), (0, "00 00"), (64, "00 80 01"),
        (2**63 - 1, "00 FE FF FF FF FF FF FF FF FF 01"), (-2**63, "00 FF FF FF FF FF FF FF FF FF 01"),
        (True, "03 01"), (False, "03 00"), (None, "04"), ("ab", "02 02 61 62"), ("abc", "02 03 61 62 63"),
        ([1, 2], "05 02 00 02 00 04"), ([1, "a"], "05 02 00 02 02 01 61"), ((), "06 00"),
        (1.5, "01 00 00 00 00 00 00 F8 3F"), (1.0, "01 00 00 00 00 00 00 F0 3F"), ({}, "07 00"),
        ({"k": None}, "07 01 02 01 6B 04"), (b"\x00", "09 01 00"), (b"\x00\xff", "09 02 00 FF"),
        ({7}, "08 01 00 0E"), (frozenset({7}), "08 01 00 0E"),
    ],
)
def test_worked_encodings(value, encoded):
    data = freeze(value)
    assert type(data) is bytes
    assert data == bytes.fromhex(encoded)
    back = thaw(data)
    assert back == value
    assert type(back) is (set if isinstance(value, frozenset) else type(value))


def test_thawed_values_are_new_objects_of_the_plain_types():
    class MyInt(int):
        pass

    class MyStr(str):
        def __str__(self):
            return "shown"

    class MyList(list):
        pass

    assert thaw(freeze(MyInt(5))) == 5 and type(thaw(freeze(MyInt(5)))) is int
    assert thaw(freeze(MyStr("raw"))) == "shown"  # the text of str(obj)
    assert type(thaw(freeze(MyList([1])))) is list
    item = [2]
    back = thaw(freeze((1, item)))
    assert back == (1, [2]) and back[1] is not item
    assert list(thaw(freeze({"b": 1, "a": 2}))) == ["b", "a"]
    # Later duplicate keys win; sets come back as set, never frozenset.
    assert thaw(bytes.fromhex("07 02 00 02 00 02 00 02 00 04")) == {1: 2}
    assert type(thaw(freeze(frozenset({1})))) is set


def test_floats_keep_their_bits():
    for bits in (0x8000000000000000, 0x7FF8000000000001, 0xFFF4000000000123, 0x7FF0000000000000):
        value = struct.unpack("<d", struct.pack("<Q", bits))[0]
        data = freeze(value)
        assert data[1:] == struct.pack("<Q", bits)
        assert struct.pack("<d", thaw(data)) == struct.pack("<Q", bits)
    assert math.copysign(1, thaw(freeze(-0.0))) == -1


def test_lone_surrogates_freeze_lossily():
    assert thaw(freeze("a\udc80b")) == "a\ufffd\ufffd\ufffdb"


@pytest.mark.parametrize(
    "value, error, message",
    [
        (2**63, OverflowError, "integer too large to freeze (max i64)"),
        (-2**63 - 1, OverflowError, "integer too large to freeze (max i64)"),
        ([1, [2**64]], OverflowError, "integer too large to freeze (max i64)"),
        (bytearray(b"x"), TypeError, "cannot freeze type 'bytearray'"),
        (memoryview(b"x"), TypeError, "cannot freeze type 'memoryview'"),
        (1j, TypeError, "cannot freeze type 'complex'"),
        ({"k": len}, TypeError, "cannot freeze type 'builtin_function_or_method'"),
        ((1, object()), TypeError, "cannot freeze type 'object'"),
    ],
)
def test_freeze_refusals(value, error, message):
    with pytest.raises(error) as info:
        freeze(value)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "encoded, error, message",
    [
        ("", RuntimeError, "serialization error: Hit the end of buffer, expected more data"),
        ("02 05 61", RuntimeError, "serialization error: Hit the end of buffer, expected more data"),
        ("05 80 80 80 80 80 20 04", RuntimeError, "serialization error: Hit the end of buffer, expected more data"),
        ("03 02", RuntimeError, "serialization error: Found a bool that wasn't 0 or 1"),
        ("02 02 C3 28", RuntimeError, "serialization error: Tried to parse invalid utf-8"),
        ("0B", RuntimeError, "serialization error: Deserialization failed: unknown value kind"),
        ("00 FF FF FF FF FF FF FF FF FF 02", RuntimeError,
         "serialization error: Could not terminate a varint within its maximum length"),
        ("07 01 05 00 04", TypeError, "unhashable type: 'list'"),
        ("08 01 07 00", TypeError, "unhashable type: 'dict'"),
        ("0A 01 50 05 01 01 78 00 02", TypeError, "cannot thaw struct 'P' without a struct registry"),
        ("05 01 0A 01 50 05 00", TypeError, "cannot thaw struct 'P' without a struct registry"),
    ],
)
def test_thaw_refusals(encoded, error, message):
    with pytest.raises(error) as info:
        thaw(bytes.fromhex(encoded))
    assert str(info.value) == message


def test_thaw_takes_bytes_only_and_ignores_what_follows():
    class MyBytes(bytes):
        pass

    assert thaw(bytes.fromhex("04 FF FF")) is None
    assert thaw(MyBytes(bytes.fromhex("00 02"))) == 1
    assert thaw(data=b"\x04") is None
    for wrong in (bytearray(b"\x04"), "04", None, memoryview(b"\x04")):
        with pytest.raises(TypeError) as info:
            thaw(wrong)
        assert str(info.value) == f"'{type(wrong).__name__}' object is not an instance of 'bytes'"
        assert info.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(TypeError):
        thaw()
    with pytest.raises(TypeError):
        freeze(1, 2)


def test_nesting_is_bounded():
    deepest = b"\x05\x01" * 1000 + b"\x04"
    value = thaw(deepest)
    assert freeze(value) == deepest
    for levels in (1001, 1_000_000):
        with pytest.raises(RuntimeError, match="^serialization error: Value nested deeper than 1000 levels$"):
            thaw(b"\x05\x01" * levels + b"\x04")
    too_deep = []
    for _ in range(1000):
        too_deep = [too_deep]
    with pytest.raises(RecursionError, match="^cannot freeze a value nested deeper than 1000 levels$"):
        freeze(too_deep)
    cyclic = [1]
    cyclic.append(cyclic)
    with pytest.raises(RecursionError):
        freeze(cyclic)
    d = {}
    d["self"] = d
    with pytest.raises(RecursionError):
        freeze(d)


def test_a_list_changed_while_it_freezes_keeps_its_start_length():
    items = [1, 2, 3]

    class Shrinks(str):
        def __str__(self):
            items.clear()
            return "s"

    items.insert(0, Shrinks("x"))
    assert thaw(freeze(items)) == ["s"]


def random_value(rng, depth=0):
    kinds = 6 if depth >= 4 else 11
    kind = rng.randrange(kinds)
    if kind == 0:
        bits = rng.randrange(65)
        return rng.choice([-1, 1]) * rng.getrandbits(bits) if bits < 64 else rng.randrange(-2**63, 2**63)
    if kind == 1:
        return struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
    if kind == 2:
        return "".join(rng.choice("aZé€𝄞 \n\0") for _ in range(rng.randrange(6)))
    if kind == 3:
        return rng.random() < 0.5
    if kind == 4:
        return None
    if kind == 5:
        return bytes(rng.getrandbits(8) for _ in range(rng.randrange(9)))
    items = [random_value(rng, depth + 1) for _ in range(rng.randrange(5))]
    if kind == 6:
        return items
    if kind == 7:
        return tuple(items)
    hashable = [random_value(rng, 4) for _ in range(rng.randrange(5))]
    hashable = [h for h in hashable if not (isinstance(h, float) and math.isnan(h))]
    if kind == 8:
        return set(hashable)
    if kind == 9:
        return frozenset(hashable)
    return dict(zip(hashable, items))


def same(a, b):
    """Equality that compares floats by their bits (NaN payloads, the sign of zero)."""
    if isinstance(a, float):
        return type(b) is float and struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, (list, tuple)):
        return type(b) is type(a) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, frozenset):
        return type(b) is set and a == b
    return type(a) is type(b) and a == b


def test_seeded_round_trip():
    rng = random.Random(20261217)
    for i in range(1500):
        value = random_value(rng)
        data = freeze(value)
        back = thaw(data)
        assert same(value, back), (i, value, back)


def test_module_functions():
    assert _vorn.freeze.__text_signature__ == "(obj)"
    assert _vorn.thaw.__text_signature__ == "(data)"
    assert "Builtin: `freeze(value) -> bytes`" in _vorn.freeze.__doc__
    assert "Builtin: `thaw(bytes) -> value`" in _vorn.thaw.__doc__
