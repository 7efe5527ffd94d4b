// The Python-free configuration pieces other layers call: the XDG directories, the strict
// integer and white-space rules, and the line editor's text edits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/config/config_editor.h"
#include "core/config/text_rules.h"
#include "core/config/xdg_dirs.h"
#include "utf8_cases.h"

namespace velmor::config {
namespace {

// Sets or removes variables for one test and puts the old values back.
class EnvScope {
 public:
  // A null value removes the variable. The old value is recorded first, because it can no longer
  // be read after the change.
  void set(const char* name, const char* value) {
    remember(name);
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvScope() {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  // The text is copied because a later setenv or unsetenv may invalidate the pointer from getenv.
  // nullopt keeps "was not set" apart from "was set to an empty string".
  void remember(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ConfigDirs, XdgVariableThenHome) {
  EnvScope env;
  env.set("HOME", "/home/u");
  env.set("XDG_CACHE_HOME", nullptr);
  env.set("XDG_DATA_HOME", "rel");
  env.set("XDG_CONFIG_HOME", "");
  // White space alone counts as unset, so the path falls through to XDG_CONFIG_HOME, which is
  // empty and passed over too, and then to HOME.
  env.set("VELMOR_CONFIG", " \t ");
  EXPECT_EQ(cache_dir(), std::filesystem::path("/home/u/.cache/velmor"));
  EXPECT_EQ(data_dir(), std::filesystem::path("/home/u/.local/share/velmor"));  // relative: ignored
  EXPECT_EQ(state_dir(), std::filesystem::path("/home/u/.local/state/velmor"));
  EXPECT_EQ(get_config_path(), std::filesystem::path("/home/u/.config/velmor/velmor.toml"));
  // With the variable unset, the given parts are joined below HOME and the application's directory
  // is appended.
  EXPECT_EQ(xdg_dir("VELMOR_NO_SUCH_VARIABLE", {"a", "b"}), std::filesystem::path("/home/u/a/b/velmor"));
  env.set("VELMOR_CONFIG", "/etc/v.toml");
  // The variable names the file itself, so nothing is appended to it, unlike the XDG directories.
  EXPECT_EQ(get_config_path(), std::filesystem::path("/etc/v.toml"));
  env.set("XDG_DATA_HOME", "/d");
  // Neither a leading "./" nor a trailing slash makes a path absolute, so both values are passed
  // over in favour of HOME, while "/d" is used.
  env.set("XDG_CACHE_HOME", "./c");
  env.set("XDG_STATE_HOME", "s/");
  EXPECT_EQ(data_dir(), std::filesystem::path("/d/velmor"));
  EXPECT_EQ(cache_dir(), std::filesystem::path("/home/u/.cache/velmor"));
  EXPECT_EQ(state_dir(), std::filesystem::path("/home/u/.local/state/velmor"));
}

TEST(ConfigText, SignedDecimalAndTrim) {
  EXPECT_EQ(parse_signed_decimal("+4"), 4);
  // The magnitude is one more than INT64_MAX, so it fits only together with its sign. The same
  // digits without the minus are refused below.
  EXPECT_EQ(parse_signed_decimal("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", " 4", "4 ", "1.0", "9223372036854775808", "0x1", "--1"}) {
    EXPECT_EQ(parse_signed_decimal(bad), std::nullopt) << bad;
  }
  // The ideographic space and the no-break space are trimmed like ASCII white space; the space
  // between a and b stays.
  EXPECT_EQ(trim_white_space("\u3000 a b\u00a0\n"), "a b");
  EXPECT_TRUE(is_blank(" \u2003"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  // These three bytes would decode to U+D800. The next line is a well-formed four-byte character,
  // U+1F600.
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
}

TEST(ConfigText, ReadsAMalformedByteAsOneCharacterThatIsNoSpace) {
  for (const test::Utf8Case& c : test::kUtf8Cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    size_t length = 0;
    const char32_t cp = decode_at(c.bytes, 0, &length);
    // A length of 0 in the table marks a malformed sequence. Decoding must still advance by one
    // byte, or a loop over the text would never end, and it yields U+FFFD.
    EXPECT_EQ(length, c.length ? c.length : 1u);
    EXPECT_EQ(cp, c.length ? c.cp : char32_t{0xFFFD});
    // White space is put on both sides, so a malformed byte touches each trimmed edge and must
    // survive unchanged.
    EXPECT_EQ(trim_white_space(" " + std::string(c.bytes) + "\u3000"), c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.length == c.bytes.size());
  }
}

TEST(ConfigEditor, EditsKeepEveryOtherLine) {
  struct Case {
    const char* before;
    const char* section;
    const char* key;
    EditValue value;
    const char* after;
  };
  // An empty text gains the section. A replaced line keeps its CRLF ending but loses its trailing
  // comment. An array over three lines is replaced as a whole, so no stray "1," or "]" remains. A
  // new key goes before [cache.sub], since after that header it would belong to the subtable.
  // Removing a key from an absent section still adds the header, after ending the unfinished last
  // line and leaving a blank one.
  const Case cases[] = {
      {"", "optimize", "jit", true, "[optimize]\njit = true\n"},
      {"[repl]\r\ntheme = 'x' # old\r\nno_color = true\r\n", "repl", "theme", std::string("dark"),
       "[repl]\r\ntheme = \"dark\"\r\nno_color = true\r\n"},
      {"[cache]\nenable_cache = [\n  1,\n]\n# end\n", "cache", "enable_cache", false,
       "[cache]\nenable_cache = false\n# end\n"},
      {"[cache]\n[cache.sub]\nx = 1\n", "cache", "cache_ttl_seconds", int64_t{5},
       "[cache]\ncache_ttl_seconds = 5\n[cache.sub]\nx = 1\n"},
      {"[optimize.sub]\nx = 1", "optimize", "jit", RemoveKey{}, "[optimize.sub]\nx = 1\n\n[optimize]\n"},
  };
  for (const Case& c : cases) {
    auto edited = edit_config_text(c.before, c.section, c.key, c.value, c.key, "t.toml");
    ASSERT_TRUE(edited) << c.before << ": " << edited.error().message;
    EXPECT_EQ(*edited, c.after) << c.before;
  }
}

}  // namespace
}  // namespace velmor::config
