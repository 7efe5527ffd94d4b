"""The object table's Python surface: the _debug_* functions of _vorn, and the TBLT event
ledger, which is process-wide and reads its environment once, so it is exercised in child
processes (the C++ test binary's trace scenario)."""
import os
import re
import subprocess
import sys

import pytest

from velmor import _vorn

from live_counts import assert_leaves_nothing

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NATIVE_DIR = os.environ.get("VELMOR_NATIVE_DIR") or os.path.join(ROOT, "build", "native")
VALUES_TESTS = os.path.join(os.path.dirname(NATIVE_DIR), "tests", "velmor_test_values")


def test_live_counts_is_a_stable_six_tuple():
    counts = _vorn._debug_live_counts()
    assert isinstance(counts, tuple) and len(counts) == 6
    assert all(isinstance(n, int) and n >= 0 for n in counts)
    assert _vorn._debug_live_counts() == counts


def test_slot_views_of_an_object_that_is_not_in_the_table():
    obj = object()
    assert _vorn._debug_slots_for_ptr(id(obj)) == (0, 0)
    assert _vorn._debug_slots_for_ptr(ptr=0) == (0, 0)
    assert isinstance(_vorn._debug_live_slot_types(), list)


def test_set_trace_ptr_takes_an_unsigned_64_bit_integer():
    assert _vorn._debug_set_table_trace_ptr(0) is None
    assert _vorn._debug_set_table_trace_ptr(ptr=2**64 - 1) is None
    _vorn._debug_set_table_trace_ptr(0)
    for bad in (-1, 2**64, "0x10"):
        with pytest.raises(TypeError, match="ptr"):
            _vorn._debug_set_table_trace_ptr(bad)


def test_extension_loads_lean():
    # It exports its module initialisers (and entry points generated code finds by name, named
    # velmor_* or memo_*), nothing else, and runs on the interpreter that loads it without
    # bringing in libpython, a second copy of that interpreter.
    listed = subprocess.run(["nm", "-D", "--defined-only", "--format=posix", _vorn.__file__],
                            capture_output=True, text=True, check=True).stdout
    exported = {line.split()[0] for line in listed.splitlines()}
    assert {"PyInit__vorn", "PyInit__repl"} <= exported
    assert [name for name in exported if not name.startswith(("PyInit_", "velmor_", "memo_"))] == []
    with open("/proc/self/maps") as maps:
        assert "libpython" not in maps.read()


TRACE_IN_EXTENSION = """
from velmor import _vorn
x = "traced " + str(42)
_vorn._debug_set_table_trace_ptr(id(x))
pipeline = _vorn.Pipeline()
pipeline.set_global("x", x)
pipeline.execute("y = x")
"""


def test_traces_in_the_extension_name_its_hidden_frames():
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMOR_TABLE_TRACE")}
    run = subprocess.run([sys.executable, "-c", TRACE_IN_EXTENSION], capture_output=True,
                         text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    events = parse_events(run.stderr)
    assert events and events[0][0].startswith("TBLT insert idx=")
    for _, frames in events:
        assert 1 <= len(frames) <= 8
        assert all("velmor::" in frame for frame in frames)
    assert "ObjectTable::insert" in "\n".join(events[0][1])


def run_scenario(mode, wide=False, shared=False):
    if not os.path.exists(VALUES_TESTS):
        pytest.skip(f"C++ test binary not built: {VALUES_TESTS}")
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMOR_TABLE_TRACE")}
    env["VELMOR_TRACE_SCENARIO"] = mode
    if wide:
        env["VELMOR_TABLE_TRACE_WIDE"] = ""
    if shared:
        env["VELMOR_TRACE_SHARED"] = "1"
    run = subprocess.run(
        [VALUES_TESTS, "--gtest_filter=TableTrace.Scenario"],
        capture_output=True, text=True, env=env, timeout=120,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    found = re.search(r"X_IDX=(\d+) Y_IDX=(\d+)", run.stdout)
    assert found, run.stdout
    return int(found.group(1)), int(found.group(2)), run.stderr


def parse_events(stderr):
    """(header, backtrace lines) per event; every stderr line belongs to one."""
    events = []
    for line in stderr.splitlines():
        if line.startswith("TBLT "):
            events.append((line, []))
        else:
            assert events, f"stray line before any event: {line!r}"
            events[-1][1].append(line)
    return events


@pytest.mark.parametrize("shared", [False, True])
@pytest.mark.parametrize("mode", ["setter", "env"])
def test_trace_prints_exactly_the_events_of_the_armed_object(mode, shared):
    # shared: the same with a sharing stretch open (threads without the interpreter lock at the
    # table), which shares the trace's word.
    x, y, stderr = run_scenario(mode, shared=shared)
    assert x != y
    events = parse_events(stderr)
    assert [header for header, _ in events] == [
        f"TBLT insert idx={x} at [LoadConst ip=3 depth=1]",
        f"TBLT clone idx={x} at [LoadConst ip=3 depth=1]",
        f"TBLT release idx={x} at [LoadConst ip=3 depth=1]",
        f"TBLT release idx={x} at [LoadConst ip=3 depth=1]",
    ]
    for _, frames in events:
        assert 1 <= len(frames) <= 8
        assert all("velmor" in frame for frame in frames)
    assert "ObjectTable::insert" in "\n".join(events[0][1])


def test_wide_trace_keeps_foreign_frames():
    x, _, stderr = run_scenario("setter", wide=True)
    events = parse_events(stderr)
    assert len(events) == 4
    frames = events[0][1]
    assert 8 < len(frames) <= 60
    assert any("velmor" not in frame for frame in frames)


@pytest.mark.parametrize("shared", [False, True])
@pytest.mark.parametrize("text", ["0", "", "not-hex", "0X10", "-1"])
def test_invalid_or_zero_environment_leaves_the_setter_in_charge(text, shared):
    # The scenario arms the setter for the other object first. The environment, read at the
    # first table operation, overrides it only when valid: 0 then disarms the trace, while an
    # invalid value leaves the setter's object traced.
    _, y, stderr = run_scenario(text, shared=shared)
    headers = [h for h, _ in parse_events(stderr)]
    if text == "0":
        assert headers == []
    else:
        assert headers == [
            f"TBLT insert idx={y} at [LoadConst ip=3 depth=1]",
            f"TBLT clone idx={y} at [LoadConst ip=3 depth=1]",
            f"TBLT release idx={y} at [LoadConst ip=3 depth=1]",
            f"TBLT release idx={y} at [LoadConst ip=3 depth=1]",
        ]


def test_str_grown_in_place_leaves_no_slot_or_reference_behind():
    source = """
grow = (n) => {
  line = "" + "x"
  kept = []
  for i in range(n) {
    line = line + "ab"
    if i % 10 == 0 { kept.append(line) }
  }
  [len(line), len(kept), kept[1]]
}
print(grow(50))
"""

    assert_leaves_nothing(source)
