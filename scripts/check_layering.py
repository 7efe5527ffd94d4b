#!/usr/bin/env python3
"""Layering check: reads the #include lines of grammar/, core/, engine/, runtime/ and plugins/ and
fails when a file includes from a folder its own folder may not use, or when core/, engine/ or
tools/pretty/, tools/linter/ or tools/lint_cfg/ include Python.

    scripts/check_layering.py [ROOT]      (ROOT defaults to the repository this script is in)

LAYERS below is the one table of who may include whom. Each folder names the folders it uses
directly; it may also use everything those use (the table is closed transitively), and it
always uses itself. The table itself must have no cycles, and every folder found in the tree
must be in it. tools/ (but for tools/pretty/, tools/linter/ and
tools/lint_cfg/), repl/, bench/ and tests/ are not checked.
"""
import os
import re
import sys

# Folder -> folders it uses directly. A folder is the first two levels of a path
# (`runtime/vm`); the files directly in a top-level folder form the folder of that name
# (`core`, `runtime`).
LAYERS = {
    # The grammar and its generated parser: nothing of ours.
    'grammar': [],
    # Language core, Python-free.
    'core': ['grammar'],
    'core/ir': ['core'],
    'core/vm': ['core/ir'],
    'core/parser': ['core/ir'],
    'core/semantic': ['core/ir', 'core/vm'],
    'core/cfg': ['core/ir'],
    'core/pipeline': ['core/semantic', 'core/parser', 'core/cfg'],
    'core/pragma': [],
    'core/config': ['core', 'core/loader'],
    'core/loader': ['core', 'core/ir'],
    'core/jit': ['core/vm', 'core', 'core/config', 'core/ir'],
    # Engine shared with the plugins, Python-free. Its root and collections/, compiler/ and
    # plugin/ include one another, so the check treats them as one folder (see UNITS).
    'engine/cells': [],
    'engine': ['engine/cells', 'core/vm'],
    # Tools the runtime reports through (tools/ itself is not checked).
    'tools/suggest': [],
    'tools/errors': ['tools/suggest', 'core'],
    'tools/sourcemap': [],
    'tools/indentation': ['core', 'core/config'],
    # The linter, Python-free and checked like core/.
    'tools/linter': ['tools/errors', 'core/parser', 'core/pipeline', 'core', 'grammar', 'tools/pretty', 'tools/lint_cfg'],
    # The flow lints, Python-free and checked like core/.
    'tools/lint_cfg': ['core/parser', 'core/ir', 'grammar'],
    # The formatter, Python-free like core/.
    'tools/pretty': ['tools/errors', 'core/parser', 'core', 'grammar'],
    # The Python extension, bottom to top.
    'runtime/value': ['engine', 'core/vm', 'core'],
    'runtime/code': ['runtime/value'],
    'runtime/enums': ['runtime/value'],
    'runtime/structs': ['runtime/frames', 'tools/suggest'],
    'runtime/traits': ['runtime/structs', 'runtime/code'],
    'runtime/frames': ['runtime/code'],
    'runtime/convert': ['runtime/frames', 'runtime/structs', 'runtime/enums'],
    'runtime/plugin': ['runtime/value', 'core/loader'],
    'runtime/host': ['runtime/frames', 'runtime/structs', 'runtime/plugin', 'tools/suggest'],
    'runtime/vm': ['runtime/host', 'runtime/traits', 'runtime/enums', 'runtime/compiler', 'core/jit'],
    # The instructions of the user types, built on the VM and installed into its loop.
    'runtime/user_types': ['runtime/vm'],
    'runtime/context': ['runtime/value'],
    'runtime/module': ['runtime/context'],
    'runtime/pragma': ['runtime/context', 'core/pragma'],
    'runtime/config': ['runtime/context', 'core/config', 'runtime/loader'],
    'runtime/ir': ['runtime/code', 'runtime/context'],
    'runtime/jit': ['runtime/value', 'core/jit'],
    'runtime/transformer': ['runtime/ir'],
    'runtime/compiler': ['runtime/code', 'runtime/ir'],
    'runtime/parser': ['tools/errors', 'core/parser', 'grammar', 'runtime/ir'],
    'runtime/debug': ['runtime/host', 'runtime/context', 'runtime/vm', 'tools/sourcemap', 'tools/indentation'],
    'runtime/freeze': ['runtime/host', 'runtime/context'],
    'runtime/cache': ['runtime/context', 'core/config'],
    'runtime/repl': ['runtime/context', 'tools/indentation', 'core/semantic'],
    'runtime/pipeline': ['runtime/vm', 'runtime/context', 'runtime/ir', 'runtime/parser', 'runtime/compiler',
                         'core/pipeline', 'tools/errors', 'tools/sourcemap'],
    'runtime/loader': ['runtime/host', 'core/loader'],
    'runtime/nd': ['runtime/freeze', 'runtime/pipeline', 'runtime/user_types', 'core/semantic'],
    'runtime/source_tools': ['runtime/context', 'runtime/config', 'tools/pretty', 'tools/linter'],
    # runtime/module.cpp, the module initialiser, and module_registration.h (see SHARED).
    'runtime': ['runtime/module'],
    # The plugin libraries velmor_io and velmor_sys: built on the engine's plugin interface and a
    # small kit of their own, never on the runtime.
    'plugins/kit': ['engine', 'core/loader', 'core'],
    'plugins/io': ['plugins/kit'],
    'plugins/sys': ['plugins/kit'],
}

# Paths that belong to a folder other than their first two levels (longest prefix wins).
UNITS = {
    'grammar/': 'grammar',
    'engine/collections/': 'engine',
    'engine/compiler/': 'engine',
    'engine/plugin/': 'engine',
}

# Headers every runtime folder may include: the registration table of the module (it includes
# only pybind11), which each folder implements one entry of.
SHARED = {'runtime/module_registration.h'}

CHECKED = ('grammar', 'core', 'engine', 'runtime', 'plugins', 'tools/pretty', 'tools/linter', 'tools/lint_cfg')
PYTHON_FREE = ('core', 'engine', 'tools/pretty', 'tools/linter', 'tools/lint_cfg')
SOURCE_EXTS = ('.h', '.hpp', '.hh', '.c', '.cc', '.cpp', '.inc')
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
PYTHON_HEADER = re.compile(r'^(Python\.h|pybind11/|structmember\.h|frameobject\.h)')


def folder_of(path):
    for prefix in sorted(UNITS, key=len, reverse=True):
        if path.startswith(prefix):
            return UNITS[prefix]
    parts = path.split('/')
    return '/'.join(parts[:2]) if len(parts) > 2 else parts[0]


def closure(layers):
    """Folder -> every folder it may use. Raises ValueError on a cycle in the table."""
    done, result = set(), {}

    def visit(name, stack):
        if name in stack:
            raise ValueError('the layer table has a cycle: ' + ' -> '.join(stack + [name]))
        if name in done:
            return result[name]
        if name not in layers:
            raise ValueError(f'the layer table names {name}, which has no entry')
        uses = {name}
        for dep in layers[name]:
            uses |= visit(dep, stack + [name])
        done.add(name)
        result[name] = uses
        return uses

    for name in layers:
        visit(name, [])
    return result


def source_files(root):
    for top in CHECKED:
        for d, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_EXTS):
                    yield os.path.relpath(os.path.join(d, name), root).replace(os.sep, '/')


def resolve(root, including, target):
    """The repository path an include names, or None when it is not one of our files."""
    for candidate in (target, os.path.normpath(os.path.join(os.path.dirname(including), target))):
        candidate = candidate.replace(os.sep, '/')
        if not candidate.startswith('..') and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def check(root):
    """Returns the list of violations (strings) for the tree at root."""
    allowed = closure(LAYERS)
    problems = []
    unknown = set()
    for path in source_files(root):
        own = folder_of(path)
        if own not in LAYERS:
            unknown.add(own)
            continue
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
            lines = f.read().split('\n')
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(2)
            where = f'{path}:{number}'
            if PYTHON_HEADER.match(target) and (own.split('/')[0] in PYTHON_FREE or own in PYTHON_FREE):
                problems.append(f'{where}: {own} stays Python-free, but includes {target}')
                continue
            resolved = resolve(root, path, target)
            if resolved is None or resolved in SHARED:
                continue
            theirs = folder_of(resolved)
            if theirs not in LAYERS:
                if theirs.split('/')[0] in CHECKED or theirs in CHECKED:
                    unknown.add(theirs)
                continue
            if theirs not in allowed[own]:
                problems.append(f'{where}: {own} may not include {resolved} (from {theirs})')
    for name in sorted(unknown):
        problems.append(f'{name}: folder missing from the layer table in scripts/check_layering.py')
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        problems = check(root)
    except ValueError as e:
        print(e, file=sys.stderr)
        return 1
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f'layering: {len(problems)} include(s) break the layer table', file=sys.stderr)
        return 1
    print('layering: ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())
