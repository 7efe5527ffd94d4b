"""Module loading from Python: ModulePolicy, ImportLoader over a program's globals (policy,
protocols, caching, selective and wild names, packages, relative targets), ModuleNamespace, the
extension hook, the native plugin classes through the fixture plugins, and NdImportStub."""
import gc
import os
import sys
import textwrap
import types
from pathlib import Path

import pytest

from velmor import _vorn

PLUGIN_DIR = Path(os.environ.get("VELMOR_NATIVE_DIR", "build/native")).resolve().parent / "test_plugins"


# ---- ModulePolicy --------------------------------------------------------------------------

def test_policy_surface():
    p = _vorn.ModulePolicy("deny", ["math", "json"])
    assert repr(p) == 'ModulePolicy(default=deny, allow=["json", "math"])'
    assert p.summary() == 'default=deny, allow=["json", "math"]'
    assert (p.check("json"), p.check("json.decoder"), p.check("jsonx")) == (True, True, False)
    assert len(p.policy_hash) == 16 and p.policy_hash == _vorn.ModulePolicy("deny", ("json", "math")).policy_hash
    assert p.policy_hash != _vorn.ModulePolicy("allow", ["json", "math"]).policy_hash
    assert _vorn.ModulePolicy("allow", deny=None).summary() == "default=allow"
    assert _vorn.ModulePolicy.__text_signature__ == "(default_action, allow=..., deny=...)"
    assert _vorn.ModulePolicy.__doc__.endswith("Module access policy with deny-wins semantics.")
    with pytest.raises(ValueError, match=r"^invalid default_action: 'Allow'$"):
        _vorn.ModulePolicy("Allow")
    for bad in [dict(allow="json"), dict(deny=[1]), dict(default_action=1)]:
        with pytest.raises(TypeError):
            _vorn.ModulePolicy(**{"default_action": "deny", **bad})
    with pytest.raises(TypeError):
        p.check(3)
    with pytest.raises(AttributeError):
        p.policy_hash = "x"


def test_policy_files(tmp_path):
    path = tmp_path / "policies.toml"
    path.write_text('[sandbox]\npolicy = "deny"\nallow = ["math", "json"]\n\n[admin]\npolicy = "allow"\n'
                    'deny = ["subprocess"]\n\nname = "x"\n'.replace('name = "x"\n', ''))
    path.write_text('name = "x"\n' + path.read_text())
    assert _vorn.ModulePolicy.list_profiles(path) == ["admin", "sandbox"]
    assert repr(_vorn.ModulePolicy.from_file(str(path), "admin")) == 'ModulePolicy(default=allow, deny=["subprocess"])'
    with pytest.raises(KeyError) as info:
        _vorn.ModulePolicy.from_file(path, "missing")
    assert info.value.args[0] == f'profile \'missing\' not found in {path} (available: ["admin", "sandbox"])'
    with pytest.raises(KeyError):
        _vorn.ModulePolicy.from_file(path, "name")
    with pytest.raises(FileNotFoundError, match="^" + str(tmp_path / "none.toml") + ": "):
        _vorn.ModulePolicy.list_profiles(tmp_path / "none.toml")
    (tmp_path / "bad.toml").write_text("[x\n")
    with pytest.raises(ValueError, match="^invalid TOML in "):
        _vorn.ModulePolicy.from_file(tmp_path / "bad.toml", "x")


# ---- ImportLoader --------------------------------------------------------------------------

@pytest.fixture
def tree(tmp_path, monkeypatch):
    """A caller directory with a few modules; the process runs in an empty directory beside it."""
    caller = tmp_path / "caller"
    caller.mkdir()
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "elsewhere")
    monkeypatch.delenv("VELMOR_PATH", raising=False)
    return caller


def write(path, text=""):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))
    return path


def make_loader(policy=None, vlm_loader=None, context=None):
    globals_proxy = _vorn._debug_host_globals()
    return _vorn.ImportLoader(globals_proxy, policy, vlm_loader, context=context), globals_proxy


def test_shape_protocol_and_wild_checks_come_first():
    loader, _ = make_loader()
    assert _vorn.ImportLoader.__text_signature__ == "(globals_proxy, policy=None, vlm_loader=None, verbose=False, context=None)"
    cases = [
        (("",), {}, RuntimeError, "import: empty module spec"),
        (("./m",), {}, RuntimeError, "file paths in import() are no longer supported: './m'\n"
                                     '  use a bare name instead: import("m")'),
        (("m",), {"protocol": "js"}, RuntimeError, "unknown protocol 'js' -- valid protocols: py, nv, vlm"),
        (("m", "a"), {"wild": True}, TypeError, "cannot combine selective names with wild=True"),
        ((".m",), {}, RuntimeError, "relative import '.m' requires source file context\n"
                                    "  relative imports are not available in REPL or -c mode"),
    ]
    for args, kwargs, kind, message in cases:
        with pytest.raises(kind) as info:
            loader(*args, **kwargs)
        assert str(info.value) == message
    assert loader.__reduce__() == (type(None), ())


def test_a_file_at_the_root_gives_no_directory_for_relative_imports():
    loader, proxy = make_loader()
    for file in ["/prog.vlm", "/", ""]:
        proxy["META"] = types.SimpleNamespace(file=file)
        with pytest.raises(RuntimeError) as info:
            loader(".m")
        assert str(info.value) == ("relative import '.m' requires source file context\n"
                                   "  relative imports are not available in REPL or -c mode"), file


def test_a_loader_over_a_pipelines_globals_outlives_the_pipeline(tree):
    write(tree / "mod.py", "x = 7\n")
    pipeline = _vorn.Pipeline()
    pipeline.execute("seen = 1")
    loader = _vorn.ImportLoader(pipeline.globals())
    del pipeline
    gc.collect()
    assert loader("mod", caller_dir=str(tree)).x == 7
    assert loader("mod", "x", caller_dir=str(tree)) is None  # bound into the kept globals


def test_policy_guards_bare_and_relative_specs_and_cache_hits_skip_it(tree):
    write(tree / "mod.py", "x = 1\n")
    calls = []

    class Recording:
        def check(self, name):
            calls.append(name)
            return name != "json"

    loader, _ = make_loader(policy=Recording())
    with pytest.raises(RuntimeError, match=r"^module 'json' blocked by policy$"):
        loader("json")
    assert loader("mod", caller_dir=str(tree)).x == 1
    assert loader(".mod", caller_dir=str(tree)).x == 1
    assert calls == ["json", "mod", "mod"]
    loader("math")
    loader("math")
    assert calls[-1] == "math" and calls.count("math") == 1

    blocked, _ = make_loader(policy=_vorn.ModulePolicy("deny", ["math"]))
    assert blocked("math").pi > 3
    with pytest.raises(RuntimeError, match="^module 'mod' blocked by policy$"):
        blocked("mod", caller_dir=str(tree))

    class Answers:
        def check(self, name):
            return 1

    with pytest.raises(TypeError):
        make_loader(policy=Answers())[0]("math")


def test_files_win_over_python_modules_unless_the_protocol_says_py(tree):
    write(tree / "json.py", "ours = True\n")
    loader, _ = make_loader()
    assert loader("json", caller_dir=str(tree)).ours is True
    fresh, _ = make_loader()
    assert not hasattr(fresh("json", protocol="py", caller_dir=str(tree)), "ours")
    with pytest.raises(FileNotFoundError, match=r"^Velmor module not found: 'json'$"):
        fresh("json", protocol="vlm", caller_dir=str(tree))
    with pytest.raises(ModuleNotFoundError):
        fresh("no_such_module_anywhere")


def test_selective_and_wild_names_bind_into_the_globals(tree):
    write(tree / "m.py", "a = 1\nb = 2\n_hidden = 3\nMETA = 4\n")
    loader, g = make_loader()
    module = loader("m", caller_dir=str(tree))
    assert "a" not in g
    assert loader("m", "a", "b:c", caller_dir=str(tree)) is None
    assert (g["a"], g["c"]) == (1, 2)
    with pytest.raises(AttributeError, match=r"^module 'm' has no attribute 'nope'$"):
        loader("m", "b", "nope", caller_dir=str(tree))
    assert "b" not in g
    for name, message in [("a:", "empty alias in import spec 'a:'"), (":a", "empty name in import spec ':a'"),
                          ("", "import name cannot be empty")]:
        with pytest.raises(ValueError) as info:
            loader("m", name, caller_dir=str(tree))
        assert str(info.value) == message
    write(tree / "x.py", "x = 'xx'\n")
    loader("x", "x:y:z", caller_dir=str(tree))
    assert g["y:z"] == "xx"
    assert loader("m", wild=True, caller_dir=str(tree)) is None
    assert g["b"] == 2 and "_hidden" not in g and "META" not in g
    # The same file as '.m' and as 'm' is one cached module.
    assert loader(".m", caller_dir=str(tree)) is module


def test_source_modules_go_to_the_vlm_loader_and_the_caller_dir_comes_from_meta(tree):
    write(tree / "lib" / "geo.vlm")
    seen = []

    def vlm_loader(path, name):
        seen.append((path, name))
        return _vorn.ModuleNamespace(name)

    loader, g = make_loader(vlm_loader=vlm_loader)
    g["META"] = type("Meta", (), {"file": str(tree / "main.vlm")})()
    assert repr(loader("lib.geo")) == "<ModuleNamespace 'lib.geo' []>"
    assert seen == [(str(tree / "lib" / "geo.vlm"), "lib.geo")]
    no_loader, h = make_loader()
    with pytest.raises(RuntimeError, match=r"^no \.vlm loader available \(vlm_loader callback not set\)$"):
        no_loader("lib.geo", caller_dir=str(tree))


def test_packages_with_manifests(tree):
    write(tree / "pkg" / "lib.toml", "[lib]\nentry = 'src/app.vlm'\n[lib.exports]\ninclude = ['run', 3, 'missing']\n")
    write(tree / "pkg" / "src" / "app.vlm")
    write(tree / "plain" / "lib.toml", "[lib]\nentry = 5\n")
    write(tree / "plain" / "main.vlm")
    write(tree / "bad" / "lib.toml", "[lib]\nentry = '../outside.vlm'\n")
    write(tree / "outside.vlm")
    module = type("Mod", (), {"run": 1, "other": 2})()

    loader, _ = make_loader(vlm_loader=lambda path, name: module)
    space = loader("pkg", caller_dir=str(tree))
    assert repr(space) == "<ModuleNamespace 'pkg' [run]>" and space.run == 1
    assert loader("plain", caller_dir=str(tree)) is module
    with pytest.raises(ValueError, match=r"^package 'bad': entry point '\.\./outside\.vlm' escapes package directory$"):
        loader("bad", caller_dir=str(tree))


def test_relative_imports_may_not_leave_their_base(tree):
    write(tree / "pkg" / "lib.toml")
    write(tree / "pkg" / "sub" / "m.py", "v = 5\n")
    write(tree / "other.py")
    loader, _ = make_loader()
    sub = str(tree / "pkg" / "sub")
    assert loader(".m", caller_dir=sub).v == 5
    with pytest.raises(FileNotFoundError, match="escapes its package"):
        loader("...other", caller_dir=sub)
    with pytest.raises(RuntimeError, match="may not name a file path"):
        loader(".../tmp/evil", caller_dir=sub)


def test_python_file_failures_leave_no_module_behind(tree):
    write(tree / "broken.py", "raise ValueError('boom')\n")
    loader, _ = make_loader()
    with pytest.raises(ValueError, match="boom"):
        loader("broken", caller_dir=str(tree))
    assert not [name for name in sys.modules if name.startswith("_velmor_local.broken.")]


def test_loader_is_held_for_a_whole_call(tree):
    write(tree / "again.py", "import builtins\nbuiltins._velmor_loader('math')\n")
    import builtins

    loader, _ = make_loader()
    builtins._velmor_loader = loader
    try:
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            loader("again", caller_dir=str(tree))
    finally:
        del builtins._velmor_loader
    assert loader("math").pi > 3


def test_builtin_aliases(tree):
    loader, g = make_loader()
    io = loader("io")
    assert repr(io).startswith("<ModuleNamespace 'io' [") and io.VERSION == "0.1.0"
    assert loader("io", protocol="py").__class__.__name__ == "ModuleNamespace"
    assert hasattr(loader("io", protocol="py"), "StringIO")
    assert loader("sys").argv == [""]
    g["argv"] = ["prog", "x"]
    fresh, h = make_loader()
    h["argv"] = ["prog", "y"]
    assert fresh("sys").argv == ["prog", "y"]


def test_extension_hook(tree):
    write(tree / "ext.py", """
        __velmor_extension__ = {"name": "ext"}
        seen = []
        def register(context):
            seen.append(sorted(context._extensions))
            context.globals["from_ext"] = 7
            try:
                context.anything
            except AttributeError as error:
                seen.append(str(error))
    """)
    write(tree / "notext.py", "__velmor_extension__ = ['x']\nregister = None\n")
    loader, g = make_loader()
    ext = loader("ext", caller_dir=str(tree))
    assert g["from_ext"] == 7
    assert ext.seen == [[], "'ExtensionContextProxy' object has no attribute 'anything'"]
    loader("notext", caller_dir=str(tree))

    class Context:
        globals = {}
        marker = "ctx"

    context = Context()
    with_context, g2 = make_loader(context=context)
    write(tree / "ext2.py", """
        __velmor_extension__ = {}
        def register(context):
            context.globals["k"] = context.marker
    """)
    with_context("ext2", caller_dir=str(tree))
    assert g2["k"] == "ctx" and Context.globals["k"] == "ctx"


# ---- ModuleNamespace -----------------------------------------------------------------------

def test_module_namespace():
    empty = _vorn.ModuleNamespace("x")
    assert repr(empty) == "<ModuleNamespace 'x' []>" and dir(empty) == []
    with pytest.raises(AttributeError, match=r"^Module 'x' has no attribute 'y'$"):
        empty.y
    with pytest.raises(AttributeError):
        empty.y = 1
    loader, _ = make_loader()

    class Failing:
        @property
        def bad(self):
            raise RuntimeError("no")

    import types

    module = types.ModuleType("n")
    for name in "abcdefghijkl":
        setattr(module, name, 1)
    module._private = 2
    sys.modules["velmor_test_twelve"] = module
    try:
        space = loader("velmor_test_twelve")
    finally:
        del sys.modules["velmor_test_twelve"]
    assert repr(space) == "<ModuleNamespace 'velmor_test_twelve' [a, b, c, d, e, f, g, h, i, j, ... (12 total)]>"
    assert dir(space) == list("abcdefghijkl")


# ---- Native plugins through `import("http")` ----------------------------------------------

@pytest.fixture
def http(monkeypatch):
    monkeypatch.setenv("VELMOR_STDLIB_PATH", str(PLUGIN_DIR))
    loader, _ = make_loader()
    return loader("http")


def test_plugin_functions_and_results(http):
    assert repr(http.add) == "<native plugin fn 'add'>"
    assert http.add(2, 40) == 42
    assert http.describe(1, "a", key=None) == "n=2 int str key:nil"
    assert http.describe(1.5, [1], {"k": b"v"}, (1,), 2 ** 80) == "n=5 float list dict tuple bigint"
    assert http.text() == "café \ufffd!"
    assert http.big() == 2 ** 46
    assert http.pairs() == {"a": 3, "b": 2} and list(http.pairs()) == ["a", "b"]
    cases = [("fail", RuntimeError, "fixture failure \ufffd"), ("fail_null", RuntimeError, "plugin error (code 7)"),
             ("fail_list", RuntimeError, "list error"),
             ("bad", RuntimeError, "plugin returned a non-scalar value without the host-builder flag")]
    for name, kind, message in cases:
        with pytest.raises(kind) as info:
            getattr(http, name)()
        assert str(info.value) == message
    with pytest.raises(SystemExit) as stop:
        http.quit()
    assert stop.value.code == 3
    with pytest.raises(SystemExit) as stop:
        http.quit_neg()
    assert stop.value.code == -1
    for value, type_name in [({1}, "set"), (len, "builtin_function_or_method")]:
        with pytest.raises(TypeError, match=f"^cannot pass value of type '{type_name}' to a native plugin$"):
            http.add(value, 1)
    with pytest.raises(RuntimeError, match="^keyword argument name contains null byte$"):
        http.describe(**{"a\0b": 1})


def test_plugin_objects_are_dropped_once(http):
    before = http.drops()
    obj = http.make(42)
    assert type(obj).__name__ == "NativePluginObject" and repr(obj) == "<native plugin object>"
    assert obj.size == 84
    method = obj.scaled
    assert repr(method) == "<native plugin method 'scaled'>" and method(2) == 84
    assert type(method).__doc__.startswith(
        "A method bound to a plugin object by `NativePluginObject.__getattr__`. ")
    assert type(obj).__doc__.startswith("A handle to a plugin object")
    assert type(http.make).__doc__.startswith("A bound module-level plugin function")
    child = obj.child()
    with pytest.raises(AttributeError, match=r"^'NativePluginObject' object has no attribute '_secret'$"):
        obj._secret
    with pytest.raises(AttributeError, match=r"^'NativePluginObject' object has no attribute 'nothing'$"):
        obj.nothing
    assert http.describe(obj) == "n=1 object"
    del obj
    assert http.drops() == before
    del method
    assert http.drops() == before + 1 and http.last_drop() == 42
    del child
    assert http.drops() == before + 2 and http.last_drop() == 1042
    with pytest.raises(TypeError):
        type(http.make(1))()


def test_missing_plugin(monkeypatch, tmp_path):
    monkeypatch.setenv("VELMOR_STDLIB_PATH", str(tmp_path))
    loader, _ = make_loader()
    with pytest.raises(FileNotFoundError) as info:
        loader("http")
    assert str(info.value) == ("native plugin 'libvelmor_http.so' not found "
                               "(looked in $VELMOR_STDLIB_PATH and the velmor package directory)")


# ---- NdImportStub --------------------------------------------------------------------------

def test_nd_import_stub_cannot_be_made_from_python():
    assert _vorn.NdImportStub.__module__ == "velmor._vorn"
    with pytest.raises(TypeError):
        _vorn.NdImportStub()


def test_extension_libraries_beside_the_caller(tree):
    import shutil
    import sysconfig

    import _json

    source = getattr(_json, "__file__", None)
    if not source:
        pytest.skip("_json is built into this interpreter")
    shutil.copy(source, tree / ("_json" + sysconfig.get_config_var("EXT_SUFFIX")))
    loader, _ = make_loader()
    space = loader("_json", protocol="nv", caller_dir=str(tree))
    assert repr(space).startswith("<ModuleNamespace '_json' [") and callable(space.scanstring)
    with pytest.raises(FileNotFoundError, match="^Velmor module not found: '_json'$"):
        loader("_json", protocol="vlm", caller_dir=str(tree))
