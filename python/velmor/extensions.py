"""Language extensions written as Python modules.

A Python module that the import loader loads declares itself an extension with a dict
``__velmor_extension__``. The loader then calls ``load_extension(module, context)``, where
``context`` is an ``ExtensionContextProxy``: ``context.globals`` writes into the program's
globals, ``context._extensions`` is the tracking dict, and other attributes come from the
Python-side execution context when one is attached.
"""


def load_extension(module, context):
    """Records the extension under its name and runs its ``register(context)`` when it has one."""
    info = module.__velmor_extension__
    name = info.get("name") or getattr(module, "__name__", "extension")
    tracking = context._extensions
    if name in tracking:
        return tracking[name]
    register = getattr(module, "register", None)
    result = register(context) if callable(register) else None
    tracking[name] = info
    return result
