"""Pipeline: source text to result on a VM of its own, kept from one request to the next.
The road's failures, the shaping `check` and `process_input` give them, the settings and their
argument rules, the globals exchange, and what a pipeline leaves behind when it goes."""
import builtins
import gc
import threading

import pytest

from velmor import _vorn


@pytest.fixture
def p():
    return _vorn.Pipeline()


def raised(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


# --- The road -------------------------------------------------------------------------------


def test_globals_persist_between_requests(p):
    p.execute("x = 41")
    assert p.execute("x + 1") == 42
    assert p.get_global("x") == 41


def test_results_come_back_as_python_objects(p):
    items = [1, 2]
    p.set_global("items", items)
    assert p.execute("items") is items
    assert p.execute_quiet("items") is items
    for source, expected in [("1.5", 1.5), ("True", True), ("1 < 2", True), ("None", None), ("2 ** 100", 2**100), ('"a" + "b"', "ab")]:
        assert p.execute(source) == expected
        assert p.execute_quiet(source) == expected


def test_straight_line_code_and_loops(p):
    source = "total = 0\nfor i in range(10) { total = total + i }\nwords = []\nfor w in [\"a\", \"b\"] { words = words + [w] }\ntotal"
    assert p.execute(source) == 45
    assert p.get_global("words") == ["a", "b"]


def test_prepared_program_runs_again_without_reparsing(p):
    p.set_global("n", 0)
    p.prepare("n = n + 1\nn")
    assert [p.execute_prepared(), p.execute_prepared()] == [1, 2]
    nodes = p.get_prepared_ir_nodes()
    assert [n.opcode for n in nodes] == ["SetLocals", None] and len(p.get_prepared_ir_nodes()) == 2


def test_failed_prepare_leaves_nothing_prepared(p):
    p.prepare("1")
    with pytest.raises(RuntimeError):
        p.prepare("(1 +")
    error = raised(p.execute_prepared)
    assert isinstance(error, RuntimeError) and str(error) == "No prepared IR. Call prepare() first."


def test_execute_timed_reports_phases(p):
    result, timings = p.execute_timed("a = 6\na * 7")
    assert result == 42
    assert list(timings) == ["parse", "compile", "execute", "total"]
    assert all(type(v) is int and v >= 0 for v in timings.values())
    assert timings["total"] >= timings["parse"] + timings["compile"] + timings["execute"]


def test_parse_to_ir_gives_one_node_per_statement(p):
    assert [repr(n) for n in p.parse_to_ir("a = 1\nb = 2", semantic=False)] == ["IRNode(SetLocals, 3 args)"] * 2
    assert [repr(n) for n in p.parse_to_ir("1 + 2", semantic=False)] == ["IRNode(Add, 2 args)"]
    # The analysis runs the passes by default, and a file pragma beats the pipeline's level.
    assert [repr(n) for n in p.parse_to_ir("1 + 2")] == ["IRNode(3)"]
    assert [repr(n) for n in p.parse_to_ir('pragma("optimize", 0)\n1 + 2')][-1] == "IRNode(Add, 2 args)"
    p.set_optimize_level(0)
    assert [repr(n) for n in p.parse_to_ir("1 + 2")] == ["IRNode(Add, 2 args)"]
    p.set_optimize_override(True)
    assert [repr(n) for n in p.parse_to_ir('pragma("optimize", 0)\n1 + 2')][-1] == "IRNode(3)"
    with pytest.raises(TypeError):
        p.parse_to_ir("1", semantic=1)


def test_ir_nodes_read_the_tree(p):
    (node,) = p.parse_to_ir('total = f(2, "a\\n")', semantic=False)
    assert (node.kind, node.opcode, node.tail, node.start_byte) == ("Op", "SetLocals", False, 0)
    targets, value, unpacking = node.args
    assert targets.kind == "Tuple" and [t.name for t in targets.args] == ["total"]
    assert repr(value) == "IRNode(Call, 2 args)" and value.opcode is None and value.start_byte == 8
    assert [repr(a) for a in value.args] == ["IRNode(ref=f)", "IRNode(2)", 'IRNode("a\\n")']
    assert [a.value for a in value.args[1:]] == [2, "a\n"] and unpacking.value is False
    assert node.args[0] is not node.args[0] and str(node) == node.to_json()
    with pytest.raises(TypeError):
        _vorn.IRNode()


# --- Failures -------------------------------------------------------------------------------

EXECUTE_FAILURES = [
    # (source, the text starts with, the text contains)
    ("(1 +", "Unexpected token", "line 1"),
    ("return 1", "@at:0 Compilation error: SyntaxError: 'return' outside function", ""),
    ('f = (x: int) => { x }\nf("s")', "@at:22 E300: argument 'x' of 'f' expects 'int' but got 'str'", ""),
    ('pragma("bogus")', "@pragma:0 Unknown pragma directive: 'bogus'.", ""),
    ("x = 1.5d\nfor i in range() { i }", "Compilation error: TypeError: range expected at least 1 argument, got 0", ""),
    ("f = (a) => { a }\nf(*[1])", "Compilation error: NotImplementedError: PureCompiler: star arguments in calls are not supported yet", ""),
    # A Decimal literal sends the program to the unified compiler, which refuses the star too.
    ("x = 1.5d\nf = (a, b) => { a }\nf(*[1, 2])",
     "Compilation error: NotImplementedError: UnifiedCompiler: star arguments in calls are not supported yet", ""),
    ("a = 1\nmissing + 1", "NameError: name 'missing' is not defined\n", "  2 | missing + 1\n    | ^"),
]


@pytest.mark.parametrize("source,start,contains", EXECUTE_FAILURES)
def test_every_execute_failure_is_a_runtime_error(p, source, start, contains):
    for method in (p.execute, p.execute_quiet, p.execute_timed):
        error = raised(lambda: method(source))
        assert type(error) is RuntimeError
        assert str(error).startswith(start) and contains in str(error)


UNDEFINED_NAMES = [
    # (program, the first line of its error): the close names come from everything in reach.
    ("subtotal = 3\nsubtotl", "name 'subtotl' is not defined. Did you mean 'subtotal'?"),
    ("f = (subtotal) => { subtotl }\nf(1)", "name 'subtotl' is not defined. Did you mean 'subtotal'?"),
    ("make = () => {\n  subtotal = 2\n  () => { subtotl }\n}\nmake()()",
     "name 'subtotl' is not defined. Did you mean 'subtotal'?"),
    ("quantty", "name 'quantty' is not defined. Did you mean 'quantity'?"),
    ("prnt(1)", "name 'prnt' is not defined. Did you mean 'print'?"),
    ("subtotal = 3\nzzq + 1", "name 'zzq' is not defined"),
]


@pytest.mark.parametrize("source, first_line", UNDEFINED_NAMES)
def test_undefined_names_offer_a_close_name_in_reach(p, source, first_line):
    p.set_global("quantity", 3)
    error = raised(lambda: p.execute(source))
    assert str(error).splitlines()[0] == "NameError: " + first_line


def test_snippet_needs_a_recorded_source(p):
    p.prepare("missing")
    assert str(raised(p.execute_prepared)) == "NameError: name 'missing' is not defined"


CHECK_FAILURES = [
    ("(1 +", SyntaxError, "Unexpected token '(1 +' at line 1, column 1"),
    ("return 1", SyntaxError, "'return' outside function"),
    ("while true { }\nbreak", SyntaxError, "'break' outside loop"),
    ('f = (x: int) => { x }\nf("s")', RuntimeError, "E300: argument 'x' of 'f' expects 'int' but got 'str'"),
]


@pytest.mark.parametrize("source,kind,text", CHECK_FAILURES)
def test_check_shapes_failures(p, source, kind, text):
    error = raised(lambda: p.check(source))
    assert type(error) is kind and str(error) == text


def test_check_accepts_a_valid_program_without_running_it(p):
    assert p.check("x = 1") is None
    assert p.get_global("x") is None


@pytest.mark.parametrize("first_use", [lambda p: p.execute("1"), lambda p: p.globals(), lambda p: p.set_context(None)],
                         ids=["execute", "globals", "set_context"])
def test_ctrl_c_while_the_host_is_set_up_stays_a_keyboard_interrupt(p, monkeypatch, first_use):
    imported = builtins.__import__

    def interrupted(name, *args, **kwargs):
        if name == "builtins":
            raise KeyboardInterrupt
        return imported(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", interrupted)
    error = raised(lambda: first_use(p))
    monkeypatch.undo()
    assert type(error) is KeyboardInterrupt
    # Nothing was set up: the next request does it.
    assert p.execute("1 + 1") == 2


def test_exit_raises_system_exit_once(p):
    def leave(code):
        raise SystemExit(code)

    p.set_global("leave", leave)
    assert raised(lambda: p.execute("leave(3)")).code == 3
    assert type(raised(lambda: p.execute("missing"))) is RuntimeError


def test_error_context_is_read_once(p):
    assert p.get_last_error_context() is None
    with pytest.raises(RuntimeError):
        p.execute("a = 1\nmissing")
    context = p.get_last_error_context()
    assert list(context) == ["error_type", "message", "start_byte", "call_stack"]
    assert context["error_type"] == "NameError" and context["start_byte"] == 6
    assert p.get_last_error_context() is None


def test_prepared_accessors_before_prepare(p):
    for method in (p.prepared_ir_to_op, p.get_prepared_ir_nodes):
        error = raised(method)
        assert type(error) is RuntimeError and str(error) == "No prepared IR"


# --- Settings -------------------------------------------------------------------------------

BAD_ARGUMENTS = [
    ("set_tco_enabled", 1, TypeError, "enabled"),
    ("set_optimize_enabled", None, TypeError, "enabled"),
    ("set_jit_enabled", "yes", TypeError, "enabled"),
    ("set_nd_memoize", 0, TypeError, "memoize"),
    ("set_tco_override", 1, TypeError, "forced"),
    ("set_optimize_override", "on", TypeError, "forced"),
    ("set_jit_threshold", 2**32, OverflowError, "threshold"),
    ("set_jit_threshold", -1, OverflowError, "threshold"),
    ("set_nd_workers", -1, OverflowError, "workers"),
    ("set_nd_workers", 2**64, OverflowError, "workers"),
    ("set_nd_mode", 1, TypeError, "mode"),
    ("set_source_path", b"x.vlm", TypeError, "path"),
]


@pytest.mark.parametrize("method,argument,kind,name", BAD_ARGUMENTS)
def test_setters_refuse_bad_arguments_with_a_note(p, method, argument, kind, name):
    error = raised(lambda: getattr(p, method)(argument))
    assert type(error) is kind
    assert any(name in note for note in getattr(error, "__notes__", []))


def test_setters_accept_their_ranges(p):
    for level in (True, 7, -1, 3):
        assert p.set_optimize_level(level) is None
    p.set_jit_threshold(2**32 - 1)
    p.set_nd_workers(2**64 - 1)
    for forced in (True, False, None):
        p.set_tco_override(forced)
        p.set_optimize_override(forced)
    for mode in ("thread", "parallel", "process", "Thread", "anything"):
        p.set_nd_mode(mode)
    p.set_jit_enabled(True)
    assert p.execute("1 + 1") == 2
    p.set_jit_enabled(False)


def test_set_context_restricts_builtins(p):
    class Context:
        globals = {"len": len, "x": 1}

    p.set_global("mine", 5)
    p.set_context(Context())
    assert p.get_global("len") is len
    assert p.get_global("abs") is None and p.get_global("mine") == 5


def test_set_context_without_globals_changes_nothing(p):
    error = raised(lambda: p.set_context(None))
    assert type(error) is RuntimeError
    assert str(error).startswith("Failed to restrict host builtins: AttributeError: ")
    assert p.get_global("abs") is abs


def test_reset_drops_state_and_keeps_settings(p):
    p.set_optimize_level(0)
    p.execute("x = 1")
    p.prepare("x")
    p.reset()
    assert p.get_global("x") is None
    assert str(raised(p.execute_prepared)) == "No prepared IR. Call prepare() first."
    assert [repr(n) for n in p.parse_to_ir("1 + 2")] == ["IRNode(Add, 2 args)"]


# --- Globals --------------------------------------------------------------------------------


def test_fresh_pipeline_creates_nothing(p):
    assert p.get_global("x") is None
    out = {}
    p.export_globals(out)
    assert out == {}
    assert p.module_globals_guard() is None
    assert p._debug_struct_rc_sum() == 0 and p._debug_struct_slots() == []


def test_set_global_and_export_keep_order(p):
    p.set_global("x", 1)
    p.set_global("y", 2)
    p.set_global("x", 3)
    out = {}
    p.export_globals(out)
    assert list(out)[-2:] == ["x", "y"] and out["x"] == 3 and out["abs"] is abs
    assert p.execute("x + y") == 5


def test_inject_globals_skips_non_str_keys(p):
    p.inject_globals({1: "a", "b": 2})
    assert p.get_global("b") == 2
    with pytest.raises(TypeError):
        p.inject_globals([("b", 2)])


def test_inject_context_globals_restricts_builtins(p):
    class Context:
        globals = {"len": len}

    context = Context()
    p.set_context(context)
    p.inject_globals(dict(context.globals, extra=1))  # a copy: nothing removed
    assert p.get_global("len") is len
    del context.globals["len"]
    p.inject_globals(context.globals)
    assert p.get_global("len") is None and p.get_global("extra") == 1


def test_globals_proxy_is_a_live_view(p):
    view = p.globals()
    p.execute("z = 9")
    assert view["z"] == 9
    view["w"] = 2
    assert p.execute("w * z") == 18


def test_module_globals_guard_after_a_run(p):
    p.execute("k = 1")
    assert type(p.module_globals_guard()).__name__ == "ModuleGlobalsGuard"


# --- process_input --------------------------------------------------------------------------


class FrontEnd:
    def __init__(self):
        self.calls = []

    def parse(self, text):
        self.calls.append(("parse", text))
        return "parsed"

    def execute(self):
        self.calls.append(("execute",))
        return "ran"


def test_process_input_levels():
    assert type(_vorn.process_input(None, "a = 1", 0)).__name__ == "TreeNode"
    assert [repr(n) for n in _vorn.process_input(None, "a = 1\n2", 1)] == ["IRNode(SetLocals, 3 args)", "IRNode(2)"]
    front = FrontEnd()
    assert _vorn.process_input(front, "t", 2) == "parsed"
    assert _vorn.process_input(front, "u") == "ran"
    assert front.calls == [("parse", "t"), ("parse", "u"), ("execute",)]


@pytest.mark.parametrize(
    "text,level,kind,message",
    [
        ("1", 4, ValueError, "Invalid parsing level: 4. Must be 0-3"),
        ("1", 255, ValueError, "Invalid parsing level: 255. Must be 0-3"),
        ("1", 256, OverflowError, None),
        ("1", -1, OverflowError, None),
        ("(1 +", 0, SyntaxError, "Unexpected token '(1 +' at line 1, column 1"),
        ("return 1", 1, SyntaxError, "'return' outside function"),
    ],
)
def test_process_input_failures(text, level, kind, message):
    front = FrontEnd()
    error = raised(lambda: _vorn.process_input(front, text, level))
    assert type(error) is kind and front.calls == []
    if message is not None:
        assert str(error) == message


# --- Ownership ------------------------------------------------------------------------------


def test_other_threads_are_refused(p):
    p.execute("x = 1")
    errors = []
    worker = threading.Thread(target=lambda: errors.append(raised(lambda: p.execute("x = 2"))))
    worker.start()
    worker.join()
    assert type(errors[0]) is RuntimeError
    assert p.get_global("x") == 1


def test_reentrant_call_is_refused_and_the_run_survives(p):
    seen = []

    def callback():
        seen.append(raised(lambda: p.execute("1")))
        return 7

    p.set_global("callback", callback)
    assert p.execute("callback() + 1") == 8
    assert type(seen[0]) is RuntimeError
    assert p.execute("2") == 2


def live_counts_after(source, guard=False, cycle=False):
    pipeline = _vorn.Pipeline()
    if cycle:
        pipeline.set_global("me", pipeline)
    pipeline.execute(source)
    if guard:
        pipeline.module_globals_guard()  # dropped at once: drains what it took over
    del pipeline
    gc.collect()
    return _vorn._debug_live_counts()


LEAK_SOURCES = [
    "big = 2 ** 200\nbigger = big * big\nxs = [big, bigger]",
    "make = (k) => { (x) => { x + k } }\nadd = make(2 ** 100)\nbig = add(5)",
    "counter = () => { n = 0\n  () => { n = n + 1\n  n } }\nc = counter()\nc()\nc()",
]


@pytest.mark.parametrize("source", LEAK_SOURCES)
@pytest.mark.parametrize("guard", [False, True])
def test_dropping_a_pipeline_releases_everything(source, guard):
    live_counts_after("1")  # builds what the host caches once per process
    before = _vorn._debug_live_counts()
    assert live_counts_after(source, guard) == before


# Function values that Python holds in a container the run's globals bind: the wrapper keeps
# the closure's scope, which links to the globals, which bind the container.
FUNCTION_VALUE_CYCLES = [
    "f = (x) => { x + 1 }\nout = []\nout.append(f)",
    "make = (k) => { (x) => { x + k } }\nout = [make(1), make(2 ** 80)]",
    "outer = (a) => { (b) => { (c) => { a + b + c } } }\nout = [outer(1)(2), outer(3)(4)]",
    "counter = () => { n = 0\n  () => { n = n + 1\n  n } }\nc = counter()\nc()\nout = [c, counter()]",
    "f = (x) => { x * 2 }\nd = {\"f\": f}\nd[\"g\"] = (y) => { y }",
    "struct Box {\n  fn = 0\n}\nb = Box()\nb.fn = (x) => { x + 1 }\nout = [b]",
    "struct Acc {\n  n = 0\n  add(self, v) => { self.n = self.n + v }\n}\na = Acc()\nout = [a.add]",
    "key = (x) => { -x }\nout = [key]\nys = sorted([3, 1, 2], key=key)",
    "make = () => { xs = []\n  f = () => { xs }\n  xs.append(f)\n  f }\nkeep = make()",
    # One closure as several function values: each conversion makes one, none holds it alone.
    "f = (x) => { x + 1 }\nout = [f, f]",
    "struct Box {\n  fn = 0\n}\nb = Box()\nb.fn = (x) => { x + 1 }\nout = [b, b.fn]",
    "struct Box {\n  fn = 0\n}\nb = Box()\nb.fn = (x) => { x + 1 }\nout = {\"b\": b, \"f\": b.fn}",
    "struct Box {\n  fn = 0\n}\nb = Box()\nb.fn = (x) => { x + 1 }\nout = [b]\nout.append(b)",
    "make = (k) => { (x) => { x + k } }\ng = make(2 ** 80)\nout = [g, g]",
]


@pytest.mark.parametrize("source", FUNCTION_VALUE_CYCLES)
def test_function_values_held_in_the_globals_are_collected(source):
    live_counts_after("1")
    before = _vorn._debug_live_counts()
    for _ in range(3):
        assert live_counts_after(source) == before


# The collector may run at any allocation, also in the middle of a struct or table step: with it
# running at every allocation, struct-heavy runs whose function values form such cycles neither
# abort nor leak, and what the collector let go of is dropped once the run or the collection ends.
COLLECTED_MID_STEP = [
    "struct P { x; y }\nps = []\nfor i in range(300) { ps.append(P(i, [i])) }\n"
    "keep = [(p) => { p.x + len(ps) }]\ntotal = sum(map(keep[0], ps))",
    "struct Node { next; v }\nhead = None\nfor i in range(200) { head = Node(head, [i]) }\n"
    "f = (x) => { head.v }\nfs = [f, head]",
]


@pytest.mark.parametrize("source", COLLECTED_MID_STEP)
def test_collections_inside_struct_steps(source):
    live_counts_after("1")
    before = _vorn._debug_live_counts()
    threshold = gc.get_threshold()
    gc.set_threshold(1, 1, 1)
    try:
        for _ in range(2):
            assert live_counts_after(source) == before
    finally:
        gc.set_threshold(*threshold)


# What Python still holds after the pipeline goes keeps the globals the function reads: the
# function itself, or the list that holds it.
@pytest.mark.parametrize(
    "source, held",
    [
        ("base = [10]\nadd = (x) => { x + base[0] + len(out) }\nout = [add]", "add"),
        ("base = [10]\nadd = (x) => { x + base[0] + len(out) }\nout = [add]", "out"),
        # One of two function values of one closure: the other goes with the list.
        ("base = [10]\nmake = () => { (x) => { x + base[0] + len(out) } }\nadd = make()\nout = [add]\n"
         "other = [add]", "add"),
    ],
)
def test_function_values_keep_their_globals_while_held(source, held):
    p = _vorn.Pipeline()
    p.execute(source)
    kept = p.execute(held)
    del p
    gc.collect()
    add = kept if held == "add" else kept[0]
    assert add(5) == 16
    gc.collect()
    assert add(6) == 17


def test_a_pipeline_in_its_own_globals_is_collected():
    live_counts_after("1")
    before = _vorn._debug_live_counts()
    source = "xs = [me, 2 ** 90]\nmake = (k) => { (x) => { x + k + me } }\nadd = make(2 ** 70)"
    assert live_counts_after(source, cycle=True) == before
