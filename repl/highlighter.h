// Syntax colouring of one REPL input line: the line is parsed from scratch with the language's
// grammar and every leaf of the tree gets the style of its class (keywords, constants,
// collection types, numbers, strings, builtin names, comments, operators, punctuation). The
// spans always give the line back exactly. Used from the REPL's one thread.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>
#include <tree_sitter/api.h>

#include "repl/styled_text.h"

namespace velmor::repl {

bool is_builtin_name(std::string_view text);

class Highlighter {
 public:
  // Fails with the parsing runtime's reason when it refuses the grammar.
  static tl::expected<Highlighter, std::string> create(const std::array<Rgb, 9>& palette);
  StyledLine highlight_line(std::string_view line) const;
  const std::array<Rgb, 9>& palette() const { return palette_; }

 private:
  struct ParserDeleter {
    void operator()(TSParser* parser) const { ts_parser_delete(parser); }
  };
  Highlighter(TSParser* parser, const std::array<Rgb, 9>& palette) : parser_(parser), palette_(palette) {}
  std::unique_ptr<TSParser, ParserDeleter> parser_;
  std::array<Rgb, 9> palette_;
};

// The reason a parser refuses the language, or nothing when it takes it.
std::optional<std::string> set_language_error(TSParser* parser);

}  // namespace velmor::repl
