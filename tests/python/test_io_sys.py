"""The Python faces of the io and sys libraries (velmor.velmor_io, velmor.velmor_sys): extension
modules built from the plugin libraries, their functions over Python's own streams, and what
the import builtin binds for "io" and "sys"."""
import builtins
import ctypes
import io as pyio
import struct
import sysconfig
from pathlib import Path

import pytest

from velmor import _vorn, velmor_io, velmor_sys


@pytest.mark.parametrize("name", ["io", "sys"])
def test_each_plugin_library_exports_its_own_copies_of_the_trace_entry_points(name):
    library = ctypes.CDLL(str(Path(_vorn.__file__).parent / f"libvelmor_{name}.so"))
    call_builtin, lookup, store = library.velmor_call_builtin, library.memo_lookup, library.memo_store
    call_builtin.restype = ctypes.c_uint64
    call_builtin.argtypes = [ctypes.c_uint64] * 4
    lookup.restype = ctypes.c_int64
    lookup.argtypes = [ctypes.c_uint64, ctypes.c_uint64]
    store.restype = None
    store.argtypes = [ctypes.c_uint64, ctypes.c_uint64, ctypes.c_int64]
    # Builtin 0 turns the small integer 3 into the float 3.0.
    assert call_builtin(0, 0x7FF8000000000003, 0, 1) == struct.unpack("<Q", struct.pack("<d", 3.0))[0]
    assert lookup(11, 12) == -1
    store(11, 12, 42)
    assert lookup(11, 12) == 42
    # The other entry points stay inside.
    assert not hasattr(library, "velmor_unbox_int")


class Stream:
    """A text stream that records its calls."""

    def __init__(self):
        self.calls = []

    def write(self, text):
        self.calls.append(("write", text))

    def flush(self):
        self.calls.append(("flush",))


def test_both_are_the_plugin_libraries():
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    for module, names in [(velmor_io, ["PROTOCOL", "VERSION", "print", "write", "writeln", "eprint", "input", "open"]),
                          (velmor_sys, ["PROTOCOL", "argv", "environ", "executable", "version", "platform",
                                        "cpu_count", "exit"])]:
        assert module.__file__.endswith(suffix)
        assert module.__all__ == names
        assert module.PROTOCOL == "nv"
    assert velmor_io.VERSION == "0.1.0"
    assert velmor_io.print.__text_signature__ == '(*values, sep=" ", end="\\n", file=None, flush=False)'
    assert velmor_io.open.__text_signature__ == ('(file, mode="r", buffering=..., encoding=None, errors=None, '
                                                 'newline=None, closefd=True, opener=None)')
    assert velmor_io.print.__doc__ is None or velmor_io.print.__doc__ == ""


def test_print_family_writes_once_and_flushes_when_asked():
    cases = [
        (velmor_io.print, (1, "a"), {}, [("write", "1 a\n")]),
        (velmor_io.print, (1, "a"), {"flush": True}, [("write", "1 a\n"), ("flush",)]),
        (velmor_io.write, (), {}, [("write", ""), ("flush",)]),
        (velmor_io.writeln, ("a", "b"), {"sep": "-"}, [("write", "a-b\n"), ("flush",)]),
        (velmor_io.print, (1,), {"end": ""}, [("write", "1")]),
    ]
    for function, args, kwargs, calls in cases:
        stream = Stream()
        assert function(*args, file=stream, **kwargs) is None
        assert stream.calls == calls

    class Unprintable:
        def __str__(self):
            raise ValueError("no")

        def __repr__(self):
            return "<U>"

    stream = Stream()
    velmor_io.print(Unprintable(), file=stream)
    assert stream.calls == [("write", "<U>\n")]
    for kwargs in [{"sep": None}, {"end": 1}, {"flush": 1}, {"colour": 1}]:
        with pytest.raises(TypeError):
            velmor_io.print("x", file=stream, **kwargs)
    with pytest.raises(TypeError):
        velmor_io.eprint("x", file=stream)


def test_eprint_and_input_use_the_sys_streams(monkeypatch, capsys):
    velmor_io.eprint("to", "stderr")
    assert capsys.readouterr().err == "to stderr\n"
    monkeypatch.setattr("sys.stdin", pyio.StringIO("x\r\nsecond\n"))
    assert velmor_io.input() == "x"
    assert capsys.readouterr().out == ""
    assert velmor_io.input("? ") == "second"
    assert capsys.readouterr().out == "? "
    with pytest.raises(EOFError, match="^end of input$"):
        velmor_io.input()


def test_open_passes_only_the_given_options(monkeypatch, tmp_path):
    seen = []
    real_open = builtins.open
    monkeypatch.setattr(builtins, "open", lambda *a, **k: seen.append((a, k)) or real_open(*a, **k))
    path = tmp_path / "f.bin"
    path.write_bytes(b"\x00\x01")
    with velmor_io.open(path, "rb") as handle:
        assert handle.read() == b"\x00\x01"
    velmor_io.open(str(path), encoding=None, errors="strict").close()
    assert seen == [((path,), {"mode": "rb", "buffering": -1, "closefd": True}),
                    ((str(path),), {"mode": "r", "buffering": -1, "closefd": True, "errors": "strict"})]
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        velmor_io.open(path, buffering=2 ** 40)
    with pytest.raises(TypeError):
        velmor_io.open()


def test_sys_face():
    assert velmor_sys.version == "0.1.3" and velmor_sys.platform == "linux"
    assert velmor_sys.cpu_count >= 1 and isinstance(velmor_sys.environ, dict)
    assert all(isinstance(a, str) for a in velmor_sys.argv)
    for args, code in [((5,), 5), ((), 0), (("bye",), "bye")]:
        with pytest.raises(SystemExit) as stop:
            velmor_sys.exit(*args)
        assert stop.value.code == code


def test_import_binds_the_libraries_for_io_and_sys(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("VELMOR_PATH", raising=False)
    globals_proxy = _vorn._debug_host_globals()
    loader = _vorn.ImportLoader(globals_proxy)
    space = loader("io")
    assert space.writeln is velmor_io.writeln
    assert loader("io", protocol="py").StringIO is pyio.StringIO
    assert loader("sys").argv == [""]
