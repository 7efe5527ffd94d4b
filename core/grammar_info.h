// GrammarInfo: the language's keywords, operators and block keywords, derived once per process
// from the grammar description compiled into the program, so that tools which must know the
// words without parsing (REPL highlighter and completer, continuation test, syntax-error hints,
// linter) never keep lists of their own that drift from the grammar.
//
// The record is built on first use and never changed or freed afterwards; readers need no lock.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace velmor::grammar {

struct GrammarInfo {
  // Every set iterates in ascending byte order; std::less<> allows string_view lookups.
  using WordSet = std::set<std::string, std::less<>>;

  WordSet keywords;        // alphabetic literal tokens of two or more characters
  WordSet operators;       // short non-alphabetic literal tokens that are operators
  WordSet block_keywords;  // alphabetic tokens that open a construct with a body
};

// Returns the process-wide record, building it on the first call. Safe when several threads
// make the first call at once: exactly one builds, the others wait for it.
const GrammarInfo& ensure_grammar_info();

// Derives the sets from a grammar description text. A text that is not JSON, not an object or
// has no "rules" member gives three empty sets; that is not an error.
GrammarInfo build_grammar_info(std::string_view description);

}  // namespace velmor::grammar
