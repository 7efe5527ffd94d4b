// The committed generated parser: current with grammar.js, loadable, with the field names that
// consumers read children by.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grammar/grammar_description.h"
#include "grammar/language.h"

namespace velmor::grammar {
namespace {

// Fails when grammar.js was edited but scripts/generate-parser was not run afterwards.
TEST(GeneratedParser, GeneratedFromTheCurrentGrammar) {
  EXPECT_EQ(grammar_js_checksum(), recorded_grammar_js_checksum())
      << "grammar/grammar.js changed since the parser was generated; run scripts/generate-parser";
}

TEST(GeneratedParser, RuntimeAcceptsTheLanguage) {
  TSParser* parser = ts_parser_new();
  EXPECT_TRUE(ts_parser_set_language(parser, tree_sitter_velmor()));
  ts_parser_delete(parser);
}

TEST(GeneratedParser, CarriesTheFieldNames) {
  const TSLanguage* language = tree_sitter_velmor();
  const std::vector<std::string> expected = {
      "attr",        "attribute", "binding",     "body",      "condition",   "consequence",
      "default",     "enum_name", "fields",      "guard",     "handler",     "key",
      "method",      "method_name", "name",      "namespace", "op_symbol",   "return_type",
      "struct_name", "type",      "type_params", "value",     "variant_name"};
  std::vector<std::string> names;
  for (TSFieldId id = 1; id <= ts_language_field_count(language); ++id) {
    names.emplace_back(ts_language_field_name_for_id(language, id));
  }
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace velmor::grammar
