// The grammar description (the generator's JSON form of grammar.js), kept in the library as
// text so the keyword and operator sets can be derived from the grammar actually compiled in.
// The text is exactly the committed src/grammar.json; nothing here parses it.
#pragma once

#include <string_view>

namespace velmor::grammar {

// The whole grammar.json text.
std::string_view grammar_description();

// SHA-256 (hex) of grammar.js as the build saw it, and as scripts/generate-parser recorded
// it in src/grammar.js.sha256 when it last generated the parser. They differ when
// grammar.js was edited without regenerating the parser.
std::string_view grammar_js_checksum();
std::string_view recorded_grammar_js_checksum();

}  // namespace velmor::grammar
