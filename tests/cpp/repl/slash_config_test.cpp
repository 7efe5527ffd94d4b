// The /config subcommands' texts and the panel's apply step, against a configuration file of
// the test's own (VELMOR_CONFIG), and the panel and the standalone screen drawn on a fake
// terminal.
#include <gtest/gtest.h>
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "repl/config_command.h"
#include "repl/config_editor_view.h"
#include "repl/config_screen.h"
#include "repl/repl_app.h"
#include "repl/screen.h"
#include "tests/cpp/repl/runtime_module.h"

namespace py = pybind11;

namespace velmor::repl {
namespace {

// Runs the /config subcommands and the panel's changes against a temporary velmor.toml, then
// checks how the panel and the standalone screen are drawn. The fixture points VELMOR_CONFIG at a
// fresh directory before each of its tests, so commands, panel and file checks share one path; a
// test compares the returned text or the panel's message and then reads the file back to see what
// was really stored. The drawing tests need no file: they load default items into a ConfigEditor
// and compare the bytes sent to a fake terminal.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SlashConfig : public ::testing::Test {
 protected:
  // Installs the runtime module first, since the commands work through the host package. The
  // process id and test name keep directories apart when tests run in parallel, and removing the
  // directory first clears what an interrupted run left. velmor.toml itself is not created, so a
  // test that does not call write starts from defaults.
  void SetUp() override {
    test_support::install_runtime_module();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           fmt::format("velmor_slash_config_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "velmor.toml";
    setenv("VELMOR_CONFIG", path_.c_str(), 1);
  }
  // Unsets the variable as well, so that later tests of the process do not inherit a path that is
  // gone.
  void TearDown() override {
    unsetenv("VELMOR_CONFIG");
    std::filesystem::remove_all(dir_);
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next command reads it.
  void write(const std::string& text) { std::ofstream(path_) << text; }
  // Takes the words that follow /config, already split.
  std::optional<ConfigCommandOutput> run(const std::vector<std::string_view>& words) {
    return config_subcommand(words);
  }

  std::filesystem::path dir_, path_;
};

// Expected results for whole-value comparison, so the error flag is checked together with the
// text.
ConfigCommandOutput plain(std::string text) { return {std::move(text), false}; }
ConfigCommandOutput failed(std::string text) { return {std::move(text), true}; }

TEST_F(SlashConfig, GetShowPathAndUsage) {
  // No file exists yet, so this is the built-in default; the string value on the next line comes
  // out in quotes.
  EXPECT_EQ(run({"get", "optimize"}), plain("optimize: 2"));
  EXPECT_EQ(run({"get", "theme"}), plain("theme: 'auto'"));
  EXPECT_EQ(run({"path"}), plain(path_.string()));
  // Surplus words after path are ignored, whereas get and set answer with their usage when words
  // are missing.
  EXPECT_EQ(run({"path", "extra"}), plain(path_.string()));
  EXPECT_EQ(run({"get"}), failed("Usage: /config get KEY"));
  EXPECT_EQ(run({"set"}), failed("Usage: /config set KEY VALUE"));
  EXPECT_EQ(run({"set", "optimize"}), failed("Usage: /config set KEY VALUE"));
  // Subcommand names are case-sensitive: Show is not show, and gets the general usage line.
  EXPECT_EQ(run({"Show"}), failed("Usage: /config [show|get KEY|set KEY VALUE|path]"));
  // No words at all is neither a result nor an error; the caller gets nullopt.
  EXPECT_EQ(run({}), std::nullopt);
  std::optional<ConfigCommandOutput> shown = run({"show"});
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->error);
  EXPECT_TRUE(shown->text.starts_with(fmt::format("# {}\n", path_.string()))) << shown->text;
  EXPECT_NE(shown->text.find("\noptimize: 2  [default]\n"), std::string::npos);
  EXPECT_NE(shown->text.find("\n--- format config ---\n"), std::string::npos);
  EXPECT_NE(shown->text.back(), '\n');
  // An unknown key is the manager's own error.
  std::optional<ConfigCommandOutput> unknown = run({"get", "nope"});
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->error);
  EXPECT_TRUE(unknown->text.find(": ") != std::string::npos) << unknown->text;
}

TEST_F(SlashConfig, SetWritesTheConvertedValue) {
  // The words after the key are joined with a space into one value, so a value with spaces needs
  // no quotes.
  EXPECT_EQ(run({"set", "theme", "dark", "mode"}), plain("theme = dark mode (saved)"));
  EXPECT_NE(read_file(path_).find("theme = \"dark mode\""), std::string::npos) << read_file(path_);
  // The reply echoes the word as typed, while the file receives the converted value: off becomes
  // the boolean false.
  EXPECT_EQ(run({"set", "enable_cache", "off"}), plain("enable_cache = off (saved)"));
  EXPECT_NE(read_file(path_).find("enable_cache = false"), std::string::npos) << read_file(path_);
  EXPECT_EQ(run({"set", "max_varez_logs", "20"}), plain("max_varez_logs = 20 (saved)"));
  EXPECT_NE(read_file(path_).find("max_varez_logs = 20"), std::string::npos) << read_file(path_);
  // The prefix format. selects the format settings; the key is stored there under its bare name,
  // indent_size.
  EXPECT_EQ(run({"set", "format.indent_size", "8"}), plain("format.indent_size = 8 (saved)"));
  EXPECT_NE(read_file(path_).find("indent_size = 8"), std::string::npos) << read_file(path_);
  EXPECT_EQ(run({"get", "theme"}), plain("theme: 'dark mode'"));
  // None removes the key from the file.
  EXPECT_EQ(run({"set", "memory_limit", "4096"}), plain("memory_limit = 4096 (saved)"));
  // The key has to be in the file first, or the search below would pass without showing a removal.
  EXPECT_EQ(run({"set", "memory_limit", "unlimited"}), plain("memory_limit = unlimited (saved)"));
  EXPECT_EQ(read_file(path_).find("memory_limit"), std::string::npos) << read_file(path_);
  // The error names the key without its prefix, as nope.
  std::optional<ConfigCommandOutput> bad = run({"set", "format.nope", "1"});
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->error);
  EXPECT_NE(bad->text.find("Unknown format config key: nope"), std::string::npos) << bad->text;
}

TEST_F(SlashConfig, BrokenFileIsAnErrorRow) {
  // An unclosed array, which no TOML parser accepts.
  write("optimize = [\n");
  const std::string before = read_file(path_);
  for (std::vector<std::string_view> words : {std::vector<std::string_view>{"show"}, {"get", "optimize"}}) {
    std::optional<ConfigCommandOutput> out = run(words);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->error);
    EXPECT_NE(out->text.find(": "), std::string::npos);
  }
  ReplApp app;
  // The panel stays closed when the file cannot be read, and the file must come through untouched,
  // so a user's half-edited text is not overwritten.
  EXPECT_FALSE(open_config_panel(app));
  EXPECT_FALSE(app.config_panel.active);
  EXPECT_EQ(read_file(path_), before);
}

TEST_F(SlashConfig, PanelOpensAndAppliesChanges) {
  write("optimize = 3\n");
  ReplApp app;
  // Set before the panel opens, because opening copies the session's values into its items.
  app.debug_mode = true;
  app.max_history = 250;
  ASSERT_TRUE(open_config_panel(app));
  // A reference into app, so the checks below see what apply_repl_change does to the panel.
  ConfigEditor& panel = app.config_panel;
  EXPECT_TRUE(panel.active);
  EXPECT_EQ(panel.selected, 0u);
  EXPECT_EQ(panel.path, path_.string());
  // The items have fixed positions: 1 is optimize, 2 is tco, 16 is debug_mode and 17 is
  // max_history.
  EXPECT_EQ(panel.items[1].value, "3");
  EXPECT_EQ(panel.items[1].source, "file");
  EXPECT_EQ(panel.items[16].value, "true");  // debug_mode from the session
  EXPECT_EQ(panel.items[17].value, "250");

  // Session keys.
  apply_repl_change(app, SessionChange{"debug_mode", "false"});
  EXPECT_FALSE(app.debug_mode);
  EXPECT_EQ(panel.message->text, "debug_mode = false");
  EXPECT_EQ(panel.message->kind, MessageKind::Info);
  apply_repl_change(app, SessionChange{"max_history", "1000"});
  EXPECT_EQ(app.max_history, 1000u);
  // A value that does not parse is reported with the same text as an unknown key, and the earlier
  // 1000 stays in force.
  apply_repl_change(app, SessionChange{"max_history", "lots"});
  EXPECT_EQ(panel.message->text, "Unknown REPL key: max_history");
  EXPECT_EQ(panel.message->kind, MessageKind::Failure);
  EXPECT_EQ(app.max_history, 1000u);
  // The word yes does not switch the flag on, unlike set on the command line, which converts words
  // such as off.
  apply_repl_change(app, SessionChange{"show_parse_time", "yes"});
  EXPECT_FALSE(app.show_parse_time);

  // A configuration key through the key map: Enter on tco writes false.
  panel.selected = 2;
  handle_config_panel_key(app, KeyEvent{KeyCode::Enter, 0, 0});
  EXPECT_EQ(panel.message->text, "tco = false (saved)");
  EXPECT_NE(read_file(path_).find("tco = false"), std::string::npos);
  // A failed write keeps the item's new value.
  apply_repl_change(app, ConfigChange{"nope", "1", true});
  EXPECT_EQ(panel.message->kind, MessageKind::Failure);
  EXPECT_TRUE(panel.message->text.starts_with("Error: ")) << panel.message->text;
  // Closing also empties the items, so the next opening has to load them afresh.
  handle_config_panel_key(app, KeyEvent{KeyCode::Char, 0, U'q'});
  EXPECT_FALSE(panel.active);
  EXPECT_TRUE(panel.items.empty());
}

// Moves to the start of a zero-based row and erases it, the way each panel and screen row begins.
std::string at(size_t row) { return fmt::format("\x1b[{};1H\x1b[2K", row + 1); }

TEST(ConfigPanelDrawing, RowsFooterHelpAndCut) {
  ConfigEditor panel;
  load_items(panel, {}, {});
  panel.path = "/p/velmor.toml";
  Terminal terminal = Terminal::fake({200, 40}, 0);
  // One path row, 24 list rows (18 items under six group headers) and one footer. Drawing starts
  // at row 2, so the footer lands on 2 + 1 + 24 = 27.
  EXPECT_EQ(draw_config_panel(panel, terminal, 2, 40, 200), 1u + 24u + 1u);
  std::string expected = at(2) + "  \x1b[90m/p/velmor.toml\x1b[0m" + at(3) + "  \x1b[1mexecution\x1b[0m" + at(4) +
                         "\x1b[48;2;60;60;80m > executor           \x1b[1mvm\x1b[0m\x1b[90m | \x1b[0m\x1b[90mast\x1b[0m  "
                         "\x1b[90mdefault\x1b[0m\x1b[0m" +
                         at(5) + "   optimize           \x1b[1m2\x1b[0m  \x1b[90mdefault\x1b[0m";
  terminal.flush();
  EXPECT_TRUE(terminal.output().starts_with(expected)) << terminal.output();
  EXPECT_NE(terminal.output().find(at(27) + "  \x1b[90mEnter toggle  \u2191\u2193 nav  Tab group  r reset  ? help  Esc "
                                            "close\x1b[0m"),
            std::string::npos);

  // Editing optimize: the cell, the range and the edit footer; then help rows.
  panel.selected = 1;
  // On a numeric item this opens an edit cell instead of yielding a change, as it does for a
  // toggle.
  activate(panel);
  panel.show_help = true;
  terminal.output().clear();
  // Help adds five rows below the footer at row 25, so its last one is row 30.
  EXPECT_EQ(draw_config_panel(panel, terminal, 0, 40, 200), 1u + 24u + 1u + 5u);
  terminal.flush();
  EXPECT_NE(terminal.output().find("\x1b[48;2;60;60;80m > optimize           \x1b[1m2\x1b[0m\x1b[90m\u2502\x1b[0m  "
                                   "\x1b[90m0..3\x1b[0m  \x1b[90mdefault\x1b[0m\x1b[0m"),
            std::string::npos);
  EXPECT_NE(terminal.output().find("  \x1b[90mEnter save  Esc cancel\x1b[0m"), std::string::npos);
  EXPECT_NE(terminal.output().find(at(30) + "  \x1b[90mEsc/q close\x1b[0m"), std::string::npos);

  // A short terminal keeps three list rows with the arrow; a narrow one cuts the text only.
  cancel_edit(panel);
  panel.show_help = false;
  panel.selected = 17;
  Terminal small = Terminal::fake({6, 4}, 0);
  // The result counts the rows the panel wants, five, although the terminal has four and the
  // footer is not written.
  EXPECT_EQ(draw_config_panel(panel, small, 0, 4, 6), 1u + 3u + 1u);
  small.flush();
  // The selected item is the last of 24 list rows; showing three of them means scrolling to 24 - 3
  // = 21. In the path row, two columns of indent leave four of the six for text, and escape
  // sequences take none.
  EXPECT_EQ(panel.scroll, 21u);
  EXPECT_NE(small.output().find(at(0) + "  \x1b[90m/p/v\x1b[0m"), std::string::npos) << small.output();
  EXPECT_EQ(small.output().find(at(4)), std::string::npos);  // past the bottom: not written
}

TEST(ConfigPanelDrawing, RenderFrameReservesAndBlanksThePanel) {
  ReplApp app;
  // Loading the items is enough for render_frame to draw the panel.
  load_items(app.config_panel, {}, {});
  Terminal terminal = Terminal::fake({120, 40}, 0);
  ASSERT_TRUE(render_frame(app, terminal));
  EXPECT_EQ(app.panel_rows, 24 + 1);
  close_editor(app.config_panel);
  terminal.output().clear();
  ASSERT_TRUE(render_frame(app, terminal));
  EXPECT_EQ(app.panel_rows, 0);
  // The input holds row 0, so the 25 rows the panel occupied are 1 to 25. Each must be erased by
  // the frame that follows the closing.
  for (size_t row = 1; row <= 25; ++row) EXPECT_NE(terminal.output().find(at(row)), std::string::npos) << row;
}

TEST(ConfigScreenDrawing, FortyAndTenRows) {
  ConfigEditor editor;
  load_items(editor, {}, {});
  editor.path = "/p/velmor.toml";
  Terminal terminal = Terminal::fake({200, 40}, 0);
  draw_config_screen(editor, terminal, {200, 40});
  terminal.flush();
  const std::string& out = terminal.output();
  EXPECT_TRUE(out.starts_with(at(0) + "\x1b[1m /p/velmor.toml\x1b[0m\x1b[90m  (? help  q quit)\x1b[0m" + at(1) +
                              "  \x1b[1mexecution\x1b[0m"));
  EXPECT_NE(out.find(at(24) + "   max_history        \x1b[1m1000\x1b[0m  \x1b[90mdefault\x1b[0m"), std::string::npos);
  EXPECT_NE(out.find(at(25) + "  \x1b[90mEnter toggle  \u2191\u2193 nav  Tab group  r reset  ? help  q quit\x1b[0m"),
            std::string::npos);
  // Rows below the footer are erased down to the last one, 39, so nothing of an earlier screen
  // remains.
  EXPECT_TRUE(out.ends_with(at(39)));

  Terminal ten = Terminal::fake({200, 10}, 0);
  // Three rows are kept from the list: ten rows leave seven for it, at 1 to 7, and the footer goes
  // to row 8.
  draw_config_screen(editor, ten, {200, 10});
  ten.flush();
  // Seven list rows: the header "display" and its first item are the last two.
  EXPECT_NE(ten.output().find(at(6) + "  \x1b[1mdisplay\x1b[0m" + at(7) + "   no_color"), std::string::npos)
      << ten.output();
  EXPECT_NE(ten.output().find(at(8) + "  \x1b[90mEnter toggle"), std::string::npos);

  // Nine rows: the header "display" is the last list row and points down.
  Terminal nine = Terminal::fake({200, 9}, 0);
  draw_config_screen(editor, nine, {200, 9});
  nine.flush();
  EXPECT_NE(nine.output().find(at(6) + "  \x1b[1mdisplay\x1b[0m \x1b[90m\u25bc\x1b[0m" + at(7) + "  \x1b[90mEnter"),
            std::string::npos)
      << nine.output();

  // Session keys show "(saved)" though nothing is written.
  editor.selected = 14;
  // Item 14 is a boolean, so activate returns its change at once and the optional can be
  // dereferenced.
  apply_screen_change(editor, *activate(editor));
  EXPECT_EQ(editor.message->text, "show_parse_time = true (saved)");
}

}  // namespace
}  // namespace velmor::repl
