"""Conversions between IR and Python node trees, the IR JSON module functions, and the parser's
levels above 0 that return Python nodes."""

import decimal
import math
import os
import subprocess
import sys
from pathlib import Path

import pytest

from velmor import _vorn
from velmor import nodes
from velmor._vorn import (Op, Pipeline, Ref, TreeSitterParser, ir_from_json, ir_to_json, ir_to_json_compact,
                          ir_to_json_compact_pretty, ir_to_json_pretty)
from velmor.semantic.opcode import OpCode

ROOT = Path(__file__).resolve().parents[2]


class Duck:
    """Any object with the operation attributes converts as an operation."""

    def __init__(self, ident, args=(), kwargs=None, tail=False):
        self.ident, self.args, self.kwargs, self.tail = ident, args, kwargs if kwargs is not None else {}, tail


class MyIdentifier:
    def __init__(self, name):
        self.name = name


class NoRepr:
    def __repr__(self):
        raise RuntimeError("no")


# --- Python objects to IR --------------------------------------------------------------------

TO_IR = [
    (True, '{"Bool":true}'),
    (1, '{"Int":1}'),
    (-2**63, '{"Int":-9223372036854775808}'),
    (1.5, '{"Float":1.5}'),
    ("a\"b", '{"String":"a\\"b"}'),
    (b"\x00\xff", '{"Bytes":[0,255]}'),
    (None, '"None"'),
    ((1, [2]), '{"Tuple":[{"Int":1},{"List":[{"Int":2}]}]}'),
    (slice(1, 2), '{"Slice":{"start":{"Int":1},"stop":{"Int":2},"step":"None"}}'),
    (Op(5), '{"Op":{"opcode":"Mod","args":[],"kwargs":{},"tail":false,"start_byte":0,"end_byte":0}}'),
    (Op(1, [1], {"k": None}, 2, 3), '{"Op":{"opcode":"Add","args":[{"Int":1}],"kwargs":{"k":"None"},'
                                     '"tail":false,"start_byte":2,"end_byte":3}}'),
    (Duck(1, [2], {"a": 1}, True), '{"Op":{"opcode":"Add","args":[{"Int":2}],"kwargs":{"a":{"Int":1}},'
                                   '"tail":true,"start_byte":0,"end_byte":0}}'),
    # Arguments that are neither tuple nor list, keywords that are no dict: silently empty.
    (Duck(80, {1}, [1]), '{"Op":{"opcode":"CheckReturn","args":[],"kwargs":{},"tail":false,'
                         '"start_byte":0,"end_byte":0}}'),
    (Ref("x", 3, 4), '{"Ref":["x",3,4]}'),
    (nodes.Ref("y"), '{"Ref":["y",-1,-1]}'),
    (MyIdentifier("n"), '{"Identifier":"n"}'),
]


@pytest.mark.parametrize("obj, text", TO_IR)
def test_python_objects_to_ir(obj, text):
    assert ir_to_json(obj) == text


@pytest.mark.parametrize("obj, shown", [
    (2**63, "9223372036854775808"),
    ({"a": 1}, "{'a': 1}"),
    ({1}, "{1}"),
    (1j, "1j"),
    (decimal.Decimal(1), "Decimal('1')"),
    (Op(0), "<Op 0 () {}>"),
    (Op(81), "<Op 81 () {}>"),
    ("\ud800", "'\\ud800'"),
])
def test_objects_that_do_not_convert(obj, shown):
    with pytest.raises(ValueError) as raised:
        ir_to_json(obj)
    assert str(raised.value) == f"Cannot convert Python object to IR: {shown}"


def test_unprintable_object_is_reported_as_unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: seen.append(type(info.exc_value)))
    with pytest.raises(ValueError) as raised:
        ir_to_json([1, NoRepr()])
    assert str(raised.value) == "Cannot convert Python object to IR: <unprintable NoRepr object>"
    assert seen == [RuntimeError]


def test_conversion_errors_inside_operations():
    with pytest.raises(TypeError):
        ir_to_json(Op(1, (), {1: 2}))
    with pytest.raises(AttributeError):
        ir_to_json(type("Half", (), {"ident": 1, "args": ()})())
    with pytest.raises(TypeError):
        ir_to_json(MyIdentifier(5))


def test_ir_nodes_convert_as_copies():
    (node,) = Pipeline().parse_to_ir("f(1, x=2)")
    text = ir_to_json(node)
    assert text == ('{"Call":{"func":{"Ref":["f",0,1]},"args":[{"Int":1}],"kwargs":{"x":{"Int":2}},'
                    '"start_byte":0,"end_byte":9,"tail":false}}')
    assert ir_to_json([node]) == '{"List":[' + text + "]}" and repr(node) == "IRNode(Call, 1 args)"


# --- JSON texts --------------------------------------------------------------------------------

FLOATS = [
    (1e16, "1e+16"), (1e15, "1000000000000000.0"), (1e-6, "1e-6"), (0.00001, "0.00001"), (0.000015, "0.000015"),
    (-0.0, "-0.0"), (0.0, "0.0"), (0.1, "0.1"), (5e-324, "5e-324"), (2.0, "2.0"), (123456.789, "123456.789"),
    (1.5e-7, "1.5e-7"), (1.7976931348623157e308, "1.7976931348623157e+308"), (math.nan, "null"),
    (-math.inf, "null"),
]


@pytest.mark.parametrize("value, text", FLOATS)
def test_float_texts(value, text):
    assert ir_to_json(value) == '{"Float":' + text + "}"
    assert ir_to_json_compact(value) == text
    if text != "null":
        assert ir_from_json(ir_to_json(value)) == value and math.copysign(1, ir_from_json(ir_to_json(value))) == \
            math.copysign(1, value)


def test_pretty_and_short_layouts():
    assert ir_to_json_pretty([1, 2]) == '{\n  "List": [\n    {\n      "Int": 1\n    },\n    {\n      "Int": 2\n    }\n  ]\n}'
    assert ir_to_json_pretty([]) == '{\n  "List": []\n}'
    op = Op(1, (1, 0.5), None, 0, 7)
    assert ir_to_json_compact(op) == '{"args":[1,0.5],"kwargs":{},"op":"Add","pos":[0,7]}'
    assert ir_to_json_compact_pretty(op) == "\n".join([
        "{", '  "args": [', "    1,", "    0.5", "  ],", '  "kwargs": {},', '  "op": "Add",', '  "pos": [',
        "    0,", "    7", "  ]", "}"])
    tail = Op(1, (), {"z": 1, "a": 2})
    tail.tail = True
    assert ir_to_json_compact(tail) == '{"args":[],"kwargs":{"a":2,"z":1},"op":"Add","tail":true}'
    assert ir_to_json_compact((Ref("x", 6, 7), None, "_", b"\x00\xab")) == '[{"ref":"x"},null,"_",{"bytes":"00ab"}]'


def test_functions_take_one_argument():
    assert ir_to_json(obj=1) == '{"Int":1}'
    assert ir_to_json.__text_signature__ == "(obj)"
    assert ir_from_json.__text_signature__ == "(json)"
    assert ir_to_json_compact_pretty.__doc__ == "Convert Python IR to compact JSON (pretty-printed)"
    with pytest.raises(TypeError):
        ir_to_json()
    with pytest.raises(TypeError):
        ir_to_json(1, 2)
    with pytest.raises(TypeError, match="json"):
        ir_from_json(b'{"Int":1}')


@pytest.mark.parametrize("text, message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ('{"Int":1} x', "trailing characters at line 1 column 11"),
    ('"Int"', "invalid type: unit variant, expected newtype variant"),
    ('{"Float":null}', "invalid type: null, expected f64 at line 1 column 13"),
    ('{"Op":["Add",[],{}]}', "invalid length 3, expected struct variant IR::Op with 6 elements at line 1 column 19"),
    ('{"Dict":[[{"Int":1}]]}', "Dict entry must be [key, value]"),
    ('{"args":[1],"kwargs":{},"op":"Add"}', None),  # the short-key form cannot be read back
])
def test_from_json_errors(text, message):
    with pytest.raises(ValueError) as raised:
        ir_from_json(text)
    assert str(raised.value).startswith("JSON deserialization error: ")
    if message is not None:
        assert str(raised.value) == "JSON deserialization error: " + message


def test_json_round_trip_of_an_op_tree():
    inner = Op(2, [1, "s"], {"k": Ref("r", 1, 2)})
    inner.tail = True
    tree = Op(1, [inner, (True, None)], {}, -1, 5)
    back = ir_from_json(ir_to_json(tree))
    assert back == Op(1, (Op(2, (1, "s"), {"k": Ref("r")}), (True, None)))
    assert back.args[0].tail is True and back.tail is False
    assert (back.start_byte, back.end_byte) == (0, 5)  # -1 becomes 0
    assert type(back.args[0].args) is tuple  # lists come back as tuples
    assert ir_from_json('{"Identifier":"x"}') == "x"


# --- IR to Python objects --------------------------------------------------------------------

def from_json(text):
    return ir_from_json(text)


def test_ir_variants_to_python():
    assert from_json('{"Program":[{"Int":1}]}') == [1] and from_json('{"List":[]}') == []
    assert from_json('{"BigInt":"123456789012345678901234567890"}') == 123456789012345678901234567890
    assert from_json('{"Decimal":"1.5"}') == decimal.Decimal("1.5")
    assert from_json('{"Imaginary":"1e3"}') == 1000j
    assert from_json('{"Imaginary":"-INF"}') == complex(0.0, -math.inf)
    assert from_json('{"Set":[{"Int":1},{"Int":1}]}') == {1}
    assert from_json('{"Dict":[[{"Int":1},{"Int":2}],[{"Int":1},{"Int":3}]]}') == {1: 3}
    assert from_json('{"Bytes":[1,2]}') == b"\x01\x02"
    ref = from_json('{"Ref":["x",-1,-1]}')
    assert type(ref) is Ref and (ref.ident, ref.start_byte, ref.end_byte) == ("x", -1, -1)


def test_calls_slices_and_broadcasts():
    call = from_json('{"Call":{"func":{"Ref":["f",0,1]},"args":[{"Int":1}],"kwargs":{"k":{"Int":2}},'
                     '"start_byte":0,"end_byte":9,"tail":true}}')
    assert type(call) is _vorn.Op and call.ident == OpCode.CALL == 61
    assert call.args == (Ref("f"), 1) and call.kwargs == {"k": 2} and call.tail is True
    sliced = from_json('{"Slice":{"start":{"Int":1},"stop":"None","step":"None"}}')
    assert sliced.ident == 41 and sliced.args == (1, None, None) and sliced.kwargs == {}
    assert (sliced.start_byte, sliced.end_byte, sliced.tail) == (0, 0, False)
    for kind, is_if in [("If", True), ("NDMap", False), ("Unary", False)]:
        b = from_json('{"Broadcast":{"operator":{"Identifier":"f"},"broadcast_type":"%s"}}' % kind)
        assert b == nodes.Broadcast(None, "f", None, is_if)


def test_patterns_to_python():
    assert from_json('{"PatternOr":[{"PatternLiteral":{"Int":1}},{"PatternVar":"x"},"PatternWildcard"]}') == \
        nodes.PatternOr((nodes.PatternLiteral(1), nodes.PatternVar("x"), nodes.PatternWildcard()))
    assert from_json('{"PatternStruct":{"name":"P","variant":null,"fields":["x"]}}') == \
        nodes.PatternStruct("P", ["x"], None)
    assert from_json('{"PatternEnum":{"enum_name":"C","variant_name":"R"}}') == nodes.PatternEnum("C", "R")
    assert from_json('{"PatternTuple":[]}') == nodes.PatternTuple(())


@pytest.mark.parametrize("text, error, message", [
    ('{"Imaginary":""}', ValueError, "invalid imaginary: cannot parse float from empty string"),
    ('{"Imaginary":"1_0"}', ValueError, "invalid imaginary: invalid float literal"),
    ('{"Imaginary":" 1"}', ValueError, "invalid imaginary: invalid float literal"),
    ('{"BigInt":"12x"}', ValueError, None),
    ('{"Dict":[[{"List":[]},{"Int":1}]]}', TypeError, None),
    ('{"Set":[{"List":[]}]}', TypeError, None),
])
def test_ir_to_python_errors(text, error, message):
    with pytest.raises(error) as raised:
        from_json(text)
    if message:
        assert str(raised.value) == message


# --- Depth -------------------------------------------------------------------------------------

DEEP_SCRIPT = """
import sys
from velmor._vorn import Op, ir_to_json, TreeSitterParser
sys.setrecursionlimit(LIMIT)
tree = 1
for _ in range(100_000):
    tree = Op(1, [tree])
try:
    ir_to_json(tree)
    print("converted")
except RecursionError:
    print("RecursionError")
nested = [1]
for _ in range(100_000):
    nested = [nested]
try:
    ir_to_json(nested)
    print("converted")
except RecursionError:
    print("RecursionError")
try:
    TreeSitterParser().parse("(" * 100_000 + "1" + ")" * 100_000, 3)
except ValueError as e:
    print("ValueError", "nesting" in str(e))
# A thread with a small stack stops early instead of overflowing it.
import threading
threading.stack_size(1 << 20)
def small():
    try:
        ir_to_json(tree)
        print("converted")
    except RecursionError:
        print("RecursionError")
worker = threading.Thread(target=small)
worker.start()
worker.join()
"""


@pytest.mark.parametrize("limit", [1000, 1_000_000])
def test_deep_trees_end_in_recursion_error(limit):
    # Run apart: a crash would take the test process with it. A raised recursion limit does
    # not lift the conversions' own depth limit.
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    out = subprocess.run([sys.executable, "-c", DEEP_SCRIPT.replace("LIMIT", str(limit))], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:4] == ["RecursionError", "RecursionError", "ValueError True", "RecursionError"]


def test_self_containing_list_is_a_recursion_error():
    cycle = []
    cycle.append(cycle)
    with pytest.raises(RecursionError):
        ir_to_json(cycle)
    op = Op(1)
    op.args = [op]
    with pytest.raises(RecursionError):
        ir_to_json_compact(op)


# --- Parser levels and the pipeline ------------------------------------------------------------

@pytest.fixture(scope="module")
def parser():
    return TreeSitterParser()


def test_parse_levels(parser):
    assert parser.parse("", 3) == []
    assert parser.parse("# note\nx = 1\n", 3) == [Op(64, ((Ref("x"),), 1, False))]
    assert parser.parse("None\n# c\n", 2) == [None]
    (call,) = parser.parse("f(1, k=2)", 1)
    assert call.ident == 61 and call.args == (Ref("f"), 1) and call.kwargs == {"k": 2}
    assert (call.start_byte, call.end_byte) == (0, 9)


def test_parse_transform_error_is_value_error(parser):
    with pytest.raises(ValueError, match="^@at:"):
        parser.parse("(" * 1200 + "1" + ")" * 1200, 3)


def test_parse_every_program_of_the_corpus(parser):
    kinds = (int, float, str, bytes, bool, type(None), list, tuple, dict, set, complex, decimal.Decimal,
             Op, Ref, nodes.PatternLiteral, nodes.PatternVar, nodes.PatternWildcard, nodes.PatternOr,
             nodes.PatternTuple, nodes.PatternStruct, nodes.PatternEnum, nodes.Broadcast)
    programs = sorted((ROOT / "tests" / "programs").glob("*.vlm"))
    assert programs
    for program in programs:
        statements = parser.parse(program.read_text(), 3)
        assert isinstance(statements, list)
        assert all(isinstance(s, kinds) for s in statements), program.name


def test_prepared_ir_to_op():
    p = Pipeline()
    p.prepare("x = 1\ny = x + 2")
    program = p.prepared_ir_to_op()
    assert isinstance(program, list) and len(program) == 2
    assert program[1].ident == 64 and program[1].args[1] == Op(1, (Ref("x"), 2))


def test_opcode_names():
    assert len(OpCode) == 80 and OpCode(1).name == "ADD" and OpCode(80).name == "CHECK_RETURN"
    # The names follow the native table position for position: each one converts back to its own
    # native opcode name through the full JSON form.
    for member in OpCode:
        text = ir_to_json(Op(int(member)))
        native = text.split('"opcode":"')[1].split('"')[0]
        assert member.name.replace("_", "") == native.upper().removeprefix("OP") or member.name == "STRUCT"
