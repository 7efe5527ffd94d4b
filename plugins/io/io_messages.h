// Texts of the io plugin.
#pragma once

#include <string_view>

namespace velmor::plugins::io::msg {

// File objects.
inline constexpr const char* kInvalidHandle = "invalid file handle";
// The plain `const char*` texts go to `static_error`, which stores the pointer without copying, so
// they must be null-terminated and live as long as the plugin.
inline constexpr const char* kUnknownMethod = "unknown method";
inline constexpr const char* kUnknownAttribute = "unknown attribute";
inline constexpr const char* kWriteNeedsArgument = "write() requires 1 argument";
// This text and the five after it are placed in an outcome's error and wrapped later: a read on a
// closed file ends as "read error: I/O operation on closed file".
inline constexpr std::string_view kClosedFile = "I/O operation on closed file";
inline constexpr std::string_view kNotForReading = "file not opened for reading";
inline constexpr std::string_view kNotForWriting = "file not opened for writing";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kBufferedWriteFailed = "failed to write the buffered data";
inline constexpr std::string_view kWholeWriteFailed = "failed to write whole buffer";
// Handed to `text_outcome` and formatted through `fmt::runtime`, so a wrong placeholder here would
// show up only when an error is reported.
inline constexpr std::string_view kReadError = "read error: {}";
inline constexpr std::string_view kReadlineError = "readline error: {}";
inline constexpr std::string_view kWriteError = "write error: {}";
// The method name comes first and the flush failure second, as in "IOError: close failed: failed
// to write the buffered data".
inline constexpr std::string_view kIoFailed = "IOError: {} failed: {}";
inline constexpr std::string_view kMethodAsValue =
    "TypeError: '{}' is a method of a file, and the pure engine cannot take it as a value (call it directly, with "
    "positional arguments)";

// Module functions.
inline constexpr std::string_view kMustBeString = "TypeError: {}() {} must be a string";
inline constexpr std::string_view kFileNotSupported = "TypeError: {}() file= is not supported by the native io backend";
inline constexpr const char* kInputError = "input error";
inline constexpr const char* kEndOfInput = "EOFError: end of input";
// The first placeholder is the largest accepted count, the second the number given.
inline constexpr std::string_view kOpenTooMany = "TypeError: open() takes from 1 to {} positional arguments but {} were given";
inline constexpr std::string_view kOpenOption = "TypeError: open() {}={} is not supported by the native io backend ({})";
inline constexpr const char* kOpenNeedsPath = "open() requires a string path";
inline constexpr const char* kModeNotString = "open() mode must be a string";
inline constexpr const char* kBadMode = "open() mode must be 'r', 'w', or 'a'";
inline constexpr std::string_view kOpenFailure = "{}: {}: '{}'";
inline constexpr std::string_view kDefaultOnly = "default only";
inline constexpr std::string_view kUtf8Only = "utf-8 only";

}  // namespace velmor::plugins::io::msg
