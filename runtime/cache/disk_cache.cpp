// DiskCache: one pickled record file per key in a directory, with expiry, a size limit and
// pruning. The files may be shared by several processes, and unpickling runs code, so a file
// is only ever read when this process's user owns it, nobody else can write it, and it sits in
// a directory nobody else can plant files in; anything else is a miss and is left alone.
// Records are written under a per-process temporary name and renamed into place, and a
// temporary file younger than a minute is another writer's work in progress: clear and prune
// leave it be.
//
// A record file is the pickled record followed by an 8-byte check: XXH64 of the pickled bytes
// with the record version below as its seed, little-endian. A file whose check does not match
// (damaged, cut short, planted, or written by a build with another record version) is corrupt
// and never reaches pickle. Temporary files are made with mkstemp (exclusive, no link
// followed), and nothing is written into a directory other users may write to.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ir/utf8.h"
#include "core/config/xdg_dirs.h"
#include "runtime/cache/xdg_paths.h"
#include "runtime/cache/cache_messages.h"
#include "runtime/cache/cache_types.h"
#include "runtime/module_registration.h"

namespace velmor::cache {

namespace {

// In seconds. A hit on a record read 59 seconds ago leaves the file alone, and at 60 it is
// rewritten with a new access time. This spares a write per hit, at the price that the access
// order disk_prune sorts by can be about a minute out of date.
constexpr uint64_t kRewriteAfterIdle = 60;
// Seeds the record check: a change of the record file's layout changes it, so older files miss.
constexpr uint64_t kRecordVersion = 1;
// write_record appends this many bytes and read_checked_record_bytes takes them off again, so both
// sides must change together, along with the record version.
constexpr size_t kRecordCheckBytes = 8;
constexpr int64_t kInFlightSeconds = 60;

// The counters belong to this object and live in memory, while the files in the directory may also
// come from other objects and processes. Methods that change counters or files hold the flag
// exclusively; the plain reads share it.
struct PyDiskCache {
  std::string directory;  // file-system bytes
  // No value means no limit, but 0 is a real limit: with a `max_size_bytes` of 0, a set prunes its
  // own record straight away, and with a `ttl_seconds` of 0 a record is expired as soon as it is
  // looked up.
  std::optional<uint64_t> max_size_bytes;
  std::optional<uint64_t> ttl_seconds;
  uint64_t hits = 0;
  uint64_t misses = 0;
  AccessFlag flag;
};

// A clock before 1970 or a failed time call counts as 0, so the unsigned result cannot wrap to a
// huge time.
uint64_t now_seconds() {
  const std::time_t t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

// Reads errno, so it must come right after the failing call; code that cleans up first goes
// through raise_os_error_number.
[[noreturn]] void raise_os_error(const std::string& path) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

// For showing, not for opening files: bytes that do not decode become lone surrogates, which
// text_of replaces, so the text may not lead back to the directory. Paths are built from
// `directory` itself.
std::string directory_text(const PyDiskCache& c) {
  py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(c.directory.data(), static_cast<Py_ssize_t>(c.directory.size())));
  if (!text) {
    PyErr_Clear();
    return c.directory;
  }
  return text_of(text);
}

// The variable is looked up at each call, so tracing can be switched on while the process runs. A
// failed write is ignored because tracing must not make a cache operation fail.
void trace(std::string_view line) {
  if (!std::getenv("VELMOR_CACHE_DEBUG")) return;
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

// "velmor:{type}:{sig}" as a file name; a signature that could leave the directory is refused.
std::string record_name(const std::string& key_text) {
  // "velmor:ast:ab12" becomes "velmor_ast_ab12", which also gives the "velmor_" prefix that
  // owned_files looks for.
  std::string name = key_text;
  std::replace(name.begin(), name.end(), ':', '_');
  // The signature comes from Python code, so its text is checked before it becomes a path: a slash
  // would name another directory, and a NUL would cut the path short at c_str().
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name.starts_with(".")) {
    PyErr_SetString(PyExc_ValueError, fmt::format(msg::kBadSignature, key_text).c_str());
    throw py::error_already_set();
  }
  return name;
}

std::string record_path(const PyDiskCache& c, py::handle key) {
  return c.directory + "/" + record_name(key_string_of(key, "key"));
}

// A temporary file changed 45 seconds ago is in flight, while one changed 60 seconds ago counts as
// left over and may be removed. The subtraction is signed so that a modification time in the
// future gives a negative age, which also counts as in flight.
bool is_in_flight_temp(const std::string& name, const struct stat& st) {
  return name.ends_with(".tmp") && static_cast<int64_t>(now_seconds()) - st.st_mtime < kInFlightSeconds;
}

struct OwnedFile {
  std::string path;
  uint64_t size;
  struct stat st;
};

// The files this backend owns and trusts, in listing order. Throws OSError when the directory
// cannot be listed or its status read.
std::vector<OwnedFile> owned_files(const PyDiskCache& c) {
  // The directory's own status is read first because is_trusted_file judges each file against it.
  struct stat dir_st;
  if (stat(c.directory.c_str(), &dir_st) != 0) raise_os_error(c.directory);
  DIR* dir = opendir(c.directory.c_str());
  if (!dir) raise_os_error(c.directory);
  std::vector<OwnedFile> out;
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() < 7 || !name.starts_with("velmor_")) continue;
    if (!ir::is_valid_utf8(name)) continue;
    std::string path = c.directory + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!is_trusted_file(st, dir_st) || is_in_flight_temp(name, st)) continue;
    out.push_back({std::move(path), static_cast<uint64_t>(st.st_size), st});
    errno = 0;
  }
  // closedir may change errno, so the value is taken before it and put back for raise_os_error.
  const int listing_error = errno;
  closedir(dir);
  if (listing_error != 0) {
    errno = listing_error;
    raise_os_error(c.directory);
  }
  return out;
}

uint64_t record_check(const char* data, size_t size) { return XXH64(data, size, kRecordVersion); }

// The pickled bytes of a record file whose check matches; nothing otherwise. The buffer is the
// file's size as fstat gives it, never more.
std::optional<std::string> read_checked_record_bytes(const std::string& path) {
  // O_NOFOLLOW makes a link in the last path component fail to open, and O_NONBLOCK keeps the open
  // from hanging if the name is a FIFO. The file type is then tested on the open descriptor, so a
  // swap of the name after the open does not matter.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  // A file shorter than the check is refused here, which also keeps the subtraction for `body`
  // below from wrapping.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kRecordCheckBytes))
    return std::nullopt;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // read may return fewer bytes than asked for, so the loop goes on until the buffer is full.
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // an error, or the file shrank under us
    got += static_cast<size_t>(n);
  }
  // A file of 108 bytes has a body of 100, with the check in bytes 100 to 107. The loop puts the
  // first of these lowest: 34 12 followed by six zero bytes reads as 0x1234, whatever the
  // machine's own byte order.
  const size_t body = bytes.size() - kRecordCheckBytes;
  uint64_t stored = 0;
  for (size_t i = 0; i < kRecordCheckBytes; ++i) stored |= uint64_t{static_cast<unsigned char>(bytes[body + i])} << (8 * i);
  if (stored != record_check(bytes.data(), body)) return std::nullopt;
  bytes.resize(body);
  return bytes;
}

// Gives the same empty result whether the file cannot be opened, fails its check, does not
// unpickle or holds something other than a dict; disk_get and disk_prune then delete it. Since
// loads can run code, both apply is_trusted_file before coming here, disk_prune through
// owned_files.
std::optional<py::dict> read_record(const std::string& path) {
  std::optional<std::string> bytes = read_checked_record_bytes(path);
  if (!bytes) return std::nullopt;
  py::object loaded;
  try {
    loaded = py::module_::import("pickle").attr("loads")(py::bytes(*bytes));
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
  if (!PyDict_Check(loaded.ptr())) return std::nullopt;
  return py::reinterpret_borrow<py::dict>(loaded);
}

[[noreturn]] void raise_os_error_number(int error, const std::string& path) {
  errno = error;
  raise_os_error(path);
}

// Refuses a directory others could plant files or links in before a record is written there.
void require_private_directory(const std::string& path) {
  // "/a/b/velmor_ast_1" gives "/a/b", "/velmor_ast_1" gives "/", and a path without a slash gives
  // the current directory.
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) raise_os_error(dir);
  // Mode 0755 passes and 0775 does not, and the owner must be this process's effective user or
  // root. The sticky bit makes no difference: a shared directory with mode 1777 is refused too.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != geteuid() && st.st_uid != 0)) {
    PyErr_SetString(PyExc_PermissionError, fmt::format(msg::kOpenDirectory, dir).c_str());
    throw py::error_already_set();
  }
}

// Pickling comes first, so a value that cannot be pickled raises before any file is made. The
// bytes then go to a temporary file that replaces the record in a single rename, so a reader finds
// the old record or the new one, not a partial one.
void write_record(const std::string& path, const py::dict& record) {
  py::object data = py::module_::import("pickle").attr("dumps")(record);
  if (!PyBytes_Check(data.ptr())) {
    PyErr_SetString(PyExc_TypeError, fmt::format(msg::kPickleNotBytes, type_name(data)).c_str());
    throw py::error_already_set();
  }
  require_private_directory(path);
  const char* pickled = PyBytes_AS_STRING(data.ptr());
  const size_t pickled_size = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
  std::string bytes(pickled, pickled_size);
  const uint64_t check = record_check(pickled, pickled_size);
  for (size_t i = 0; i < kRecordCheckBytes; ++i) bytes.push_back(static_cast<char>((check >> (8 * i)) & 0xff));
  // mkstemps creates the name exclusively (O_EXCL: a planted file or link makes it pick another).
  std::string temp = path + ".XXXXXX.tmp";
  // The 4 is the length of ".tmp", which follows the six X's; the call writes the chosen name back
  // into `temp`. Being in the same directory as the record keeps the later rename within one file
  // system, and the suffix is what is_in_flight_temp recognizes.
  const int fd = mkostemps(temp.data(), 4, O_CLOEXEC);
  if (fd < 0) raise_os_error(path + ".tmp");
  const char* p = bytes.data();
  size_t left = bytes.size();
  // The error number comes in by value because close and unlink may overwrite errno before it is
  // raised. For use while the descriptor is still open.
  auto fail = [&](int e, const std::string& named) {
    if (fd >= 0) close(fd);
    unlink(temp.c_str());
    raise_os_error_number(e, named);
  };
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, temp);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the record's name on a
  // file whose contents were not written.
  if (fsync(fd) != 0) fail(errno, temp);
  // A failed close does not go through `fail`, which would close the descriptor a second time.
  if (close(fd) != 0) {
    const int e = errno;
    unlink(temp.c_str());
    raise_os_error_number(e, path);
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(temp.c_str());
    raise_os_error_number(e, path);
  }
}

// Records come from files, so a bad number is treated like an absent one: a missing entry, a
// non-integer, a negative number or one above 64 bits gives no value, with the Python error
// cleared.
std::optional<uint64_t> dict_get_u64(const py::dict& record, const char* name) {
  PyObject* value = PyDict_GetItemString(record.ptr(), name);  // borrowed
  if (!value) return std::nullopt;
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.ptr());
  // The error value equals 2^64 - 1, which is also a valid number, so the pending exception is
  // what tells the two apart.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<uint64_t>(n);
}

// Stands in for a missing "created_at": the file's birth time where the file system reports one,
// otherwise its modification time.
std::optional<uint64_t> file_created_secs(const std::string& path) {
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  const int64_t t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  if (t < 0) return std::nullopt;
  return static_cast<uint64_t>(t);
}

// A time later than `now`, as after the clock was set back, gives age 0 instead of wrapping to a
// huge number that would expire the record.
uint64_t age(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

py::object record_miss(PyDiskCache& c, std::string_view status, const std::string& key_text) {
  ++c.misses;
  trace(fmt::format(msg::kTraceMiss, status, key_text));
  return py::none();
}

CacheType parse_cache_type(const std::string& text) {
  if (text == "ast") return CacheType::Ast;
  if (text == "bytecode") return CacheType::Bytecode;
  if (text == "result") return CacheType::Result;
  return CacheType::Source;
}

// The tests run from cheap to costly, with ownership settled before the file is unpickled. Corrupt
// and expired files are deleted; a file that fails the ownership test or holds another key stays.
// Each of these outcomes counts as one miss and returns None.
py::object disk_get(PyDiskCache& c, py::handle key) {
  const std::string key_text = key_string_of(key, "key");
  const std::string path = c.directory + "/" + record_name(key_text);
  struct stat st, dir_st;
  if (stat(path.c_str(), &st) != 0) return record_miss(c, msg::kMiss, key_text);
  if (stat(c.directory.c_str(), &dir_st) != 0 || !S_ISREG(st.st_mode) || !is_trusted_file(st, dir_st))
    return record_miss(c, msg::kMissUntrusted, key_text);
  auto record = read_record(path);
  if (!record) {
    unlink(path.c_str());
    return record_miss(c, msg::kMissCorrupt, key_text);
  }
  const uint64_t now = now_seconds();
  if (c.ttl_seconds) {
    auto created = dict_get_u64(*record, "created_at");
    if (!created) created = file_created_secs(path);
    // With a limit of 3600 and a record created at 1000, a get at 4599 still serves it and one at
    // 4600 deletes it. If neither the record nor the file gives a creation time, the record does
    // not expire here.
    if (created && age(now, *created) >= *c.ttl_seconds) {
      unlink(path.c_str());
      return record_miss(c, msg::kMissExpired, key_text);
    }
  }
  PyObject* stored_key = PyDict_GetItemString(record->ptr(), "key");
  PyObject* value = PyDict_GetItemString(record->ptr(), "value");
  PyObject* type = PyDict_GetItemString(record->ptr(), "cache_type");
  PyObject* metadata = PyDict_GetItemString(record->ptr(), "metadata");
  if (!stored_key || !PyUnicode_Check(stored_key) || !value || !type || !PyUnicode_Check(type) || !metadata ||
      !PyDict_Check(metadata)) {
    unlink(path.c_str());
    return record_miss(c, msg::kMissCorrupt, key_text);
  }
  const std::string record_key = text_of(stored_key);
  // Another key's record under this name: never served, and left for its own key.
  if (record_key != key_text) return record_miss(c, msg::kMissOtherKey, key_text);
  // The looked-up pointers are borrowed from the record dict, so the parts that go into the entry
  // get references of their own.
  py::object kept_value = py::reinterpret_borrow<py::object>(value);
  py::object kept_metadata = py::reinterpret_borrow<py::object>(metadata);
  const CacheType parsed = parse_cache_type(text_of(type));
  auto accessed = dict_get_u64(*record, "accessed_at");
  // Without a usable access time the idle time is the whole clock value, so the record is
  // rewritten and gains one. The rewrite keeps "created_at", so reading a record does not put off
  // its expiry.
  const uint64_t idle = accessed ? age(now, *accessed) : now;
  if (idle >= kRewriteAfterIdle) {
    try {
      (*record)["accessed_at"] = now;
      write_record(path, *record);
    } catch (py::error_already_set&) {
      // A failed rewrite costs only the access time.
    }
  }
  ++c.hits;
  trace(fmt::format(msg::kTraceHit, record_key));
  return make_cache_entry(record_key, kept_value, kept_metadata, parsed);
}

// Removes in three steps: unreadable records, then expired ones, then the least recently accessed
// until the rest fits the limit. The size step must come last so that expired files do not push
// out live ones.
uint64_t disk_prune(PyDiskCache& c) {
  const uint64_t now = now_seconds();
  struct Entry {
    std::string path;
    uint64_t size, created, accessed;
  };
  std::vector<Entry> entries;
  uint64_t removed = 0;
  for (OwnedFile& f : owned_files(c)) {
    auto record = read_record(f.path);
    if (!record) {
      unlink(f.path.c_str());
      ++removed;
      continue;
    }
    auto created = dict_get_u64(*record, "created_at");
    if (!created) created = file_created_secs(f.path);
    // An unknown creation time counts as 0, so such a record looks as old as possible to the
    // expiry step; an unknown access time puts it first in line for the size step.
    entries.push_back({std::move(f.path), f.size, created.value_or(0), dict_get_u64(*record, "accessed_at").value_or(0)});
  }
  if (c.ttl_seconds) {
    std::vector<Entry> kept;
    for (Entry& e : entries) {
      if (age(now, e.created) >= *c.ttl_seconds) {
        unlink(e.path.c_str());
        ++removed;
      } else {
        kept.push_back(std::move(e));
      }
    }
    entries = std::move(kept);
  }
  if (c.max_size_bytes) {
    uint64_t total = 0;
    for (const Entry& e : entries) total += e.size;
    if (total > *c.max_size_bytes) {
      // With a limit of 100 and files of 60, 30 and 40 bytes accessed at 5, 9 and 7, the total is
      // 130; removing the 60 leaves 70 and the loop stops. Files with equal times keep their
      // listing order.
      std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.accessed < b.accessed; });
      for (const Entry& e : entries) {
        if (total <= *c.max_size_bytes) break;
        unlink(e.path.c_str());
        ++removed;
        total -= e.size;
      }
    }
  }
  return removed;
}

// The metadata, the key and the file name are all checked before anything is written. The size
// limit is applied after the write, so a record larger than the limit on its own is pruned again
// in the same call.
void disk_set(PyDiskCache& c, py::handle key, py::object value, py::handle metadata) {
  py::dict meta = dict_argument(metadata, "metadata");
  const CacheType type = cache_key_argument(key, "key").data.type;
  const std::string key_text = key_string_of(key, "key");
  const std::string path = c.directory + "/" + record_name(key_text);
  const uint64_t now = now_seconds();
  py::dict record;
  record["key"] = py::str(key_text);
  record["value"] = value;
  record["cache_type"] = py::str(std::string(cache_type_value(type)));
  record["metadata"] = meta;
  record["created_at"] = now;
  record["accessed_at"] = now;
  write_record(path, record);
  if (c.max_size_bytes) {
    // The whole directory is listed on each set that has a size limit, but records are unpickled
    // just when the total is over it.
    uint64_t total = 0;
    for (const OwnedFile& f : owned_files(c)) total += f.size;
    if (total > *c.max_size_bytes) disk_prune(c);
  }
}

std::string megabytes(uint64_t bytes) {
  return fmt::format(msg::kMegabytes, static_cast<double>(bytes) / 1048576.0);
}

// Count and volume come from listing the directory now, so they include files of other processes,
// and a listing failure raises OSError. Hits and misses are this object's alone.
py::dict disk_stats(const PyDiskCache& c) {
  uint64_t count = 0, total = 0;
  for (const OwnedFile& f : owned_files(c)) {
    ++count;
    total += f.size;
  }
  py::dict d;
  d["backend"] = "disk";
  d["directory"] = py::str(directory_text(c));
  d["size"] = count;
  d["volume_bytes"] = total;
  d["volume_mb"] = py::str(megabytes(total));
  d["max_size_mb"] = c.max_size_bytes ? py::object(py::str(megabytes(*c.max_size_bytes))) : py::object(py::none());
  d["ttl_seconds"] = c.ttl_seconds ? py::object(py::int_(*c.ttl_seconds)) : py::object(py::none());
  d["hits"] = c.hits;
  d["misses"] = c.misses;
  d["hit_rate"] = hit_rate(c.hits, c.misses);
  return d;
}

py::object optional_int(const std::optional<uint64_t>& v) { return v ? py::object(py::int_(*v)) : py::object(py::none()); }

// The directories are made last, so a refused argument leaves nothing behind on disk.
PyDiskCache new_disk_cache(py::handle directory, py::handle max_size, py::handle ttl) {
  PyDiskCache c;
  if (!directory.is_none()) {
    // Accepts a str or a path object. PyOS_FSPath lets bytes through too, which the str check
    // after it refuses; its own error is replaced by the TypeError that names the parameter.
    py::object path = py::reinterpret_steal<py::object>(PyOS_FSPath(directory.ptr()));
    if (!path) {
      PyErr_Clear();
      raise_argument_type(directory, "str", "directory");
    }
    if (!PyUnicode_Check(path.ptr())) raise_argument_type(path, "str", "directory");
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded) throw py::error_already_set();
    c.directory.assign(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  }
  c.max_size_bytes = u64_argument(max_size, "max_size_bytes");
  c.ttl_seconds = u64_argument(ttl, "ttl_seconds");
  if (directory.is_none()) {
    auto derived = config::cache_dir();
    if (!derived) {
      PyErr_SetString(PyExc_RuntimeError, std::string(msg::kNoCacheDirectory).c_str());
      throw py::error_already_set();
    }
    c.directory = derived->string();
  }
  if (!make_private_directories(c.directory)) raise_os_error(c.directory);
  return c;
}

}  // namespace

void register_disk_cache(py::module_& m) {
  py::class_<PyDiskCache> disk_cache_class(m, "DiskCache", msg::kDiskCacheDoc);
  define_members_on_first_use(disk_cache_class, +[](py::class_<PyDiskCache>& cls) {
    // `get` needs exclusive access like the writing methods, since it changes the counters and may
    // delete or rewrite the file. Conflicting calls on the same object are refused, for example
    // from Python code that runs during pickling.
    cls.def(py::init(&new_disk_cache), py::arg("directory") = py::none(), py::arg("max_size_bytes") = py::none(),
             py::arg("ttl_seconds") = py::none())
        .def(
            "get", [](PyDiskCache& c, py::handle key) { ExclusiveAccess use(c.flag); return disk_get(c, key); },
            msg::kGetDoc, py::arg("key"))
        .def(
            "set",
            [](PyDiskCache& c, py::handle key, py::object value, py::handle metadata) {
              ExclusiveAccess use(c.flag);
              disk_set(c, key, std::move(value), metadata);
            },
            msg::kSetDoc, py::arg("key"), py::arg("value"), py::arg("metadata") = py::none())
        .def(
            "delete",
            [](PyDiskCache& c, py::handle key) {
              ExclusiveAccess use(c.flag);
              const std::string path = record_path(c, key);
              struct stat st;
              // A missing record gives False, while one that exists but cannot be removed raises
              // OSError. The counters stay as they are.
              if (stat(path.c_str(), &st) != 0) return false;
              if (unlink(path.c_str()) != 0) raise_os_error(path);
              return true;
            },
            msg::kDeleteDoc, py::arg("key"))
        .def(
            "clear",
            [](PyDiskCache& c) {
              ExclusiveAccess use(c.flag);
              for (const OwnedFile& f : owned_files(c)) {
                // ENOENT is accepted because another process may have removed the file since the
                // listing. Any other error stops the loop before the counters are reset.
                if (unlink(f.path.c_str()) != 0 && errno != ENOENT) raise_os_error(f.path);
              }
              c.hits = 0;
              c.misses = 0;
            },
            msg::kDiskClearDoc)
        .def(
            "exists",
            [](const PyDiskCache& c, py::handle key) {
              SharedAccess use(c.flag);
              struct stat st;
              // Tests just that the name exists, not expiry, ownership or contents, so a `get`
              // after a True answer can still miss.
              return stat(record_path(c, key).c_str(), &st) == 0;
            },
            msg::kExistsDoc, py::arg("key"))
        .def(
            "stats", [](const PyDiskCache& c) { SharedAccess use(c.flag); return disk_stats(c); }, msg::kStatsDoc)
        .def(
            "prune", [](PyDiskCache& c) { ExclusiveAccess use(c.flag); return disk_prune(c); }, msg::kPruneDoc)
        .def_property_readonly("directory", [](const PyDiskCache& c) { SharedAccess use(c.flag); return directory_text(c); })
        .def_property_readonly("max_size_bytes",
                               [](const PyDiskCache& c) { SharedAccess use(c.flag); return optional_int(c.max_size_bytes); })
        .def_property_readonly("ttl_seconds",
                               [](const PyDiskCache& c) { SharedAccess use(c.flag); return optional_int(c.ttl_seconds); })
        .def_property_readonly("hits", [](const PyDiskCache& c) { SharedAccess use(c.flag); return c.hits; })
        .def_property_readonly("misses", [](const PyDiskCache& c) { SharedAccess use(c.flag); return c.misses; });
  });
  use_bare_class_name(m, "DiskCache");
  split_class_doc(m, "DiskCache");
}

}  // namespace velmor::cache
