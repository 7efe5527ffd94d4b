"""``velmor --debug [-b LINE | --break LINE]... FILE``: the console debugger on a program file.

The file is read as ``velmor FILE`` reads it (same messages and statuses); the dialogue is the
runtime's ``run_debugger``, on standard input and standard error. The status is the
debugger's: 0 after the program ended or ``q``, 1 after the program raised. A program that
cannot be set up (a syntax error, say) is reported like the command's own errors, status 1.
"""
import argparse
import sys

__all__ = ["debug_main"]

_LINE_LIMIT = 2**32 - 1
BAD_LINE = "not a line number: {!r}"


def _line_number(text):
    try:
        value = int(text, 10)
    except ValueError:
        value = -1
    if not 0 <= value <= _LINE_LIMIT:
        raise argparse.ArgumentTypeError(BAD_LINE.format(text))
    return value


def _parser():
    parser = argparse.ArgumentParser(prog="velmor --debug", description="Debug a Velmor program at the console.")
    parser.add_argument("-b", "--break", dest="lines", action="append", type=_line_number, default=[],
                        metavar="LINE", help="pause before the first instruction of LINE (repeatable)")
    parser.add_argument("file", help="program to debug (.vlm)")
    return parser


def debug_main(argv, read_program):
    """Runs the debugger over the program named in ``argv``; returns the exit status."""
    options = _parser().parse_args(argv)
    source = read_program(options.file)
    if isinstance(source, int):
        return source
    from . import _vorn

    try:
        return _vorn.run_debugger(source, options.lines, filename=options.file)
    except Exception as error:  # a program that cannot be set up: the command's own report
        from .error_report import SourceText, front_end_error_report, visible_controls

        report = front_end_error_report(str(error), SourceText(source, options.file))
        print(visible_controls(report), file=sys.stderr)
        return 1
