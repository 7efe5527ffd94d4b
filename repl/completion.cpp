// The completion tables and the three kinds of completion.
#include "repl/completion.h"

#include <set>

#include "core/grammar_info.h"
#include "repl/repl_app.h"
#include "repl/text_width.h"

namespace velmor::repl {

namespace {

// Names are stored without the "/", which completion_candidates puts back. Short forms such as "h"
// and "cls" need entries of their own, and matches are offered in this order: "c" gives clear,
// cls, context, ctx, config.
constexpr std::array<std::string_view, 19> kCommandNames = {
    "help", "h",   "exit",  "quit", "q",       "clear", "cls",  "history", "load",    "context",
    "ctx",  "stats", "jit", "verbose", "debug", "time",  "config", "version", "v"};

constexpr std::array<std::string_view, 36> kTextMethods = {
    "capitalize", "casefold", "center",  "count",     "encode",   "endswith", "find",    "format",     "index",
    "isalnum",    "isalpha",  "isascii", "isdecimal", "isdigit",  "islower",  "isnumeric", "isspace", "istitle",
    "isupper",    "join",     "ljust",   "lower",     "lstrip",   "replace",  "rfind",   "rindex",     "rjust",
    "rstrip",     "split",    "splitlines", "startswith", "strip", "swapcase", "title",  "upper",      "zfill"};

constexpr std::array<std::string_view, 11> kListMethods = {"append", "clear",  "copy",   "count",   "extend", "index",
                                                            "insert", "pop",    "remove", "reverse", "sort"};

constexpr std::array<std::string_view, 11> kDictMethods = {"clear", "copy",    "fromkeys",   "get",    "items", "keys",
                                                            "pop",   "popitem", "setdefault", "update", "values"};

}  // namespace

const std::array<std::string_view, 89> kCompletionBuiltins = {
    "ArithmeticError", "AttributeError", "Exception", "IndexError", "KeyError", "LookupError", "META", "MemoryError",
    "ND", "NameError", "RUNTIME", "RecursionError", "RuntimeError", "TypeError", "ValueError", "ZeroDivisionError",
    "_cache", "abs", "all", "any", "ascii", "bin", "bool", "breakpoint", "bytearray", "bytes", "cached", "callable",
    "chr", "classmethod", "complex", "concat", "debug", "delattr", "dict", "dir", "divmod", "enumerate", "filter",
    "float", "fold", "format", "freeze", "frozenset", "getattr", "hasattr", "hash", "hex", "id", "import", "input",
    "int", "isinstance", "issubclass", "iter", "jit", "len", "list", "map", "max", "memoryview", "min", "next",
    "object", "oct", "open", "ord", "pow", "print", "property", "pure", "range", "reduce", "repr", "reversed",
    "round", "set", "setattr", "slice", "sorted", "staticmethod", "str", "sum", "super", "thaw", "tuple", "typeof",
    "vars", "zip"};

// Walks left from the cursor one whole character at a time until a non-word character or the start
// of the line. For "foo.ba" with col 6 it stops after the dot and returns start 4 and "ba". The
// text is a view into `line`, so it must not outlive it; it is empty when no word touches the
// cursor.
WordBeforeCursor word_before_cursor(std::string_view line, size_t col) {
  // Clamping keeps the substr length below and the backward walk inside the line.
  col = std::min(col, line.size());
  size_t start = col;
  while (start > 0) {
    const size_t prev = previous_boundary(line, start);
    size_t length = 0;
    if (!is_word_char(code_point_at(line, prev, &length))) break;
    start = prev;
  }
  return {start, line.substr(start, col - start)};
}

// Chooses one of three sources: a line starting with "/" gives commands, a dot right before the
// word gives attributes, and the rest gives plain names. An empty prefix matches every name of the
// chosen source. The results own their text, so they stay valid after `line` changes.
std::vector<CompletionCandidate> completion_candidates(std::string_view line, size_t col,
                                                       const std::vector<std::string>& completion_names,
                                                       const std::map<std::string, std::vector<std::string>>& member_names) {
  std::vector<CompletionCandidate> out;
  if (col == 0) return out;
  col = std::min(col, line.size());
  if (line.starts_with('/')) {
    const std::string_view prefix = line.substr(1, col - 1);
    for (std::string_view name : kCommandNames) {
      // The range starts at 0, so accepting replaces the slash as well, which is why the text
      // carries its own "/".
      if (name.starts_with(prefix)) out.push_back({"/" + std::string(name), "command", 0, col});
    }
    return out;
  }
  const WordBeforeCursor word = word_before_cursor(line, col);
  const size_t s = word.start;
  if (s > 0 && line[s - 1] == '.') {
    // The object is the single word that ends at the dot: in "a.b.c" the lookup key is "b". When
    // no word stands there, as after ")", the lookup is skipped.
    const WordBeforeCursor object = word_before_cursor(line, s - 1);
    if (!object.text.empty()) {
      if (auto found = member_names.find(std::string(object.text)); found != member_names.end()) {
        for (const std::string& name : found->second) {
          if (std::string_view(name).starts_with(word.text)) out.push_back({name, "method", s, col});
        }
        // Known members replace the general tables only if at least one matches the prefix;
        // otherwise the tables below still get their turn.
        if (!out.empty()) return out;
      }
    }
    // The object's type is not known here, so the three tables are joined without removing
    // repeats: "co" yields count, copy, count, copy.
    auto add_table = [&](auto const& table) {
      for (std::string_view name : table) {
        if (name.starts_with(word.text)) out.push_back({std::string(name), "method", s, col});
      }
    };
    add_table(kTextMethods);
    add_table(kListMethods);
    add_table(kDictMethods);
    return out;
  }
  // Names already offered, so that a user variable hides a keyword or builtin of the same
  // spelling. The transparent comparison lets string_view names be looked up without building a
  // string.
  std::set<std::string, std::less<>> offered;
  for (const std::string& name : completion_names) {
    if (std::string_view(name).starts_with(word.text)) {
      out.push_back({name, "variable", s, col});
      offered.insert(name);
    }
  }
  for (const std::string& keyword : grammar::ensure_grammar_info().keywords) {
    if (std::string_view(keyword).starts_with(word.text) && !offered.contains(keyword)) {
      out.push_back({keyword, "keyword", s, col});
      offered.insert(keyword);
    }
  }
  for (std::string_view name : kCompletionBuiltins) {
    if (name.starts_with(word.text) && !offered.contains(name)) out.push_back({std::string(name), "builtin", s, col});
  }
  return out;
}

void open_completion(ReplApp& app) {
  app.hint.reset();
  // The candidates are complete before the popup is touched, and an empty result closes it rather
  // than showing an empty list.
  std::vector<CompletionCandidate> found =
      completion_candidates(app.input.line(), app.input.cursor_col, app.completion_names, app.member_names);
  if (found.empty()) {
    app.popup.close();
    return;
  }
  app.popup.candidates = std::move(found);
  // The old index belonged to the previous list and could lie past the end of the new one.
  app.popup.selected = 0;
  app.popup.visible = true;
}

}  // namespace velmor::repl
