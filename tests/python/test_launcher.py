"""The ./velmor launcher's stamp: set-up and build run when something they read changed, and
only then. Exercised on a copy of the launcher in a scratch tree whose set-up, build and velmor
package are stand-ins that log what ran. The stand-in build copies in the compiled check of the
real build, both the program (build/velmor-check, the small shell's) and the module
(build/velmor-check.so, python's when the launcher starts as a python script)."""
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent.parent

SETUP = """#!/usr/bin/env bash
echo setup >>"$(dirname "$0")/../../ran.log"
"""
BUILD = """#!/usr/bin/env bash
echo build >>"$(dirname "$0")/../../ran.log"
[[ ! -e "$(dirname "$0")/../../fail" ]] || { echo "compiler says no"; exit 1; }
mkdir -p "$1/native" && touch "$1/build.ninja" "$1/native/_vorn.so"
"""
# The compiled check of the real build, beside its native folder.
CHECKER = Path(os.environ.get("VELMOR_NATIVE_DIR") or ROOT / "build" / "native").resolve().parent / "velmor-check"
# Also speaks up when the launcher's own variables leak into the program's environment, when
# the native folder is not the tree's, when the search path does not start as that of
# `python3 -c` (the current folder), and when the check left a child behind for the program
# to reap.
MAIN = """import os
import sys

def main():
    leaked = [name for name in ("VELMOR_STALE", "VELMOR_VERDICT") if name in os.environ]
    native = os.environ.get("VELMOR_NATIVE_DIR", "")
    if (leaked or os.environ["PYTHONPATH"].count("python") != 1 or not native.endswith("/build/native")
            or sys.path[0] != "" or not sys.path[1].endswith("/python")):
        print("environment", leaked, os.environ["PYTHONPATH"], native, sys.path[:2])
    try:
        print("child", os.waitpid(-1, os.WNOHANG))
    except ChildProcessError:
        pass
    print("program", *sys.argv[1:])
    return 0

def command():
    sys.exit(main())
"""


@pytest.fixture
def tree(tmp_path):
    # The log and the failure switch sit beside the tree: files in it would count as changes.
    tmp_path = tmp_path / "tree"
    tmp_path.mkdir()
    shutil.copy(ROOT / "velmor", tmp_path / "velmor")
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "launch.py", tmp_path / "scripts" / "launch.py")
    if not CHECKER.exists():
        pytest.skip(f"{CHECKER} not built")
    build = BUILD + f'cp "{CHECKER}" "{CHECKER}.so" "$1/"\n'
    for name, text in (("setup", SETUP), ("build", build)):
        script = tmp_path / "scripts" / name
        script.write_text(text)
        script.chmod(0o755)
    package = tmp_path / "python" / "velmor"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "__main__.py").write_text(MAIN)
    (tmp_path / "runtime").mkdir()
    (tmp_path / "runtime" / "a.cpp").write_text("int a;\n")
    (tmp_path / "CMakeLists.txt").write_text("project(x)\n")
    for folder in ("tests/cpp", "tests/python", "tests/programs", "bench/programs", "tests/fuzz/t/corpus",
                   "tests/fuzz/t/crashes"):
        (tmp_path / folder).mkdir(parents=True)
    (tmp_path / "tests" / "fuzz" / "t" / "t_fuzz.cpp").write_text("")
    (tmp_path / "tests" / "fuzz" / "t" / "corpus" / "seed").write_text("")
    return tmp_path


def launch(tree, args=("p.vlm", "x")):
    """(what set-up and build ran, exit status, stdout, stderr) of one run of the launcher."""
    log = tree.parent / "ran.log"
    log.unlink(missing_ok=True)
    # File times come from a coarse clock: keep every change clear of the previous stamp.
    time.sleep(0.02)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VELMOR_NATIVE_DIR")}
    run = subprocess.run([str(tree / "velmor"), *args], capture_output=True, text=True,
                         env=env, timeout=60)
    ran = log.read_text().split() if log.exists() else []
    time.sleep(0.02)
    return ran, run.returncode, run.stdout, run.stderr


def edit(path):
    path.parent.mkdir(exist_ok=True)
    path.write_text(path.read_text() + "\n" if path.exists() else "new\n")


@pytest.mark.parametrize("change, rebuilds", [
    (lambda t: None, False),
    (lambda t: edit(t / "runtime" / "a.cpp"), True),
    (lambda t: edit(t / "runtime" / "b.cpp"), True),            # a new source
    (lambda t: (t / "runtime" / "a.cpp").unlink(), True),       # a removed one
    (lambda t: edit(t / "CMakeLists.txt"), True),
    (lambda t: edit(t / "scripts" / "setup"), True),
    (lambda t: (t / "runtime" / "a.cpp").chmod(0o600), True),   # ctime counts, not only mtime
    (lambda t: edit(t / "python" / "velmor" / "__init__.py"), False),  # not built
    (lambda t: edit(t / "tests" / "cpp" / "a_test.cpp"), True),
    (lambda t: edit(t / "tests" / "python" / "test_a.py"), False),
    (lambda t: edit(t / "tests" / "programs" / "a.vlm"), False),
    (lambda t: edit(t / "bench" / "programs" / "a.vlm"), False),
    (lambda t: edit(t / "bench" / "a_bench.cpp"), True),
    # A fuzz target's seeds and saved failures are not built; its source and folder are.
    (lambda t: edit(t / "tests" / "fuzz" / "t" / "corpus" / "seed"), False),
    (lambda t: edit(t / "tests" / "fuzz" / "t" / "crashes" / "c1"), False),
    (lambda t: shutil.rmtree(t / "tests" / "fuzz" / "t" / "crashes"), False),
    (lambda t: edit(t / "tests" / "fuzz" / "t" / "t_fuzz.cpp"), True),
    (lambda t: edit(t / "tests" / "fuzz" / "t" / "seeds.h"), True),
    (lambda t: edit(t / "tests" / "fuzz" / "u" / "corpus"), True),   # a new target's file
    (lambda t: edit(t / "runtime" / "deeper" / "c.cpp"), True),  # in a new folder
    # Folders that changed but hold the same entries (and Python's caches) count as unchanged.
    (lambda t: (t / "runtime" / "__pycache__").mkdir(), False),
    (lambda t: (t / ".pytest_cache").mkdir(), False),
    (lambda t: (t / "bench" / "__pycache__").mkdir(), False),
    (lambda t: (t / "runtime" / "b.cpp").write_text("") or (t / "runtime" / "b.cpp").unlink(), False),
    (lambda t: (t / "build" / "velmor-check").unlink(), True),
    # Without the module or the launcher's python lines, python hands over to the small
    # shell, whose check sees the same.
    (lambda t: (t / "build" / "velmor-check.so").unlink(), False),
    (lambda t: (t / "scripts" / "launch.py").unlink(), True),
    (lambda t: edit(t / "scripts" / "launch.py"), True),
    (lambda t: (t / "build" / "velmor-check.so").unlink() or edit(t / "runtime" / "a.cpp"), True),
    (lambda t: edit(t / "notes.md"), False),
    (lambda t: (t / "tools").mkdir(), True),                    # a new top-level folder
    (lambda t: shutil.rmtree(t / "build" / "native"), True),
    (lambda t: shutil.rmtree(t / "build"), True),
])
def test_set_up_and_build_run_only_after_a_change(tree, change, rebuilds):
    assert launch(tree)[:3] == (["setup", "build"], 0, "program p.vlm x\n")
    assert launch(tree)[:3] == ([], 0, "program p.vlm x\n")
    change(tree)
    assert launch(tree)[:3] == (["setup", "build"] if rebuilds else [], 0, "program p.vlm x\n")
    assert launch(tree)[0] == []


def test_a_failed_build_is_reported_and_tried_again(tree):
    (tree.parent / "fail").touch()
    assert launch(tree) == (["setup", "build"], 1, "", "compiler says no\nvelmor: build failed\n")
    assert launch(tree)[:2] == (["setup", "build"], 1)
    (tree.parent / "fail").unlink()
    assert launch(tree)[:3] == (["setup", "build"], 0, "program p.vlm x\n")
    assert launch(tree)[0] == []
    assert sorted(p.name for p in (tree / "build").iterdir() if p.name.startswith(".velmor")) == [
        ".velmor-inputs", ".velmor-lock", ".velmor-stamp"]


def test_arguments_reach_the_program_unchanged_on_every_path(tree):
    # Words that the launcher's hand-over to the check could mistake for its own.
    args = ["p.vlm", "--", "2", "", "a b", "--version", "PYTHONPATH=x"]
    expected = "program " + " ".join(args) + "\n"
    assert launch(tree, args)[:3] == (["setup", "build"], 0, expected)
    assert launch(tree, args)[:3] == ([], 0, expected)
    edit(tree / "runtime" / "a.cpp")
    assert launch(tree, args)[:3] == (["setup", "build"], 0, expected)


@pytest.mark.parametrize("how, bash_runs", [
    ("path", False), ("linked folder", False), ("sh in the tree", False), ("relative", False),
    ("bash", True),
])
def test_every_way_of_starting_the_launcher_finds_its_tree(tree, how, bash_runs):
    # The small shell's preamble and the compiled check take the tree from the launcher's own
    # path (through a link, its target, as for the build) and start python without bash, which
    # exports SHLVL. The build ran through a link to the tree.
    link = tree.parent / "linked"
    link.symlink_to(tree)
    assert launch(link)[:3] == (["setup", "build"], 0, "program p.vlm x\n")
    (tree / "python" / "velmor" / "__main__.py").write_text(
        MAIN + "\nprint_ = print\ndef print(*words):\n"
        "    print_(*words, 'bash' if 'SHLVL' in os.environ else 'no bash')\n")
    command, cwd = {
        "path": ([str(tree / "velmor")], None),
        "linked folder": ([str(link / "velmor")], None),
        "bash": (["/bin/bash", str(tree / "velmor")], None),
        "sh in the tree": (["/bin/sh", "velmor"], tree),
        "relative": (["./velmor"], tree),
    }[how]
    log = tree.parent / "ran.log"
    log.unlink(missing_ok=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VELMOR_NATIVE_DIR", "SHLVL")}
    run = subprocess.run([*command, "p.vlm", "x"], capture_output=True, text=True, env=env, cwd=cwd,
                         timeout=60)
    shell = "bash" if bash_runs else "no bash"
    assert (run.returncode, run.stdout, run.stderr) == (0, f"program p.vlm x {shell}\n", "")
    assert not log.exists()


@pytest.mark.parametrize("stale", [False, True])
def test_a_missing_python_is_reported_once_the_verdict_is_in(tree, stale):
    # Python never starts, so the launcher itself waits for the check: a stale tree still sets
    # up and builds before the missing interpreter is reported.
    launch(tree)
    if stale:
        edit(tree / "runtime" / "a.cpp")
    time.sleep(0.02)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VELMOR_NATIVE_DIR")}
    env["PYTHON"] = str(tree / "no-python")
    log = tree.parent / "ran.log"
    log.unlink(missing_ok=True)
    run = subprocess.run([str(tree / "velmor"), "p.vlm"], capture_output=True, text=True, env=env,
                         timeout=60)
    assert (log.read_text().split() if log.exists() else []) == (["setup", "build"] if stale else [])
    assert run.returncode == 127 and "no-python" in run.stderr and run.stdout == ""


def listed_paths(tree):
    return [Path(p) for p in (tree / "build" / ".velmor-inputs").read_bytes().decode().split("\0") if p]


@pytest.mark.parametrize("change, rebuilds", [
    (lambda early_file, late_file, late_folder: edit(late_file), True),
    (lambda early_file, late_file, late_folder: late_file.unlink(), True),
    (lambda early_file, late_file, late_folder: edit(late_folder / "new.cpp"), True),
    (lambda early_file, late_file, late_folder: edit(early_file), True),
    # A folder changed later than the stamp that holds the same entries.
    (lambda early_file, late_file, late_folder:
     (late_folder / "t.cpp").write_text("") or (late_folder / "t.cpp").unlink(), False),
])
def test_a_change_anywhere_in_a_long_listing_is_seen(tree, change, rebuilds):
    # A long listing is cut into chunks that several threads stat, whichever takes each: a
    # change at either end falls to one of them.
    for folder in range(30):
        (tree / "runtime" / f"f{folder}").mkdir()
        for name in range(60):
            (tree / "runtime" / f"f{folder}" / f"source_with_a_long_name_{name}.cpp").write_text("")
    assert launch(tree)[:3] == (["setup", "build"], 0, "program p.vlm x\n")
    assert launch(tree)[0] == []
    paths = listed_paths(tree)
    late_file = next(p for p in reversed(paths) if p.suffix == ".cpp")
    late_folder = next(p for p in reversed(paths) if p.is_dir() and p.name.startswith("f"))
    early_file = next(p for p in paths if p.suffix == ".cpp")
    change(early_file, late_file, late_folder)
    assert launch(tree)[:3] == (["setup", "build"] if rebuilds else [], 0, "program p.vlm x\n")


@pytest.mark.parametrize("python_first", [False, True])
def test_the_program_starts_in_a_process_of_one_thread(tree, python_first):
    # A long listing is the one the check would share out among threads; none may have run in
    # the process that becomes the program, which glibc would then mark as threaded for good
    # (the runtime's counts take their atomic road on that mark). Python first: python runs
    # the launcher as its script and asks the check's module.
    for folder in range(30):
        (tree / "runtime" / f"f{folder}").mkdir()
        for name in range(60):
            (tree / "runtime" / f"f{folder}" / f"source_with_a_long_name_{name}.cpp").write_text("")
    (tree / "python" / "velmor" / "__main__.py").write_text(
        MAIN + "\nimport ctypes\nprint_ = print\ndef print(*words):\n"
        "    flag = ctypes.c_char.in_dll(ctypes.CDLL(None), '__libc_single_threaded').value\n"
        "    print_(*words, 'one thread' if flag != b'\\0' else 'threaded')\n")
    assert launch(tree)[:3] == (["setup", "build"], 0, "program p.vlm x one thread\n")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VELMOR_NATIVE_DIR")}
    command = ["/usr/bin/python3", str(tree / "velmor")] if python_first else [str(tree / "velmor")]
    (tree.parent / "ran.log").unlink()
    time.sleep(0.02)
    run = subprocess.run([*command, "p.vlm", "x"], capture_output=True, text=True, env=env, timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (0, "program p.vlm x one thread\n", "")
    assert not (tree.parent / "ran.log").exists()


# Reports when python's site set-up ran (usercustomize speaks then) against the program's own
# imports: the standard library's, one from the user's site-packages, one from a folder that a
# .pth file there names, and one found nowhere.
SITE_MAIN = """import sys

def command():
    import json
    print("started", "site" in sys.modules, sys.path[0] == "")
    import user_module, pth_module
    print("found", user_module.WORD, pth_module.WORD, sys.path[0] == "")
    try:
        import no_such_module
    except ModuleNotFoundError as error:
        print("missing", error.name)
"""


@pytest.mark.parametrize("how", ["stale", "python", "check", "bash"])
def test_site_set_up_waits_for_the_first_import_that_needs_it(tree, how):
    user_base = tree.parent / "user"
    version = subprocess.run(["/usr/bin/python3", "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    site_packages = user_base / "lib" / f"python{version}" / "site-packages"
    site_packages.mkdir(parents=True)
    (site_packages / "user_module.py").write_text("WORD = 'user'\n")
    (site_packages / "usercustomize.py").write_text("print('site set up')\n")
    (tree.parent / "extra").mkdir()
    (tree.parent / "extra" / "pth_module.py").write_text("WORD = 'pth'\n")
    (site_packages / "extra.pth").write_text(str(tree.parent / "extra") + "\n")
    (tree / "python" / "velmor" / "__main__.py").write_text(SITE_MAIN)
    if how != "stale":
        launch(tree)
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "VELMOR_NATIVE_DIR", "PYTHONNOUSERSITE")}
    env["PYTHONUSERBASE"] = str(user_base)
    command = [str(tree / "velmor")]
    if how == "check":
        # The small shell hands over to the compiled check, which starts this interpreter.
        env["PYTHON"] = "/usr/bin/python3"
    elif how == "bash":
        command = ["/bin/bash", str(tree / "velmor")]
    run = subprocess.run([*command, "p.vlm"], capture_output=True, text=True, env=env, timeout=60)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines()[-4:] == [
        "started False True", "site set up", "found user pth True", "missing no_such_module"]
