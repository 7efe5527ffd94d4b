"""The Python side of the builtins table of every Velmor host (runtime/host/vm_host.cpp): the
identity decorator behind `jit` and `pure`; the library functions fold, reduce and concat; the
spread helpers behind collection literals with spread elements; and the factory of the .vlm
loader the import machinery uses. The host reads them as this module's attributes, so that
they load from cached bytecode instead of being compiled at every start.
"""


# `jit` and `pure` as builtins: decorators that hand the function back unchanged.
identity = lambda f: f  # noqa: E731


def fold(xs, init, f):
    acc = init
    for x in xs:
        acc = f(acc, x)
    return acc


def concat(xs):
    it = iter(xs)
    try:
        acc = next(it)
    except StopIteration:
        raise ValueError("concat() of empty sequence") from None
    for x in it:
        acc = acc + x
    return acc


# Counting goes through len: a builtin named `count` would be shadowed by the many scripts that
# use the word as a variable.
_MONOIDS = (sum, len, max, min, any, all, concat)


def _is_monoid(f):
    # Identity only: an object that merely compares equal to a monoid is not one.
    for m in _MONOIDS:
        if f is m:
            return True
    return False


def reduce(xs, *fs):
    if not fs:
        raise TypeError("reduce() takes at least 2 arguments")
    if len(fs) == 1 and not _is_monoid(fs[0]):
        f = fs[0]
        it = iter(xs)
        try:
            acc = next(it)
        except StopIteration:
            raise ValueError("reduce() of empty sequence with no initial value") from None
        for x in it:
            acc = f(acc, x)
        return acc
    for f in fs:
        if not _is_monoid(f):
            raise TypeError("reduce() with several functions requires them all to be named monoids")
    items = list(xs)
    if len(fs) == 1:
        return fs[0](items)
    return tuple(f(items) for f in fs)

def __velmor_spread_list(entries):
    import builtins
    out = builtins.list()
    for entry in entries:
        if entry[0]:
            out.extend(entry[1])
        else:
            out.append(entry[1])
    return out


def __velmor_spread_tuple(entries):
    import builtins
    return builtins.tuple(__velmor_spread_list(entries))


def __velmor_spread_set(entries):
    import builtins
    out = builtins.set()
    for entry in entries:
        if entry[0]:
            out.update(entry[1])
        else:
            out.add(entry[1])
    return out


def __velmor_spread_dict(entries):
    import builtins
    out = builtins.dict()
    for entry in entries:
        if entry[0]:
            out.update(entry[1])
        else:
            out[entry[1]] = entry[2]
    return out


# The ModuleLoader is made on the first import of a source module: a run that imports none
# loads neither velmor.loader nor types (SimpleNamespace is the class of sys.implementation).
def _make_vlm_loader(globals_proxy):
    made = []

    def vlm_loader(path, name):
        if not made:
            import sys
            from velmor.loader import ModuleLoader

            made.append(ModuleLoader(type(sys.implementation)(globals=globals_proxy)))
        return made[0].load_velmor_module(path, module_name=name)

    return vlm_loader
