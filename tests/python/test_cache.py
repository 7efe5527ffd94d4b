"""The cache classes: CacheType, CacheKey and CacheEntry, MemoryCache, Memoization, VelmorCache
and DiskCache, with the key strings they share and the files the disk cache trusts."""
import os
import pickle
import random
import stat
import struct
import time

import pytest
from xxh64 import xxh64

import velmor._version
import velmor.utils
from velmor._vorn import (CacheEntry, CacheKey, CacheType, DiskCache, Memoization, MemoryCache,
                          VelmorCache)

AST, SOURCE, BYTECODE, RESULT = CacheType.AST, CacheType.SOURCE, CacheType.BYTECODE, CacheType.RESULT


@pytest.fixture
def materials(monkeypatch):
    """Records the material of every key string; each new material gets the next signature."""
    seen = []
    ids = {}

    def signature(material):
        seen.append(material)
        return ids.setdefault(material, f"s{len(ids) + 1}")

    monkeypatch.setattr(velmor.utils, "compute_signature", signature)
    return seen


def test_cache_type_members():
    assert [repr(t) for t in RESULT] == ["CacheType.SOURCE", "CacheType.AST", "CacheType.BYTECODE",
                                         "CacheType.RESULT"]
    it = iter(SOURCE)
    assert list(it) == [SOURCE, AST, BYTECODE, RESULT]
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)
    assert (int(RESULT), hash(RESULT), str(BYTECODE), AST.value) == (4, 4, "bytecode", "ast")
    assert SOURCE == SOURCE and SOURCE != AST
    assert not (SOURCE < AST) and not (AST > SOURCE) and not (AST <= AST)
    assert (SOURCE == 1) is False
    with pytest.raises(TypeError):
        SOURCE < 1
    with pytest.raises(TypeError):
        CacheType()
    assert CacheKey("x", AST).cache_type is AST


def test_key_material_and_string(materials, monkeypatch):
    monkeypatch.setattr(velmor._version, "_get_build_date", lambda: None)
    key = CacheKey("a|b:c", AST)
    assert key.to_string() == "velmor:ast:s1"
    assert materials[0] == "velmor:0.1.3:0000-00-00-00:00:00|a|b:c|ast|true|true|"
    CacheKey("a|b:c", AST, False, True, "p").to_string()
    assert materials[1] == "velmor:0.1.3:0000-00-00-00:00:00|a|b:c|ast|false|true|p"
    monkeypatch.setattr(velmor._version, "_get_build_date", lambda: "2026-12-17")
    assert CacheKey("", RESULT, tco_enabled=False).to_string() == "velmor:result:s3"
    assert materials[2] == "velmor:0.1.3:2026-12-17||result|true|false|"
    monkeypatch.setattr(velmor._version, "_get_build_date", lambda: 5)
    with pytest.raises(TypeError):
        key.to_string()


def test_default_signature_is_stable_hex():
    text = CacheKey("print(1)", BYTECODE).to_string()
    assert text == CacheKey("print(1)", BYTECODE).to_string()
    kind, sig = text.split(":")[1:]
    assert kind == "bytecode" and len(sig) == 64 and set(sig) <= set("0123456789abcdef")


@pytest.mark.parametrize(
    "content, shown",
    [
        ("x" * 31, '"' + "x" * 30 + '"'),
        ("x" * 29 + "é", '"' + "x" * 29 + '"'),
        ('a"b\\c\nd\re\tf\0g\x01h', '"a\\"b\\\\c\\nd\\re\\tf\\0g\\u{1}h"'),
    ],
)
def test_key_repr(content, shown):
    assert repr(CacheKey(content, AST)) == f"CacheKey(content={shown}, cache_type=Ast, optimize=true, tco_enabled=true)"


def test_key_and_entry_arguments():
    key = CacheKey("c", SOURCE)
    assert (key.optimize, key.tco_enabled, key.module_policy_hash) == (True, True, "")
    for args, note in [((1, AST), "content"), (("c", 1), "cache_type"), (("c", AST, 1), "optimize"),
                       (("c", AST, True, None), "tco_enabled"), (("c", AST, True, True, None), "module_policy_hash")]:
        with pytest.raises(TypeError) as info:
            CacheKey(*args)
        assert info.value.__notes__ == [f"while processing '{note}'"]
    key.optimize = False
    assert key.optimize is False
    with pytest.raises(TypeError):
        key.optimize = 0
    a, b = CacheEntry("k", 1, AST), CacheEntry("k", 1, AST)
    assert a.metadata == {} and a.metadata is not b.metadata
    with pytest.raises(TypeError):
        a.metadata = None
    assert repr(a) == 'CacheEntry(key="k", cache_type=Ast)'


@pytest.mark.parametrize("make, names", [
    (lambda: CacheKey("c", AST), ["content", "cache_type", "optimize", "tco_enabled", "module_policy_hash"]),
    (lambda: CacheEntry("k", 1, AST), ["key", "value", "cache_type", "metadata"]),
])
def test_properties_refuse_deletion_and_keep_their_value(make, names):
    obj = make()
    for name in names:
        before = getattr(obj, name)
        with pytest.raises(AttributeError) as info:
            delattr(obj, name)
        assert str(info.value) == "property has no deleter"
        assert getattr(obj, name) == before


def keys(*names):
    return [CacheKey(n, SOURCE) for n in names]


@pytest.mark.parametrize(
    "bound, stores, left",
    [
        (2, "abc", "bc"),
        (2, "abac", "bc"),   # replacing a keeps its first-inserted place
        (0, "ab", "b"),
        (0, "abb", "b"),
        (None, "abc", "abc"),
    ],
)
def test_memory_cache_evicts_first_inserted(bound, stores, left):
    cache = MemoryCache(bound)
    for name in stores:
        cache.set(CacheKey(name, SOURCE), name)
    assert [n for n in "abc" if cache.exists(CacheKey(n, SOURCE))] == list(left)
    assert cache.stats()["size"] == len(left)


def test_memory_cache_lookups_and_stats():
    cache = MemoryCache(2)
    a, b, c = keys("a", "b", "c")
    value, meta = object(), {"m": 1}
    cache.set(a, value, meta)
    cache.set(b, None)
    first, second = cache.get(a), cache.get(a)
    assert first is not second and first.value is value and first.metadata is meta
    assert cache.get(b).metadata == {}
    cache.set(c, 3)  # evicts a although it was read
    assert cache.get(a) is None
    assert list(cache.stats()) == ["backend", "size", "max_size", "hits", "misses", "hit_rate"]
    assert cache.stats()["hit_rate"] == "75.0%"
    assert cache.delete(a) is False and cache.delete(b) is True
    cache.clear()
    assert (cache.hits, cache.misses, cache.max_size, cache.stats()["hit_rate"]) == (0, 0, 2, "0.0%")
    for hits, misses, rate in [(1, 2, "33.3%"), (1, 7, "12.5%"), (1, 0, "100.0%")]:
        cache = MemoryCache()
        cache.set(a, 1)
        for _ in range(hits):
            cache.get(a)
        for _ in range(misses):
            cache.get(b)
        assert cache.stats()["hit_rate"] == rate
    with pytest.raises(OverflowError):
        MemoryCache(-1)
    with pytest.raises(TypeError) as info:
        cache.get("a")
    assert info.value.__notes__ == ["while processing 'key'"]


def test_a_failing_signature_changes_nothing(monkeypatch):
    cache = MemoryCache(1)
    a, b = keys("a", "b")
    cache.set(a, 1)

    def fails(material):
        raise ValueError("no signature")

    monkeypatch.setattr(velmor.utils, "compute_signature", fails)
    with pytest.raises(ValueError):
        cache.get(a)
    with pytest.raises(ValueError):
        cache.set(b, 2)
    monkeypatch.undo()
    assert (cache.hits, cache.misses) == (0, 0) and cache.get(a).value == 1


def test_reentrant_use_is_refused(monkeypatch):
    cache = MemoryCache()
    key = CacheKey("a", SOURCE)
    errors = []

    def reenters(material):
        for action in (lambda: cache.set(key, 1), lambda: cache.stats(), lambda: setattr(key, "content", "b")):
            try:
                action()
            except RuntimeError as error:
                errors.append(str(error))
        return "s"

    monkeypatch.setattr(velmor.utils, "compute_signature", reenters)
    cache.get(key)
    assert errors == ["Already borrowed", "Already mutably borrowed", "Already borrowed"]


def test_memoization(materials):
    memo = Memoization()
    memo.set("f", (1, 2), {"b": 3, "a": "x"}, None)
    assert materials[-1].split("|", 1)[1] == "f(1,2,a='x',b=3)|result|false|false|"
    assert memo.get("f", (1, 2), {"a": "x", "b": 3}) is None
    entry = memo.get_entry("f", (1, 2), {"b": 3, "a": "x"})
    assert entry.value is None and entry.metadata == {"func_name": "f", "args_count": 2, "kwargs_keys": ["b", "a"]}
    memo.set("g", [1], None, 5)
    assert materials[-1].split("|")[1] == "g()"
    assert memo.get_entry("g", (), {}).metadata["args_count"] == 0
    memo.set("g", [1], None, 6)
    assert memo.invalidate("g") == 1 and memo.invalidate("g") == 0
    assert memo.invalidate_key("f", (1, 2), {"a": "x", "b": 3}) is True
    assert memo.invalidate_key("f", (1, 2), {"a": "x", "b": 3}) is False
    memo.disable()
    assert repr(memo) == "Memoization(backend=MemoryCache, enabled=false)"
    memo.set("h", (), {}, 1)
    assert memo.get("h", (), {}) is None
    memo.enable()
    stats = memo.stats()
    assert list(stats)[-1] == "enabled" and stats["size"] == 0
    with pytest.raises(TypeError):
        memo.get("f", (object.__new__(Unrepresentable),), {})
    with pytest.raises(TypeError):
        memo.get("f", (), {1: 2})
    with pytest.raises(TypeError):
        Memoization(backend={})


class Unrepresentable:
    def __repr__(self):
        raise TypeError("no repr")


def test_memoization_shared_bounded_backend():
    backend = MemoryCache(1)
    memo = Memoization(backend)
    memo.set("f", (1,), {}, "one")
    memo.set("f", (2,), {}, "two")
    assert memo.get("f", (1,), {}) is None and memo.get("f", (2,), {}) == "two"
    assert memo.invalidate("f") == 1
    backend.set(CacheKey("other", SOURCE), 1)
    assert memo.invalidate() == 1 and backend.stats()["size"] == 0 and backend.hits == 0


class RecordingBackend:
    def __init__(self, found=None):
        self.calls, self.found = [], found

    def get(self, key):
        self.calls.append(("get", key.cache_type, key.optimize, key.tco_enabled))
        return self.found

    def set(self, key, value, metadata):
        self.calls.append(("set", key.cache_type, value, metadata))

    def delete(self, key):
        self.calls.append(("delete", key.cache_type, key.optimize, key.tco_enabled))


def test_velmor_cache():
    cache = VelmorCache()
    cache.set_parsed("src", "tree")
    cache.set_bytecode("src", "code", optimize=False)
    assert cache.get_parsed("src") == "tree" and cache.get_parsed("src", optimize=False) is None
    assert cache.get_parsed("src", tco_enabled=False) is None
    assert cache.get_bytecode("src") is None and cache.get_bytecode("src", False) == "code"
    assert cache.stats()["cache_config"] == {"cache_source": True, "cache_ast": True, "cache_bytecode": True}
    off = VelmorCache(RecordingBackend(), cache_ast=False)
    off.set_parsed("s", 1)
    assert off.get_parsed("s") is None
    with pytest.raises(TypeError):
        off.set_parsed("s", 1, metadata=1)
    with pytest.raises(TypeError):
        off.get_bytecode("s", optimize=1)
    backend = RecordingBackend()
    VelmorCache(backend, cache_ast=False).invalidate_all("s")
    assert [c[1:] for c in backend.calls] == [(t, o, c) for t in (SOURCE, AST, BYTECODE, RESULT)
                                             for o, c in ((True, True), (True, False), (False, True), (False, False))]
    with pytest.raises(TypeError):
        VelmorCache(RecordingBackend(found=5)).get_parsed("s")
    assert repr(VelmorCache(DiskCache.__new__(DiskCache), cache_source=False)) == \
        "VelmorCache(backend=DiskCache, source=false, ast=true, bytecode=true)"


def test_velmor_cache_switch_off_never_calls_the_backend():
    backend = RecordingBackend()
    cache = VelmorCache(backend, cache_ast=False, cache_bytecode=False)
    cache.set_parsed("s", 1)
    cache.set_bytecode("s", 1)
    assert cache.get_parsed("s") is None and cache.get_bytecode("s") is None
    assert backend.calls == []


# ---- DiskCache ----


@pytest.fixture
def disk(tmp_path):
    return DiskCache(str(tmp_path / "cache"))


def record_file(cache, key):
    return os.path.join(cache.directory, key.to_string().replace(":", "_"))


RECORD_VERSION = 1  # the seed of the check that ends every record file


def with_check(pickled):
    return pickled + struct.pack("<Q", xxh64(pickled, RECORD_VERSION))


def rewrite(path, **changes):
    with open(path, "rb") as f:
        record = pickle.load(f)  # the check after the pickle is ignored by pickle
    for name, value in changes.items():
        if value is None:
            record.pop(name, None)
        else:
            record[name] = value
    with open(path, "wb") as f:
        f.write(with_check(pickle.dumps(record)))


def test_disk_cache_round_trip_and_files(disk, tmp_path):
    key = CacheKey("src", AST)
    disk.set(key, {"tree": [1, 2]}, {"m": 1})
    path = record_file(disk, key)
    assert stat.S_IMODE(os.stat(disk.directory).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path, "rb") as f:
        data = f.read()
    record = pickle.loads(data)
    assert data[-8:] == struct.pack("<Q", xxh64(data[:-8], RECORD_VERSION))
    assert list(record) == ["key", "value", "cache_type", "metadata", "created_at", "accessed_at"]
    assert record["key"] == key.to_string() and record["cache_type"] == "ast"
    entry = disk.get(key)
    assert (entry.key, entry.value, entry.metadata, entry.cache_type) == (key.to_string(), {"tree": [1, 2]}, {"m": 1}, AST)
    assert disk.exists(key) and disk.delete(key) and not disk.exists(key) and not disk.delete(key)
    assert disk.get(key) is None and (disk.hits, disk.misses) == (1, 1)
    relative = DiskCache("rel_cache_dir_for_test")
    try:
        assert relative.directory == "rel_cache_dir_for_test"
    finally:
        os.rmdir("rel_cache_dir_for_test")


def test_disk_cache_misses(disk, capfd, monkeypatch):
    monkeypatch.setenv("VELMOR_CACHE_DEBUG", "")
    key = CacheKey("src", AST)
    text = key.to_string()
    assert disk.get(key) is None
    disk.set(key, 1)
    path = record_file(disk, key)
    rewrite(path, metadata=None)
    with open(path, "rb") as f:
        assert "metadata" not in pickle.load(f)
    assert disk.get(key) is None and not os.path.exists(path)
    disk.set(key, 1)
    with open(path, "wb") as f:
        f.write(b"not a pickle")
    assert disk.exists(key) and disk.get(key) is None and not os.path.exists(path)
    disk.set(key, 1)
    assert disk.get(key).value == 1
    err = capfd.readouterr().err
    assert err == f"[cache] MISS {text}\n[cache] MISS (corrupt) {text}\n[cache] MISS (corrupt) {text}\n[cache] HIT {text}\n"


def test_disk_cache_expiry_and_access_time(tmp_path):
    cache = DiskCache(str(tmp_path), ttl_seconds=100)
    key = CacheKey("src", AST)
    cache.set(key, 1)
    path = record_file(cache, key)
    now = int(time.time())
    rewrite(path, created_at=now - 95, accessed_at=now - 30)
    before = open(path, "rb").read()
    assert cache.get(key).value == 1 and open(path, "rb").read() == before
    rewrite(path, accessed_at=now - 60)
    assert cache.get(key).value == 1
    with open(path, "rb") as f:
        record = pickle.load(f)
    assert now <= record["accessed_at"] <= now + 5 and record["created_at"] == now - 95
    rewrite(path, created_at=now - 101)
    assert cache.get(key) is None and not os.path.exists(path)
    assert DiskCache(str(tmp_path), ttl_seconds=0).get(key) is None


def test_disk_cache_prune_and_size_limit(tmp_path):
    cache = DiskCache(str(tmp_path))
    ks = keys("a", "b", "c")
    for k in ks:
        cache.set(k, "x" * 100)
    paths = [record_file(cache, k) for k in ks]
    rewrite(paths[0], accessed_at=50)
    rewrite(paths[1], accessed_at=None)
    rewrite(paths[2], accessed_at=10)
    open(os.path.join(str(tmp_path), "velmor_junk"), "wb").write(b"junk")
    open(os.path.join(str(tmp_path), "other_file"), "wb").write(b"keep")
    assert cache.prune() == 1  # the unpicklable file only
    size = os.path.getsize(paths[0])
    limited = DiskCache(str(tmp_path), max_size_bytes=size * 2)
    assert limited.prune() == 1 and not os.path.exists(paths[1])  # no accessed_at goes first
    limited = DiskCache(str(tmp_path), max_size_bytes=size)
    assert limited.prune() == 1 and not os.path.exists(paths[2]) and os.path.exists(paths[0])
    zero = DiskCache(str(tmp_path), max_size_bytes=0)
    zero.set(ks[1], 1)
    assert zero.stats()["size"] == 0
    assert os.path.exists(os.path.join(str(tmp_path), "other_file"))


def test_disk_cache_stats_and_clear(tmp_path):
    cache = DiskCache(str(tmp_path), max_size_bytes=1048576)
    stats = cache.stats()
    assert list(stats) == ["backend", "directory", "size", "volume_bytes", "volume_mb", "max_size_mb",
                           "ttl_seconds", "hits", "misses", "hit_rate"]
    assert (stats["size"], stats["volume_bytes"], stats["volume_mb"], stats["max_size_mb"], stats["ttl_seconds"],
            stats["hit_rate"]) == (0, 0, "0.00", "1.00", None, "0.0%")
    key = CacheKey("s", AST)
    cache.set(key, 1)
    cache.get(key)
    os.mkdir(os.path.join(str(tmp_path), "velmor_dir"))
    stale = os.path.join(str(tmp_path), "velmor_stale.tmp")
    open(stale, "wb").write(b"half")
    os.utime(stale, (time.time() - 3600, time.time() - 3600))
    fresh = os.path.join(str(tmp_path), "velmor_fresh.123.tmp")
    open(fresh, "wb").write(b"in flight")
    assert cache.stats()["size"] == 2  # the record and the stale temporary file
    cache.clear()
    assert sorted(os.listdir(str(tmp_path))) == ["velmor_dir", "velmor_fresh.123.tmp"]
    assert (cache.hits, cache.misses) == (0, 0)


def test_disk_cache_never_reads_planted_files(tmp_path):
    cache = DiskCache(str(tmp_path))
    key = CacheKey("s", AST)
    cache.set(key, 1)
    path = record_file(cache, key)
    os.chmod(path, 0o666)
    assert cache.get(key) is None and os.path.exists(path)  # a miss, and left alone
    assert cache.prune() == 0 and cache.stats()["size"] == 0
    os.chmod(path, 0o600)
    os.chmod(str(tmp_path), 0o777)
    try:
        assert cache.get(key) is None
        os.chmod(str(tmp_path), 0o1777)
        assert cache.get(key).value == 1
    finally:
        os.chmod(str(tmp_path), 0o700)
    # A record stored under this name for another key is never served.
    rewrite(path, key="velmor:ast:someone-else")
    assert cache.get(key) is None and os.path.exists(path)


def test_disk_cache_damaged_records_miss(tmp_path):
    """Seeded bit flips and cuts of a record file: every one a miss or the stored value, never a
    wrong value or a long stall (the check is tested before pickle sees a byte)."""
    cache = DiskCache(str(tmp_path))
    key = CacheKey("s", AST)
    value = {"n": 13499986500006, "items": list(range(50)), "text": "x" * 40}
    cache.set(key, value)
    path = record_file(cache, key)
    good = open(path, "rb").read()
    rng = random.Random(60)
    outcomes = {"miss": 0, "hit": 0}
    for case in range(400):
        data = bytearray(good)
        if case % 2 == 0:
            for _ in range(1 + case % 3):
                bit = rng.randrange(len(data) * 8)
                data[bit // 8] ^= 1 << (bit % 8)
        else:
            data = data[:rng.randrange(len(data))]
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o600)
        started = time.monotonic()
        entry = cache.get(key)
        assert time.monotonic() - started < 2
        if entry is None:
            outcomes["miss"] += 1
        else:
            assert entry.value == value
            outcomes["hit"] += 1
    assert outcomes["miss"] >= 390
    # A file of the plain record layout (no check, as an older build wrote it) is a miss too.
    with open(path, "wb") as f:
        f.write(good[:-8])
    assert cache.get(key) is None and not os.path.exists(path)
    cache.set(key, value)
    assert cache.get(key).value == value


def test_disk_cache_writes_follow_no_planted_link(tmp_path):
    cache = DiskCache(str(tmp_path / "c"))
    key = CacheKey("s", AST)
    path = record_file(cache, key)
    victim = tmp_path / "victim"
    victim.write_text("mine")
    for planted in (f"{path}.{os.getpid()}.tmp", path + ".tmp", path):
        if os.path.lexists(planted):
            os.unlink(planted)
        os.symlink(victim, planted)
        cache.set(key, 1)
        assert victim.read_text() == "mine"
        if planted != path:
            os.unlink(planted)
    assert not os.path.islink(path) and cache.get(key).value == 1
    # A directory other users may write to is not written into.
    os.chmod(cache.directory, 0o1777)
    try:
        with pytest.raises(PermissionError, match="writable by other users"):
            cache.set(key, 2)
    finally:
        os.chmod(cache.directory, 0o700)
    assert cache.get(key).value == 1


def test_disk_cache_refuses_signatures_that_leave_the_directory(tmp_path, monkeypatch):
    cache = DiskCache(str(tmp_path))
    monkeypatch.setattr(velmor.utils, "compute_signature", lambda material: "../../escape")
    with pytest.raises(ValueError):
        cache.set(CacheKey("s", AST), 1)
    assert os.listdir(str(tmp_path)) == []


def test_disk_cache_default_directory(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    assert DiskCache().directory == str(tmp_path / "xdg" / "velmor")
    monkeypatch.setenv("XDG_CACHE_HOME", "")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    assert DiskCache().directory == str(tmp_path / "home" / ".cache" / "velmor")
    with pytest.raises(TypeError):
        DiskCache(5)
    with pytest.raises(OverflowError):
        DiskCache(str(tmp_path), ttl_seconds=-1)


def test_cached_builtin_memoises_only_faithful_arguments():
    from velmor.cachesys.memoization import standalone_cached

    calls = []

    @standalone_cached
    def f(*args, **kwargs):
        calls.append(args)
        return len(calls)

    assert f(1, "a", k=(2.5, None)) == 1 and f(1, "a", k=(2.5, None)) == 1
    assert f(2) == 2 and f(True) == 3  # True and 1 have different texts
    # Objects whose repr is their address could alias another object's result: never cached.
    class Point:
        pass

    first, second = f(Point()), f(Point())
    assert second == first + 1
    cyclic = []
    cyclic.append(cyclic)
    assert f(cyclic) == f(cyclic) - 1
    assert f.cache.stats()["size"] == 3


@pytest.mark.parametrize(
    "callable_, signature",
    [
        (CacheKey, "(content, cache_type, optimize=True, tco_enabled=True, module_policy_hash=...)"),
        (CacheEntry, "(key, value, cache_type, metadata=None)"),
        (MemoryCache, "(max_size=None)"),
        (DiskCache, "(directory=None, max_size_bytes=None, ttl_seconds=None)"),
        (Memoization, "(backend=None)"),
        (VelmorCache, "(backend=None, cache_source=True, cache_ast=True, cache_bytecode=True)"),
        (CacheKey.to_string, "($self)"),
        (MemoryCache.set, "($self, key, value, metadata=None)"),
        (Memoization.invalidate, "($self, func_name=None)"),
        (VelmorCache.set_bytecode, "($self, source, bytecode, optimize=True, tco_enabled=True, metadata=None)"),
    ],
)
def test_text_signatures(callable_, signature):
    assert callable_.__text_signature__ == signature
    assert "\n--\n" not in callable_.__doc__
