// The io plugin's file objects: a per-thread registry of open files, each a buffered reader or
// writer over a descriptor, and the object callbacks the host calls with a handle (the slot
// index on the calling thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/plugin/plugin_abi.h"

namespace velmor::plugins::io {

inline constexpr size_t IO_BUFFER_SIZE = 8192;

enum class FileState : uint64_t { Reader = 0, Writer = 1, Closed = 2, Free = 3 };

struct FileHandleEntry {
  FileState state = FileState::Free;
  std::vector<char> buffer;  // read buffer (capacity IO_BUFFER_SIZE) or pending writes
  uint64_t position = 0;     // reader: next unread byte
  uint64_t filled = 0;       // reader: end of valid bytes
  int fd = -1;
  std::string path;
  std::string mode;
  uint32_t refcount = 0;
};

// An entry for a freshly opened descriptor, in state Reader ("r") or Writer ("w", "a").
FileHandleEntry new_file_entry(int fd, std::string path, std::string mode);

uint64_t file_handle_insert(FileHandleEntry entry);

// The outcome of a file operation: the handle was not valid, or an error text, or the value.
template <class T>
struct FileOutcome {
  bool invalid = false;
  std::optional<std::string> error;
  T value{};

  static FileOutcome not_valid() { return {true, std::nullopt, T{}}; }
  static FileOutcome failed(std::string text) { return {false, std::move(text), T{}}; }
  static FileOutcome done(T v) { return {false, std::nullopt, std::move(v)}; }
};

struct CloseOutcome {
  bool valid = false;
  std::optional<std::string> flush_error;
};
CloseOutcome file_handle_close(uint64_t handle);
bool file_handle_retain(uint64_t handle);
void file_handle_release(uint64_t handle);
int file_handle_closed_state(uint64_t handle);  // 0 open, 1 closed, 2 invalid
std::optional<std::string> file_handle_name(uint64_t handle);
std::optional<std::string> file_handle_mode(uint64_t handle);
FileOutcome<std::string> file_handle_read_all(uint64_t handle);
FileOutcome<std::string> file_handle_read_line(uint64_t handle);
FileOutcome<uint64_t> file_handle_write(uint64_t handle, std::string_view bytes);

// The descriptor's object callbacks.
engine::PluginResult io_method_call(uint64_t handle, const char* name, const uint64_t* args, uint64_t nargs,
                                    const char* const* kw_names, const uint64_t* kw_values, uint64_t nkw);
engine::PluginResult io_get_attr(uint64_t handle, const char* name);
int32_t io_has_attr(uint64_t handle, const char* name);
void io_drop_object(uint64_t handle);

// The str maker of the latest builders table (io_calls.cpp).
uint64_t make_host_str(std::string_view text);

}  // namespace velmor::plugins::io
