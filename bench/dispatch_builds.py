#!/usr/bin/env python3
"""Size and stack-slot references of the dispatch loop's two builds (JIT off, JIT on).

The loop is one large function compiled twice (`run_frame_loop<false>` and `<true>`); the JIT-on
build should differ from the other only by a test and a call on cold edges. When a change makes
its register allocation spill differently, the JIT-on build grows and references its stack frame
(`(%rsp)`) more often, and code that compiles nothing runs slower with the JIT on. This is a
cheap early warning before `bench/jit_compare.py --instructions`, which gives the real figure.
Reads `_vorn*.so` of --native (else $VELMOR_NATIVE_DIR, else build/native) with nm and objdump.

    bench/dispatch_builds.py [--native DIR]
"""
import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SYMBOL = re.compile(r"^([0-9a-f]+) ([0-9a-f]+) [tT] .*run_frame_loop<(true|false)>\(")


def builds(library):
    """{'false': (start, size), 'true': (start, size)} of the loop's two builds in `library`."""
    listing = subprocess.run(["nm", "-C", "-S", str(library)], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in listing.splitlines():
        if match := SYMBOL.match(line):
            found[match.group(3)] = (int(match.group(1), 16), int(match.group(2), 16))
    return found


def stack_references(library, start, size):
    """How many instructions of the range address the stack frame through %rsp."""
    text = subprocess.run(["objdump", "-d", "--no-show-raw-insn", f"--start-address={start:#x}",
                           f"--stop-address={start + size:#x}", str(library)],
                          capture_output=True, text=True, check=True).stdout
    return text.count("(%rsp)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native", default=os.environ.get("VELMOR_NATIVE_DIR", str(ROOT / "build" / "native")))
    native = Path(parser.parse_args().native)
    libraries = sorted(native.glob("_vorn*.so"))
    if not libraries:
        print(f"no _vorn module in {native}", file=sys.stderr)
        return 1
    found = builds(libraries[0])
    if set(found) != {"false", "true"}:
        print(f"the loop's two builds are not both in {libraries[0].name}", file=sys.stderr)
        return 1
    print(f"{'build':<8} {'bytes':>9} {'(%rsp)':>8}")
    figures = {}
    for name, label in (("false", "jit off"), ("true", "jit on")):
        start, size = found[name]
        figures[name] = (size, stack_references(libraries[0], start, size))
        print(f"{label:<8} {figures[name][0]:9,} {figures[name][1]:8,}")
    (off_size, off_refs), (on_size, on_refs) = figures["false"], figures["true"]
    print(f"{'on/off':<8} {on_size / off_size:9.4f} {on_refs / max(off_refs, 1):8.4f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
