"""``velmor fmt``: formats Velmor source files in place.

    velmor fmt [--check] [--indent-size N] [--line-length N] [--align | --no-align] FILE...

The settings come from the configuration (its file, then the environment), then the options
given. A file whose formatted text differs is replaced atomically (a temporary file in the same
directory, synced, given the original's permission bits, renamed over it); a formatted file is
not written, and a file that does not parse is left untouched and reported. ``--check`` writes
nothing and names each file that would change. ``-`` formats standard input to standard output.

Status 0; 1 when a file did not parse or ``--check`` found one to reformat; 2 for a usage error,
an unreadable file or a configuration that cannot be read.
"""
import os
import sys

from .error_report import visible_controls

WOULD_REFORMAT = "would reformat {}"
FILE_ERROR = "velmor: {}: {}"

_UTF8_BOM = b"\xef\xbb\xbf"


def _parser():
    import argparse

    parser = argparse.ArgumentParser(prog="velmor fmt", description="Format Velmor source files.")
    parser.add_argument("--check", action="store_true", help="write nothing; name the files that would change")
    parser.add_argument("--indent-size", type=int, metavar="N", help="spaces per indentation level")
    parser.add_argument("--line-length", type=int, metavar="N", help="the width lines are fitted to")
    align = parser.add_mutually_exclusive_group()
    align.add_argument("--align", dest="align", action="store_true", default=None,
                       help="align match arrows and trailing comments the source had aligned")
    align.add_argument("--no-align", dest="align", action="store_false", help="do not align")
    parser.add_argument("files", nargs="+", metavar="FILE", help="files to format ('-' for standard input)")
    return parser


def _formatter(_vorn, options):
    config = _vorn.ConfigManager()
    config.load_file()
    config.load_env()
    if options.indent_size is not None:
        config.apply_cli_format_indent_size(options.indent_size)
    if options.line_length is not None:
        config.apply_cli_format_line_length(options.line_length)
    if options.align is not None:
        config.apply_cli_format_align(options.align)
    return _vorn.Formatter(config.get_format_config())


def _write_atomically(path, data):
    """Replaces the file behind ``path`` (a link is followed) by ``data``."""
    import tempfile

    target = os.path.realpath(path)
    mode = os.stat(target).st_mode & 0o7777
    directory, name = os.path.split(target)
    handle, temporary = tempfile.mkstemp(dir=directory or ".", prefix=f".{name}.", suffix=".tmp")
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _format_one(formatter, path, check, messages):
    """Formats one file (or standard input for ``-``) and returns its status."""
    cannot_open, not_utf8 = messages[0], messages[1]
    try:
        if path == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as handle:
                data = handle.read()
    except OSError as error:
        print(cannot_open.format(path, error.errno, error.strerror), file=sys.stderr)
        return 2
    bom = _UTF8_BOM if data.startswith(_UTF8_BOM) else b""
    try:
        source = data[len(bom):].decode("utf-8")
    except UnicodeDecodeError as error:
        print(not_utf8.format(path, error.start + len(bom)), file=sys.stderr)
        return 1
    try:
        formatted = formatter.format(source)
    except RuntimeError as error:
        print(FILE_ERROR.format(path, visible_controls(str(error))), file=sys.stderr)
        return 1
    result = bom + formatted.encode("utf-8")
    changed = result != data
    if check:
        if changed:
            print(WOULD_REFORMAT.format(path))
            return 1
        return 0
    if path == "-":
        sys.stdout.flush()
        sys.stdout.buffer.write(result)
        sys.stdout.buffer.flush()
        return 0
    if changed:
        try:
            _write_atomically(path, result)
        except OSError as error:
            print(FILE_ERROR.format(path, error.strerror or error), file=sys.stderr)
            return 1
    return 0


def main(argv, messages):
    """Runs the tool on ``argv`` (the arguments after ``fmt``); ``messages`` are the command's
    texts for a file it cannot open, one that is not UTF-8 and a configuration error. Returns
    the exit status."""
    options = _parser().parse_args(argv)
    from . import _vorn

    try:
        formatter = _formatter(_vorn, options)
    except Exception as error:  # an unreadable configuration or a setting out of range
        print(messages[2].format(error), file=sys.stderr)
        return 2
    status = 0
    for path in options.files:
        status = max(status, _format_one(formatter, path, options.check, messages))
    return status
