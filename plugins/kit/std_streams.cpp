/*
 * Holds standard output back up to its last newline and passes standard error straight to its
 * descriptor. A StreamWriter takes the stream's lock in its constructor and keeps it for its
 * lifetime, so write and flush touch the shared pending text without locking again.
 */
#include "plugins/kit/std_streams.h"

#include <string>

#include "plugins/kit/plugin_kit.h"

namespace velmor::plugins {

namespace {

struct OutBuffer {
  std::recursive_mutex lock;
  std::string pending;
  // What is still buffered goes out when the library is unloaded or the process ends.
  ~OutBuffer() {
    if (!pending.empty()) (void)write_all(1, pending);
  }
};

OutBuffer& out_buffer() {
  static OutBuffer buffer;
  return buffer;
}

std::recursive_mutex& err_lock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace

StreamWriter::StreamWriter(StdStream which)
    : which_(which), lock_(which == StdStream::Out ? out_buffer().lock : err_lock()) {}

int StreamWriter::write(std::string_view text) {
  if (which_ == StdStream::Err) return write_all(2, text);
  std::string& pending = out_buffer().pending;
  pending.append(text);
  // With "ab\ncd" pending the newline is at index 2, so three bytes go out and "cd" stays.
  const size_t last_newline = pending.rfind('\n');
  if (last_newline == std::string::npos) return 0;
  int failed = write_all(1, std::string_view(pending).substr(0, last_newline + 1));
  // Completed lines leave the buffer even when the write failed, so a later call does not send
  // them again.
  pending.erase(0, last_newline + 1);
  return failed;
}

int StreamWriter::flush() {
  if (which_ == StdStream::Err) return 0;
  std::string& pending = out_buffer().pending;
  if (pending.empty()) return 0;
  int failed = write_all(1, pending);
  pending.clear();
  return failed;
}

}  // namespace velmor::plugins
