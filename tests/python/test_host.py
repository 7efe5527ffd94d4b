"""The standalone host as Python sees it: the builtins a fresh host binds, the library
functions among them, and GlobalsProxy, the dict-like view of a host's globals."""
import builtins
import importlib.util
import os
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import velmor
from velmor import _vorn

PYTHON_BUILTINS = [
    "abs", "min", "max", "range", "len", "int", "float", "str", "bool", "list", "dict", "tuple",
    "set", "complex", "sorted", "reversed", "enumerate", "zip", "map", "filter", "format", "repr",
    "ascii", "sum", "round", "isinstance", "hasattr", "getattr", "setattr", "print", "input",
    "open", "chr", "ord", "hex", "bin", "oct", "hash", "id", "callable", "iter", "next", "any",
    "all", "slice", "frozenset", "bytes", "bytearray", "memoryview", "object", "super",
    "staticmethod", "classmethod", "property", "vars", "dir", "Exception", "TypeError",
    "ValueError", "NameError", "IndexError", "KeyError", "AttributeError", "ZeroDivisionError",
    "RuntimeError", "RecursionError", "MemoryError", "ArithmeticError", "LookupError",
]
HOST_BINDINGS = PYTHON_BUILTINS + [
    "True", "False", "None", "jit", "pure", "cached", "freeze", "thaw", "fold", "reduce", "concat",
    "__velmor_spread_list", "__velmor_spread_tuple", "__velmor_spread_set", "__velmor_spread_dict",
    "META", "ND", "RUNTIME", "import",
]
# Provided by other parts of the product; a build without them leaves the names out.
OPTIONAL = {"META", "ND", "RUNTIME", "import"}


@pytest.fixture(scope="module")
def host_globals():
    return _vorn._debug_host_globals(builtins=True)


def test_fresh_host_binds_the_table_in_order(host_globals):
    names = host_globals.keys()
    assert names == [n for n in HOST_BINDINGS if n in names or n not in OPTIONAL]
    assert len(names) == len(set(names))
    assert ("cached" in names) == (importlib.util.find_spec("velmor.cachesys") is not None)
    assert host_globals["print"] is builtins.print
    assert host_globals["jit"] is host_globals["pure"]
    assert host_globals["jit"](len) is len
    assert host_globals["True"] is True and host_globals["None"] is None


# Whether a fresh process's first host binds `cached`: it is told from the memoisation
# package's folder, or from sys.modules when the package is loaded or blocked there.
@pytest.mark.parametrize("before, without_folder, bound", [
    ("", False, True),
    ("import velmor.cachesys", False, True),
    ("sys.modules['velmor.cachesys'] = None", False, False),
    ("", True, False),
])
def test_first_host_binds_cached_only_when_the_package_is_there(tmp_path, before, without_folder, bound):
    env = dict(os.environ)
    if without_folder:
        package = tmp_path / "velmor"
        shutil.copytree(Path(velmor.__file__).parent, package, ignore=shutil.ignore_patterns("cachesys"))
        env["PYTHONPATH"] = str(tmp_path)
    code = ("import os, sys\n" + before + "\nfrom velmor import _vorn\n"
            "names = _vorn._debug_host_globals(builtins=True).keys()\n"
            "print('cached' in names, 'velmor.cachesys.memoization' in sys.modules)")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert run.returncode == 0, run.stderr
    # The memoisation module itself waits for the first call either way.
    assert run.stdout.split() == [str(bound), "False"]


@pytest.mark.parametrize(
    "expression, expected",
    [
        ("reduce([1, 2, 3], lambda a, b: a + b)", 6),
        ("reduce([], lambda a, b: a + b)", ValueError("reduce() of empty sequence with no initial value")),
        ("reduce([1, 2, 3], sum, len)", (6, 3)),
        ("reduce([1, 2, 3], max)", 3),
        ("reduce([1, 2], max, lambda a, b: a)",
         TypeError("reduce() with several functions requires them all to be named monoids")),
        ("reduce([1, 2])", TypeError("reduce() takes at least 2 arguments")),
        ("reduce(['a', 'b', 'c'], concat)", "abc"),
        # Equal to `sum` without being it: folded pairwise like any other function.
        ("reduce([2, 3, 4], EqualsSum())", 24),
        ("concat([])", ValueError("concat() of empty sequence")),
        ("concat(['a', 'b'])", "ab"),
        ("fold([], 5, lambda acc, x: 1 / 0)", 5),
        ("fold([1, 2, 3], 10, lambda acc, x: acc - x)", 4),
        ("__velmor_spread_dict([(False, 'k', 'v'), (True, {'m': 1})])", {"k": "v", "m": 1}),
        ("__velmor_spread_list([(False, 1), (True, (2, 3))])", [1, 2, 3]),
        ("__velmor_spread_tuple([(True, [1]), (False, [2])])", (1, [2])),
        ("__velmor_spread_set([(False, 1), (True, [1, 2])])", {1, 2}),
    ],
)
def test_library_functions(host_globals, expression, expected):
    class EqualsSum:
        __hash__ = None

        def __eq__(self, other):
            return True

        def __call__(self, a, b):
            return a * b

    scope = {name: host_globals[name] for name in
             ("fold", "reduce", "concat", "__velmor_spread_list", "__velmor_spread_tuple",
              "__velmor_spread_set", "__velmor_spread_dict")}
    scope["EqualsSum"] = EqualsSum
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as info:
            eval(expression, scope)
        assert str(info.value) == str(expected)
    else:
        assert eval(expression, scope) == expected


@pytest.fixture
def proxy():
    return _vorn._debug_host_globals()


def test_reads_and_defaults(proxy):
    proxy["a"] = 1
    assert proxy.get("a") == 1
    assert proxy.get("missing") is None
    assert proxy.get("missing", None) is None
    assert proxy.get("missing", 0) == 0
    with pytest.raises(KeyError) as info:
        proxy["missing"]
    assert info.value.args == ("missing",)
    assert "a" in proxy and "missing" not in proxy


def test_rebinding_keeps_position_and_iteration_follows_the_map(proxy):
    for name, value in [("a", 1), ("b", 2), ("c", 3)]:
        proxy[name] = value
    proxy["a"] = "again"
    assert proxy.keys() == ["a", "b", "c"]
    assert list(proxy) == ["a", "b", "c"]
    assert len(proxy) == len(proxy.keys()) == 3
    assert proxy.items() == [("a", "again"), ("b", 2), ("c", 3)]


def test_iteration_is_a_snapshot(proxy):
    proxy["a"] = 1
    it = iter(proxy)
    proxy["b"] = 2
    assert list(it) == ["a"]


def test_update_takes_dicts_with_str_keys_only():
    mirror = {}
    proxy = _vorn._debug_host_globals(mirror=mirror)
    assert proxy.update([("a", 1)]) is None
    assert proxy.keys() == []
    assert proxy.update({1: "int key", "a": 2}) is None
    assert proxy.keys() == ["a"]
    assert mirror == {"a": 2}


def test_writes_reach_the_mirror_and_a_failing_mirror_keeps_the_binding():
    class Refusing(dict):
        def __setitem__(self, key, value):
            raise LookupError("mirror refused " + key)

    proxy = _vorn._debug_host_globals(mirror=Refusing())
    with pytest.raises(LookupError, match="mirror refused x"):
        proxy["x"] = 1
    assert proxy["x"] == 1
    with pytest.raises(LookupError, match="mirror refused y"):
        proxy.update({"y": 2, "z": 3})
    assert proxy.keys() == ["x", "y"]  # bound before the failing mirror write; z never reached


def test_reentrant_access_during_update_raises_instead_of_ending_the_process():
    seen = []

    class Peeking(dict):
        def __setitem__(self, key, value):
            seen.append(key)
            proxy.get("a")  # the map is write-borrowed by update at this point

    proxy = _vorn._debug_host_globals(mirror=Peeking())
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        proxy.update({"a": 1, "b": 2})
    assert seen == ["a"]
    assert proxy.keys() == ["a"]
    assert proxy.get("a") == 1  # usable again afterwards


@pytest.mark.parametrize(
    "action",
    [
        lambda p: 1 in p,
        lambda p: p.get(1),
        lambda p: p[1],
        lambda p: p.__setitem__(1, 2),
    ],
)
def test_non_str_keys_raise_type_error(proxy, action):
    with pytest.raises(TypeError, match="key"):
        action(proxy)


def test_deleting_always_fails(proxy):
    proxy["a"] = 1
    for name in ("a", "never bound"):
        with pytest.raises(NotImplementedError, match="can't delete item"):
            del proxy[name]
    assert proxy["a"] == 1


def test_class_surface(proxy):
    cls = type(proxy)
    assert cls.__name__ == "GlobalsProxy"
    assert cls.__doc__.startswith("Exposes Globals to Python as a dict-like object.\n")
    assert cls.get.__text_signature__ == "($self, key, default=None)"
    assert cls.update.__text_signature__ == "($self, other)"
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_bound_to_its_creating_thread(proxy):
    errors = []

    def use():
        try:
            proxy.keys()
        except RuntimeError as e:
            errors.append(str(e))

    worker = threading.Thread(target=use)
    worker.start()
    worker.join()
    assert errors == ["GlobalsProxy is bound to the thread that created it"]
