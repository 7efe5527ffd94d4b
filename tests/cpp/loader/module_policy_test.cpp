// Module policies: deny-wins matching, the two pattern forms, the hash of the canonical text,
// the summary, and policy files with profiles.
#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/loader/module_policy.h"

namespace velmor::testing {
namespace {

using loader::new_module_policy;
using loader::policy_allows;

// A refused action is only a non-fatal failure here: the helper then returns default-constructed
// data, so the calling test keeps running without dereferencing an error.
loader::ModulePolicyData policy(std::string_view action, std::vector<std::string> allow, std::vector<std::string> deny = {}) {
  auto made = new_module_policy(action, std::move(allow), std::move(deny));
  EXPECT_TRUE(made.has_value());
  return made ? *made : loader::ModulePolicyData{};
}

// A plain pattern covers the module itself and whatever follows it after a dot: "os" matches "os"
// and "os.path" but not "osx". The ".*" form covers only what lies below, so "json.*" matches
// "json.decoder" and not "json". With ".*" alone the prefix is empty, which leaves names that
// begin with a dot.
TEST(ModulePolicy, DenyWinsThenAllowThenDefault) {
  struct Case {
    const char* action;
    std::vector<std::string> allow, deny;
    const char* name;
    bool allowed;
  } cases[] = {
      {"deny", {"json"}, {"json"}, "json", false},
      {"allow", {}, {"subprocess"}, "subprocess.run", false},
      {"allow", {}, {"subprocess"}, "subprocessing", true},
      {"deny", {"json.*"}, {}, "json", false},
      {"deny", {"json.*"}, {}, "json.decoder", true},
      {"deny", {"json"}, {}, "json.decoder", true},
      {"deny", {"os"}, {}, "osx", false},
      {"deny", {"os"}, {}, "os.path", true},
      {"deny", {".*"}, {}, ".x", true},
      {"deny", {".*"}, {}, "x", false},
      {"allow", {"a"}, {"a.b.*"}, "a.b", true},
      {"allow", {"a"}, {"a.b.*"}, "a.b.c", false},
      {"deny", {}, {}, "anything", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(policy_allows(policy(c.action, c.allow, c.deny), c.name), c.allowed) << c.name << " under " << c.action;
}

TEST(ModulePolicy, ActionIsExactAndHashIgnoresPatternOrder) {
  auto refused = new_module_policy("Allow", {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid default_action: 'Allow'");

  auto ab = policy("deny", {"b", "a"});
  auto ba = policy("deny", {"a", "b"});
  // Both lists are sorted and joined with commas before hashing, and the deny section stays in the
  // text even when it is empty.
  const std::string canonical = "default:deny|allow:a,b|deny:";
  // Sixteen hex digits plus the terminating null.
  char expected[17];
  // The zero padding keeps the width at sixteen digits when the hash has leading zero bits; the
  // cast matches the argument to the format.
  std::snprintf(expected, sizeof expected, "%016llx",
                static_cast<unsigned long long>(XXH64(canonical.data(), canonical.size(), 0)));
  EXPECT_EQ(ab.policy_hash, expected);
  EXPECT_EQ(ba.policy_hash, expected);
  // The stored list is sorted too, not just the text that is hashed.
  EXPECT_EQ(ab.allow, (std::vector<std::string>{"a", "b"}));
  // The action is part of the hashed text, so equal lists under another default give another hash.
  EXPECT_NE(policy("allow", {"a", "b"}).policy_hash, expected);
}

TEST(ModulePolicy, Summary) {
  EXPECT_EQ(loader::policy_summary(policy("deny", {"math", "json"})), "default=deny, allow=[\"json\", \"math\"]");
  EXPECT_EQ(loader::policy_summary(policy("allow", {})), "default=allow");
  // An empty list is left out of the summary, and quotes, backslashes and newlines inside a
  // pattern are escaped.
  EXPECT_EQ(loader::policy_summary(policy("allow", {}, {"a\"b\\c\n"})), "default=allow, deny=[\"a\\\"b\\\\c\\n\"]");
}

class PolicyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("velmor_policy_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path) << text;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(PolicyFile, ProfilesAndTheirErrors) {
  const std::string path = write("p.toml",
                                 "title = \"not a profile\"\n[sandbox]\npolicy = \"deny\"\nallow = [\"math\", 3, \"json\"]\n"
                                 "[admin]\npolicy = \"allow\"\ndeny = [\"subprocess\"]\n[open]\nunknown = 1\n");
  auto names = loader::list_policy_profiles(path);
  ASSERT_TRUE(names);
  // The names come back sorted rather than in file order, and the top-level "title" is left out
  // because it is not a table.
  EXPECT_EQ(*names, (std::vector<std::string>{"admin", "open", "sandbox"}));

  auto sandbox = loader::policy_from_file(path, "sandbox");
  ASSERT_TRUE(sandbox);
  // The number 3 in the allow list is dropped without an error.
  EXPECT_EQ(loader::policy_summary(*sandbox), "default=deny, allow=[\"json\", \"math\"]");
  auto open = loader::policy_from_file(path, "open");
  ASSERT_TRUE(open);
  // A profile with neither an action nor lists falls back to allow, and its unknown key is
  // ignored.
  EXPECT_TRUE(open->default_allow);

  auto missing = loader::policy_from_file(path, "title");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, loader::PolicyFileErrorKind::MissingProfile);
  EXPECT_EQ(missing.error().message,
            "profile 'title' not found in " + path + " (available: [\"admin\", \"open\", \"sandbox\"])");

  auto bad_action = loader::policy_from_file(write("q.toml", "[x]\npolicy = \"maybe\"\n"), "x");
  ASSERT_FALSE(bad_action);
  EXPECT_EQ(bad_action.error().message, "invalid default_action: 'maybe'");

  auto bad_toml = loader::list_policy_profiles(write("r.toml", "[x\n"));
  ASSERT_FALSE(bad_toml);
  EXPECT_EQ(bad_toml.error().kind, loader::PolicyFileErrorKind::InvalidToml);
  // Searching from position 0 makes this a prefix test, which leaves the parser's own wording
  // after the colon open.
  EXPECT_EQ(bad_toml.error().message.rfind("invalid TOML in " + (dir_ / "r.toml").string() + ": ", 0), 0u);

  auto absent = loader::list_policy_profiles((dir_ / "none.toml").string());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, loader::PolicyFileErrorKind::Unreadable);
  EXPECT_EQ(absent.error().message.rfind((dir_ / "none.toml").string() + ": No such file or directory", 0), 0u);
}

}  // namespace
}  // namespace velmor::testing
