// Hint rules, tried in order: call, keyword, name.
#include "repl/hints.h"

#include <array>

#include "repl/completion.h"
#include "repl/repl_app.h"

namespace velmor::repl {

namespace {

// Builds the text shown after the cursor by taking the first rule that matches. An open builtin
// call comes first, then a keyword, then a builtin name, then one of the user's names. The rules
// read the line as if the cursor stood at its end, so refresh_hint drops the hint when the cursor
// is elsewhere or the popup is visible. Within a table, row order decides between entries that
// share a prefix.
struct Signature {
  std::string_view name;
  std::string_view signature;
};

// Parameters must be separated by exactly a comma and one space, because call_hint splits on that
// pair. Row order matters for prefixes: ma finds map before max.
constexpr std::array<Signature, 29> kSignatures = {{
    {"print", "values..."},       {"write", "values..."},        {"write_err", "values..."},
    {"str", "value"},             {"int", "value"},              {"float", "value"},
    {"list", "iterable"},         {"dict", "mapping"},           {"tuple", "iterable"},
    {"set", "iterable"},          {"range", "start, stop, step"}, {"enumerate", "iterable, start"},
    {"zip", "iter1, iter2, ..."}, {"map", "fn, iterable"},       {"filter", "fn, iterable"},
    {"sorted", "iterable, key, reverse"}, {"reversed", "iterable"}, {"len", "obj"},
    {"sum", "iterable, start"},   {"min", "values..."},          {"max", "values..."},
    {"abs", "value"},             {"round", "value, ndigits"},   {"format", "value, spec"},
    {"repr", "obj"},              {"ascii", "obj"},              {"jit", "fn"},
    {"pure", "fn"},               {"cached", "fn"},
}};

struct KeywordTemplate {
  std::string_view keyword;
  std::string_view text;
};

// Each text is appended straight after the completed keyword, so it brings its own leading space
// where one is needed. With elif before else, el is completed by if condition { body }, and els by
// e { body }.
constexpr std::array<KeywordTemplate, 8> kKeywordTemplates = {{
    {"if", " condition { body }"},
    {"elif", " condition { body }"},
    {"else", " { body }"},
    {"while", " condition { body }"},
    {"for", " x in iterable { body }"},
    {"match", " value { case pattern => result }"},
    {"return", " value"},
    {"pragma", "(\"name\", value)"},
}};

// A finished word is not a proper prefix of itself, so a fully typed name never yields an empty
// completion.
bool is_proper_prefix(std::string_view w, std::string_view n) { return n.size() > w.size() && n.starts_with(w); }

std::string_view trim_right_ascii(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\f' || text.back() == '\v'))
    text.remove_suffix(1);
  return text;
}

std::optional<std::string> call_hint(std::string_view line) {
  int depth = 0;
  size_t open = std::string_view::npos;
  // Going backwards, each closing parenthesis cancels one opening one: in max(len(x), the pair
  // after len cancels out and the scan stops at the one after max.
  for (size_t i = line.size(); i > 0; --i) {
    const char c = line[i - 1];
    if (c == ')') {
      ++depth;
    } else if (c == '(') {
      if (depth == 0) {
        open = i - 1;
        break;
      }
      --depth;
    }
  }
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view before = trim_right_ascii(line.substr(0, open));
  if (before.empty()) return std::nullopt;
  const std::string_view name = word_before_cursor(before, before.size()).text;
  if (name.empty()) return std::nullopt;
  size_t index = 0;
  int level = 0;
  // Only commas outside nested brackets advance the parameter: print([1, 2], ends with index 1,
  // because the comma in the list is met at level 1.
  for (size_t i = open + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '(' || c == '[' || c == '{') {
      ++level;
    } else if (c == ')' || c == ']' || c == '}') {
      --level;
    } else if (c == ',' && level == 0) {
      ++index;
    }
  }
  for (const Signature& row : kSignatures) {
    if (row.name != name) continue;
    std::vector<std::string_view> params;
    std::string_view rest = row.signature;
    while (true) {
      const size_t sep = rest.find(", ");
      params.push_back(rest.substr(0, sep));
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 2);
    }
    std::string text;
    // A line ending in range(1, has index 1 and gives stop, step). With more commas than
    // parameters the loop adds nothing and only the closing parenthesis is returned.
    for (size_t k = index; k < params.size(); ++k) {
      if (k > index) text += ", ";
      text += params[k];
    }
    return text + ")";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> hint_for_line(std::string_view line, const std::vector<std::string>& user_names) {
  if (line.empty()) return std::nullopt;
  if (auto text = call_hint(line)) return text;
  const WordBeforeCursor w = word_before_cursor(line, line.size());
  size_t chars = 0;
  // Skipping UTF-8 continuation bytes counts characters, so one two-byte letter stays below the
  // minimum of two.
  for (size_t i = 0; i < w.text.size(); ++i) chars += (static_cast<unsigned char>(w.text[i]) & 0xC0) != 0x80;
  if (chars < 2) return std::nullopt;
  const std::string_view before = trim_right_ascii(line.substr(0, w.start));
  if (before.empty() || before.ends_with(';') || before.ends_with('=') || before.ends_with('{')) {
    for (const KeywordTemplate& row : kKeywordTemplates) {
      if (is_proper_prefix(w.text, row.keyword)) {
        return std::string(row.keyword.substr(w.text.size())) + std::string(row.text);
      }
    }
  }
  for (const Signature& row : kSignatures) {
    if (is_proper_prefix(w.text, row.name)) {
      return std::string(row.name.substr(w.text.size())) + "(" + std::string(row.signature) + ")";
    }
  }
  for (const std::string& name : user_names) {
    if (is_proper_prefix(w.text, name)) return name.substr(w.text.size());
  }
  return std::nullopt;
}

void refresh_hint(ReplApp& app) {
  if (app.popup.visible || !app.input.at_line_end()) {
    app.hint.reset();
    return;
  }
  app.hint = hint_for_line(app.input.line(), app.user_names);
}

}  // namespace velmor::repl
