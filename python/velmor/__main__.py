"""The ``velmor`` command."""
import argparse
import sys

from ._version import __version__


def main(argv=None):
    parser = argparse.ArgumentParser(prog="velmor", description="Run Velmor programs.")
    parser.add_argument("--version", action="version", version=__version__)
    parser.add_argument("file", nargs="?", help="program to run (.vlm)")
    parser.add_argument("args", nargs=argparse.REMAINDER, help="arguments for the program")
    options = parser.parse_args(argv)
    if options.file is None:
        parser.print_usage(sys.stderr)
        return 2
    print("velmor: running programs is not built yet", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
