"""The Python classes of the IR faces: Op, Ref, TailCall, VelmorMeta and the transformer helper
classes. Repr, equality, hashing (process-independent where promised), pickling, argument
errors and the borrow rules of the mutable ones."""

import copy
import os
import pickle
import subprocess
import sys

import pytest

from velmor import _vorn
from velmor._vorn import (Call, CallMember, Identifier, Lvalue, Member, Op, Params, Ref, SetAttrTarget, TailCall,
                          VelmorMeta)
from velmor.semantic.opcode import OpCode

class SubOp(Op):
    pass


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_classes_live_in_the_package_module():
    for cls in (Op, Ref, TailCall, VelmorMeta, Call, Params, Member, CallMember, SetAttrTarget, Identifier, Lvalue):
        assert cls.__module__ == "velmor._vorn"
    assert Op.__text_signature__ == "(ident, args=None, kwargs=None, start_byte=None, end_byte=None)"
    assert Ref.__text_signature__ == "(ident=..., start_byte=..., end_byte=...)"
    assert Ref.__doc__ == "Represents a reference to an identifier in the AST."
    assert TailCall.__doc__.splitlines()[-1] == "This enables O(1) stack space for tail-recursive functions."
    assert Call.__text_signature__ == "(func, args=None, kwargs=None)"
    assert CallMember.__doc__ == "Method call member: .method(args)"
    assert issubclass(CallMember, Member)
    assert VelmorMeta.resolve_exports.__text_signature__ == "($self, globals)"


@pytest.mark.parametrize("cls", [Ref, TailCall, VelmorMeta, Member, Identifier, Params])
def test_final_classes_refuse_subclasses(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


# --- Op ------------------------------------------------------------------------------------


def test_op_defaults_and_stored_children():
    op = Op(1)
    assert (op.ident, op.args, op.kwargs, op.tail, op.start_byte, op.end_byte) == (1, (), {}, False, -1, -1)
    same = Op(1, None, None, None, None)
    assert (same.args, same.kwargs, same.start_byte) == ((), {}, -1)
    children = [1, 2]
    op = Op(ident=2, args=children, start_byte=3, end_byte=9)
    assert op.get_args() is children and op.args is children
    assert (op.get_ident(), op.is_tail(), op.start_byte, op.end_byte) == (2, False, 3, 9)


@pytest.mark.parametrize("name, member", [
    ("add", "ADD"), ("Add", "ADD"), ("ADD", "ADD"), ("or", "OR"), ("bool_or", "OR"), ("and", "AND"),
    ("bool_not", "NOT"), ("set_local", "SET_LOCALS"), ("set_locals", "SET_LOCALS"), ("inv", "BNOT"),
    ("bit_and", "BAND"), ("bit_xor", "BXOR"), ("Check_Return", "CHECK_RETURN"),
])
def test_op_names_resolve_through_opcode(name, member):
    assert Op(name).ident == OpCode[member]


@pytest.mark.parametrize("ident", [1.0, None, 2**40, [1]])
def test_op_rejects_other_idents(ident):
    with pytest.raises(TypeError, match="^ident must be either an integer opcode or a string opcode name$"):
        Op(ident)


def test_op_ident_conversions_and_errors():
    assert Op(True).ident == 1
    with pytest.raises(AttributeError):
        Op("no_such_opcode")
    op = Op(1)
    with pytest.raises(TypeError, match="ident"):
        op.ident = "add"  # names only at construction
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        op.ident = 2**31
    with pytest.raises(TypeError, match="start_byte"):
        Op(1, start_byte="1")
    with pytest.raises(OverflowError, match="end_byte"):
        Op(1, end_byte=2**63)
    with pytest.raises(TypeError, match="tail"):
        op.tail = 1
    for field in ("ident", "args", "kwargs", "tail", "start_byte", "end_byte"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(op, field)


def test_op_repr():
    assert repr(Op(1, (1, 2))) == "<Op ADD (1, 2) {}>"
    assert repr(Op(64, [], {"k": 1})) == "<Op SET_LOCALS [] {'k': 1}>"
    assert repr(Op(999)) == "<Op 999 () {}>"

    assert repr(SubOp(2)).startswith("<Op SUB ")


def test_op_equality_ignores_tail_and_span():
    a, b = Op(1, (1,), {}, 0, 5), Op(1, (1,), {}, 7, 9)
    b.tail = True
    assert a == b and not (a != b)
    assert Op(1, (1,)) != Op(2, (1,))
    assert Op(1, (1,)) != Op(1, (2,))
    assert Op(1, (), {"a": 1}) != Op(1, (), {"a": 2})
    assert (Op(1) == 1) is False
    with pytest.raises(TypeError, match="^Not implemented$"):
        Op(1) < Op(2)
    with pytest.raises(TypeError):
        Op(1) < 1
    with pytest.raises(TypeError):
        hash(Op(1))


def test_op_pickle_and_state():
    op = Op(3, [Op(1)], {"x": Ref("y", 1, 2)}, 4, 8)
    op.tail = True
    state = op.__getstate__()
    assert list(state) == ["ident", "args", "kwargs", "tail", "start_byte", "end_byte"]
    assert op.__getnewargs__() == (0,)
    for back in (pickle.loads(pickle.dumps(op)), copy.deepcopy(op)):
        assert back == op
        assert (back.tail, back.start_byte, back.end_byte) == (True, 4, 8)

    assert type(pickle.loads(pickle.dumps(SubOp(1)))) is SubOp
    with pytest.raises(TypeError, match="state"):
        op.__setstate__([])
    fresh = Op(0)
    with pytest.raises(KeyError):
        fresh.__setstate__({"ident": 5, "args": (1,)})
    assert (fresh.ident, fresh.args) == (5, (1,))  # read before the missing key: kept


def test_op_borrow_rules():
    op = Op(1)

    class Sneaky:
        def __repr__(self):
            op.tail = True  # a write while repr reads the same object
            return "x"

    op.args = (Sneaky(),)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        repr(op)
    assert op.tail is False

    class Peek:
        def __index__(self):
            return op.ident  # a read while __setstate__ writes

    target = Op(1)
    op = target
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        target.__setstate__({"ident": 1, "args": (), "kwargs": {}, "tail": False, "start_byte": Peek(),
                             "end_byte": 0})


# --- Ref and TailCall ----------------------------------------------------------------------


def test_ref_fields_equality_and_repr():
    assert (Ref().ident, Ref().start_byte, Ref().end_byte) == ("", -1, -1)
    assert Ref("x") == Ref("x", 3, 9) and hash(Ref("x")) == hash(Ref("x", 3, 9))
    assert (Ref("x") == "x") is False and Ref("x") != Ref("y")
    assert repr(Ref("foo", 1, 4)) == "<Ref foo>"
    with pytest.raises(TypeError):
        Ref("a") < Ref("b")
    with pytest.raises(TypeError, match="start_byte"):
        Ref(start_byte="1")
    with pytest.raises(TypeError, match="ident"):
        Ref(ident=5)
    with pytest.raises(OverflowError, match="end_byte"):
        Ref("x", 0, 2**64)
    with pytest.raises(AttributeError):
        Ref("x").ident = "y"


def test_ref_and_tail_call_pickle():
    back = pickle.loads(pickle.dumps(Ref("n", 2, 3)))
    assert (back.ident, back.start_byte, back.end_byte) == ("n", 2, 3)
    assert list(Ref("n").__getstate__()) == ["ident", "start_byte", "end_byte"]
    with pytest.raises(TypeError, match="state"):
        Ref().__setstate__(1)
    args = [1]
    call = TailCall(len, args, {"k": 2})
    assert call.__getstate__()["args"] is args
    back = pickle.loads(pickle.dumps(call))
    assert (back.func, back.args, back.kwargs) == (len, [1], {"k": 2})
    assert (TailCall().func, TailCall().args, TailCall().kwargs) == (None, None, None)
    assert repr(TailCall(1)) == "<TailCall 1>" and repr(TailCall()) == "<TailCall None>"
    assert TailCall(1) != TailCall(1)  # identity


# --- Hashes that do not depend on the process ----------------------------------------------

HASH_SCRIPT = "from velmor._vorn import Ref, Identifier, Lvalue; print(hash(Ref('abc')), hash(Identifier('x')), hash(Lvalue('x')), hash('x'))"


def run_hashes(seed):
    env = dict(os.environ, PYTHONHASHSEED=str(seed), PYTHONPATH=os.path.join(ROOT, "python"))
    out = subprocess.run([sys.executable, "-c", HASH_SCRIPT], env=env, check=True, capture_output=True, text=True)
    return out.stdout.split()


def test_hashes_are_the_same_in_every_process():
    first, second = run_hashes(1), run_hashes(2)
    assert first[:3] == second[:3]
    assert first[3] != second[3]  # the interpreter's own str hash does change with the seed
    assert first[:3] == [str(hash(Ref("abc"))), str(hash(Identifier("x"))), str(hash(Lvalue("x")))]
    assert first[1] == first[2]


# --- VelmorMeta ----------------------------------------------------------------------------


def test_meta_attributes_repr_and_dir():
    meta = VelmorMeta()
    assert repr(meta) == "VelmorMeta()" and dir(meta) == [] and bool(meta)
    meta.b = 2
    meta.a = "x"
    assert repr(meta) == "VelmorMeta(a='x', b=2)" and dir(meta) == ["a", "b"]
    meta.resolve_exports = 5  # goes to the map, the method still wins on reads
    assert callable(meta.resolve_exports) and "resolve_exports" in dir(meta)
    del meta.resolve_exports
    assert dir(meta) == ["a", "b"]
    for action in (lambda: meta.version, lambda: delattr(meta, "version")):
        with pytest.raises(AttributeError, match="^'VelmorMeta' object has no attribute 'version'$"):
            action()
    with pytest.raises(TypeError):
        VelmorMeta(1)

    class Loud:
        def __repr__(self):
            raise ValueError

    meta.c = Loud()
    assert repr(meta) == "VelmorMeta(a='x', b=2, c=...)"


def test_meta_equality():
    a, b = VelmorMeta(), VelmorMeta()
    a.x, b.x = [1], [1]
    assert a == b and not (a != b)
    b.x = [2]
    assert a != b
    assert (a == {"x": [1]}) is False
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        hash(a)


@pytest.mark.parametrize("exports, result", [
    (None, None),
    (["b", "a"], {"b": 2, "a": 1}),
    (("a",), {"a": 1}),
    ({"a"}, {"a": 1}),
    (frozenset({"a"}), TypeError("META.exports must be a list, tuple, or set of symbol names")),
    ("a", TypeError("META.exports must be a list, tuple, or set of symbol names")),
    ([1], TypeError("META.exports entries must be strings")),
    (["a", "zz"], AttributeError("META.exports references unknown symbol: 'zz'")),
])
def test_meta_resolve_exports(exports, result):
    meta = VelmorMeta()
    if exports is not None:
        meta.exports = exports
    globals_ = {"a": 1, "b": 2}
    if isinstance(result, Exception):
        with pytest.raises(type(result)) as raised:
            meta.resolve_exports(globals_)
        assert str(raised.value) == str(result)
    else:
        got = meta.resolve_exports(globals=globals_)
        assert got == result and (result is None or list(got) == list(result))


def test_meta_write_during_read_is_refused():
    meta, other = VelmorMeta(), VelmorMeta()

    class Writer:
        def __eq__(self, _):
            meta.other = 1  # a write while the comparison reads
            return True

    meta.x = Writer()
    other.x = 1
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        meta == other
    assert dir(meta) == ["x"]


# --- Transformer helper classes --------------------------------------------------------------


def test_call_arguments():
    call = Call(len)
    assert (call.args, call.kwargs, call.start_byte, call.end_byte) == ((), {}, -1, -1)
    assert Call(len, 5).args == (5,)
    assert Call(len, [1]).args == ([1],)
    t = (1, 2)
    assert Call(len, t).args is t
    assert Call(len, None, 7).kwargs == 7
    assert repr(Call("f", 1)) == "<Call 'f' (1,) {}>"
    call.start_byte = 4
    with pytest.raises(OverflowError):
        call.end_byte = 2**63
    with pytest.raises(TypeError):
        call.end_byte = "1"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del call.func


def test_members_and_targets():
    member = CallMember("m")
    assert isinstance(member.params, Params) and (member.params.args, member.params.kwargs) == ((), {})
    assert repr(member) == "<CallMember 'm' () {}>"
    with pytest.raises(TypeError, match="params"):
        CallMember("m", 3)
    with pytest.raises(TypeError, match="params"):
        member.params = 3
    assert repr(Member("a")) == "<Member 'a'>"
    assert repr(Params(1, {"k": 2})) == "<Params (1,) {'k': 2}>"
    assert repr(SetAttrTarget("o", ["a"])) == "<SetAttrTarget 'o' ['a']>"


def test_identifier_and_lvalue():
    x = Identifier("x")
    assert str(x) == repr(x) == "x" and x.value == "x"
    assert x == "x" and "x" == x and x == Identifier("x")
    assert x != Lvalue("x") and (x == 1) is False
    assert hash(x) == hash(Lvalue("x")) != hash("x")
    with pytest.raises(TypeError):
        x < Identifier("y")
    with pytest.raises(TypeError, match="value"):
        Identifier(1)
    with pytest.raises(AttributeError):
        x.value = "y"


@pytest.mark.parametrize("obj, fields", [
    (Call("f", (1,), {"k": 2}), ("func", "args", "kwargs")),
    (Params((1,), {"k": 2}), ("args", "kwargs")),
    (Member("a"), ("ident",)),
    (CallMember("m", Params((1,))), ("ident",)),
    (SetAttrTarget("o", ["a", "b"]), ("base", "members")),
    (Identifier("x"), ("value",)),
    (Lvalue("x"), ("value",)),
])
def test_transformer_classes_pickle(obj, fields):
    back = pickle.loads(pickle.dumps(obj))
    assert type(back) is type(obj)
    for field in fields:
        assert getattr(back, field) == getattr(obj, field)
    if isinstance(obj, CallMember):
        assert (back.params.args, back.params.kwargs) == ((1,), {})


def test_call_pickle_forgets_positions_and_params_state():
    call = Call("f")
    call.start_byte, call.end_byte = 3, 4
    back = pickle.loads(pickle.dumps(call))
    assert (back.start_byte, back.end_byte) == (-1, -1)
    params = Params()
    params.__setstate__({"args": (9,), "kwargs": {"a": 1}})
    assert params.__getstate__() == {"args": (9,), "kwargs": {"a": 1}}
    with pytest.raises(KeyError):
        params.__setstate__({"args": (8,)})
    assert params.args == (8,)
    with pytest.raises(TypeError, match="state"):
        params.__setstate__(1)


def test_registration_order():
    names = _vorn.__all__
    order = ["Params", "Lvalue", "Identifier", "Member", "CallMember", "Call", "SetAttrTarget"]
    assert [n for n in names if n in order] == order
