// Target shapes, the search list, resolution of bare, dotted and relative targets, the package
// boundary, path traversal through relative targets, and package manifests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/loader/package_manifest.h"
#include "core/loader/resolve.h"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;
using loader::ModuleKind;

// The suggested name in a path error is the last component without its extension: "/abs/m.vlm"
// suggests "m". Where that gives nothing usable, as for "a/..", the whole target is repeated. Only
// known extensions at the end are refused, so "m.json" and "a.vlm.b" pass as dotted names.
TEST(ModuleSpec, ShapeRules) {
  struct Case {
    const char* target;
    const char* error;  // null: accepted
  } cases[] = {
      {"", "import: empty module spec"},
      {".", "invalid relative import: '.'\n  relative imports require a module name after the dots"},
      {"...", "invalid relative import: '...'\n  relative imports require a module name after the dots"},
      {".x", nullptr},
      {"..x.y", nullptr},
      {"./m", "file paths in import() are no longer supported: './m'\n  use a bare name instead: import(\"m\")"},
      {"../m", "file paths in import() are no longer supported: '../m'\n  use a bare name instead: import(\"m\")"},
      {"/abs/m.vlm",
       "file paths in import() are no longer supported: '/abs/m.vlm'\n  use a bare name instead: import(\"m\")"},
      {"a/b", "file paths in import() are no longer supported: 'a/b'\n  use a bare name instead: import(\"b\")"},
      {"a\\b", "file paths in import() are no longer supported: 'a\\b'\n  use a bare name instead: import(\"a\\b\")"},
      {"a/..", "file paths in import() are no longer supported: 'a/..'\n  use a bare name instead: import(\"a/..\")"},
      {"m.py", "file extensions in import() are no longer supported: 'm.py'\n  use: import(\"m\", protocol=\"py\") or "
               "import(\"m\")"},
      {"m.vlm", "file extensions in import() are no longer supported: 'm.vlm'\n  use: import(\"m\", protocol=\"vlm\") "
                "or import(\"m\")"},
      {"pkg.m.so", "file extensions in import() are no longer supported: 'pkg.m.so'\n  use: import(\"pkg.m\", "
                   "protocol=\"py\") or import(\"pkg.m\")"},
      {"m.json", nullptr},
      {"a.vlm.b", nullptr},
      // A relative rest names modules only: these would climb out or jump to an absolute path.
      {".../tmp/evil", "relative import '.../tmp/evil' may not name a file path\n  use dots between module names"},
      {".a/b", "relative import '.a/b' may not name a file path\n  use dots between module names"},
      {"..a\\b", "relative import '..a\\b' may not name a file path\n  use dots between module names"},
  };
  for (const Case& c : cases) {
    auto r = loader::classify_import_target(c.target);
    if (!c.error) {
      // The message operand is evaluated only on failure, and the inner test is needed because a
      // successful result has no error to read.
      EXPECT_TRUE(r) << c.target << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.target;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The level is the number of leading dots, and the rest keeps its inner dots: "..common.io"
  // splits into 2 and "common.io".
  EXPECT_EQ(loader::relative_import_level("..common.io"), (std::pair<size_t, std::string_view>{2, "common.io"}));
  EXPECT_EQ(loader::builtin_plugin_alias("sys")->second, 1);
  EXPECT_FALSE(loader::builtin_plugin_alias("IO"));
}

// A scratch tree under the system's temporary directory, removed afterwards; the environment
// variables the resolver reads are restored.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resolver returns canonical paths, so the root must be canonical too; a temporary
    // directory reached through a symlink would otherwise break the exact comparisons.
    root_ = fs::canonical(fs::temp_directory_path()) / ("velmor_resolve_" + std::to_string(::getpid()));
    // Clears what an interrupted run with the same process id may have left behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const char* name : {"VELMOR_PATH", "VELMOR_STDLIB_PATH"}) {
      const char* old = std::getenv(name);
      // An empty optional records that the variable was unset, which TearDown must tell apart from
      // one set to an empty string.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }
  // Parent directories are created on the way. Empty text is enough wherever a test depends only
  // on the file existing.
  std::string file(const std::string& rel, const std::string& text = "") {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  std::string dir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return (root_ / rel).string();
  }
  // Builds a path without creating anything, so it also serves for places that must be missing.
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Tree, SearchListIsCanonicalAndFirstPlaceWins) {
  const std::string a = dir("a"), b = dir("b");
  fs::create_directory_symlink(root_ / "a", root_ / "link");
  // The list holds empty segments, b, a link to a, a missing directory and a itself. Empty and
  // missing entries are skipped, and the link and a collapse into one place.
  const std::string path = std::string("::") + b + ":" + at("link") + "::" + at("missing") + ":" + a + "::";
  ::setenv("VELMOR_PATH", path.c_str(), 1);
  // "link/../a" also resolves to a, and the directories passed as arguments come before
  // VELMOR_PATH. That is why a leads the result although the variable names b first.
  auto dirs = loader::module_search_dirs(at("link/../a"), a);
  EXPECT_EQ(dirs, (std::vector<std::string>{a, b}));

  ::setenv("VELMOR_STDLIB_PATH", (a + ":" + a + "::" + at("missing")).c_str(), 1);
  // Unlike the module search list, this one keeps duplicates; only the empty and missing entries
  // go.
  EXPECT_EQ(loader::stdlib_dirs(), (std::vector<std::string>{a, a}));
}

TEST_F(Tree, BareSpecsSearchPackagesFirstThenFilesByProtocol) {
  const std::string caller = dir("caller"), lib = dir("lib");
  ::setenv("VELMOR_PATH", lib.c_str(), 1);
  file("caller/util.vlm");
  file("lib/util/lib.toml");
  file("caller/both.py");
  file("lib/both.vlm");
  file("caller/geo/shapes.vlm");
  file("caller/libnat.so");
  file("caller/libvelmor_only.so");
  file("caller/util/x.vlm");

  // The caller's directory is searched ahead of lib, which comes from VELMOR_PATH, so each
  // expected path shows which of the two places won.
  auto resolve = [&](const char* target, std::optional<std::string_view> protocol) {
    return loader::resolve_module_path(target, caller, protocol, ".so", caller);
  };
  auto util = resolve("util", std::nullopt);
  ASSERT_TRUE(util);
  // The package lies in the later directory and still beats caller/util.vlm in the earlier one:
  // all directories are tried for a package before any is tried for a file.
  EXPECT_EQ(util->kind, ModuleKind::Package);
  // A package resolves to its directory, not to the lib.toml that marks it.
  EXPECT_EQ(util->path, lib + "/util");
  // A dotted target never names a package, and its dots are directories.
  auto dotted = resolve("util.x", std::nullopt);
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->path, caller + "/util/x.vlm");
  EXPECT_EQ(resolve("geo.shapes", std::nullopt)->kind, ModuleKind::Source);

  // The first directory with any candidate wins, and within it the protocol's order.
  EXPECT_EQ(resolve("both", std::nullopt)->path, caller + "/both.py");
  // The protocol rules out caller/both.py, so the search moves on to the next directory.
  EXPECT_EQ(resolve("both", "vlm")->path, lib + "/both.vlm");
  // Neither file named "both" is a native library, and an explicit protocol does not fall back to
  // other kinds.
  EXPECT_FALSE(resolve("both", std::string_view(loader::kNativeProtocol)));

  EXPECT_EQ(resolve("nat", std::nullopt)->path, caller + "/libnat.so");
  // The native protocol finds libvelmor_only.so, which the vlm protocol in the next check must not
  // accept.
  EXPECT_EQ(resolve("only", std::string_view(loader::kNativeProtocol))->kind, ModuleKind::NativeExtension);
  EXPECT_FALSE(resolve("only", "vlm"));
  // With an empty library suffix the same file is no longer a candidate.
  EXPECT_FALSE(loader::resolve_module_path("only", caller, std::nullopt, "", caller));
  EXPECT_FALSE(resolve("absent", std::nullopt));
}

TEST_F(Tree, RelativeSpecsStayInsideTheirPackageAndBase) {
  file("pkg/lib.toml");
  file("pkg/sub/inner.vlm");
  file("pkg/common.vlm");
  file("pkg/sub/nested/lib.toml");
  file("outside.vlm");
  const std::string sub = at("pkg/sub");

  // One dot stands for the given directory and each further dot for one parent, so "..common" from
  // pkg/sub looks in pkg.
  auto found = loader::resolve_module_in_dir("..common", sub, std::nullopt, ".so");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->path, at("pkg/common.vlm"));
  EXPECT_EQ(loader::resolve_module_in_dir(".nested", sub, std::nullopt, ".so")->kind, ModuleKind::Package);

  // Three dots lead from pkg/sub to the directory above pkg. The file outside.vlm does exist
  // there, so the refusal comes from the package boundary and not from a failed search.
  auto escape = loader::resolve_module_in_dir("...outside", sub, std::nullopt, ".so");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error(), "relative import '...outside' escapes its package\n  package root: " + at("pkg"));

  auto missing = loader::resolve_module_in_dir(".nope", sub, "vlm", ".so");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "relative import '.nope' not found\n  looked in: " + sub);

  // A file found by name must still lie below the directory the dots named.
  fs::create_symlink(root_ / "outside.vlm", root_ / "pkg/sub/leak.vlm");
  auto leak = loader::resolve_module_in_dir(".leak", sub, std::nullopt, ".so");
  ASSERT_FALSE(leak);
  EXPECT_EQ(leak.error(), "relative import '.leak' resolves outside " + sub);

  // The shape rule for relative targets applies on this entry point too, not just in
  // classify_import_target.
  auto evil = loader::resolve_module_in_dir(".../tmp/evil", sub, std::nullopt, ".so");
  ASSERT_FALSE(evil);
  EXPECT_EQ(evil.error(), "relative import '.../tmp/evil' may not name a file path\n  use dots between module names");

  // The search starts at the directory itself and climbs to the nearest lib.toml: nested has its
  // own, while sub has none and ends at pkg.
  EXPECT_EQ(loader::find_package_root(sub + "/nested"), at("pkg/sub/nested"));
  EXPECT_EQ(loader::find_package_root(sub), at("pkg"));
}

TEST_F(Tree, PackageManifestsAndEntryPoints) {
  file("p/lib.toml", "[lib]\nentry = 'src/app.vlm'\n[lib.exports]\ninclude = ['run', 3, 'missing']\n");
  file("p/src/real.vlm");
  fs::create_symlink(root_ / "p/src/real.vlm", root_ / "p/src/app.vlm");
  auto manifest = loader::read_package_manifest(at("p"), "p");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->entry, "src/app.vlm");
  // The number is dropped, but "missing" stays: reading the manifest does not check that the
  // exported names exist.
  EXPECT_EQ(*manifest->include, (std::vector<std::string>{"run", "missing"}));
  auto entry = loader::package_entry_path(at("p"), "p", manifest->entry);
  ASSERT_TRUE(entry);
  // The returned path is the link's target. A link as entry point is accepted here because the
  // target is still inside the package.
  EXPECT_EQ(*entry, at("p/src/real.vlm"));

  file("q/lib.toml", "[lib]\nentry = 5\n");
  // An entry that is not a string falls back to the default name instead of failing.
  EXPECT_EQ(loader::read_package_manifest(at("q"), "q")->entry, "main.vlm");
  // Without an exports table the list is absent, which differs from a list that is present but
  // empty.
  EXPECT_FALSE(loader::read_package_manifest(at("q"), "q")->include);

  // The file must exist, so that the next call fails for leaving the package and not for a missing
  // file.
  file("outside.vlm");
  auto escapes = loader::package_entry_path(at("q"), "q", "../outside.vlm");
  ASSERT_FALSE(escapes);
  EXPECT_EQ(escapes.error().message, "package 'q': entry point '../outside.vlm' escapes package directory");
  // The default entry name is not checked when the manifest is read; its absence shows up only
  // here.
  auto absent = loader::package_entry_path(at("q"), "q", "main.vlm");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "package 'q': entry point 'main.vlm' not found in " + at("q"));

  file("r/lib.toml", "[lib\n");
  auto invalid = loader::read_package_manifest(at("r"), "r");
  ASSERT_FALSE(invalid);
  // Only the prefix is compared, since the rest is the parser's or, below, the system's own text.
  EXPECT_EQ(invalid.error().message.rfind("invalid lib.toml in 'r': ", 0), 0u);
  auto unreadable = loader::read_package_manifest(at("none"), "none");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message.rfind("cannot read " + at("none") + "/lib.toml: ", 0), 0u);
}

}  // namespace
}  // namespace velmor::testing
