// The process's standard output as the plugins write it: one buffer behind a re-entrant lock,
// line-buffered (a completed line goes out at once, a partial one waits for a flush or a later
// newline). Standard error is written straight through under its own lock.
#pragma once

#include <mutex>
#include <string_view>

namespace velmor::plugins {

enum class StdStream { Out, Err };

// Holds the stream's lock for the whole output of one call.
class StreamWriter {
 public:
  explicit StreamWriter(StdStream which);
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;
  // 0, or the errno of the first failed write.
  int write(std::string_view text);
  int flush();

 private:
  StdStream which_;
  std::unique_lock<std::recursive_mutex> lock_;
};

}  // namespace velmor::plugins
