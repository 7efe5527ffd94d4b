"""CodeObject, VMFunction and ClosureScope as Python sees them: construction and its errors,
validation of hand-made code, the disassembly listing on the process's standard output,
pickling (compiled patterns and the typed-code tables included), and closure-scope lookup."""
import gc
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

from velmor import _vorn
from velmor.exc import VelmorNameError

CodeObject = _vorn.CodeObject
VMFunction = _vorn.VMFunction
ClosureScope = _vorn.ClosureScope

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STAR_DISCARD = 2**64 - 1


def code(bytecode=((39, 0), (63, 0)), constants=(5,), names=(), nlocals=0, varnames=(), slotmap=None,
         nargs=0, defaults=(), name="f", freevars=(), vararg_idx=-1, patterns=None):
    return CodeObject(bytecode, constants, names, nlocals, varnames, slotmap or {}, nargs, defaults, name,
                      freevars, vararg_idx, patterns)


# ---- construction --------------------------------------------------------------------------


def test_new_code_object_fields():
    co = code(bytecode=((39, 0), (41, 0), (63, 0)), nlocals=1, varnames=("a",), slotmap={"a": 0},
              defaults=(None, 2**70), freevars=("z",))
    assert co.bytecode == ((39, 0), (41, 0), (63, 0))
    assert co.constants == (5,)
    assert co.defaults == (None, 2**70)
    assert (co.name, co.nlocals, co.nargs, co.vararg_idx) == ("f", 1, 0, -1)
    assert co.slotmap == {"a": 0} and co.freevars == ("z",) and co.varnames == ("a",)
    assert co.complexity == 3
    assert co.line_table == ()
    assert co.is_pure is False
    assert repr(co) == "<CodeObject f nlocals=1 nargs=0>"
    assert CodeObject.__module__ == "velmor._vorn"
    assert CodeObject.bytecode.__doc__ == "Bytecode as tuple of (opcode, arg) pairs."
    assert CodeObject.__text_signature__ == (
        "(bytecode, constants, names, nlocals, varnames, slotmap, nargs, defaults, name, freevars, "
        "vararg_idx, patterns=None)")


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(bytecode=((0, 0),)), ValueError, "Invalid opcode: 0"),
    (dict(bytecode=((114, 0),)), ValueError, "Invalid opcode: 114"),
    (dict(bytecode=((116, 0),)), ValueError, "Invalid opcode: 116"),
    (dict(bytecode=((39,),)), IndexError, "tuple index out of range"),
    (dict(bytecode=((256, 0),)), OverflowError, "out of range integral type conversion attempted"),
    (dict(bytecode=((39, -1),)), OverflowError, "out of range integral type conversion attempted"),
    (dict(bytecode=[(39, 0)]), TypeError, "argument 'bytecode': expected tuple, got list"),
    (dict(bytecode=([39, 0],)), TypeError, "bytecode[0]: expected tuple (op, arg), got list"),
    (dict(nlocals="3"), TypeError, "argument 'nlocals': 'str' object cannot be interpreted as an integer"),
    (dict(nlocals=-1), OverflowError, "argument 'nlocals': out of range integral type conversion attempted"),
    (dict(slotmap=[("a", 0)]), TypeError, "argument 'slotmap': expected dict, got list"),
    (dict(name=7), TypeError, "argument 'name': expected str, got int"),
    (dict(vararg_idx=2**31), OverflowError, "argument 'vararg_idx': out of range"),
    (dict(constants=[5]), TypeError, "argument 'constants': expected tuple, got list"),
    (dict(names=("a", 1)), TypeError, "names: expected str, got int"),
    (dict(patterns={}), TypeError, "argument 'patterns': expected list, got dict"),
])
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        code(**kwargs)
    assert str(info.value).startswith(message)


def test_nlocals_is_checked_before_the_slotmap_and_the_bytecode():
    with pytest.raises(TypeError, match="nlocals"):
        CodeObject([], (), (), "x", (), [], 0, (), "f", (), -1)
    with pytest.raises(TypeError, match="slotmap"):
        CodeObject([], (), (), 0, (), [], 0, (), "f", (), -1)


@pytest.mark.parametrize("kwargs, detail", [
    (dict(bytecode=((39, 1),)), "bytecode[0]: LoadConst 1 is out of range for constants (size 1)"),
    (dict(bytecode=((22, 0),)), "bytecode[0]: GetAttr 0 is out of range for names (size 0)"),
    (dict(bytecode=((40, 0),)), "bytecode[0]: LoadLocal 0 is out of range for locals (size 0)"),
    (dict(bytecode=((61, 3 << 16),)), "bytecode[0]: CallMethod 3 is out of range for names (size 0)"),
    (dict(bytecode=((64, 1),)), "bytecode[0]: MakeFunction 0 is out of range for names (size 0)"),
    (dict(bytecode=((49, 3),)), "bytecode[0]: JumpIfFalse target 3 is beyond the end of the code (size 1)"),
    (dict(bytecode=((57, (1 << 24) | 2),), nlocals=2),
     "bytecode[0]: ForRangeInt target 2 is beyond the end of the code (size 1)"),
    (dict(bytecode=((77, 0),)), "bytecode[0]: MatchPatternVM 0 is out of range for patterns (size 0)"),
    (dict(bytecode=((100, 9),)), "bytecode[0]: CheckType 9 is out of range for builtin types (size 9)"),
    (dict(bytecode=((72, 2),), nlocals=1), "bytecode[0]: PushBlock 2 is out of range for locals (size 1)"),
    (dict(nargs=1), "nargs 1 exceeds nlocals 0"),
    (dict(vararg_idx=0), "vararg_idx 0 is out of range for locals (size 0)"),
    (dict(vararg_idx=-2), "vararg_idx -2 is out of range for locals (size 0)"),
    (dict(slotmap={"a": 4}, nlocals=2), "slotmap['a']: slot 4 is out of range for locals (size 2)"),
    (dict(nlocals=2**40), "nlocals 1099511627776 exceeds the limit of 1048576"),
    (dict(patterns=[{"t": "o", "p": [{"t": "tp", "e": [{"k": "s", "s": 3}]}]}], nlocals=1),
     "patterns[0]: slot 3 is out of range for locals (size 1)"),
    # A loop that leaves a value on the stack at every pass (a Call turned into ForRangeStep).
    (dict(bytecode=((39, 0), (58, (1 << 16) | 0)), constants=(1,), nlocals=1),
     "bytecode[1]: the operand stack can grow without bound here"),
    # A block or a handler opened on each pass and never closed.
    (dict(bytecode=((72, 0), (48, 0))), "bytecode[1]: the block stack can grow without bound here"),
    (dict(bytecode=((90, 2), (48, 0), (86, 0))), "bytecode[1]: the block stack can grow without bound here"),
    # A struct declared on each pass whose constant says it pops no default: the value stays.
    (dict(bytecode=((39, 0), (83, 1), (45, 0), (48, 0)), constants=(5, ("S", (), 0))),
     "bytecode[2]: the operand stack can grow without bound here"),
])
def test_hand_made_code_is_validated(kwargs, detail):
    with pytest.raises(ValueError) as info:
        code(**kwargs)
    assert str(info.value).startswith(f"invalid code object 'f': {detail}")


def test_a_declaration_pops_the_defaults_its_constant_counts():
    # LoadConst default; MakeStruct (one default); PopTop; round again: the stack stays level.
    co = code(bytecode=((39, 0), (83, 1), (45, 0), (48, 0)), constants=(5, ("S", (), 1)))
    assert co.bytecode[1] == (83, 1)


def test_every_compiled_program_passes_validation():
    # The compiler's code, nested function code included, is rebuilt through validation.
    from velmor._vorn import Pipeline
    programs = os.path.join(ROOT, "tests", "programs")
    checked = 0
    for name in sorted(os.listdir(programs)):
        if not name.endswith(".vlm"):
            continue
        with open(os.path.join(programs, name), encoding="utf-8") as f:
            source = f.read()
        try:
            compiled = Pipeline().compile(source)
        except Exception:
            continue  # a program that is refused before it runs
        pickle.loads(pickle.dumps(compiled))
        checked += 1
    assert checked >= 50


def test_a_jump_may_target_the_end_of_the_code():
    assert code(bytecode=((48, 1),)).bytecode == ((48, 1),)


def test_classes_cannot_be_subclassed():
    for cls in (CodeObject, VMFunction, ClosureScope):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_is_pure_changes_only_an_unshared_record():
    co = code()
    co.is_pure = True
    assert co.is_pure is True
    with pytest.raises(TypeError, match="value"):
        co.is_pure = 1
    fn = VMFunction(co)
    co.is_pure = False  # the function holds the record too
    assert co.is_pure is True
    del fn
    co.is_pure = False
    assert co.is_pure is False


# ---- disassembly ---------------------------------------------------------------------------


def run_child(source):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], env=env, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_disassemble_writes_the_listing_to_file_descriptor_1():
    out = run_child("""
        import io, sys
        from velmor._vorn import CodeObject
        co = CodeObject(((39, 0), (40, 0), (41, 1), (22, 0), (63, 0), (63, 3), (48, 2), (24, 1), (39, 1),
                         (40, 2), (86, 0)),
                        (5, 's'), ('attr',), 3, ('a', 'b"q'), {'a': 0, 'b"q': 1}, 1, (), 'f', (), -1)
        sys.stdout = io.StringIO()  # the listing bypasses Python's stream
        assert co.disassemble() is None
        bare = CodeObject(((30, 0),), (), (), 0, (), {}, 0, (), '<module>', (), -1)
        bare.disassemble()
    """)
    assert out == textwrap.dedent("""\
        === f ===
          nlocals: 3
          nargs: 1
          varnames: ["a", "b\\"q"]
          bytecode:
               0: LoadConst 0 (5)
               1: LoadLocal 0 (a)
               2: StoreLocal 1 (b"q)
               3: GetAttr 0 (attr)
               4: Return
               5: Return 3
               6: Jump 2
               7: GetItem 1
               8: LoadConst 1 (s)
               9: LoadLocal 2
              10: Halt
          constants:
               0: 5
               1: s
        === <module> ===
          nlocals: 0
          nargs: 0
          bytecode:
               0: Nop
        """)


# ---- patterns and pickling -----------------------------------------------------------------

NESTED = {"t": "o", "p": [
    {"t": "tp", "e": [
        {"k": "p", "p": {"t": "o", "p": [{"t": "l", "v": 2**80}, {"t": "l", "v": "text"}, {"t": "w"}]}},
        {"k": "s", "s": -1},
        {"k": "s", "s": 1},
        {"k": "p", "p": {"t": "v", "s": 0}},
    ]},
    {"t": "w"},
]}
STRUCT = {"t": "s", "n": "Point", "vt": None, "f": [("x", 0), ("y", 1)]}
VARIANT = {"t": "s", "n": "Shape", "vt": "Circle", "f": []}
ENUM = {"t": "e", "en": "Color", "vn": "Red"}


def patterns_of(co):
    return co.__reduce__()[1][11]


def test_pattern_pickle_round_trip():
    co = code(nlocals=2, patterns=[NESTED, STRUCT, VARIANT, ENUM])
    forms = patterns_of(co)
    # The star that binds nothing is written as an unsigned slot.
    star = forms[0]["p"][0]["e"][1]
    assert star == {"k": "s", "s": STAR_DISCARD}
    assert forms[1:] == [STRUCT, VARIANT, ENUM]
    back = pickle.loads(pickle.dumps(co))
    assert type(back) is CodeObject
    assert patterns_of(back) == forms
    assert patterns_of(code(nlocals=2, patterns=forms)) == forms


def test_pattern_form_details():
    no_variant_key = {"t": "s", "n": "Point", "f": [("x", 0)]}
    assert patterns_of(code(nlocals=1, patterns=[no_variant_key])) == [dict(no_variant_key, vt=None)]
    for tag in ("t", "x", "tpx"):
        with pytest.raises(ValueError, match=f"^Unknown pattern tag: {tag}$"):
            code(patterns=[{"t": tag}])
    with pytest.raises(ValueError, match="^Unknown element kind: q$"):
        code(patterns=[{"t": "tp", "e": [{"k": "q"}]}])
    with pytest.raises(KeyError):
        code(patterns=[{"t": "v"}])
    with pytest.raises(KeyError):
        code(patterns=[{}])
    with pytest.raises(TypeError):
        code(patterns=[["t", "w"]])
    with pytest.raises(OverflowError):
        code(nlocals=1, patterns=[{"t": "v", "s": -1}])


def test_pickle_round_trip_of_a_plain_code_object():
    co = code(bytecode=((39, 0), (39, 1), (41, 0), (63, 0)), constants=(2**70, "s"), names=("n",), nlocals=1,
              varnames=("a",), slotmap={"a": 0}, nargs=1, defaults=(1.5,), freevars=("z",), vararg_idx=-1)
    reduced = co.__reduce__()
    assert reduced[0] is CodeObject and len(reduced) == 2 and len(reduced[1]) == 12
    back = pickle.loads(pickle.dumps(co))
    assert back.__reduce__() == reduced
    assert back.line_table == () and back.is_pure is False


def test_pickle_keeps_typed_code_tables():
    # CheckUnion 0 needs a union table, which only the pickled state can bring.
    co = code(bytecode=((40, 0), (109, 0), (63, 0)), constants=(), nlocals=1, varnames=("a",), slotmap={"a": 0},
              nargs=1)
    with pytest.raises(ValueError, match="CheckUnion 0 is out of range for union annotations"):
        VMFunction(co)
    state = ((3, 4, 9), True, (((1, 0, "", ()), (2, 0, "P", ())),), ((4, 5, "", ((1, 0, "", ()),)),), (), None)
    co.__setstate__(state)
    VMFunction(co)  # now sound
    assert co.line_table == (3, 4, 9) and co.is_pure is True
    reduced = co.__reduce__()
    assert len(reduced) == 3 and reduced[2] == state
    back = pickle.loads(pickle.dumps(co))
    assert back.line_table == (3, 4, 9) and back.is_pure is True
    assert back.__reduce__() == reduced
    held = VMFunction(back)
    with pytest.raises(RuntimeError):
        back.__setstate__(state)  # the record is shared with `held` now
    assert held.vm_code is back


# ---- VMFunction ----------------------------------------------------------------------------


def test_vm_function_from_a_code_object():
    co = code(name="g")
    fn = VMFunction(co)
    assert fn.vm_code is co
    assert fn.name == "g" and fn.__name__ == "g"
    assert repr(fn) == "<VMFunction g>"
    assert fn.closure_scope is None
    assert fn.__reduce__() == (VMFunction, (co, None, None), True)
    assert VMFunction.__text_signature__ == "(code, closure_scope=None, context=None)"
    assert VMFunction.closure_scope.__doc__ == "Lazy getter: converts native closure to Python ClosureScope on demand."
    assert gc.is_tracked(fn) and not gc.is_tracked(co)
    with pytest.raises(TypeError, match="code"):
        VMFunction("not code")


def test_vm_function_pickles_with_its_scope():
    scope = ClosureScope({"x": 1, "y": [2]})
    fn = VMFunction(code(name="g"), scope, context={"ctx": 1})
    assert fn.closure_scope is scope
    back = pickle.loads(pickle.dumps(fn))
    assert back.name == "g"
    assert back.closure_scope.__reduce__() == (ClosureScope, ({"x": 1, "y": [2]}, None))
    assert back.vm_code.bytecode == fn.vm_code.bytecode
    assert back.__setstate__(True) is None
    lam = VMFunction(code(name="<lambda>"), ClosureScope({}))
    assert lam.__setstate__(None) is None


def test_a_scope_that_does_not_convert_leaves_no_native_closure():
    scope = ClosureScope({1: "non-str key"})
    fn = VMFunction(code(), scope)
    assert fn.closure_scope is scope
    assert fn.__setstate__(True) is None  # nothing to bind into


# ---- ClosureScope --------------------------------------------------------------------------


def test_closure_scope_resolve_and_set():
    root = ClosureScope({"y": 1, "none": None})
    inner = ClosureScope({"x": None, "z": 3}, root)
    assert inner._resolve("z") == 3
    assert inner._resolve("y") == 1
    with pytest.raises(VelmorNameError, match="^name 'x' is not defined$"):
        inner._resolve("x")  # None in `captured` falls through to the parent, which lacks it
    with pytest.raises(VelmorNameError, match="^name 'none' is not defined$"):
        root._resolve("none")

    assert inner._set("y", 10) is None
    assert root._resolve("y") == 10  # stored where the name resolves
    inner._set("w", 5)
    assert inner._resolve("w") == 5
    with pytest.raises(VelmorNameError):
        root._resolve("w")
    inner._set("x", 7)  # present in `captured`, even as None
    assert inner._resolve("x") == 7

    with pytest.raises(TypeError):
        inner._resolve(1)


def test_closure_scope_with_a_dict_parent_ignores_it():
    scope = ClosureScope({}, {"a": 1})
    with pytest.raises(VelmorNameError):
        scope._resolve("a")
    scope._set("a", 2)
    assert scope._resolve("a") == 2


def test_closure_scope_surface():
    scope = ClosureScope({"a": 1, 2: 3, 'q"': 4}, ClosureScope({}))
    assert repr(scope) == '<ClosureScope captured=["a", "q\\""]>'
    assert scope.__reduce__() == (ClosureScope, ({"a": 1, 2: 3, 'q"': 4}, None))
    assert not gc.is_tracked(scope)
    with pytest.raises(TypeError, match="captured"):
        ClosureScope([("a", 1)])
    assert ClosureScope.__doc__.startswith("Scope wrapper for closure capture.")
    assert ClosureScope._resolve.__doc__ == "Resolve a name in the closure scope chain."


def test_changing_a_code_object_while_it_is_read_is_refused():
    class Meddler:
        def __str__(self):
            holder[0].is_pure = True
            return "m"

    holder = [None]
    holder[0] = code(constants=(Meddler(),))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        holder[0].disassemble()
    assert holder[0].is_pure is False
