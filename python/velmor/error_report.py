"""The error report of the ``velmor`` command.

A failed run is shown the way Python shows an uncaught exception: a traceback with the file,
line and column of every active call and its source line, a caret under the failing spot, then
the exception type and message. Positions come either from the VM's error context (run-time
errors) or from the "@at:{offset}" marker that the front end puts before compile-time errors.
"""
import bisect
import re

__all__ = ["SourceText", "runtime_error_report", "front_end_error_report", "visible_controls"]

TRACEBACK_HEADER = "Traceback (most recent call last):"
FRAME_LINE = '  File "{}", line {}, column {}'
FRAME_FUNCTION = ", in {}"
REPEATED_FRAMES = "  [Previous line repeated {} more time{}]"
NAME_NOT_DEFINED = "name '{}' is not defined"

# "@at:" from the transforms, "@pragma:" from the pragma checks; same shape.
_POSITION_MARKER = re.compile(r"@(?:at|pragma):\+?(\d+) ")
_SYNTAX_ERROR_PREFIX = "Compilation error: SyntaxError:"
# An exception's name, or the code of an analyzer diagnostic ("E300"), then its message.
_TYPED_MESSAGE = re.compile(r"([A-Za-z_]\w*(?:Error|Exception|Warning)|[A-Z]\d{3}): (.*)", re.S)
# Python prints three identical frames, then folds the rest into one line.
_REPEAT_LIMIT = 3
# Control characters other than tab and line feed (C0, DEL, C1), shown as "\\xNN".
_CONTROLS = {
    code: f"\\x{code:02x}"
    for code in (*range(0x20), 0x7F, *range(0x80, 0xA0))
    if code not in (0x09, 0x0A)
}


def visible_controls(text):
    """``text`` with its control characters written as ``\\xNN`` escapes, tab and line feed
    kept: a message quoting a source file's text cannot move the cursor, recolour or retitle
    the terminal it is printed on."""
    return text.translate(_CONTROLS)


class SourceText:
    """A program's text with the byte offsets of its lines, for offset → (line, column)."""

    def __init__(self, source, filename):
        self.filename = filename
        self.data = source.encode("utf-8", "surrogatepass")
        self.line_starts = [0]
        at = self.data.find(b"\n")
        while at >= 0:
            self.line_starts.append(at + 1)
            at = self.data.find(b"\n", at + 1)

    def position(self, offset):
        """(line, column, line text) of a byte offset; 1-based, the column counts characters.

        An offset past the end falls on the last line, as the VM may point just past it.
        """
        offset = max(0, min(int(offset), len(self.data)))
        index = bisect.bisect_right(self.line_starts, offset) - 1
        start = self.line_starts[index]
        end = self.data.find(b"\n", start)
        if end < 0:
            end = len(self.data)
        text = self.data[start:end].decode("utf-8", "replace").rstrip("\r")
        column = len(self.data[start:offset].decode("utf-8", "replace")) + 1
        return index + 1, column, text


def _frame_lines(source, offset, function, caret):
    line, column, text = source.position(offset)
    head = FRAME_LINE.format(source.filename, line, column)
    if function is not None:
        head += FRAME_FUNCTION.format(function)
    lines = [head]
    shown = text.strip()
    if shown:
        lines.append("    " + shown)
        if caret:
            indent = len(text) - len(text.lstrip())
            lines.append("    " + " " * min(max(0, column - 1 - indent), len(shown)) + "^")
    return lines


def _exception_line(error_type, message):
    if error_type == "NameError" and not message.startswith("name '"):
        # The VM's own name errors carry the bare name.
        message = NAME_NOT_DEFINED.format(message)
    return f"{error_type}: {message}" if message else error_type


def runtime_error_report(context, source):
    """Traceback text for a run that failed in the VM.

    ``context`` is the dict of ``get_last_error_context()``: "error_type", "message",
    "start_byte" (where the innermost frame failed) and "call_stack", a list of (callee name,
    byte offset of the call), outermost first.
    """
    stack = list(context.get("call_stack") or ())
    frames = list(zip(["<module>"] + [name for name, _ in stack],
                      [offset for _, offset in stack] + [context.get("start_byte", 0)]))
    lines = [TRACEBACK_HEADER]
    index = 0
    while index < len(frames):
        run = 1
        while index + run < len(frames) - 1 and frames[index + run] == frames[index]:
            run += 1
        for repeat in range(min(run, _REPEAT_LIMIT)):
            name, offset = frames[index + repeat]
            lines += _frame_lines(source, offset, name, caret=index + repeat == len(frames) - 1)
        if run > _REPEAT_LIMIT:
            more = run - _REPEAT_LIMIT
            lines.append(REPEATED_FRAMES.format(more, "s" if more > 1 else ""))
        index += run
    lines.append(_exception_line(str(context.get("error_type", "RuntimeError")),
                                 str(context.get("message", ""))))
    return "\n".join(lines)


def front_end_error_report(text, source):
    """Report text for a failure without a VM error context.

    A marked compile-time error (a transform error, or the analyzer diagnostic that stopped the
    request) becomes a Python-style report at its position; any other text (the syntax-error
    report of the parser, compiler failures) is shown as is.
    """
    marker = _POSITION_MARKER.match(text)
    if marker is None:
        return text
    rest = text[marker.end():]
    if rest.startswith(_SYNTAX_ERROR_PREFIX):
        error_type, message = "SyntaxError", rest[len(_SYNTAX_ERROR_PREFIX):].strip()
    else:
        typed = _TYPED_MESSAGE.fullmatch(rest)
        error_type, message = typed.groups() if typed else ("SyntaxError", rest)
    lines = _frame_lines(source, int(marker.group(1)), None, caret=True)
    lines.append(_exception_line(error_type, message))
    return "\n".join(lines)
