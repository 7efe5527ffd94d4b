"""The ``velmor`` command: runs a Velmor program the way ``python3 FILE`` runs a Python one.

The program's output is what it prints; the exit status is 0, the code given to ``exit(n)``,
1 after an error (reported on standard error as a traceback, see ``error_report``), 130 after
an interrupt, or 2 for a usage error, a file that cannot be opened or a configuration file that
cannot be read. The configuration's module policy decides what the program may import.

Start-up time counts here: running a file imports nothing beyond ``sys``, the built-in
``_signal`` and ``posix`` and the runtime (not even ``os``: see ``_environ``). The error report, argparse (for options and usage) and ``re`` load
only on the paths that need them. Exit time counts too: ``command`` ends the process without
the interpreter's teardown where that teardown has nothing left to do (see ``_end_quickly``).
"""
import _signal
import posix
import sys

from . import __version__

CANNOT_OPEN = "velmor: can't open file {!r}: [Errno {}] {}"
NOT_UTF8 = "velmor: {}: source is not valid UTF-8 (byte {})"
CONFIG_ERROR = "velmor: {}"

_UTF8_BOM = b"\xef\xbb\xbf"
_EXIT_MESSAGE = r"exit\((-?\d+)\)"


def _exit(code=0):
    """Ends the program with the given status, like Python's ``exit``."""
    raise SystemExit(code)


def _exit_request(context):
    """The status of an exit that reached the top as an error, else None.

    An exit that passes a finally block goes on as the error "exit(n)"; like the REPL, the
    command takes that message as the exit request it is.
    """
    if context is None or context.get("error_type") != "RuntimeError":
        return None
    import re

    found = re.fullmatch(_EXIT_MESSAGE, str(context.get("message", "")))
    return int(found.group(1)) if found else None


def _flush_stdout():
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass


def _failure_status(failure, pipeline, source, path):
    """Reports a failed run on standard error and returns the exit status."""
    context = pipeline.get_last_error_context()
    requested = _exit_request(context)
    if requested is not None:
        return requested
    from .error_report import (
        SourceText,
        front_end_error_report,
        runtime_error_report,
        visible_controls,
    )

    text = SourceText(source, path)
    if context is None:
        # It quotes the source, which may hold terminal control sequences.
        report = visible_controls(front_end_error_report(str(failure), text))
    else:
        report = runtime_error_report(context, text)
    _flush_stdout()
    print(report, file=sys.stderr)
    return 130 if context is not None and context.get("error_type") == "KeyboardInterrupt" else 1


def _module_policy(_vorn):
    """The module policy of the configuration file (``velmor.toml``, or ``$VELMOR_CONFIG``), or
    None when it sets none. The policy guards what the program's ``import`` may load."""
    config = _vorn.ConfigManager()
    config.load_file()
    return config.get_module_policy()


# The names in sys.modules just before the program ran, once a run has started (see _end_quickly).
_modules_before_run = None
# Whether the run is the whole process (``command``): the objects made before the program are
# then moved out of the collector's sight (gc.freeze), so that the collection at the end
# visits only the program's own.
_whole_process = False


def _load_runtime():
    """The native runtime, its calls into other libraries bound at their first use rather than
    all at the load (python asks for the latter): a run calls few of the hundreds it could."""
    flags = sys.getdlopenflags()
    sys.setdlopenflags(flags & ~posix.RTLD_NOW | posix.RTLD_LAZY)
    try:
        from . import _vorn
    finally:
        sys.setdlopenflags(flags)
    return _vorn


def read_program(path):
    """The text of the program in ``path``, or the exit status after reporting why not."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        print(CANNOT_OPEN.format(path, error.errno, error.strerror), file=sys.stderr)
        return 2
    # A leading byte-order mark is no part of the program, as for Python. (Dropped by hand: the
    # "utf-8-sig" codec is one more module to import.)
    if data.startswith(_UTF8_BOM):
        data = data[len(_UTF8_BOM):]
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        print(NOT_UTF8.format(path, error.start), file=sys.stderr)
        return 1


def run_file(path, args=()):
    """Runs the program in ``path`` and returns its exit status."""
    source = read_program(path)
    if isinstance(source, int):
        return source

    if _whole_process:
        # What the set-up below makes (the runtime's module, its classes, the host) lives as long
        # as the process: the collector stays off until it is frozen, instead of walking it on
        # the way (a collection in the runtime's exec step was 3% of an empty run). A set-up that
        # fails ends the process, whose last collections run either way.
        import gc

        gc.disable()
    _vorn = _load_runtime()
    try:
        policy = _module_policy(_vorn)
    except Exception as error:  # an unreadable or invalid configuration file stops the run
        print(CONFIG_ERROR.format(error), file=sys.stderr)
        return 2
    sys.argv = [path, *args]
    # The VM runs without coming back to Python's eval loop, where Python's own handler would
    # turn Ctrl+C into KeyboardInterrupt; the default action ends the program at once instead.
    # (``_signal`` is what ``signal`` wraps; the wrapper would import enum.)
    if _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:
        _signal.signal(_signal.SIGINT, _signal.SIG_DFL)
    _name_worker_program()
    pipeline = _vorn.Pipeline()
    pipeline.set_source_path(path)
    if policy is not None:
        pipeline.set_module_policy(policy)
    pipeline.set_global("exit", _exit)
    pipeline.set_global("argv", [path, *args])  # what import("sys").argv shows
    _switch_jit(pipeline)
    global _modules_before_run
    _modules_before_run = frozenset(sys.modules)
    if _whole_process:
        import gc

        gc.freeze()
        gc.enable()
    try:
        code = _cached_code(pipeline, source)
        if code is None:
            pipeline.execute(source)
        else:
            pipeline.execute_code(code, source)
        status = 0
    except SystemExit as stop:
        status = stop.code if isinstance(stop.code, int) else 1
    except RuntimeError as failure:
        status = _failure_status(failure, pipeline, source, path)
    _flush_stdout()
    return status


_TRUE_WORDS = ("1", "on", "yes", "true")


def _name_worker_program():
    """Process-mode ND workers run this same command: from a checkout, its ``velmor`` (named in
    ``VELMOR_WORKER_BIN`` unless that is set already); otherwise the runtime looks for an
    installed ``velmor`` and at last runs the interpreter with ``-m velmor``. The checkout's
    ``velmor`` brings that checkout's build up to date before it serves, as every run of it
    does, so a package run from a checkout that is not built starts its workers on a build."""
    if _environ("VELMOR_WORKER_BIN"):
        return
    package = __file__.rpartition("/")[0] or "."
    if not package.startswith("/"):
        package = posix.getcwd() + "/" + package
    program = package.rpartition("/")[0].rpartition("/")[0] + "/velmor"
    try:
        regular = posix.stat(program).st_mode & 0o170000 == 0o100000
    except OSError:
        return
    if regular and posix.access(program, posix.X_OK):
        encoded = program.encode(sys.getfilesystemencoding(), sys.getfilesystemencodeerrors())
        posix.putenv(b"VELMOR_WORKER_BIN", encoded)


def _environ(name):
    """``os.environ.get(name, "")``, read from the mapping that ``os.environ`` wraps: ``os`` and
    what it imports cost a sixth of an empty run."""
    value = posix.environ.get(name.encode())
    return value.decode(sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()) if value else ""


def _switch_jit(pipeline):
    """``VELMOR_JIT`` set to a true word runs the program with the tracing JIT on; a number in
    ``VELMOR_JIT_THRESHOLD`` sets how many runs make a loop hot (default 100)."""
    if _environ("VELMOR_JIT").lower() not in _TRUE_WORDS:
        return
    threshold = _environ("VELMOR_JIT_THRESHOLD")
    if threshold.isdigit():
        pipeline.set_jit_threshold(int(threshold))
    pipeline.set_jit_enabled(True)


def _cached_code(pipeline, source):
    """The program's compiled code from the compilation cache, compiled and stored there on a
    miss; None when the cache is off (``VELMOR_CACHE`` not a true word) or cannot be used, and
    the program then runs the usual way. Parse and compile errors propagate as from
    ``execute``."""
    if _environ("VELMOR_CACHE").lower() not in _TRUE_WORDS:
        return None
    try:
        from . import _vorn

        cache = _vorn.VelmorCache(_vorn.DiskCache(), cache_source=False, cache_ast=False)
        code = cache.get_bytecode(source)
    except Exception:  # an unusable cache directory costs the cache, never the run
        return None
    if code is None:
        code = pipeline.compile(source)
        try:
            cache.set_bytecode(source, code)
        except Exception:
            pass
    return code


def _main_with_options(argv):
    """Options, help and usage errors: argparse, loaded only when the command line needs it."""
    import argparse

    parser = argparse.ArgumentParser(prog="velmor", description="Run Velmor programs.")
    parser.add_argument("--version", action="version", version=__version__)
    parser.add_argument("file", nargs="?", help="program to run (.vlm)")
    parser.add_argument("args", nargs=argparse.REMAINDER, help="arguments for the program")
    parser.add_argument("--edit-config", nargs="?", const=_DEFAULT_CONFIG, metavar="FILE",
                        help="edit the configuration file (default: the user's velmor.toml)")
    options = parser.parse_args(argv)
    if options.edit_config is not None:
        return _edit_config(None if options.edit_config is _DEFAULT_CONFIG else options.edit_config)
    if options.file is None:
        if _on_terminal():
            from . import _repl

            return _repl.run_repl()
        parser.print_usage(sys.stderr)
        return 2
    return run_file(options.file, options.args)


# The value of a bare --edit-config: the configuration file of the usual rules.
_DEFAULT_CONFIG = object()


def _edit_config(path):
    """The full-screen configuration editor on ``path`` (None: the usual file); 0 after
    quitting, 2 when the configuration cannot be loaded or the terminal cannot be driven."""
    from . import _repl

    try:
        _repl.run_config_editor(path)
    except RuntimeError as error:
        print(CONFIG_ERROR.format(error), file=sys.stderr)
        return 2
    return 0


def _on_terminal():
    """Standard input and output are both a terminal: ``velmor`` alone starts the REPL there."""
    try:
        return posix.isatty(0) and posix.isatty(1)
    except OSError:
        return False


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv == ["worker"]:
        # A process-mode ND worker: framed requests on standard input (see runtime/nd/).
        from . import _vorn

        return _vorn._nd_worker_serve()
    if argv and argv[0] == "lint":
        # The linter (``velmor lint FILE...``); a program named lint runs as ``velmor ./lint``.
        from .lint_command import main as lint_main

        return lint_main(argv[1:])
    if argv and argv[0] == "fmt":
        # The formatter (a program named fmt runs as ``velmor ./fmt``).
        from . import fmt_command

        return fmt_command.main(argv[1:], (CANNOT_OPEN, NOT_UTF8, CONFIG_ERROR))
    if argv and argv[0] == "--debug":
        from .debug_command import debug_main

        return debug_main(argv[1:], read_program)
    if argv and not argv[0].startswith("-"):
        # The common case, a program and its arguments, needs no parser: everything after the
        # file belongs to the program, as argparse.REMAINDER has it.
        return run_file(argv[0], argv[1:])
    return _main_with_options(argv)


def _end_quickly(status):
    """Ends the process with ``status`` at once, without the interpreter's teardown, when that
    teardown would do nothing the program's user could see; else returns, and the process ends
    the usual way.

    The teardown frees every object, module and type of the process, about a third of an empty
    run's instructions. What it would do visibly is done here first (the program's unreachable
    objects are collected, so that a file left open in a cycle is closed once
    ``_flush_open_files`` has flushed it, and the standard streams are flushed), and the quick way is taken only where nothing else is left:
    a program run by ``run_file`` that imported no Python module (whose objects' finalisers
    would run in the teardown), no thread module or exit handler in use, and no interactive or
    development mode of python. The tracing JIT's compile worker does not hold the exit up
    either way: a compile still running at exit is dropped, as the teardown drops it."""
    if _modules_before_run is None or type(status) is not int or not 0 <= status <= 255:
        return
    if sys.flags.inspect or sys.flags.dev_mode:
        return
    import atexit
    import gc

    gc.collect()
    if not sys.modules.keys() <= _modules_before_run | {"atexit", "gc"} or atexit._ncallbacks():
        return
    try:
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
    except Exception:  # the teardown reports a failed flush and sets the status
        return
    posix._exit(status)


def _flush_open_files():
    """Flushes the files the run opened and left open, before anything at the end of the process
    collects them.

    A file left reachable only through a cycle (a dict or list that holds itself, say) is closed
    by the cyclic collector, which finalises the objects of a cycle in no set order: the raw file
    may be closed before the buffered layers above it have written what they hold, and the data
    is lost (python's own teardown loses it the same way). A file whose last reference was held
    by a struct instance in a cycle when the run's struct table went is never closed at all.
    Flushed here first, the data is in the file in either case; closing is left to what comes
    after, as before. Only the run's objects are looked at (the earlier ones are frozen), and
    only the built-in file types, whose flush runs no code of the program's."""
    import gc
    from _io import BufferedRandom, BufferedWriter, TextIOWrapper

    kinds = (TextIOWrapper, BufferedWriter, BufferedRandom)
    for candidate in gc.get_objects():
        if type(candidate) in kinds:
            try:
                if not candidate.closed:
                    candidate.flush()
            except Exception:  # a detached or failing file: its close reports it, as before
                pass


def command():
    """The velmor command as a whole process: ``main`` and then the end of the process."""
    global _whole_process
    _whole_process = True
    status = main()
    if _modules_before_run is not None:
        _flush_open_files()
    _end_quickly(status)
    import gc

    gc.unfreeze()  # the teardown's collection sees everything again
    sys.exit(status)


if __name__ == "__main__":
    command()
