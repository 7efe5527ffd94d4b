// File objects of the io plugin. Every thread has its own registry, so a handle means something
// only on the thread whose `open` made it; no lock is needed. A writer's bytes reach the file at
// a flush (a full buffer, a large write, close, every release) and when the thread ends.
#include "plugins/io/io_files.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "core/ir/utf8.h"
#include "engine/pure_cells.h"
#include "plugins/io/io_messages.h"
#include "plugins/kit/plugin_kit.h"

namespace velmor::plugins::io {

namespace {

// Upper bound for one write call, used by both the buffered and the direct path. A longer run of
// bytes goes out over several turns of their loops.
constexpr size_t kMaxWrite = 2147483647;

// Writes out what is buffered; the bytes not written stay at the front.
std::optional<std::string> flush_write_buffer(FileHandleEntry& e) {
  size_t done = 0;
  std::optional<std::string> failure;
  while (done < e.buffer.size()) {
    size_t chunk = std::min(e.buffer.size() - done, kMaxWrite);
    // A call may take fewer bytes than asked, so `done` advances by the returned count and the
    // loop offers the remainder. With 8192 bytes buffered and 5000 accepted, the next turn starts
    // at offset 5000 and asks for 3192.
    ssize_t n = ::write(e.fd, e.buffer.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = os_error_text(errno);
      break;
    }
    // A write that accepts nothing without an error would leave `done` unchanged and the loop
    // spinning, so it counts as a failure.
    if (n == 0) {
      failure = std::string(msg::kBufferedWriteFailed);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Runs on success and on failure alike, so bytes that already reached the file are not sent
  // twice. If 5000 of 8192 bytes went out before an error, the other 3192 move to the front and a
  // later flush resumes with them.
  e.buffer.erase(e.buffer.begin(), e.buffer.begin() + static_cast<std::ptrdiff_t>(done));
  return failure;
}

// Gives up the descriptor and the buffer but leaves `state`, `path`, `mode` and `refcount` to the
// caller, which must set the new state itself. The flush has to come before the descriptor is
// closed, and its failure is ignored because there is no result to carry it. A Closed entry skips
// both steps, since its descriptor is already gone.
void drop_stream(FileHandleEntry& e) {
  if (e.state == FileState::Writer) (void)flush_write_buffer(e);
  if (e.state == FileState::Writer || e.state == FileState::Reader) {
    if (e.fd >= 0) ::close(e.fd);
    e.fd = -1;
  }
  // Swapping with an empty vector gives the memory back; `clear` would keep the capacity for as
  // long as the slot exists.
  std::vector<char>().swap(e.buffer);
  e.position = e.filled = 0;
}

// Owns the entries of one thread. The destructor runs at thread exit and drops whatever was not
// released, whatever its reference count, so pending writes still get a flush attempt.
struct FileHandleRegistry {
  std::vector<FileHandleEntry> entries;
  ~FileHandleRegistry() {
    for (FileHandleEntry& e : entries)
      if (e.state != FileState::Free) drop_stream(e);
  }
};

FileHandleRegistry& registry() {
  thread_local FileHandleRegistry files;
  return files;
}

// Turns a handle into its entry, or null when the index is past the end or the slot is Free. A
// Closed entry still counts as valid, so its name and mode stay readable. The pointer refers into
// the registry's vector and must not be kept across `file_handle_insert`, which may move the
// entries.
FileHandleEntry* valid_entry(uint64_t handle) {
  FileHandleRegistry& r = registry();
  if (handle >= r.entries.size()) return nullptr;
  FileHandleEntry& e = r.entries[handle];
  return e.state == FileState::Free ? nullptr : &e;
}

uint64_t character_count(std::string_view bytes) {
  uint64_t n = 0;
  // Bytes 0x80 to 0xBF are UTF-8 continuation bytes and are skipped, so each character counts
  // once, at its first byte. The two bytes C3 A9 give 1.
  for (unsigned char b : bytes) n += (b < 0x80 || b > 0xBF);
  return n;
}

// Fills an empty read buffer with one read; 0 at end of file, -1 with errno on failure.
ssize_t refill(FileHandleEntry& e) {
  e.buffer.resize(IO_BUFFER_SIZE);
  for (;;) {
    ssize_t n = ::read(e.fd, e.buffer.data(), IO_BUFFER_SIZE);
    // An interrupted read is tried again before `position` and `filled` change, so callers see a
    // signal neither as an error nor as end of file.
    if (n < 0 && errno == EINTR) continue;
    e.position = 0;
    e.filled = n > 0 ? static_cast<uint64_t>(n) : 0;
    return n;
  }
}

// Checks shared by the read and write operations; nullopt means the operation may go on and `e` is
// not null. The order matters: null is tested before the entry is touched, and Closed before the
// wrong direction, so reading a closed writer reports the closed file.
template <class T>
std::optional<FileOutcome<T>> refuse_state(const FileHandleEntry* e, FileState wanted) {
  if (!e) return FileOutcome<T>::not_valid();
  if (e->state == FileState::Closed) return FileOutcome<T>::failed(std::string(msg::kClosedFile));
  if (e->state != wanted)
    return FileOutcome<T>::failed(std::string(wanted == FileState::Reader ? msg::kNotForReading : msg::kNotForWriting));
  return std::nullopt;
}

FileOutcome<std::string> checked_text(std::string bytes) {
  if (!ir::is_valid_utf8(bytes)) return FileOutcome<std::string>::failed(std::string(msg::kNotUtf8));
  return FileOutcome<std::string>::done(std::move(bytes));
}

}  // namespace

FileHandleEntry new_file_entry(int fd, std::string path, std::string mode) {
  FileHandleEntry e;
  // Any mode other than "r" makes a writer, so the caller must have checked the mode text. The
  // comparison also has to happen before `mode` is moved into the entry below.
  e.state = mode == "r" ? FileState::Reader : FileState::Writer;
  e.buffer.reserve(IO_BUFFER_SIZE);
  e.fd = fd;
  e.path = std::move(path);
  e.mode = std::move(mode);
  e.refcount = 1;
  return e;
}

// Takes the lowest Free slot before growing the vector, so handle numbers are reused. If slots 0,
// 1 and 2 exist and 1 was released, the next file gets handle 1.
uint64_t file_handle_insert(FileHandleEntry entry) {
  FileHandleRegistry& r = registry();
  for (size_t i = 0; i < r.entries.size(); ++i) {
    if (r.entries[i].state == FileState::Free) {
      r.entries[i] = std::move(entry);
      return i;
    }
  }
  r.entries.push_back(std::move(entry));
  return r.entries.size() - 1;
}

// Closes the file for every holder of the handle while the slot and its reference count stay, so
// each holder must still release it. Closing twice succeeds and does nothing the second time. The
// descriptor is closed even when the flush fails, and the failure is returned in `flush_error`.
CloseOutcome file_handle_close(uint64_t handle) {
  FileHandleEntry* e = valid_entry(handle);
  if (!e) return {};
  CloseOutcome out{true, std::nullopt};
  if (e->state == FileState::Closed) return out;
  if (e->state == FileState::Writer) out.flush_error = flush_write_buffer(*e);
  e->buffer.clear();  // what failed to flush is dropped with the stream
  drop_stream(*e);
  e->state = FileState::Closed;
  return out;
}

bool file_handle_retain(uint64_t handle) {
  FileHandleEntry* e = valid_entry(handle);
  if (!e) return false;
  ++e->refcount;
  return true;
}

void file_handle_release(uint64_t handle) {
  FileHandleRegistry& r = registry();
  if (handle >= r.entries.size()) return;
  FileHandleEntry& e = r.entries[handle];
  // Flushing happens for each release and not just the last one, so written data reaches the file
  // even while other references remain. Bytes that could not be written stay buffered for the next
  // flush.
  if (e.state == FileState::Writer) (void)flush_write_buffer(e);
  if (e.state == FileState::Free) return;
  if (e.refcount > 1) {
    --e.refcount;
    return;
  }
  // The last reference is gone: the stream is dropped while the state still says Reader or Writer,
  // because `drop_stream` decides by it. Setting Free comes last and makes the slot available to
  // `file_handle_insert`.
  drop_stream(e);
  e.path.clear();
  e.path.shrink_to_fit();
  e.mode.clear();
  e.refcount = 0;
  e.state = FileState::Free;
}

int file_handle_closed_state(uint64_t handle) {
  const FileHandleEntry* e = valid_entry(handle);
  if (!e) return 2;
  return e->state == FileState::Closed ? 1 : 0;
}

std::optional<std::string> file_handle_name(uint64_t handle) {
  const FileHandleEntry* e = valid_entry(handle);
  if (!e) return std::nullopt;
  return e->path;
}

std::optional<std::string> file_handle_mode(uint64_t handle) {
  const FileHandleEntry* e = valid_entry(handle);
  if (!e) return std::nullopt;
  return e->mode;
}

FileOutcome<std::string> file_handle_read_all(uint64_t handle) {
  FileHandleEntry* e = valid_entry(handle);
  if (auto refused = refuse_state<std::string>(e, FileState::Reader)) return *refused;
  // Bytes that an earlier `file_handle_read_line` fetched but did not return come first. They are
  // no longer in the descriptor, so skipping them would lose the text between the last line and
  // the next read.
  std::string bytes(e->buffer.data() + e->position, e->filled - e->position);
  e->position = e->filled = 0;
  char chunk[IO_BUFFER_SIZE];
  for (;;) {
    ssize_t n = ::read(e->fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileOutcome<std::string>::failed(os_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return checked_text(std::move(bytes));
}

FileOutcome<std::string> file_handle_read_line(uint64_t handle) {
  FileHandleEntry* e = valid_entry(handle);
  if (auto refused = refuse_state<std::string>(e, FileState::Reader)) return *refused;
  std::string line;
  for (;;) {
    if (e->position >= e->filled) {
      ssize_t n = refill(*e);
      if (n < 0) return FileOutcome<std::string>::failed(os_error_text(errno));
      if (n == 0) break;
    }
    const char* start = e->buffer.data() + e->position;
    const size_t available = e->filled - e->position;
    const void* newline = std::memchr(start, '\n', available);
    // Takes up to and including the newline, or the whole rest of the buffer when there is none.
    // With "ab\ncd" buffered, `take` is 3 and "cd" stays for the next call. A line longer than the
    // buffer grows over several refills. At end of file the loop leaves with what it has, so an
    // empty result means there was nothing left.
    const size_t take = newline ? static_cast<size_t>(static_cast<const char*>(newline) - start) + 1 : available;
    line.append(start, take);
    e->position += take;
    if (newline) break;
  }
  // The check waits for the complete line because a refill can split a multi-byte character. A
  // newline byte cannot occur inside one, so cutting lines at it is sound.
  return checked_text(std::move(line));
}

FileOutcome<uint64_t> file_handle_write(uint64_t handle, std::string_view bytes) {
  FileHandleEntry* e = valid_entry(handle);
  if (auto refused = refuse_state<uint64_t>(e, FileState::Writer)) return *refused;
  // With 8000 bytes pending, `free_space` is 192. A write of 100 is just appended; one of 192 fits
  // exactly and is appended without a flush, leaving a full buffer; one of 300 flushes first and
  // is then buffered. A write of 8192 or more goes straight to the descriptor.
  const size_t free_space = IO_BUFFER_SIZE > e->buffer.size() ? IO_BUFFER_SIZE - e->buffer.size() : 0;
  if (bytes.size() < free_space) {
    e->buffer.insert(e->buffer.end(), bytes.begin(), bytes.end());
    return FileOutcome<uint64_t>::done(character_count(bytes));
  }
  if (bytes.size() > free_space)
    if (auto failed = flush_write_buffer(*e)) return FileOutcome<uint64_t>::failed(std::move(*failed));
  if (bytes.size() < IO_BUFFER_SIZE) {
    e->buffer.insert(e->buffer.end(), bytes.begin(), bytes.end());
    return FileOutcome<uint64_t>::done(character_count(bytes));
  }
  // The buffer is empty here: a write this large exceeds the free space unless nothing was
  // pending, and otherwise the flush above has succeeded. That keeps the file's bytes in the order
  // of the calls.
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(e->fd, rest.data(), std::min(rest.size(), kMaxWrite));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileOutcome<uint64_t>::failed(os_error_text(errno));
    }
    if (n == 0) return FileOutcome<uint64_t>::failed(std::string(msg::kWholeWriteFailed));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return FileOutcome<uint64_t>::done(character_count(bytes));
}

// ---- Object callbacks ------------------------------------------------------------------------

namespace {

constexpr std::string_view kMethods[] = {"read", "readline", "write", "close", "__enter__", "__exit__"};

bool is_method(std::string_view name) {
  for (std::string_view m : kMethods)
    if (m == name) return true;
  return false;
}

PluginResult str_result(std::string_view text) { return built_result(make_host_str(text)); }

PluginResult invalid_handle() { return static_error(msg::kInvalidHandle); }

// Turns a read outcome into a host result. `wrapper` must hold one placeholder for the error text;
// it is chosen at run time, so it goes through `fmt::runtime`.
PluginResult text_outcome(const FileOutcome<std::string>& outcome, std::string_view wrapper) {
  if (outcome.invalid) return invalid_handle();
  if (outcome.error) return formatted_error(fmt::format(fmt::runtime(wrapper), *outcome.error));
  return str_result(outcome.value);
}

// `on_success` is built by the caller beforehand and returned only if the handle is valid and the
// flush worked, which lets `close` and `__exit__` share this path with different values.
PluginResult close_outcome(uint64_t handle, std::string_view method, PluginResult on_success) {
  CloseOutcome closed = file_handle_close(handle);
  if (!closed.valid) return invalid_handle();
  if (closed.flush_error) return formatted_error(fmt::format(msg::kIoFailed, method, *closed.flush_error));
  return on_success;
}

}  // namespace

PluginResult io_method_call(uint64_t handle, const char* name, const uint64_t* args, uint64_t nargs,
                            const char* const* kw_names, const uint64_t* kw_values, uint64_t nkw) {
  const std::string_view method = name ? std::string_view(name) : std::string_view();
  Keywords keywords = gather_keywords(kw_names, kw_values, nkw);
  if (!keywords.empty()) return unexpected_keyword_result(method, keywords.front().first);
  if (method == "read") return text_outcome(file_handle_read_all(handle), msg::kReadError);
  if (method == "readline") return text_outcome(file_handle_read_line(handle), msg::kReadlineError);
  if (method == "write") {
    if (nargs < 1 || !args) return static_error(msg::kWriteNeedsArgument);
    const PureValue value{args[0]};
    // A string is written as its own text; any other value is written as its display form, so the
    // integer 5 becomes "5". The float test comes first because a float is not to be asked for its
    // tag.
    const std::string text = !value.is_float() && value.tag() == engine::PureTag::Str ? value.as_str()->text
                                                                                       : pure_value_display(value);
    FileOutcome<uint64_t> written = file_handle_write(handle, text);
    if (written.invalid) return invalid_handle();
    if (written.error) return formatted_error(fmt::format(msg::kWriteError, *written.error));
    return scalar_result(engine::pure_small_int(static_cast<int64_t>(written.value)));
  }
  if (method == "close") return close_outcome(handle, "close", nil_result());
  // The False result tells a `with` statement not to suppress an exception raised in its body.
  if (method == "__exit__") return close_outcome(handle, "close", scalar_result(engine::kPureFalse));
  if (method == "__enter__") {
    // The result names the same handle again, so it needs a reference of its own; without it, the
    // first release would free the slot under the other holder.
    if (!file_handle_retain(handle)) return invalid_handle();
    return object_result(handle);
  }
  return static_error(msg::kUnknownMethod);
}

PluginResult io_get_attr(uint64_t handle, const char* name) {
  const std::string_view attribute = name ? std::string_view(name) : std::string_view();
  if (attribute == "name" || attribute == "mode") {
    std::optional<std::string> text = attribute == "name" ? file_handle_name(handle) : file_handle_mode(handle);
    if (!text) return invalid_handle();
    return str_result(*text);
  }
  if (attribute == "closed") {
    int state = file_handle_closed_state(handle);
    if (state == 2) return invalid_handle();
    return scalar_result(engine::pure_bool(state == 1));
  }
  // A method name gets its own message, which tells the user to call it directly instead of
  // reporting an unknown attribute.
  if (is_method(attribute)) return formatted_error(fmt::format(msg::kMethodAsValue, attribute));
  return static_error(msg::kUnknownAttribute);
}

// Answers from the name alone, so it gives the same answer for a closed or invalid handle. Its
// names must stay in step with `io_get_attr` and `kMethods`.
int32_t io_has_attr(uint64_t /*handle*/, const char* name) {
  const std::string_view attribute = name ? std::string_view(name) : std::string_view();
  return is_method(attribute) || attribute == "name" || attribute == "mode" || attribute == "closed";
}

void io_drop_object(uint64_t handle) { file_handle_release(handle); }

}  // namespace velmor::plugins::io
