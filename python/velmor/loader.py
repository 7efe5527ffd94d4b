"""Loading Velmor source modules (.vlm) for the import machinery.

The native runtime builds one ``ModuleLoader`` per standalone host, over a context whose
``globals`` is the host's ``GlobalsProxy``, and calls ``load_velmor_module`` when a script
imports a source module. Each module runs on a pipeline (and so a host) of its own; the
resulting namespace is handed back as a module object.
"""
import os
import re

# types.ModuleType, without importing types: every host imports this module at start-up.
_ModuleType = type(os)

# Bound by every host's builtins table; a module namespace leaves them out.
_HOST_NAMES = frozenset(
    (
        "True", "False", "None", "jit", "pure", "cached", "freeze", "thaw", "fold", "reduce",
        "concat", "META", "ND", "RUNTIME", "import", "__velmor_spread_list",
        "__velmor_spread_tuple", "__velmor_spread_set", "__velmor_spread_dict",
    )
)


# "NAME" or "NAME:!" (the module's public names bound too); NAME may be dotted.
_MODULE_SPEC = re.compile(r"([A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*)(:!)?")

PARTIAL_MODULE_ATTRIBUTE = ("partially initialized module '{}' has no attribute '{}' "
                            "(most likely due to a circular import)")

# The source modules whose body is running, by resolved path, across every host of the
# process: an import of one of them meanwhile (a module that imports itself, or a cycle) gets
# the module as it stands, as Python's import does, instead of running it again.
_LOADING = {}


class _NamesSoFar:
    """A loading module's attribute lookup: the names its body has bound until now."""

    def __init__(self, module_name, globals_proxy, skip):
        self.module_name = module_name
        self.globals_proxy = globals_proxy
        self.skip = skip

    def __call__(self, name):
        if name not in self.skip:
            try:
                return self.globals_proxy[name]
            except KeyError:
                pass
        raise AttributeError(PARTIAL_MODULE_ATTRIBUTE.format(self.module_name, name))


def _python_builtin_names():
    import builtins

    return frozenset(name for name in dir(builtins) if not name.startswith("_"))


class ModuleLoader:
    """Runs .vlm modules for the context ``ctx`` (any object with a ``globals`` mapping)."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.modules = {}

    @property
    def globals(self):
        return self.ctx.globals

    def load_velmor_module(self, path, module_name=None):
        """Run the source file at ``path`` and return its namespace as a module object.

        A module already loaded under the same resolved path is returned again.
        """
        resolved = os.path.realpath(os.fspath(path))
        cached = self.modules.get(resolved)
        if cached is None:
            cached = _LOADING.get(resolved)
        if cached is not None:
            return cached
        with open(resolved, encoding="utf-8") as handle:
            source = handle.read()
        name = module_name or os.path.splitext(os.path.basename(resolved))[0]
        module = self._run(source, resolved, name)
        self.modules[resolved] = module
        return module

    def load_modules(self, names):
        """Load each module entry ("NAME" or "NAME:!") through the context's ``import`` builtin, in order.

        "NAME" imports the module and binds it under its name; "NAME:!" does the same and also
        binds each of the module's public names. Any other form raises ImportError.
        """
        importer = self.globals.get("import")
        if importer is None:
            raise RuntimeError("no import loader available in this context")
        loaded = []
        for spec in names:
            match = _MODULE_SPEC.fullmatch(spec) if isinstance(spec, str) else None
            if match is None:
                raise ImportError(f"invalid module entry: {spec!r}")
            name, wild = match.group(1), match.group(2) is not None
            module = importer(name)
            self.globals[name.rpartition(".")[2]] = module
            if wild:
                importer(name, wild=True)
            loaded.append(module)
        return loaded

    def _run(self, source, path, name):
        from velmor import _vorn

        pipeline_class = getattr(_vorn, "Pipeline", None)
        if pipeline_class is None:
            raise RuntimeError(f"cannot load '{path}': the native pipeline is not available")
        pipeline = pipeline_class()
        pipeline.set_source_path(path)
        module = _ModuleType(name)
        module.__file__ = path
        skip = _HOST_NAMES | _python_builtin_names()
        names = pipeline.globals()
        module.__getattr__ = _NamesSoFar(name, names, skip)
        _LOADING[path] = module
        try:
            pipeline.execute(source)
        finally:
            del _LOADING[path]
            del module.__getattr__
        for key, value in names.items():
            if key not in skip:
                setattr(module, key, value)
        guard = getattr(pipeline, "module_globals_guard", None)
        if guard is not None:
            # Keeps the module's globals (and the closures it exported) alive with the module.
            module.__velmor_guard__ = guard()
        return module
