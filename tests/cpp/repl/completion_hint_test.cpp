// Completion candidates, hints, highlighting and the theme choice.
#include <gtest/gtest.h>

#include "repl/completion.h"
#include "repl/highlighter.h"
#include "repl/hints.h"
#include "repl/repl_app.h"

namespace velmor::repl {
namespace {

// Keeps only the texts, in the order found, so a comparison checks ranking and duplicates too.
std::vector<std::string> texts(const std::vector<CompletionCandidate>& found) {
  std::vector<std::string> out;
  for (const auto& c : found) out.push_back(c.text);
  return out;
}

TEST(Completion, CommandsMethodsAndNames) {
  const std::vector<std::string> none;
  const std::map<std::string, std::vector<std::string>> no_members;
  auto found = completion_candidates("/he", 3, none, no_members);
  ASSERT_EQ(found.size(), 1u);
  // The last two fields are the range that the candidate replaces. For a command it includes the
  // slash: 0 to 3 covers "/he".
  EXPECT_EQ(found[0], (CompletionCandidate{"/help", "command", 0, 3}));
  // A bare slash matches every command, so adding or removing one changes this count.
  EXPECT_EQ(completion_candidates("/", 1, none, no_members).size(), 19u);
  EXPECT_TRUE(completion_candidates("/x", 2, none, no_members).empty());

  found = completion_candidates("s.sp", 4, none, no_members);
  EXPECT_EQ(texts(found), (std::vector<std::string>{"split", "splitlines"}));
  EXPECT_EQ(found[0].kind, "method");
  // The range starts after the dot, so accepting a candidate replaces "sp" and leaves "s." in
  // place.
  EXPECT_EQ(found[0].start, 2u);
  // Nothing is known about the members of items, so general method names are offered. Names that
  // occur more than once in that list are not merged: count, clear and copy each appear twice.
  EXPECT_EQ(texts(completion_candidates("items.c", 7, none, no_members)),
            (std::vector<std::string>{"capitalize", "casefold", "center", "count", "clear", "copy", "count", "clear",
                                      "copy"}));
  // Once the members of a receiver are known they replace the general method list, and a prefix
  // that fits none of them yields nothing rather than falling back.
  const std::map<std::string, std::vector<std::string>> members{{"obj", {"alpha", "beta"}}};
  EXPECT_EQ(texts(completion_candidates("obj.a", 5, none, members)), (std::vector<std::string>{"alpha"}));
  EXPECT_TRUE(completion_candidates("obj.zz", 6, none, members).empty());

  found = completion_candidates("pri", 3, none, no_members);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (CompletionCandidate{"print", "builtin", 0, 3}));
  found = completion_candidates("ret", 3, none, no_members);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, "keyword");
  found = completion_candidates("pri", 3, {"print_all"}, no_members);
  // User names rank ahead of builtins, so print_all comes before print.
  EXPECT_EQ(texts(found), (std::vector<std::string>{"print_all", "print"}));
  EXPECT_EQ(found[0].kind, "variable");
  // Only text before the cursor counts, and at column 0 there is none.
  EXPECT_TRUE(completion_candidates("pri", 0, none, no_members).empty());
  // Cursor positions are byte offsets: "x = " takes 4 bytes and the accented word 5, which puts
  // the end of the line at 9.
  EXPECT_EQ(texts(completion_candidates("x = caf\u00e9", 9, {"caf\u00e9_au_lait"}, no_members)),
            (std::vector<std::string>{"caf\u00e9_au_lait"}));
  EXPECT_EQ(word_before_cursor("a.caf\u00e9", 7).start, 2u);
}

// In a call, the hint shows the parameters from the current one onward. "range(1, 2, 3" is still
// in its third argument and shows "step)"; one more comma leaves just ")". A closed inner call no
// longer counts, so "print(len(x), " is measured against print. Outside a call the hint is the
// rest of a keyword, builtin or user name, and a word typed in full gets none.
TEST(Hints, CallKeywordAndNameRules) {
  const std::vector<std::string> none;
  const struct {
    const char* line;
    std::optional<std::string> hint;
  } cases[] = {
      {"range(", "start, stop, step)"}, {"range(1, ", "stop, step)"},   {"range(1, 2, 3", "step)"},
      {"range(1, 2, 3, ", ")"},         {"print(len(", "obj)"},         {"print(len(x), ", ")"},
      {"foo(", std::nullopt},           {"wh", "ile condition { body }"}, {"x = wh", "ile condition { body }"},
      {"el", "if condition { body }"},  {"els", "e { body }"},          {"pr", "agma(\"name\", value)"},
      {"while", std::nullopt},          {"if", std::nullopt},           {"i", std::nullopt},
      {"y wh", std::nullopt},           {"pri", "nt(values...)"},       {"fil", "ter(fn, iterable)"},
      {"print", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hint_for_line(c.line, none), c.hint) << c.line;
  EXPECT_EQ(hint_for_line("cou", {"counter"}), "nter");

  ReplApp app;
  app.user_names = {"counter"};
  app.input.load_text("cou");
  // With the cursor inside the word there is no hint, since it would be drawn after text that is
  // not yet at its end. The hint is stored in the app, so refresh_hint has to run again after the
  // cursor moves.
  app.input.cursor_col = 1;
  refresh_hint(app);
  EXPECT_FALSE(app.hint);
  app.input.end();
  refresh_hint(app);
  EXPECT_EQ(app.hint, "nter");
}

TEST(Highlighter, LeafClassesAndTheirSlots) {
  auto made = Highlighter::create(dark_palette());
  ASSERT_TRUE(made) << made.error();
  const Highlighter& h = *made;
  // An empty result means that no span has exactly this text, which differs from a span with the
  // default style. A wrongly split token therefore fails too.
  auto style_of = [&](std::string_view line, std::string_view piece) -> std::optional<Style> {
    for (const Span& span : h.highlight_line(line))
      if (span.text == piece) return span.style;
    return std::nullopt;
  };
  const Palette& p = dark_palette();
  EXPECT_EQ(style_of("x = print(len(y))", "print"), (Style{p[5]}));
  EXPECT_EQ(style_of("x = print(len(y))", "len"), (Style{p[5]}));
  EXPECT_EQ(style_of("x = print(len(y))", "="), (Style{p[7]}));
  EXPECT_EQ(style_of("x = print(len(y))", "("), (Style{p[8]}));
  // The piece includes the blank: neighbouring plain text forms one span.
  EXPECT_EQ(style_of("x = print(len(y))", "x "), Style{});
  EXPECT_EQ(style_of("x = print(len(y))", "y"), Style{});
  EXPECT_EQ(style_of("x and y", "and"), (Style{p[0], true}));
  EXPECT_EQ(style_of("list(1, 2.5)", "list"), (Style{p[2]}));
  EXPECT_EQ(style_of("list(1, 2.5)", "2.5"), (Style{p[3]}));
  EXPECT_EQ(style_of("# note", "# note"), (Style{p[6]}));
  EXPECT_EQ(style_of("x = True", "True"), (Style{p[1], true}));
  // An empty line still yields one empty span, so a caller can rely on having a first element.
  EXPECT_EQ(h.highlight_line(""), (StyledLine{Span{"", Style{}}}));
  // The spans must join back to the exact input, even with unbalanced brackets or bytes that are
  // not valid UTF-8. Losing a byte would make the drawn line differ from the typed one.
  for (std::string_view line : {"x = print(len(y))", "f = (a) => { \"s\" + 'q' }", "((((", "\xff\xfe"}) {
    std::string joined;
    for (const Span& span : h.highlight_line(line)) joined += span.text;
    EXPECT_EQ(joined, line);
  }
  // Deep nesting is walked without recursion.
  std::string deep(100000, '(');
  EXPECT_FALSE(h.highlight_line(deep).empty());
}

// A theme of dark or light decides alone, in any letter case. Otherwise the last field of the
// colour string counts: "15;0" ends in 0 and is dark, "0;15" ends in 15 and is light. The rows
// place the limit between 8 (dark) and 9 (light). Unset, empty, unreadable or overflowing values
// fall back to dark.
TEST(Theme, VelmorThemeThenColorfgbg) {
  EXPECT_TRUE(choose_dark_theme("DaRk", "0;15"));
  EXPECT_FALSE(choose_dark_theme("light", nullptr));
  const struct {
    const char* colorfgbg;
    bool dark;
  } cases[] = {{"15;0", true}, {"0;15", false}, {"0;default;8", true}, {"+12", false}, {"-1", true},
               {nullptr, true}, {"", true},     {"+", true},          {"99999999999", true}, {"9", false}};
  for (const auto& c : cases) EXPECT_EQ(choose_dark_theme("other", c.colorfgbg), c.dark) << (c.colorfgbg ? c.colorfgbg : "unset");
  EXPECT_EQ(light_palette()[0], (Rgb{80, 116, 194}));
  EXPECT_EQ(light_palette()[3], (Rgb{255, 84, 78}));
}

TEST(ReplAppState, FreshRecord) {
  ReplApp app;
  EXPECT_TRUE(app.input.is_single_empty_line());
  EXPECT_FALSE(app.hint);
  EXPECT_FALSE(app.popup.visible);
  EXPECT_FALSE(app.config_panel.active);
  EXPECT_EQ(app.exit_state, ExitState::Running);
  EXPECT_EQ(app.popup_rows + app.continuation_rows + app.panel_rows + app.viewport_top, 0);
  EXPECT_EQ(app.max_history, 1000u);
  // The limit is stored twice, in the app and in its history, and both must start at the same
  // number.
  EXPECT_EQ(app.history.limit, 1000u);
}

}  // namespace
}  // namespace velmor::repl
