"""``velmor lint FILE...``: lints each file and prints its diagnostics on standard output.

Each line is the file's name, a colon and the diagnostic as ``str`` shows it
(``t.vlm:1:6: warning [W101]: Trailing whitespace``), the files in the order given. The settings
are the defaults of ``LintConfig``, with the codes that the configuration file's ``[lint]``
table disables. Exit status 1 when something was printed, 0 when nothing was, 2 for a usage
error, an unreadable file or configuration.
"""
import sys

from .error_report import visible_controls

USAGE = "usage: velmor lint FILE..."
CANNOT_OPEN = "velmor: can't open file {!r}: [Errno {}] {}"
NOT_UTF8 = "velmor: {}: source is not valid UTF-8 (byte {})"
CONFIG_ERROR = "velmor: {}"

_UTF8_BOM = b"\xef\xbb\xbf"


def _read_source(path):
    """The text of ``path``, or None after reporting why it cannot be read."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        print(CANNOT_OPEN.format(path, error.errno, error.strerror), file=sys.stderr)
        return None
    if data.startswith(_UTF8_BOM):
        data = data[len(_UTF8_BOM):]
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        print(NOT_UTF8.format(path, error.start), file=sys.stderr)
        return None


def main(files):
    """Runs the command on the file names given; returns the exit status."""
    if not files:
        print(USAGE, file=sys.stderr)
        return 2
    from . import _vorn

    try:
        manager = _vorn.ConfigManager()
        manager.load_file()
        disabled = list(manager.get_lint_disable())
    except Exception as error:  # an unreadable or invalid configuration file
        print(CONFIG_ERROR.format(error), file=sys.stderr)
        return 2
    config = _vorn.LintConfig(disabled_codes=disabled)
    printed = unreadable = False
    for path in files:
        source = _read_source(path)
        if source is None:
            unreadable = True
            continue
        for diagnostic in _vorn.lint_code(source, config):
            print(f"{path}:{visible_controls(str(diagnostic))}")
            printed = True
    sys.stdout.flush()
    return 2 if unreadable else 1 if printed else 0
