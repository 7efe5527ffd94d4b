// The trace cache and the code cache on disk: file names and contents, what reads back, what is
// removed, the private directory, and that a damaged code entry never comes back as bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/jit/code_cache.h"
#include "core/jit/trace_cache.h"

namespace velmor::jit {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class CacheDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor_jit_cache_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    dir = root / "velmor";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static Bytes slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static void put(const fs::path& p, const Bytes& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  fs::path root, dir;
};

Bytes little_endian(uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

Bytes with_check(Bytes body) {
  const Bytes check = little_endian(XXH64(body.data(), body.size(), 0));
  body.insert(body.end(), check.begin(), check.end());
  return body;
}

Trace sample_trace() {
  Trace t;
  t.header_pc = 17;
  t.num_locals = 2;
  t.ops = {TraceOp::with_arg(TraceOpKind::GuardInt, 0), TraceOp::with_arg(TraceOpKind::LoadLocal, 0),
           TraceOp::const_int(1), TraceOp::of(TraceOpKind::AddInt), TraceOp::with_arg(TraceOpKind::StoreLocal, 0),
           TraceOp::of(TraceOpKind::LoopBack)};
  t.pcs = {3, 3, 4, 5, 6, 7};
  t.locals = {0};
  t.iterations = 1;
  t.scope_inputs = {{"n", -5, 2}};
  t.name_guards = {{"f", 0x7FFB800000000003ULL}};
  t.callable_slots = {{1, 42}};
  return t;
}

TEST(TraceCacheTest, FileNames) {
  EXPECT_EQ(trace_cache_file_name(1234, 17), "jit_v119_00000000000004d2_000011");
  EXPECT_EQ(trace_cache_file_name(~uint64_t{0}, 0x1234567), "jit_v119_ffffffffffffffff_1234567");
}

TEST_F(CacheDir, TraceWrittenReadsBackFromItsFileWithAPrivateDirectory) {
  TraceCache cache(dir);
  const Trace t = sample_trace();
  cache.write(1234, 17, t);
  const fs::path file = dir / "jit_v119_00000000000004d2_000011";
  ASSERT_TRUE(fs::exists(file));
  const Bytes bytes = slurp(file);
  ASSERT_GE(bytes.size(), 7u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 7), (Bytes{0x77, 0x05, '0', '.', '1', '.', '3'}));
  EXPECT_EQ(cache.read(1234, 17), t);
  EXPECT_FALSE(cache.read(1234, 18));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(names(), (std::set<std::string>{"jit_v119_00000000000004d2_000011"}));  // no .tmp left

  // The file ends with XXH64 of what comes before it; bytes after the trace, under a check that
  // covers them, are ignored.
  Bytes body(bytes.begin(), bytes.end() - 8);
  EXPECT_EQ(Bytes(bytes.end() - 8, bytes.end()), little_endian(XXH64(body.data(), body.size(), 0)));
  body.push_back(0xAB);
  put(file, with_check(body));
  EXPECT_EQ(cache.read(1234, 17), t);
}

TEST_F(CacheDir, BadTraceFilesReadAsNothing) {
  TraceCache cache(dir);
  cache.write(1, 2, sample_trace());
  const fs::path file = dir / trace_cache_file_name(1, 2);
  const Bytes good = slurp(file);

  // Truncated: nothing, and the file stays.
  put(file, Bytes(good.begin(), good.end() - 3));
  EXPECT_FALSE(cache.read(1, 2));
  EXPECT_TRUE(fs::exists(file));

  // Another version text: decodes, is removed, reads as nothing.
  Bytes old(good.begin(), good.end() - 8);
  old[6] = '2';
  put(file, with_check(old));
  EXPECT_FALSE(cache.read(1, 2));
  EXPECT_FALSE(fs::exists(file));

  // Another format number: removed too.
  Bytes other = good;
  other[0] = 0x76;
  put(file, other);
  EXPECT_FALSE(cache.read(1, 2));
  EXPECT_FALSE(fs::exists(file));

  // The layout an older build wrote, without the check: a miss, replaced by the next write.
  Bytes unchecked(good.begin(), good.end() - 8);
  put(file, unchecked);
  EXPECT_FALSE(cache.read(1, 2));
  cache.write(1, 2, sample_trace());
  EXPECT_TRUE(cache.read(1, 2));

  // A trace that decodes, under a check that does not match: nothing, and the file stays.
  Bytes forged = good;
  forged[forged.size() - 1] ^= 1;
  put(file, forged);
  EXPECT_FALSE(cache.read(1, 2));
  EXPECT_TRUE(fs::exists(file));
  fs::remove(file);

  // A disabled cache neither reads nor writes.
  TraceCache off(dir);
  off.enabled = false;
  off.write(1, 2, sample_trace());
  EXPECT_FALSE(fs::exists(file));
}

// Seeded bit flips and cuts of a trace file: each reads as nothing or as the trace written, and
// quickly (counts read from the file never allocate past its size).
TEST_F(CacheDir, DamagedTraceFilesReadAsNothingOrTheTrace) {
  TraceCache cache(dir);
  const Trace t = sample_trace();
  cache.write(5, 9, t);
  const fs::path file = dir / trace_cache_file_name(5, 9);
  const Bytes good = slurp(file);
  std::mt19937_64 rng(60);
  int misses = 0;
  for (int i = 0; i < 400; ++i) {
    Bytes bytes = good;
    if (i % 2 == 0) {
      for (int flips = 0; flips <= i % 3; ++flips) {
        const std::size_t bit = rng() % (bytes.size() * 8);
        bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      }
    } else {
      bytes.resize(rng() % bytes.size());
    }
    put(file, bytes);
    ::chmod(file.c_str(), 0600);
    const auto started = std::chrono::steady_clock::now();
    const std::optional<Trace> got = cache.read(5, 9);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << i;
    if (got) EXPECT_EQ(*got, t) << i;
    else ++misses;
  }
  EXPECT_EQ(misses, 400);
  // A huge count under a valid check is refused by the bytes it lacks, not by an allocation.
  Bytes header(good.begin(), good.begin() + 7);
  for (uint8_t b : {0, 17, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}) header.push_back(b);
  put(file, with_check(header));
  EXPECT_FALSE(cache.read(5, 9));
}

TEST_F(CacheDir, AFileOthersCouldHavePlantedIsNotRead) {
  TraceCache cache(dir);
  cache.write(1, 2, sample_trace());
  const fs::path file = dir / trace_cache_file_name(1, 2);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  EXPECT_FALSE(cache.read(1, 2));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_FALSE(cache.read(1, 2));
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  EXPECT_TRUE(cache.read(1, 2));
}

TEST_F(CacheDir, CountAndTheTwoCleanups) {
  fs::create_directories(dir);
  for (const char* name : {"jit_v118_a", "jit_v119_b", "jit_v119_b.tmp", "jit_native_x", "other"}) put(dir / name, {1});
  fs::create_directory(dir / "jit_v119_dir");
  TraceCache traces(dir);
  EXPECT_EQ(traces.count(), 3u);
  traces.cleanup_stale();
  EXPECT_EQ(names(), (std::set<std::string>{"jit_v119_b", "jit_v119_b.tmp", "jit_native_x", "other", "jit_v119_dir"}));

  CodeCache code(dir, "llvm", "14.0.6");
  put(dir / "jit_nv119_llvm_13_0_0_00", {1});
  put(dir / (code.prefix() + "00"), {1});
  code.cleanup();
  EXPECT_EQ(names(), (std::set<std::string>{"jit_v119_b", "jit_v119_b.tmp", "other", "jit_v119_dir", code.prefix() + "00"}));
}

TEST(TraceCacheTest, NoDirectoryMeansNothingWrittenAndNothingCounted) {
  TraceCache cache(std::nullopt);
  cache.write(1, 2, sample_trace());
  EXPECT_FALSE(cache.read(1, 2));
  EXPECT_EQ(cache.count(), 0u);
  CodeCache code(std::nullopt, "llvm", "14");
  const Bytes key{1};
  code.insert(key, key);
  EXPECT_FALSE(code.get(key));
  EXPECT_FALSE(code.entry_path(key));
}

TEST(CodeCacheTest, PrefixAndEntryNames) {
  EXPECT_EQ(code_cache_prefix("llvm", "14.0.6"), "jit_nv119_llvm_14_0_6_");
  EXPECT_EQ(code_cache_prefix("llvm", "14.0-rc1+é"), "jit_nv119_llvm_14_0_rc1___");
  CodeCache cache(fs::path("/c"), "llvm", "14.0.6");
  EXPECT_EQ(*cache.entry_path(Bytes{0x00, 0xAB}), fs::path("/c/jit_nv119_llvm_14_0_6_00ab"));
  const std::string long_name = cache.entry_path(Bytes(300, 7))->filename().string();
  EXPECT_EQ(long_name.size(), cache.prefix().size() + 33);
  EXPECT_EQ(long_name[cache.prefix().size()], 'h');
}

TEST_F(CacheDir, CodeEntriesRoundTripAndDamagedOnesAreRefusedAndRemoved) {
  CodeCache cache(dir, "llvm", "14.0.6");
  const Bytes key{0x00, 0xAB};
  const Bytes value{'E', 'L', 'F', 1, 2, 3, 4, 5};
  EXPECT_FALSE(cache.get(key));
  cache.insert(key, value);
  EXPECT_EQ(cache.get(key), value);
  cache.insert(key, Bytes{});
  EXPECT_EQ(cache.get(key), Bytes{});
  cache.insert(key, value);
  const fs::path file = *cache.entry_path(key);
  const Bytes good = slurp(file);

  struct Damage {
    const char* what;
    Bytes bytes;
  };
  Bytes flipped = good;
  flipped.back() ^= 1;
  Bytes longer = good;
  longer.push_back(0);
  Bytes magic = good;
  magic[0] = 'X';
  const std::vector<Damage> damages = {
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"one value bit flipped", flipped},
      {"trailing byte", longer},
      {"bad magic", magic},
      {"raw value without header", value},
      {"empty", {}},
  };
  for (const Damage& d : damages) {
    put(file, d.bytes);
    EXPECT_FALSE(cache.get(key)) << d.what;
    EXPECT_FALSE(fs::exists(file)) << d.what;
  }

  // Another generator version stores the same key under another name and cannot read ours.
  cache.insert(key, value);
  CodeCache other(dir, "llvm", "15.0.0");
  EXPECT_FALSE(other.get(key));
  fs::copy_file(file, *other.entry_path(key));
  EXPECT_FALSE(other.get(key));

  // An entry copied under another key's name is refused (the key hash differs).
  const Bytes key2{0x01};
  fs::copy_file(file, *cache.entry_path(key2));
  EXPECT_FALSE(cache.get(key2));
  EXPECT_EQ(cache.get(key), value);
}

TEST_F(CacheDir, CodeEntriesAreReadOnlyFromAPrivateDirectory) {
  CodeCache cache(dir, "llvm", "14");
  const Bytes key{9};
  cache.insert(key, Bytes{1, 2, 3});
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
  EXPECT_FALSE(cache.get(key));
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  EXPECT_EQ(cache.get(key), (Bytes{1, 2, 3}));
  // A link in place of the entry is not followed.
  const fs::path file = *cache.entry_path(key);
  fs::rename(file, dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", file);
  EXPECT_FALSE(cache.get(key));
}

TEST_F(CacheDir, AWriteInProgressIsNotOverwritten) {
  CodeCache cache(dir, "llvm", "14");
  const Bytes key{5};
  fs::create_directories(dir);
  fs::path tmp = *cache.entry_path(key);
  tmp += ".tmp";
  put(tmp, {0});
  cache.insert(key, Bytes{1});
  EXPECT_FALSE(cache.get(key));
  EXPECT_TRUE(fs::exists(tmp));
  fs::remove(tmp);
  cache.insert(key, Bytes{1});
  EXPECT_EQ(cache.get(key), Bytes{1});
}

}  // namespace
}  // namespace velmor::jit
