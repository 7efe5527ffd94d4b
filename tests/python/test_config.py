"""Configuration: the XDG directories and the file path, the key lists, ConfigSource and
ConfigValue, the manager's loaders (file, modes, environment, command line) with their exact
errors, its queries and debug report, and the comment-keeping file editor."""

import json
import os
import pwd
import subprocess
import sys
from pathlib import Path

import pytest

from velmor import _vorn
from velmor.config import ConfigManager, ConfigSource, ConfigValue

ROOT = Path(__file__).resolve().parents[2]
GOLDEN = Path(__file__).resolve().parent / "golden" / "config_editor"

# --- directories ---

DIRS_SCRIPT = """
import json, os, sys
from velmor import _vorn
out = {}
for name in ("get_config_dir", "get_data_dir", "get_cache_dir", "get_state_dir", "get_config_path"):
    p = getattr(_vorn, name)()
    out[name] = None if p is None else [type(p).__name__, os.fsencode(p).decode("latin-1")]
print(json.dumps(out))
"""


def bare_env():
    """The least environment a child needs, plus the sanitizer's (a sanitizer run preloads it)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": os.environ.get("PYTHONPATH", ""),
           "VELMOR_NATIVE_DIR": os.environ.get("VELMOR_NATIVE_DIR", "")}
    env.update({k: os.environ[k] for k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS") if k in os.environ})
    return env


def run_dirs(env, uid=None):
    env = {**bare_env(), **env}
    # Byte values for variables that are not UTF-8.
    env = {k.encode(): (v if isinstance(v, bytes) else v.encode()) for k, v in env.items()}
    preexec = (lambda: os.setuid(uid)) if uid is not None else None
    done = subprocess.run([sys.executable, "-c", DIRS_SCRIPT], env=env, capture_output=True, text=True,
                          cwd=ROOT, preexec_fn=preexec)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    for value in result.values():
        if value is not None:
            assert value[0] in ("PosixPath", "Path")
    return {k: None if v is None else v[1] for k, v in result.items()}


PASSWD_HOME = pwd.getpwuid(os.getuid()).pw_dir

XDG_CASES = [
    ({"HOME": "/home/u"},
     {"get_config_dir": "/home/u/.config/velmor", "get_data_dir": "/home/u/.local/share/velmor",
      "get_cache_dir": "/home/u/.cache/velmor", "get_state_dir": "/home/u/.local/state/velmor",
      "get_config_path": "/home/u/.config/velmor/velmor.toml"}),
    # A relative value (" /s " starts with a space) is no base directory: the default instead.
    ({"HOME": "/home/u", "XDG_CONFIG_HOME": "/x", "XDG_DATA_HOME": "/d", "XDG_CACHE_HOME": "cache",
      "XDG_STATE_HOME": " /s "},
     {"get_config_dir": "/x/velmor", "get_data_dir": "/d/velmor", "get_cache_dir": "/home/u/.cache/velmor",
      "get_state_dir": "/home/u/.local/state/velmor", "get_config_path": "/x/velmor/velmor.toml"}),
    ({"HOME": "/home/u", "XDG_CONFIG_HOME": "./x", "XDG_STATE_HOME": "/s/"},
     {"get_config_dir": "/home/u/.config/velmor", "get_state_dir": "/s/velmor",
      "get_config_path": "/home/u/.config/velmor/velmor.toml"}),
    ({"HOME": "/home/u/", "XDG_CONFIG_HOME": ""},
     {"get_config_dir": "/home/u/.config/velmor", "get_config_path": "/home/u/.config/velmor/velmor.toml"}),
    ({"HOME": "/h", "VELMOR_CONFIG": "/etc/v.toml"}, {"get_config_path": "/etc/v.toml"}),
    ({"HOME": "/h", "VELMOR_CONFIG": " rel.toml "}, {"get_config_path": " rel.toml "}),
    ({"HOME": "/h", "VELMOR_CONFIG": "   "}, {"get_config_path": "/h/.config/velmor/velmor.toml"}),
    ({"HOME": "/h", "VELMOR_CONFIG": b"/\xff.toml"}, {"get_config_path": "/h/.config/velmor/velmor.toml"}),
    ({"HOME": "/h", "XDG_DATA_HOME": b"/\xff"}, {"get_data_dir": "/\xff/velmor"}),
    # An empty HOME falls back to the user database, never to a relative path.
    ({"HOME": ""}, {"get_cache_dir": PASSWD_HOME.rstrip("/") + "/.cache/velmor"}),
    ({}, {"get_state_dir": PASSWD_HOME.rstrip("/") + "/.local/state/velmor"}),
]


@pytest.mark.parametrize("env, expected", XDG_CASES)
def test_xdg_directories(env, expected):
    got = run_dirs(env)
    assert {k: got[k] for k in expected} == expected


@pytest.mark.skipif(os.getuid() != 0, reason="needs to switch to a user without a passwd entry")
def test_no_home_directory_gives_none():
    unknown_uid = 54321
    with pytest.raises(KeyError):
        pwd.getpwuid(unknown_uid)
    got = run_dirs({"XDG_CACHE_HOME": "/c"}, uid=unknown_uid)
    assert got == {"get_config_dir": None, "get_data_dir": None, "get_cache_dir": "/c/velmor",
                   "get_state_dir": None, "get_config_path": None}


def test_directory_functions_create_nothing(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "VELMOR_CONFIG"):
        monkeypatch.delenv(key, raising=False)
    assert _vorn.get_config_path() == tmp_path / ".config" / "velmor" / "velmor.toml"
    assert _vorn.get_state_dir() == tmp_path / ".local" / "state" / "velmor"
    assert list(tmp_path.iterdir()) == []


# --- key lists, sources and values ---


def test_key_lists_are_fresh_lists():
    keys = _vorn.valid_config_keys()
    assert keys == ["no_color", "jit", "tco", "optimize", "executor", "cache_max_size_mb", "cache_ttl_seconds",
                    "theme", "memory_limit", "enable_cache", "log_varez_errors", "max_varez_logs"]
    keys.clear()
    assert len(_vorn.valid_config_keys()) == 12
    assert _vorn.valid_format_keys() == ["indent_size", "line_length", "align"]
    assert _vorn.optimization_completions() == ["tco", "tco:on", "tco:off", "jit", "jit:on", "jit:off", "level:0",
                                                "level:1", "level:2", "level:3", "memory:"]


def test_config_source():
    S = ConfigSource
    assert [(int(s), s.value, str(s), repr(s)) for s in (S.DEFAULT, S.FILE, S.ENV, S.CLI)] == [
        (0, "default", "default", "ConfigSource.DEFAULT"), (1, "file", "file", "ConfigSource.FILE"),
        (2, "env", "env", "ConfigSource.ENV"), (3, "cli", "cli", "ConfigSource.CLI")]
    assert S.CLI == S.CLI and S.CLI != S.ENV and not (S.CLI == 3) and S.CLI != 3
    assert hash(S.ENV) == 2
    with pytest.raises(TypeError):
        S.CLI < S.ENV
    with pytest.raises(TypeError):
        S()


def test_config_value():
    v = ConfigValue(1, ConfigSource.DEFAULT, None)
    assert repr(v) == "ConfigValue(source=Default)"
    v.source_detail = "x"
    assert repr(v) == "ConfigValue(source=Default (x))"
    assert repr(ConfigValue(value=[], source=ConfigSource.ENV, source_detail="VELMOR_THEME")) == \
        "ConfigValue(source=Env (VELMOR_THEME))"
    obj = object()
    v.value = obj
    assert v.value is obj and v.source == ConfigSource.DEFAULT
    with pytest.raises(TypeError, match="source"):
        ConfigValue(1, "file", None)
    with pytest.raises(TypeError, match="source_detail"):
        ConfigValue(1, ConfigSource.FILE, 3)
    with pytest.raises(AttributeError):
        v.source = ConfigSource.CLI


# --- a fresh manager ---

FRESH_REPORT = """\
cache_max_size_mb: 100  [default]
cache_ttl_seconds: 86400  [default]
enable_cache: True  [default]
executor: 'vm'  [default]
jit: False  [default]
log_varez_errors: True  [default]
max_varez_logs: 50  [default]
memory_limit: 2048  [default]
no_color: False  [default]
optimize: 2  [default]
tco: True  [default]
theme: 'auto'  [default]
--- format config ---
format.align: True  [default]
format.indent_size: 4  [default]
format.line_length: 120  [default]""".split("\n")


def test_fresh_manager():
    m = ConfigManager()
    assert m.debug_report() == FRESH_REPORT
    assert (m.get("optimize"), m.get("executor"), m.get("theme"), m.get("memory_limit"),
            m.get("cache_ttl_seconds")) == (2, "vm", "auto", 2048, 86400)
    items = m.items()
    assert sorted(items) == sorted(_vorn.valid_config_keys())
    for key in items:
        v = m.get_with_source(key)
        assert (v.source, v.source_detail) == (ConfigSource.DEFAULT, None)
    assert m.get("executor") is m.get("executor")
    for bad in ("JIT", "indent_size", "format.align"):
        with pytest.raises(KeyError) as info:
            m.get(bad)
        assert info.value.args == (f"Unknown config key: {bad}",)
    fc = m.get_format_config()
    assert (fc.indent_size, fc.line_length, fc.align) == (4, 120, True)
    assert (m.get_auto_modules("repl"), m.get_auto_modules("cli"), m.get_auto_modules("dsl"),
            m.get_auto_modules()) == (["io:!"], ["io:!"], [], [])
    assert (m.get_module_policy(), m.list_policy_profiles(), m.get_lint_disable()) == (None, [], [])


# --- environment ---

ENV_VARS = ["NO_COLOR", "VELMOR_THEME", "VELMOR_EXECUTOR", "VELMOR_CACHE", "VELMOR_OPTIMIZE",
            "VELMOR_FORMAT_INDENT_SIZE", "VELMOR_FORMAT_LINE_LENGTH"]


@pytest.fixture
def clean_env(monkeypatch):
    for name in ENV_VARS:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def values_and_details(m, keys):
    out = {}
    for key in keys:
        if key.startswith("format."):
            out[key] = getattr(m.get_format_config(), key[7:])
            continue
        v = m.get_with_source(key)
        out[key] = (v.value, v.source_detail)
    return out


# (environment, expected {key: (value, detail)}); format keys give the value only.
ENV_CASES = [
    ({"NO_COLOR": "1"}, {"no_color": (True, "NO_COLOR")}),
    ({"NO_COLOR": "  "}, {"no_color": (False, None)}),
    ({"VELMOR_THEME": "DARK"}, {"theme": ("dark", "VELMOR_THEME")}),
    ({"VELMOR_THEME": "blue"}, {"theme": ("auto", None)}),
    ({"VELMOR_THEME": " dark"}, {"theme": ("auto", None)}),
    ({"VELMOR_EXECUTOR": "Banana"}, {"executor": ("banana", "VELMOR_EXECUTOR")}),
    ({"VELMOR_CACHE": "Off"}, {"enable_cache": (False, "VELMOR_CACHE")}),
    ({"VELMOR_CACHE": "YES"}, {"enable_cache": (True, "VELMOR_CACHE")}),
    ({"VELMOR_OPTIMIZE": "jit, level:high,,"}, {"jit": (True, "VELMOR_OPTIMIZE"), "optimize": (3, "VELMOR_OPTIMIZE")}),
    ({"VELMOR_OPTIMIZE": "TCO:OFF,memory:512"}, {"tco": (False, "VELMOR_OPTIMIZE"),
                                                 "memory_limit": (512, "VELMOR_OPTIMIZE")}),
    ({"VELMOR_FORMAT_INDENT_SIZE": "+4", "VELMOR_FORMAT_LINE_LENGTH": "80"},
     {"format.indent_size": 4, "format.line_length": 80}),
]


@pytest.mark.parametrize("env, expected", ENV_CASES)
def test_load_env(clean_env, env, expected):
    for name, value in env.items():
        clean_env.setenv(name, value)
    m = ConfigManager()
    m.load_env()
    assert values_and_details(m, expected) == expected


# (environment, message, jit afterwards): the first error ends the loading, and what was stored
# before it stays.
ENV_ERRORS = [
    ({"VELMOR_CACHE": "maybe", "VELMOR_OPTIMIZE": "jit"},
     "Invalid value 'maybe' for VELMOR_CACHE: expected on/true/1/yes or off/false/0/no", False),
    ({"VELMOR_CACHE": " on"}, "Invalid value ' on' for VELMOR_CACHE: expected on/true/1/yes or off/false/0/no",
     False),
    ({"VELMOR_OPTIMIZE": "jit,bogus"}, "Unknown optimization option 'bogus'. Valid options: tco, jit, level, memory",
     True),
    ({"VELMOR_FORMAT_INDENT_SIZE": " 4"}, "Invalid value ' 4' for VELMOR_FORMAT_INDENT_SIZE: expected an integer",
     False),
    ({"VELMOR_FORMAT_LINE_LENGTH": "99999999999999999999"},
     "Invalid value '99999999999999999999' for VELMOR_FORMAT_LINE_LENGTH: expected an integer", False),
]


@pytest.mark.parametrize("env, message, jit", ENV_ERRORS)
def test_load_env_errors_keep_what_came_before(clean_env, env, message, jit):
    clean_env.setenv("NO_COLOR", "yes")
    for name, value in env.items():
        clean_env.setenv(name, value)
    m = ConfigManager()
    with pytest.raises(ValueError) as info:
        m.load_env()
    assert str(info.value) == message
    assert m.get("no_color") is True
    assert m.get("jit") is jit


# --- -o items ---

# (item, expected {key: value}) for items that apply.
ITEMS = [
    ("tco", {"tco": True}), ("TCO:OFF", {"tco": False}), ("tcoxyz:on", {"tco": True}), ("jit:yes", {"jit": True}),
    ("jitter", {"jit": True}), ("jit:0", {"jit": False}), ("level:off", {"optimize": 0}),
    ("level:NONE", {"optimize": 0}), ("level:low", {"optimize": 1}), ("levelx:medium", {"optimize": 2}),
    ("LEVEL:High", {"optimize": 3}), ("level:+3", {"optimize": 3}), ("memory:512", {"memory_limit": 512}),
    ("memory:-5", {"memory_limit": -5}), ("memoryfoo:1", {"memory_limit": 1}),
]


@pytest.mark.parametrize("item, expected", ITEMS)
def test_optimization_items(item, expected):
    m = ConfigManager()
    m.apply_cli_optimizations([item])
    for key, value in expected.items():
        v = m.get_with_source(key)
        assert (v.value, type(v.value), v.source, v.source_detail) == (value, type(value), ConfigSource.CLI,
                                                                       f"-o {item}")


ITEM_ERRORS = [
    ("me", "Unknown optimization option 'me'. Valid options: tco, jit, level, memory"),
    ("mem:1", "Unknown optimization option 'mem:1'. Valid options: tco, jit, level, memory"),
    ("Memor", "Unknown optimization option 'Memor'. Valid options: tco, jit, level, memory"),
    ("leve:1", "Unknown optimization option 'leve:1'. Valid options: tco, jit, level, memory"),
    ("tco:", "Invalid value '' for 'tco': expected on/off/true/false/1/0/yes/no"),
    ("jit:Maybe", "Invalid value 'Maybe' for 'jit': expected on/off/true/false/1/0/yes/no"),
    ("memory", "Option 'memory' requires a value: memory:<MB>"),
    ("memory: 512", "Invalid memory value ' 512': expected integer (MB)"),
    ("memory:1.5", "Invalid memory value '1.5': expected integer (MB)"),
    ("level", "Option 'level' requires a value: level:<0-3|none|low|medium|high>"),
    ("level:x", "Invalid optimization level 'x': expected 0-3 or none/low/medium/high"),
    ("level:-1", "Optimization level must be 0-3, got -1"),
    ("level:4", "Optimization level must be 0-3, got 4"),
    ("level:99999999999999999999", "Invalid optimization level '99999999999999999999': expected 0-3 or "
                                   "none/low/medium/high"),
]


@pytest.mark.parametrize("item, message", ITEM_ERRORS)
def test_optimization_item_errors(item, message):
    m = ConfigManager()
    with pytest.raises(ValueError) as info:
        m.apply_cli_optimizations(["jit", item])
    assert str(info.value) == message
    assert m.get("jit") is True  # the earlier piece stays


def test_cli_appliers():
    m = ConfigManager()
    m.apply_cli_optimizations(["jit,level:3"])
    one = values_and_details(m, ["jit", "optimize"])
    m = ConfigManager()
    m.apply_cli_optimizations(("jit", " level:3 ,"))
    assert values_and_details(m, ["jit", "optimize"]) == one == {"jit": (True, "-o jit"), "optimize": (3, "-o level:3")}
    m.apply_cli_executor("JIT-Exec")
    m.apply_cli_theme("Dark")
    m.apply_cli_no_color()
    m.apply_cli_no_cache()
    m.apply_cli_format_indent_size(2)
    m.apply_cli_format_line_length(-1)
    m.apply_cli_format_align(False)
    assert values_and_details(m, ["executor", "theme", "no_color", "enable_cache"]) == {
        "executor": ("jit-exec", "-x"), "theme": ("dark", "--theme"), "no_color": (True, "--no-color"),
        "enable_cache": (False, "--no-cache")}
    report = m.debug_report()
    assert "theme: 'dark'  [cli (--theme)]" in report
    assert "format.line_length: -1  [cli (--line-length)]" in report
    with pytest.raises(OverflowError):  # the negative length reaches FormatConfig only here
        m.get_format_config()
    for call in (lambda: m.apply_cli_optimizations("jit"), lambda: m.apply_cli_optimizations([1]),
                 lambda: m.apply_cli_format_align(1), lambda: m.apply_cli_format_indent_size("2"),
                 lambda: m.apply_cli_theme(None)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(OverflowError):
        m.apply_cli_format_indent_size(2**63)


def test_format_config_class():
    fc = _vorn.FormatConfig(2, align=False)
    assert (fc.indent_size, fc.line_length, fc.align) == (2, 120, False)
    for kwargs, error in [({"indent_size": -1}, OverflowError), ({"line_length": 2**64}, OverflowError),
                          ({"align": 1}, TypeError), ({"indent_size": None}, TypeError)]:
        with pytest.raises(error, match=next(iter(kwargs)) if error is TypeError else None):
            _vorn.FormatConfig(**kwargs)
    with pytest.raises(TypeError):
        fc.indent_size = "4"
    assert fc.indent_size == 2


# --- the file ---


def write(tmp_path, text, name="v.toml"):
    path = tmp_path / name
    path.write_text(text)
    return path


def test_file_precedence_and_sections(tmp_path):
    # Sections come after the top level (a top-level "optimize" would clash with [optimize]).
    path = write(tmp_path, """
tco = true
indent_size = 2
theme = "True"
executor = 7
jit = 2020-01-01
memory_limit = 2.5
cache_ttl_seconds = [1]
[repl]
jit = true
indent_size = 9
[optimize]
tco = false
jit = false
[format]
jit = true
line_length = 100
""")
    m = ConfigManager()
    assert m.load_file(str(path)) is None
    detail = str(path)
    assert values_and_details(m, ["tco", "optimize", "jit", "theme", "executor", "memory_limit",
                                  "cache_ttl_seconds"]) == {
        "tco": (False, detail), "optimize": (2, None), "jit": (False, detail), "theme": (True, detail), "executor": (7, detail),
        "memory_limit": (2.5, detail), "cache_ttl_seconds": (86400, None)}
    fc = m.get_format_config()
    assert (fc.indent_size, fc.line_length) == (2, 100)
    assert f"tco: False  [file ({detail})]" in m.debug_report()
    # The environment and the command line come after the file.
    m.apply_cli_optimizations(["level:2"])
    assert m.get_with_source("optimize").source == ConfigSource.CLI


def test_modes_modules_and_lint(tmp_path):
    path = write(tmp_path, """
[mode.repl]
tco = false
indent_size = 3
[mode.cli]
tco = "False"
[lint]
disable = ["W1", 2, "E2"]
[modules]
auto = ["x"]
policy = "deny"
allow = ["math", "json"]
[modules.repl]
[modules.dsl]
auto = ["a", 1]
[modules.policies.b]
policy = "allow"
deny = ["os"]
[modules.policies.a]
[modules.policies]
c = 5
""")
    m = ConfigManager()
    m.load_file(path, mode="repl")
    v = m.get_with_source("tco")
    assert (v.value, v.source_detail) == (False, f"{path} [mode.repl]")
    assert m.get_format_config().indent_size == 3
    assert m.get_lint_disable() == ["W1", "E2"]
    assert (m.get_auto_modules("repl"), m.get_auto_modules("dsl"), m.get_auto_modules("other"),
            m.get_auto_modules()) == (["io:!"], ["a"], ["x"], ["x"])
    assert m.list_policy_profiles() == ["a", "b"]
    policy = m.get_module_policy()
    assert repr(policy) == 'ModulePolicy(default=deny, allow=["json", "math"])'
    assert (policy.check("json.decoder"), policy.check("os")) == (True, False)
    assert m.get_module_policy("nope") is None
    assert m.get_module_policy("a").summary() == "default=allow"
    report = m.debug_report()
    tail = report[report.index("--- modules ---"):]
    assert tail[:2] == ["--- modules ---", "auto: [x]"]
    assert sorted(tail[2:5]) == ["cli.auto: [io:!]", "dsl.auto: [a]", "repl.auto: [io:!]"]
    assert tail[5:] == ['policy: default=deny, allow=["json", "math"]', "policies.a: default=allow",
                        'policies.b: default=allow, deny=["os"]']
    m2 = ConfigManager()
    m2.load_mode_overrides("cli", path)
    v = m2.get_with_source("tco")
    assert (v.value, v.source_detail) == (False, f"{path} [mode.cli]")
    m2.load_mode_overrides("cli", tmp_path / "missing.toml")  # silently nothing


FILE_ERRORS = [
    ("missing", None, FileNotFoundError, "Config file not found: {path}"),
    ("dir", None, OSError, "Cannot read config file {path}: Is a directory"),
    ("bad.toml", "x = = 1", ValueError, "Invalid TOML in config file {path}: "),
    ("badutf.toml", b"x = '\xff'", OSError, "Cannot read config file {path}: stream did not contain valid UTF-8"),
    ("policy.toml", "optimize = 1\n[modules]\npolicy = 'Allow'", ValueError,
     "Invalid module policy in {path}: invalid default_action: 'Allow'"),
    ("named.toml", "[modules.policies.p]\npolicy = 'none'", ValueError,
     "Invalid named policy 'p' in {path}: invalid default_action: 'none'"),
    # A policy entry of the wrong kind fails closed instead of being skipped (which allowed all).
    ("deny.toml", "[modules]\ndeny = 'os'", ValueError,
     "Invalid module policy in {path}: 'deny' must be an array, not a string"),
    ("action.toml", "[modules]\npolicy = ['deny']", ValueError,
     "Invalid module policy in {path}: 'policy' must be a string, not an array"),
    ("allow.toml", "[modules]\npolicy = 'deny'\nallow = {os = 1}", ValueError,
     "Invalid module policy in {path}: 'allow' must be an array, not a table"),
    ("nameddeny.toml", "[modules.policies.p]\ndeny = 7", ValueError,
     "Invalid named policy 'p' in {path}: 'deny' must be an array, not an integer"),
    # Only regular files of at most 16 MiB are read: no wait on a FIFO, no endless device.
    ("fifo", None, OSError, "Cannot read config file {path}: not a regular file"),
    ("/dev/zero", None, OSError, "Cannot read config file {path}: not a regular file"),
    ("big.toml", None, OSError, "Cannot read config file {path}: larger than 16 MiB"),
]


@pytest.mark.parametrize("name, text, error, message", FILE_ERRORS)
def test_load_file_errors(tmp_path, name, text, error, message):
    path = tmp_path / name
    if name == "dir":
        path.mkdir()
    elif name == "fifo":
        os.mkfifo(path)
    elif name == "big.toml":
        with open(path, "wb") as handle:
            handle.truncate((16 << 20) + 1)
    elif isinstance(text, bytes):
        path.write_bytes(text)
    elif text is not None:
        path.write_text(text)
    m = ConfigManager()
    with pytest.raises(error) as info:
        m.load_file(path)
    assert str(info.value).startswith(message.format(path=path))
    if name == "policy.toml":
        assert m.get("optimize") == 1  # stored before the policy failed


def test_default_path_missing_is_no_error(tmp_path, monkeypatch):
    monkeypatch.setenv("VELMOR_CONFIG", str(tmp_path / "none.toml"))
    m = ConfigManager()
    assert m.load_file() is None
    assert m.debug_report() == FRESH_REPORT
    monkeypatch.setenv("VELMOR_CONFIG", str(write(tmp_path, "optimize = 0\n")))
    m.load_file()
    assert m.get("optimize") == 0
    with pytest.raises(FileNotFoundError):
        ConfigManager().load_file("a\0b")


def test_reentrant_repr_is_refused_and_shown_as_unknown(tmp_path):
    m = ConfigManager()
    seen = []

    class Sneaky:
        def __init__(self, *args):
            try:
                m.apply_cli_no_color()
            except RuntimeError as error:
                seen.append(str(error))

    original = _vorn.FormatConfig
    _vorn.FormatConfig = Sneaky
    try:
        m.get_format_config()
    finally:
        _vorn.FormatConfig = original
    assert seen == ["Already borrowed"]


# --- the file editor ---

EDITS = [
    ("commented.toml", "theme", "dark", "commented.theme_dark.toml"),
    ("commented.toml", "optimize", 3, "commented.optimize_3.toml"),
    ("commented.toml", "memory_limit", 512, "commented.memory_limit.toml"),
    ("commented.toml", "jit", None, "commented.no_jit.toml"),
    ("commented.toml", "format.indent_size", 2, "commented.indent_size.toml"),
    ("commented.toml", "indent_size", 2, "commented.indent_size.toml"),
    ("value_in_place.toml", "theme", "dark", "value_in_place.theme_dark.toml"),
    ("diagnostics_only.toml", "max_varez_logs", None, "diagnostics_only.remove.toml"),
]


@pytest.mark.parametrize("before, key, value, after", EDITS)
def test_editor_golden_files(tmp_path, before, key, value, after):
    path = tmp_path / "velmor.toml"
    path.write_bytes((GOLDEN / before).read_bytes())
    assert _vorn.set_config_value(key, value, path) is None
    assert path.read_bytes() == (GOLDEN / after).read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["velmor.toml"]  # no temporary left behind


@pytest.mark.parametrize("key, value, text", [
    ("jit", True, "[optimize]\njit = true\n"),
    ("max_varez_logs", None, "[diagnostics]\n"),
    ("optimize", "fast", '[optimize]\noptimize = "fast"\n'),
    ("theme", 'a"b\\c\n', '[repl]\ntheme = "a\\"b\\\\c\\n"\n'),
    ("no_color", False, "[repl]\nno_color = false\n"),
    ("cache_ttl_seconds", -2**63, "[cache]\ncache_ttl_seconds = -9223372036854775808\n"),
    ("format.align", True, "[format]\nalign = true\n"),
])
def test_editor_on_a_missing_file(tmp_path, key, value, text):
    path = tmp_path / "new" / "dir" / "velmor.toml"
    _vorn.set_config_value(key, value, str(path))
    assert path.read_text() == text
    m = ConfigManager()
    m.load_file(path)
    if value is not None and not key.startswith("format."):
        assert m.get(key) == value


EDIT_ERRORS = [
    ("format.jit", 1, KeyError, "Unknown format config key: jit"),
    ("JIT", 1, KeyError, "Unknown config key: JIT"),
    ("optimize", 2.5, TypeError, "Unsupported value type for config key 'optimize'"),
    ("optimize", 2**63, TypeError, "Unsupported value type for config key 'optimize'"),
    ("format.indent_size", [4], TypeError, "Unsupported value type for config key 'format.indent_size'"),
]


@pytest.mark.parametrize("key, value, error, message", EDIT_ERRORS)
def test_editor_errors_leave_the_file(tmp_path, key, value, error, message):
    path = tmp_path / "velmor.toml"
    original = (GOLDEN / "commented.toml").read_bytes()
    path.write_bytes(original)
    with pytest.raises(error) as info:
        _vorn.set_config_value(key, value, path)
    assert info.value.args[0] == message
    assert path.read_bytes() == original


def test_editor_refuses_what_it_cannot_keep(tmp_path):
    cases = [("x = = 1\n", ValueError, "Invalid TOML: "),
             ("optimize = { jit = true }\n", ValueError, "Cannot edit config key 'jit'"),
             ("optimize.jit = true\n", ValueError, "Cannot edit config key 'jit'"),
             (b"jit = '\xff'\n", OSError, "Cannot read config file")]
    for text, error, start in cases:
        path = tmp_path / "velmor.toml"
        data = text if isinstance(text, bytes) else text.encode()
        path.write_bytes(data)
        with pytest.raises(error) as info:
            _vorn.set_config_value("jit", False, path)
        assert str(info.value).startswith(start), text
        assert path.read_bytes() == data


def test_editor_replaces_the_file_through_a_rename(tmp_path):
    target = tmp_path / "real.toml"
    target.write_text("[optimize]\njit = false\n")
    os.chmod(target, 0o640)
    link = tmp_path / "velmor.toml"
    link.symlink_to("real.toml")
    before = os.stat(target).st_ino
    _vorn.set_config_value("jit", True, link)
    assert link.is_symlink() and os.readlink(link) == "real.toml"
    assert target.read_text() == "[optimize]\njit = true\n"
    assert os.stat(target).st_ino != before  # a new file was renamed into place, not rewritten
    assert os.stat(target).st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["real.toml", "velmor.toml"]


def test_editor_write_failure_is_os_error(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    path = locked / "velmor.toml"
    path.write_text("[repl]\n")
    os.chmod(locked, 0o500)
    try:
        if os.access(locked, os.W_OK):
            pytest.skip("running as a user that ignores directory permissions")
        with pytest.raises(OSError) as info:
            _vorn.set_config_value("theme", "dark", path)
        assert str(info.value).startswith(f"{path}: ")
        assert path.read_text() == "[repl]\n"
    finally:
        os.chmod(locked, 0o700)


def test_editor_without_a_path_or_home():
    script = ("from velmor import _vorn\ntry:\n    _vorn.set_config_value('jit', True)\n"
              "except RuntimeError as e:\n    print(e)\n")
    env = bare_env()
    if os.getuid() != 0:
        pytest.skip("needs to switch to a user without a passwd entry")
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, cwd=ROOT,
                          preexec_fn=lambda: os.setuid(54321))
    assert done.stdout.strip() == "no config file: no home directory could be determined", done.stderr


# --- module policies (as the configuration hands them out) ---


@pytest.mark.parametrize("default, allow, deny, name, allowed", [
    ("deny", ["json"], ["json"], "json", False),
    ("allow", None, ["subprocess"], "subprocess.run", False),
    ("allow", None, ["subprocess"], "subprocessing", True),
    ("deny", ["json.*"], None, "json", False),
    ("deny", ["json.*"], None, "json.decoder", True),
    ("deny", [".*"], None, ".x", True),
    ("deny", [".*"], None, "x", False),
    ("deny", ["os"], None, "osx", False),
])
def test_module_policy_check(default, allow, deny, name, allowed):
    assert _vorn.ModulePolicy(default, allow, deny).check(name) is allowed


def test_module_policy_values_and_files(tmp_path):
    a = _vorn.ModulePolicy("deny", ["b", "a"])
    assert a.policy_hash == _vorn.ModulePolicy("deny", allow=["a", "b"]).policy_hash
    assert len(a.policy_hash) == 16 and a.policy_hash != _vorn.ModulePolicy("allow", ["a", "b"]).policy_hash
    assert _vorn.ModulePolicy("allow").summary() == "default=allow"
    assert repr(_vorn.ModulePolicy("deny", ['q"\\'])) == 'ModulePolicy(default=deny, allow=["q\\"\\\\"])'
    with pytest.raises(ValueError, match="^invalid default_action: 'Allow'$"):
        _vorn.ModulePolicy("Allow")
    with pytest.raises(TypeError):
        _vorn.ModulePolicy("deny", "json")
    path = write(tmp_path, '[sandbox]\npolicy = "deny"\nallow = ["math", "json"]\n\n'
                           '[admin]\npolicy = "allow"\ndeny = ["subprocess"]\n\nname = "x"\n[other]\n')
    assert _vorn.ModulePolicy.list_profiles(path) == ["admin", "other", "sandbox"]
    assert _vorn.ModulePolicy.from_file(path, "other").summary() == "default=allow"
    with pytest.raises(KeyError) as info:
        _vorn.ModulePolicy.from_file(path, "missing")
    assert info.value.args[0] == f'profile \'missing\' not found in {path} (available: ["admin", "other", "sandbox"])'
    with pytest.raises(FileNotFoundError):
        _vorn.ModulePolicy.list_profiles(tmp_path / "none.toml")
