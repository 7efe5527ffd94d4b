// The native face of the io plugin: the entry point, the static descriptor of module "io" and
// its six functions. Calls arrive without the interpreter lock, with borrowed value words; every
// failure is an error result, nothing is raised or printed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include "core/export.h"
#include "core/ir/utf8.h"
#include "core/loader/resolve.h"
#include "engine/pure_cells.h"
#include "plugins/io/io_files.h"
#include "plugins/io/io_messages.h"
#include "plugins/kit/plugin_kit.h"
#include "plugins/kit/plugin_messages.h"
#include "plugins/kit/std_streams.h"

namespace velmor::plugins::io {

using engine::HostBuilders;
using engine::PluginDescriptor;
using engine::PureTag;

namespace {

// Set by velmor_plugin_init before the host receives the descriptor, and read by make_host_str. It
// is atomic because calls run without the interpreter lock.
std::atomic<const HostBuilders*> builders{nullptr};

// Floats are ruled out first, so tag() is only asked of a word that is not a float.
bool is_str(PureValue v) { return !v.is_float() && v.tag() == PureTag::Str; }
// The caller must have checked is_str. The result is a reference, so callers that keep the text
// copy it into their own string.
const std::string& str_text(PureValue v) { return v.as_str()->text; }

// ---- print, write, writeln, eprint ----------------------------------------------------------

struct PrintOptions {
  std::string sep;
  std::string end;
  bool flush = false;
  StdStream stream = StdStream::Out;
};

// Fields are sep, end, flush and stream, in that order. So print of 1 and 2 gives "1 2\n" without
// a flush, while write gives "12" and flushes at once.
PrintOptions print_defaults(std::string_view function) {
  if (function == "write") return {"", "", true, StdStream::Out};
  if (function == "writeln") return {"", "\n", true, StdStream::Out};
  if (function == "eprint") return {" ", "\n", true, StdStream::Err};
  return {" ", "\n", false, StdStream::Out};
}

// An empty optional means every keyword was bound; a value is the error to hand back. A repeated
// keyword overwrites the earlier one, and "file" is refused whatever its value.
std::optional<PluginResult> bind_print_options(std::string_view function, const Keywords& keywords,
                                               PrintOptions& options) {
  for (const auto& [name, value] : keywords) {
    if (name == "sep" || name == "end") {
      if (!is_str(value)) return formatted_error(fmt::format(msg::kMustBeString, function, name));
      (name == "sep" ? options.sep : options.end) = str_text(value);
    } else if (name == "flush") {
      options.flush = pure_truthy(value);
    } else if (name == "file") {
      return formatted_error(fmt::format(msg::kFileNotSupported, function));
    } else {
      return unexpected_keyword_result(function, name);
    }
  }
  return std::nullopt;
}

// Options are bound before the writer is created, so a bad keyword produces no output at all.
PluginResult print_family(std::string_view function, const uint64_t* args, uint64_t nargs, const Keywords& keywords) {
  PrintOptions options = print_defaults(function);
  if (auto refused = bind_print_options(function, keywords, options)) return *refused;
  StreamWriter out(options.stream);
  // Holds the error number of the first write that fails, or 0. Once it is set, the remaining
  // values, the end text and the flush are all skipped, but pieces written earlier are not taken
  // back.
  int failed = 0;
  for (uint64_t i = 0; i < nargs && !failed; ++i) {
    if (i > 0 && !options.sep.empty()) failed = out.write(options.sep);
    if (!failed) failed = out.write(pure_value_display(PureValue{args[i]}));
  }
  if (!failed) failed = out.write(options.end);
  if (!failed && options.flush) failed = out.flush();
  if (failed) return formatted_error(fmt::format(msg::kIoFailed, function, os_error_text(failed)));
  return nil_result();
}

// ---- input -------------------------------------------------------------------------------------

PluginResult input(const uint64_t* args, uint64_t nargs) {
  if (nargs >= 1 && args) {
    StreamWriter out(StdStream::Out);
    // A prompt that cannot be written does not stop the read. The flush makes it visible before
    // the call blocks.
    if (out.write(pure_value_display(PureValue{args[0]})) == 0) (void)out.flush();
  }
  std::string line;
  // Tells end of input apart from an empty line: "\n" sets it and yields "", while an immediate
  // end leaves it false and becomes an error. A last line without a newline is still returned.
  bool any = false;
  for (;;) {
    char byte = 0;
    // One byte per read, so nothing after the newline is taken from descriptor 0 and lost to the
    // next reader.
    ssize_t n = ::read(0, &byte, 1);
    if (n < 0) return static_error(msg::kInputError);
    if (n == 0) break;
    any = true;
    line.push_back(byte);
    if (byte == '\n') break;
  }
  if (!any) return static_error(msg::kEndOfInput);
  std::string text = ir::utf8_lossy(line);
  // At most one "\n" and then one "\r" are removed, so "ab\r\n" gives "ab" and "ab\n\n" cannot
  // occur, since reading stops at the first newline.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return built_result(make_host_str(text));
}

// ---- open --------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 8> kOpenParams = {"file",    "mode",    "buffering", "encoding",
                                                         "errors",  "newline", "closefd",   "opener"};
// Positions in kOpenParams. The order of that array is also the positional order of the arguments
// and the source of the case numbers in check_open_options, so all three must change together.
constexpr size_t kFile = 0, kMode = 1;

struct OpenArgs {
  // An empty slot means the argument was not passed, which differs from a slot holding nil.
  std::array<std::optional<PureValue>, 8> slots;
};

std::optional<PluginResult> bind_open_args(const uint64_t* args, uint64_t nargs, const Keywords& keywords,
                                           OpenArgs& bound) {
  // This limit also keeps the copy below within the eight slots.
  if (nargs > kOpenParams.size())
    return formatted_error(fmt::format(msg::kOpenTooMany, kOpenParams.size(), nargs));
  for (uint64_t i = 0; i < nargs; ++i) bound.slots[i] = PureValue{args[i]};
  for (const auto& [name, value] : keywords) {
    size_t i = 0;
    while (i < kOpenParams.size() && kOpenParams[i] != name) ++i;
    if (i == kOpenParams.size()) return unexpected_keyword_result("open", name);
    // The slot may have been filled by position or by an earlier keyword: open("a", file="b")
    // finds slot 0 taken and is refused.
    if (bound.slots[i]) return multiple_values_result("open", name);
    bound.slots[i] = value;
  }
  return std::nullopt;
}

bool is_nil(PureValue v) { return v == engine::kPureNil; }

// Drops "-" and "_" and lowers ASCII letters before comparing, so "UTF-8" and "utf_8" both match,
// while "utf-16" becomes "utf16" and does not.
bool utf8_encoding(const std::string& name) {
  std::string folded;
  for (char c : name) {
    if (c == '_' || c == '-') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return folded == "utf8";
}

// Starts at index 2 because open_file checks the path and mode itself. An option that was passed
// is accepted only if it asks for the behaviour already in place, so no option value needs to be
// carried further.
std::optional<PluginResult> check_open_options(const OpenArgs& bound) {
  for (size_t i = 2; i < kOpenParams.size(); ++i) {
    if (!bound.slots[i]) continue;
    const PureValue v = *bound.slots[i];
    bool accepted = false;
    std::string_view description = msg::kDefaultOnly;
    switch (i) {
      case 2: accepted = !v.is_float() && v.tag() == PureTag::Int && v.as_int() == -1; break;
      case 3:
        accepted = is_nil(v) || (is_str(v) && utf8_encoding(str_text(v)));
        description = msg::kUtf8Only;
        break;
      case 4: accepted = is_nil(v) || (is_str(v) && str_text(v) == "strict"); break;
      case 6: accepted = v == engine::kPureTrue; break;
      default: accepted = is_nil(v); break;  // newline, opener
    }
    if (accepted) continue;
    // Strings are quoted in the message, so the text '1' can be told from the number 1.
    const std::string shown = is_str(v) ? fmt::format("'{}'", str_text(v)) : pure_value_display(v);
    return formatted_error(fmt::format(msg::kOpenOption, kOpenParams[i], shown, description));
  }
  return std::nullopt;
}

PluginResult open_failure_result(std::string_view kind, int error_number, const std::string& path) {
  return formatted_error(fmt::format(msg::kOpenFailure, kind, os_error_text(error_number), path));
}

PluginResult open_file(const uint64_t* args, uint64_t nargs, const Keywords& keywords) {
  OpenArgs bound;
  if (auto refused = bind_open_args(args, nargs, keywords, bound)) return *refused;
  if (auto refused = check_open_options(bound)) return *refused;
  if (!bound.slots[kFile] || !is_str(*bound.slots[kFile])) return static_error(msg::kOpenNeedsPath);
  const std::string path = str_text(*bound.slots[kFile]);
  std::string mode = "r";
  if (bound.slots[kMode] && !is_nil(*bound.slots[kMode])) {
    if (!is_str(*bound.slots[kMode])) return static_error(msg::kModeNotString);
    mode = str_text(*bound.slots[kMode]);
    if (mode != "r" && mode != "w" && mode != "a") return static_error(msg::kBadMode);
  }
  // Chosen by mode alone, not by the error number; the system's own text in the message gives the
  // actual cause.
  const std::string_view kind = mode == "r" ? "FileNotFoundError" : "IOError";
  // The path is used exactly as given; one holding a NUL byte names no file.
  if (path.find('\0') != std::string::npos) return open_failure_result(kind, EINVAL, path);
  // Close-on-exec is set as part of the open, so a program started from another thread cannot
  // inherit the descriptor in between.
  int flags = O_CLOEXEC;
  if (mode == "r") flags |= O_RDONLY;
  else if (mode == "w") flags |= O_WRONLY | O_CREAT | O_TRUNC;
  else flags |= O_WRONLY | O_CREAT | O_APPEND;
  int fd = -1;
  // An open interrupted by a signal is repeated; any other failure ends the loop with errno still
  // set for the message.
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return open_failure_result(kind, errno, path);
  if (mode == "r") {
    // Opening a directory read-only succeeds, so it has to be detected afterwards. The write modes
    // need no such check, as open itself refuses them. Asking the descriptor rather than the path
    // examines exactly what was opened.
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
      ::close(fd);
      return formatted_error(fmt::format(msg::kOpenFailure, "IsADirectoryError", "Is a directory", path));
    }
  }
  return object_result(file_handle_insert(new_file_entry(fd, path, mode)));
}

PluginResult io_call(const char* name, const uint64_t* args, uint64_t nargs, const char* const* kw_names,
                     const uint64_t* kw_values, uint64_t nkw) {
  // A string_view must not be built from a null pointer, so a null name becomes an empty one,
  // which matches no function and ends in the unknown-function error.
  const std::string_view function = name ? std::string_view(name) : std::string_view();
  const Keywords keywords = gather_keywords(kw_names, kw_values, nkw);
  if (function == "print" || function == "write" || function == "writeln" || function == "eprint")
    return print_family(function, args, nargs, keywords);
  if (function == "input") return input(args, nargs);
  if (function == "open") return open_file(args, nargs, keywords);
  return static_error(velmor::plugins::msg::kUnknownFunction);
}

// ---- The descriptor ----------------------------------------------------------------------------

constexpr const char* kFunctionNames[] = {"print", "write", "writeln", "eprint", "input", "open"};
const std::string kProtocol(loader::kNativeProtocol);

std::once_flag descriptor_once;
// Static storage, because the descriptor given to the host points into this array.
engine::PluginAttr attributes[2];
PluginDescriptor descriptor;

// Runs once, under descriptor_once. The counts set here must agree with the arrays: two entries in
// attributes and six in kFunctionNames.
void build_descriptor(const HostBuilders* table) {
  auto make = [table](std::string_view text) {
    return table->make_str(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  attributes[0] = {"PROTOCOL", make(kProtocol), engine::PLUGIN_ATTR_HOST_BUILT};
  attributes[1] = {"VERSION", make(kPluginVersion), engine::PLUGIN_ATTR_HOST_BUILT};
  descriptor.magic = engine::PLUGIN_ABI_MAGIC;
  descriptor.abi_version = engine::PLUGIN_ABI_VERSION;
  descriptor.module_name = "io";
  descriptor.module_version = kPluginVersion;
  descriptor.num_attrs = 2;
  descriptor.attrs = attributes;
  descriptor.num_functions = 6;
  descriptor.function_names = kFunctionNames;
  descriptor.call = io_call;
  descriptor.method_call = io_method_call;
  descriptor.get_attr = io_get_attr;
  descriptor.drop_object = io_drop_object;
  descriptor.has_attr = io_has_attr;
}

}  // namespace

// Needs velmor_plugin_init to have stored a table first, as the pointer is used without a check.
// The length is passed along, so text with NUL bytes inside is handed over whole.
uint64_t make_host_str(std::string_view text) {
  const HostBuilders* table = builders.load();
  return table->make_str(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace velmor::plugins::io

extern "C" VELMOR_EXPORT const velmor::engine::PluginDescriptor* velmor_plugin_init(
    const velmor::engine::HostBuilders* table) {
  using namespace velmor::plugins::io;
  if (!table) return nullptr;
  builders.store(table);
  // Simultaneous first calls wait until the descriptor is filled. Later calls return the same
  // descriptor with its attribute strings unchanged, though the table stored above is replaced by
  // the newest one.
  std::call_once(descriptor_once, build_descriptor, table);
  return &descriptor;
}
