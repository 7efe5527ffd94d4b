// The history file: its format, its mode, the limit at load, and that a file which failed to
// load is left exactly as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "repl/repl_history.h"

namespace velmor::repl {
namespace {

namespace fs = std::filesystem;

// Runs ReplHistory against real files and compares the bytes on disk with the entries in memory.
// Each test works in its own directory, named after the process and the test, so parallel runs
// don't collide. SetUp clears what an earlier run may have left, and TearDown removes the
// directory again. The tests go through save, load or both, since a load also decides what a later
// save may write.
class HistoryFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("h67_history_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const fs::path& p, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // load reads it.
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path dir_;
};

TEST_F(HistoryFile, SavesEntriesWithRecordSeparatorsAndMode0600) {
  ReplHistory h;
  // Nothing has created "sub", so save has to make the directory itself.
  h.path = dir_ / "sub" / "repl_history";
  h.add("a = 1");
  h.add("f = () => {\n    1\n}");
  h.add("#V2 kept in the file");
  ASSERT_TRUE(h.save());
  EXPECT_EQ(read(*h.path), "a = 1\nf = () => {\x1e    1\x1e}\n#V2 kept in the file\n");
  struct stat info;
  ASSERT_EQ(::stat(h.path->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ReplHistory again;
  again.load(*h.path);
  // The entry starting with "#V2" was written above, but load leaves it out.
  EXPECT_EQ(again.entries, (std::vector<std::string>{"a = 1", "f = () => {\n    1\n}"}));

  ReplHistory empty;
  empty.path = dir_ / "empty";
  ASSERT_TRUE(empty.save());
  EXPECT_EQ(read(dir_ / "empty"), "\n");
}

TEST_F(HistoryFile, LoadsNewest1000AndReadsCrlf) {
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "e" + std::to_string(i) + "\r\n";
  // The blank lines add no entries and "last" needs no newline: 1501 entries, of which e501 to
  // e1499 and "last" make the newest 1000.
  write(dir_ / "h", text + "\n\nlast");
  ReplHistory h;
  h.load(dir_ / "h");
  ASSERT_EQ(h.entries.size(), 1000u);
  EXPECT_EQ(h.entries.front(), "e501");
  EXPECT_EQ(h.entries.back(), "last");
}

TEST_F(HistoryFile, OddBytesLoadOrAreSkippedAndAFailedLoadIsNeverOverwritten) {
  // The length 6 is needed because a plain literal would end at the zero byte.
  const std::string odd = std::string("a\0b\rc\n", 6) + std::string(300000, 'x') + "\n";
  write(dir_ / "odd", odd);
  ReplHistory h;
  h.load(dir_ / "odd");
  EXPECT_EQ(h.entries.size(), 2u);
  EXPECT_EQ(h.entries[0], std::string("a\0b\rc", 5));

  const std::string bad = "ok\n\xff\xfe not text\n";
  write(dir_ / "bad", bad);
  ReplHistory b;
  b.load(dir_ / "bad");
  // One undecodable line rejects the whole file, including the good "ok" before it.
  EXPECT_TRUE(b.entries.empty());
  b.add("new entry");
  EXPECT_TRUE(b.save());  // nothing written, silently
  EXPECT_EQ(read(dir_ / "bad"), bad);

  ReplHistory missing;
  // A file that doesn't exist is no failed load: the path is kept and save creates the file.
  missing.load(dir_ / "none");
  EXPECT_TRUE(missing.entries.empty());
  missing.add("x");
  ASSERT_TRUE(missing.save());
  EXPECT_EQ(read(dir_ / "none"), "x\n");
}

}  // namespace
}  // namespace velmor::repl
