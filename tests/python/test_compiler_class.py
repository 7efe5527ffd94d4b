"""The Python class Compiler: construction, argument checking before anything is compiled, reuse
after a failure, functions with defaults computed in the callee, and code that runs."""

import pytest

from velmor._vorn import VM, CodeObject, Compiler, Op, Ref


def add(a, b):
    return Op("ADD", [a, b])


def lambda_(params, body):
    return Op("LAMBDA", [params, body])


def assign(name, value):
    return Op("SET_LOCALS", [(Ref(name),), value])


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1}), ((None,), {})])
def test_construction_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError, match=r"Compiler\(\) takes no arguments"):
        Compiler(*args, **kwargs)


def test_class_is_final_and_documented():
    with pytest.raises(TypeError):
        type("Sub", (Compiler,), {})
    assert Compiler.__text_signature__ == "()"
    assert Compiler.compile.__text_signature__ == "($self, node, name=None)"
    assert Compiler.compile.__doc__ == "Compile IR to bytecode and return PyCodeObject."
    assert Compiler.compile_function.__text_signature__ == "($self, params, body, name, defaults=None)"
    assert Compiler.compile_function.__doc__ == "Compile a function body with parameters."


def test_compile_names_the_module_and_ends_in_halt():
    c = Compiler()
    code = c.compile(add(1, 2))
    assert isinstance(code, CodeObject)
    assert code.name == "<module>"
    assert code.bytecode[-1][0] == 86  # Halt
    assert c.compile(add(1, 2), name="m").name == "m"


class Exploding:
    """A node that fails the test if the compiler ever looks at it."""

    def __len__(self):
        raise AssertionError("compiled")

    def __getitem__(self, i):
        raise AssertionError("compiled")


@pytest.mark.parametrize("call, message", [
    (lambda c: c.compile(Exploding(), 5), "argument 'name' must be str or None, not int"),
    (lambda c: c.compile_function("ab", Exploding(), "f"), "argument 'params' must be a sequence of str, not str"),
    (lambda c: c.compile_function(["a", 1], Exploding(), "f"), "argument 'params' must be a sequence of str"),
    (lambda c: c.compile_function(["a"], Exploding(), 3), "argument 'name' must be str, not int"),
    (lambda c: c.compile_function(["a"], Exploding(), "f", (1,)), "argument 'defaults' must be list or None"),
    (lambda c: c.compile(), "missing required argument 'node'"),
])
def test_bad_arguments_fail_before_compiling(call, message):
    with pytest.raises(TypeError, match=message):
        call(Compiler())


def test_reusable_after_a_failed_compile():
    c = Compiler()
    with pytest.raises(ValueError, match="Invalid IR opcode: 81"):
        c.compile([assign("x", 1), Op(81)])
    code = c.compile(add(1, 2))
    # Nothing of the failed call is left: no name x, two constants only.
    assert code.names == () and code.varnames == ()
    assert code.constants == (1, 2)
    assert VM().execute(code) == 3


def test_compile_function_parameters_and_defaults():
    c = Compiler()
    f = c.compile_function(["a", "b"], add(Ref("a"), Ref("b")), "f")
    assert (f.name, f.nargs, f.defaults, f.vararg_idx) == ("f", 2, (), -1)
    # Parameters are plain loads of slots 0 and 1: no type checks at the start.
    assert f.bytecode[:2] == ((40, 0), (40, 1))
    g = c.compile_function(["a", "b"], add(Ref("a"), Ref("b")), "g", defaults=[10])
    assert g.defaults == (10,)


def test_lambdas_with_computed_defaults_run():
    # f = (x, y = -1) => x + y; f(41): the default -1 is computed in the callee, not nil.
    f = lambda_([Ref("x"), (Ref("y"), Op("NEG", [1]))], add(Ref("x"), Ref("y")))
    code = Compiler().compile([assign("f", f), Op("CALL", [Ref("f"), 41])])
    assert VM().execute(code) == 40
    nested = next(k for k in code.constants if isinstance(k, CodeObject))
    assert (nested.name, nested.nargs, nested.defaults[1:]) == ("f", 2, ())


def test_struct_definition_through_python_nodes():
    fields = [(Ref("x"), True, add(1, 2)), (Ref("y"), False)]
    code = Compiler().compile(Op("STRUCT", [Ref("P"), fields]))
    assert ("P", [("x", True), ("y", False)], 1) in code.constants


def test_a_function_definition_among_statements_pops_nothing():
    # The definition binds its name and leaves no value: the statement rule must not pop the
    # operand waiting below the sequence (10 here).
    body = [Op("FN_DEF", [Ref("f"), [Ref("a")], [Ref("a")]]), Op("CALL", [Ref("f"), 2])]
    assert VM().execute(Compiler().compile(add(10, body))) == 12
