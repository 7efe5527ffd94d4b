"""The launcher's python lines (see the top of ./velmor), run by the stub at its end with the
bytecode python keeps of this file: a script's own lines are compiled at every start, which for
these cost more than half a millisecond and 80 page faults of every run. Nothing here may rely
on more than the stub gives: sys.argv as python has it for ./velmor, posix and sys loaded.
"""
# The environment goes through posix, whose mapping os.environ wraps: os and what it imports
# would cost a sixth of an empty run.
import posix
import sys

_ENCODING = sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()


def _getenv(name):
    value = posix.environ.get(name.encode())
    return value.decode(*_ENCODING) if value else ""


def _setenv(name, value):
    # As os.environ's item assignment does.
    posix.putenv(name, value)
    posix.environ[name.encode()] = value.encode(*_ENCODING)


class _Site:
    """Python's site set-up, which -S skipped: site-packages, the user's, their .pth files and
    sitecustomize, run the first time an import finds nothing on the paths before this finder
    (the last one), exactly as python would have run it at start; then the import is tried
    again on the completed paths. Programs that import only the standard library and the tree
    never pay for it. Importlib asks each finder under its import lock, so that another
    thread's import waits for the set-up."""

    def find_spec(name, path=None, target=None):
        try:
            sys.meta_path.remove(_Site)
        except ValueError:
            return None
        import site

        # Python puts the program's own entry (the current folder here) first after site has
        # run, so site never makes it absolute.
        head = sys.path[:1] if sys.path[:1] == [""] else []
        del sys.path[:len(head)]
        try:
            site.main()
        finally:
            sys.path[:0] = head
        for finder in sys.meta_path:
            found = finder.find_spec(name, path, target) if hasattr(finder, "find_spec") else None
            if found:
                return found
        return None


def _launch():
    launcher, args = sys.argv[0], sys.argv[1:]
    root = None
    if (_getenv("PYTHON") or "/usr/bin/python3") == sys.executable and not _getenv("VELMOR_STALE"):
        import _imp

        # The launcher's folder, as os.path.dirname has it.
        folder = launcher[:launcher.rfind("/") + 1]
        if folder.strip("/"):
            folder = folder.rstrip("/")

        class Check:
            name = "velmor_check"
            origin = (folder or ".") + "/build/velmor-check.so"

        try:
            check = _imp.create_dynamic(Check)
        except ImportError:
            check = None
        if check is not None:
            sys.modules.pop(Check.name, None)
            root = check.verdict(launcher)
            if root is None:
                _setenv("VELMOR_STALE", "1")
    if root is None:
        # Bash sets up and builds; without the verdict, the small shell's route decides.
        shell = "/bin/bash" if _getenv("VELMOR_STALE") else "/bin/sh"
        _setenv("VELMOR_SHELL", "1")
        posix.execv(shell, [shell, launcher, *args])
    # PYTHONPATH and VELMOR_NATIVE_DIR as the shell's script sets them, and the search path of
    # `python3 -c`: the current folder, then the tree's python/.
    package = root + "/python"
    before = _getenv("PYTHONPATH")
    _setenv("PYTHONPATH", package + ":" + before if before else package)
    if not _getenv("VELMOR_NATIVE_DIR"):
        _setenv("VELMOR_NATIVE_DIR", root + "/build/native")
    if not getattr(sys.flags, "safe_path", False):
        sys.path[0] = ""
    sys.path.insert(1 if sys.path[:1] == [""] else 0, package)
    sys.meta_path.append(_Site)
    from velmor.__main__ import command

    command()


_launch()
