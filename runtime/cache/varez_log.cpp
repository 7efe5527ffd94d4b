// The internal-error (varez) log: one pretty JSON record per reported internal inconsistency,
// in the state directory's "varez" folder, at most 50 kept. Writing is best effort: after the
// arguments are checked nothing raises or prints. Records may hold source context and
// tracebacks, so the folder is private (0700) and the files are 0600; a write that fails
// removes its temporary file instead of leaving it behind for ever.
#include <Python.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include "core/toml.h"

#include "core/exception_kind.h"
#include "core/ir/json_text.h"
#include "core/ir/utf8.h"
#include "runtime/cache/cache_messages.h"
#include "runtime/cache/cache_support.h"
#include "core/config/xdg_dirs.h"
#include "runtime/cache/xdg_paths.h"
#include "runtime/context/call_args.h"
#include "runtime/module_registration.h"

namespace velmor::cache {

namespace {

// Takes an error report from Python, copies its arguments into a plain record, stamps it with the
// time and writes it as one JSON file. log_varez_error drives the steps in that order, and
// varez_log_write then asks whether the log is on, renders, writes a temporary file, renames it
// and prunes old records. Bad arguments raise even when the log is off, because they are converted
// before that question is asked. Nothing is kept in memory between calls.
constexpr size_t kKeptRecords = 50;
constexpr std::string_view kRuntimeVersion = "0.1.3";

#if defined(__APPLE__)
constexpr std::string_view kOsName = "macos";
#elif defined(_WIN32)
constexpr std::string_view kOsName = "windows";
#else
constexpr std::string_view kOsName = "linux";
#endif
#if defined(__aarch64__)
constexpr std::string_view kArchName = "aarch64";
#elif defined(__x86_64__)
constexpr std::string_view kArchName = "x86_64";
#else
constexpr std::string_view kArchName = "unknown";
#endif

// The kind says which of b, n and text holds the value; the other two keep their defaults and are
// not read.
struct Detail {
  std::string key;
  enum class Kind { Bool, Int, Text } kind;
  bool b = false;
  int64_t n = 0;
  std::string text{};
};

// Each part may be missing, and a missing part is left out of the JSON instead of being written as
// null.
struct Frame {
  std::optional<std::string> function, filename;
  std::optional<uint32_t> line;
};

// Holds copies in C++ types, so rendering and writing need no Python object.
struct VarezRecord {
  std::string timestamp;
  std::string name_digits;  // "YYYYMMDD_HHMMSS"
  // The part of the current second, not a full time. It stands in for random bytes when those
  // can't be read.
  uint64_t nanoseconds = 0;
  std::optional<std::string> python_version;
  std::string message;
  std::optional<std::string> cause;
  std::vector<Detail> details;
  std::optional<std::string> filename, context;
  std::optional<uint32_t> line, column;
  std::vector<Frame> traceback;
  std::optional<std::string> python_traceback;
};

// ---- Whether the log is on ----

bool varez_log_enabled() {
  // The environment variable outranks the config file. Once set it decides alone: a word that is
  // not a known boolean turns the log off, even if the file turns it on.
  if (const char* value = std::getenv("VELMOR_VAREZ_LOG")) {
    std::string word = value;
    if (!ir::is_valid_utf8(word)) return false;
    // The unsigned char parameter matters, since tolower is undefined for negative values and
    // bytes above 127 can be negative as plain char.
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    return core::parse_bool_word(word).value_or(false);
  }
  auto path = config::get_config_path();
  // Without a config path, a readable file or the setting in it, the log is on.
  if (!path) return true;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return true;
  std::stringstream text;
  text << in.rdbuf();
  try {
    toml::table table = toml::parse(text.str());
    if (auto flag = table["diagnostics"]["log_varez_errors"].value<bool>()) return *flag;
  } catch (const toml::parse_error&) {
  }
  return true;
}

// ---- JSON ----

void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

// Members as (key, rendered value) written one per line.
std::string json_object(const std::vector<std::pair<std::string, std::string>>& members, int level) {
  if (members.empty()) return "{}";
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    indent(out, level + 1);
    ir::append_json_string(out, members[i].first);
    out += ": " + members[i].second;
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  indent(out, level);
  return out + "}";
}

std::string json_text(std::string_view text) {
  std::string out;
  ir::append_json_string(out, text);
  return out;
}

// Members appear in the file in the order they are added here. Optional parts are mostly left out
// when absent, but python_version becomes null and location is written even when it is empty, as
// {}.
std::string render(const VarezRecord& r) {
  std::vector<std::pair<std::string, std::string>> top;
  // Given without json_text, so it comes out as a number and not as a string.
  top.emplace_back("version", "1");
  top.emplace_back("timestamp", json_text(r.timestamp));
  top.emplace_back("velmor_version", json_text(kRuntimeVersion));
  top.emplace_back("python_version", r.python_version ? json_text(*r.python_version) : "null");
  top.emplace_back("platform", json_text(fmt::format("{}-{}", kOsName, kArchName)));
  std::vector<std::pair<std::string, std::string>> error;
  error.emplace_back("message", json_text(r.message));
  if (r.cause) error.emplace_back("cause", json_text(*r.cause));
  if (!r.details.empty()) {
    std::vector<std::pair<std::string, std::string>> details;
    for (const Detail& d : r.details) {
      switch (d.kind) {
        case Detail::Kind::Bool: details.emplace_back(d.key, d.b ? "true" : "false"); break;
        case Detail::Kind::Int: details.emplace_back(d.key, std::to_string(d.n)); break;
        case Detail::Kind::Text: details.emplace_back(d.key, json_text(d.text)); break;
      }
    }
    // Level 2, because details sits inside error, which sits inside the top object at level 0.
    error.emplace_back("details", json_object(details, 2));
  }
  top.emplace_back("error", json_object(error, 1));
  std::vector<std::pair<std::string, std::string>> location;
  if (r.filename) location.emplace_back("filename", json_text(*r.filename));
  if (r.line) location.emplace_back("line", std::to_string(*r.line));
  if (r.column) location.emplace_back("column", std::to_string(*r.column));
  if (r.context) location.emplace_back("context", json_text(*r.context));
  top.emplace_back("location", json_object(location, 1));
  if (!r.traceback.empty()) {
    // The array is built by hand with the same layout: each frame is indented at level 2 and the
    // closing bracket at level 1, in line with its key.
    std::string frames = "[\n";
    for (size_t i = 0; i < r.traceback.size(); ++i) {
      const Frame& f = r.traceback[i];
      std::vector<std::pair<std::string, std::string>> members;
      if (f.function) members.emplace_back("function", json_text(*f.function));
      if (f.filename) members.emplace_back("filename", json_text(*f.filename));
      if (f.line) members.emplace_back("line", std::to_string(*f.line));
      indent(frames, 2);
      frames += json_object(members, 2);
      frames += i + 1 < r.traceback.size() ? ",\n" : "\n";
    }
    indent(frames, 1);
    top.emplace_back("traceback", frames + "]");
  }
  if (r.python_traceback) top.emplace_back("python_traceback", json_text(*r.python_traceback));
  return json_object(top, 0);
}

// ---- Files ----

std::string random_part(uint64_t nanoseconds) {
  // Three bytes make six hex digits, which keep apart records of the same second.
  unsigned char bytes[3];
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t n = read(fd, bytes, 3);
    close(fd);
    if (n == 3) return fmt::format("{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2]);
  }
  // The low 24 bits also fill six digits, so names keep one shape: 123456789 is 0x75BCD15 and
  // gives "5bcd15".
  return fmt::format("{:06x}", nanoseconds & 0xFFFFFF);
}

// A single write may take fewer bytes than asked. If 4096 of 5000 go out, the next pass starts at
// offset 4096 with 904 left.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    // A signal that interrupts the call before any byte is written is no failure, so the same
    // range is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or a descriptor that takes nothing would keep the loop running
    // for ever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void prune_varez_logs(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> records;
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    const size_t dot = name.find_last_of('.');
    // The prefix test passes over temporary files, whose names start with ".tmp_", so a record
    // still being written is neither counted nor deleted.
    if (name.starts_with("varez_") && dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "json")
      records.push_back(dir + "/" + name);
  }
  closedir(d);
  if (records.size() <= kKeptRecords) return;
  // The paths share one folder and the names start with fixed-width UTC digits, so text order is
  // time order down to the second. Within one second the hex digits decide.
  std::sort(records.begin(), records.end());
  // Adding on the left avoids an unsigned subtraction. With 52 records the loop removes indexes 0
  // and 1, the two oldest.
  for (size_t i = 0; i + kKeptRecords < records.size(); ++i) unlink(records[i].c_str());
}

void varez_log_write(const VarezRecord& record) {
  if (!varez_log_enabled()) return;
  auto state = config::state_dir();
  if (!state) return;
  const std::string dir = (*state / "varez").string();
  if (!make_private_directories(dir)) return;
  const std::string name = fmt::format("varez_{}_{}.json", record.name_digits, random_part(record.nanoseconds));
  const std::string final_path = dir + "/" + name;
  // In the same folder as the final file, so the rename stays on one file system and readers see
  // either no record or a whole one.
  const std::string temp_path = dir + "/.tmp_" + name;
  const std::string text = render(record);
  const int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The data is forced to disk before the rename, so the final name is not given to content that a
  // crash could still lose.
  const bool written = write_all(fd, text) && fsync(fd) == 0;
  // close stands first in the condition so that it runs on every path, also after a failed write.
  // The rename is tried when everything before it succeeded.
  if (close(fd) != 0 || !written || rename(temp_path.c_str(), final_path.c_str()) != 0) {
    unlink(temp_path.c_str());
    return;
  }
  // Runs after the rename, so the new record is among those counted and the folder comes back to
  // 50.
  prune_varez_logs(dir);
}

// ---- Arguments ----

std::optional<std::string> optional_str(PyObject* value, const char* param) {
  // A null pointer is an argument that was not passed; it is treated the same as None.
  if (!value || value == Py_None) return std::nullopt;
  return str_argument(value, param);
}

std::optional<uint32_t> optional_u32(PyObject* value, const char* param) {
  if (!value || value == Py_None) return std::nullopt;
  // bool is a subclass of int, so True passes this test and becomes 1.
  if (!PyLong_Check(value)) raise_argument_type(value, "int", param);
  const unsigned long n = PyLong_AsUnsignedLong(value);
  // A negative number, or one too large for unsigned long, has raised OverflowError in the
  // conversion.
  if (PyErr_Occurred()) throw py::error_already_set();
  // Needed where unsigned long has 64 bits: 4294967296 converts without an error there but does
  // not fit, while 4294967295 is the largest value let through.
  if (n > 0xFFFFFFFFUL) {
    PyErr_SetString(PyExc_OverflowError, fmt::format("{} out of range for u32", param).c_str());
    throw py::error_already_set();
  }
  return static_cast<uint32_t>(n);
}

std::vector<Detail> convert_details(PyObject* details) {
  std::vector<Detail> out;
  if (!details || details == Py_None) return out;
  if (!PyDict_Check(details)) raise_argument_type(details, "dict", "details");
  // The list is a snapshot, so Python code run by a value's conversion or repr can change the dict
  // without disturbing the loop.
  py::list items = py::reinterpret_steal<py::list>(PyDict_Items(details));
  if (!items) throw py::error_already_set();
  for (py::handle item : items) {
    py::handle key = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
    if (!PyUnicode_Check(key.ptr())) raise_argument_type(key, "str", "details");
    Detail d{text_of(key), Detail::Kind::Text};
    // Tested before the integer case, because True would otherwise convert to 1 and lose its type.
    if (PyBool_Check(value.ptr())) {
      d.kind = Detail::Kind::Bool;
      d.b = value.ptr() == Py_True;
    } else if (const long long n = PyLong_AsLongLong(value.ptr()); !(n == -1 && PyErr_Occurred())) {
      // -1 is both a valid value and the error mark, so a plain -1 arrives here because no error
      // is set.
      d.kind = Detail::Kind::Int;
      d.n = n;
    } else {
      // The failed conversion left an error behind. An integer beyond 64 bits also lands here and
      // is kept as text: 9223372036854775808 is written as a quoted string.
      PyErr_Clear();
      if (PyUnicode_Check(value.ptr())) {
        d.text = text_of(value);
      } else {
        py::object shown = py::reinterpret_steal<py::object>(PyObject_Repr(value.ptr()));
        if (!shown) {
          PyErr_Clear();
          // A value whose repr fails costs the record that one detail and not the whole report.
          continue;
        }
        d.text = text_of(shown);
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Frame> convert_frames(PyObject* frames) {
  std::vector<Frame> out;
  if (!frames || frames == Py_None) return out;
  // A str is a sequence as well, so it is refused first; otherwise its characters would be taken
  // for frames.
  if (PyUnicode_Check(frames)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    throw py::error_already_set();
  }
  if (!PySequence_Check(frames)) raise_argument_type(frames, "Sequence", "traceback_frames");
  // Gives a list or tuple that can be indexed directly, whichever kind of sequence came in.
  py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(frames, "traceback_frames"));
  if (!seq) throw py::error_already_set();
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
    PyObject* f = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    // A frame is exactly (function, filename, line), and each of the three may be None.
    if (!PyTuple_Check(f) || PyTuple_GET_SIZE(f) != 3) raise_argument_type(f, "tuple", "traceback_frames");
    out.push_back({optional_str(PyTuple_GET_ITEM(f, 0), "traceback_frames"),
                   optional_str(PyTuple_GET_ITEM(f, 1), "traceback_frames"),
                   optional_u32(PyTuple_GET_ITEM(f, 2), "traceback_frames")});
  }
  return out;
}

void stamp(VarezRecord& r) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A clock set before 1970 is treated as the epoch itself.
  if (ts.tv_sec < 0) ts = timespec{};
  std::tm utc{};
  const std::time_t seconds = ts.tv_sec;
  gmtime_r(&seconds, &utc);
  r.nanoseconds = static_cast<uint64_t>(ts.tv_nsec);
  // Nanoseconds are cut to microseconds, not rounded: 123456789 is written as .123456. The file
  // name digits below come from the same clock reading, so the two agree.
  r.timestamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", utc.tm_year + 1900, utc.tm_mon + 1,
                            utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ts.tv_nsec / 1000);
  r.name_digits = fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                              utc.tm_hour, utc.tm_min, utc.tm_sec);
}

PyObject* log_varez_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Starts as all nulls, so arguments that are not passed read as absent. The indexes used below
  // follow the order of the names in the bind call, and the two must change together.
  PyObject* a[10] = {};
  if (!embedding::bind_call_args("log_varez_error_py",
                                 {"message", "cause", "details", "filename", "line", "column", "context",
                                  "traceback_frames", "python_traceback", "python_version"},
                                 1, args, nargs, kwnames, a))
    return nullptr;
  // The interpreter calls this as a C function, so no C++ exception may leave it; the handlers
  // turn them into Python errors and return null.
  try {
    VarezRecord r;
    r.message = str_argument(a[0], "message");
    r.cause = optional_str(a[1], "cause");
    r.details = convert_details(a[2]);
    r.filename = optional_str(a[3], "filename");
    r.line = optional_u32(a[4], "line");
    r.column = optional_u32(a[5], "column");
    r.context = optional_str(a[6], "context");
    r.traceback = convert_frames(a[7]);
    r.python_traceback = optional_str(a[8], "python_traceback");
    r.python_version = optional_str(a[9], "python_version");
    stamp(r);
    varez_log_write(r);
  } catch (py::error_already_set& e) {
    // Hands the caught error back to the interpreter, which expects it to be set when null is
    // returned.
    e.restore();
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Asks again on each call, so a change to the environment or the config file shows at once.
PyObject* is_varez_log_enabled(PyObject*, PyObject*) { return PyBool_FromLong(varez_log_enabled()); }

// Python takes the text before the "--" line as the signature and the rest as the docstring. The
// null entry ends the table, which must live as long as the functions made from it and so is not a
// local variable.
PyMethodDef varez_functions[] = {
    {"log_varez_error_py", module_fastcall(log_varez_error), kModuleFastCall,
     "log_varez_error_py(message, cause=None, details=None, filename=None, line=None, column=None, context=None, "
     "traceback_frames=None, python_traceback=None, python_version=None)\n--\n\nLog a varez error from Python. "
     "Collects Python-specific information\nand hands it to the native core."},
    {"is_varez_log_enabled", is_varez_log_enabled, METH_NOARGS,
     "is_varez_log_enabled()\n--\n\nCheck if varez error logging is enabled (for testing)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

}  // namespace velmor::cache

namespace velmor {

void register_varez_log(pybind11::module_& m) { add_module_functions(m, cache::varez_functions); }

}  // namespace velmor
