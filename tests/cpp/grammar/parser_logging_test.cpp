// The parser's log (a logger, a dot graph file, or both) is asked about at every parse action
// through one flag kept beside them: setting or clearing either one must turn the log on or off
// for the next parse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "parse_helpers.h"

namespace velmor::grammar_test {
namespace {

struct Log {
  std::vector<std::string> parse_lines;
};

void record(void* payload, TSLogType type, const char* message) {
  if (type == TSLogTypeParse) static_cast<Log*>(payload)->parse_lines.emplace_back(message);
}

bool has_reduction(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (line.rfind("reduce sym:", 0) == 0) return true;
  return false;
}

off_t file_size(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

TEST(ParserLogging, FollowsTheLoggerAndTheDotGraphFile) {
  constexpr std::string_view kSource = "x = a * 2 + b\n";
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_velmor());
  auto parse_once = [&] {
    ts_tree_delete(ts_parser_parse_string(parser, nullptr, kSource.data(), static_cast<uint32_t>(kSource.size())));
  };

  Log log;
  ts_parser_set_logger(parser, TSLogger{&log, record});
  parse_once();
  EXPECT_TRUE(has_reduction(log.parse_lines));

  const std::size_t logged = log.parse_lines.size();
  ts_parser_set_logger(parser, TSLogger{nullptr, nullptr});
  parse_once();
  EXPECT_EQ(log.parse_lines.size(), logged);

  // The dot graph file alone also receives the parse's messages, and none once it is closed.
  char path[] = "/tmp/velmor_parser_log_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ts_parser_print_dot_graphs(parser, fd);
  parse_once();
  ts_parser_print_dot_graphs(parser, -1);  // closes fd
  const off_t written = file_size(path);
  EXPECT_GT(written, 0);
  parse_once();
  EXPECT_EQ(file_size(path), written);

  ts_parser_delete(parser);
  ::unlink(path);
}

}  // namespace
}  // namespace velmor::grammar_test
