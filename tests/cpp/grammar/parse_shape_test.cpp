// The tree shapes later stages rely on: node kinds, nesting, associativity and fields.
#include <gtest/gtest.h>

#include "parse_helpers.h"

namespace velmor::grammar_test {
namespace {

// Parses short sources and compares the outline of the whole tree as text, so a renamed node, a
// changed nesting level or a moved field label fails the test. The table drives the first test,
// where a source is paired with the exact outline it must give. The second test instead compares
// the outlines of differently separated sources with each other, and the last one looks at the
// tree's error flag.
struct ShapeCase {
  const char* source;
  const char* outline;
};

// The outlines list named nodes only, so brackets, commas and keywords leave no trace unless the
// grammar wraps them in a named node, as it does for comp_op. Two shapes are easy to confuse: "2
// ** 3 ** 2" nests to the right, as 2 ** (3 ** 2), while "a < b <= c" stays one flat comparison
// with three operands and two operators. Adjacent string literals are joined, so the space before
// a line break in an outline is part of the expected text.
constexpr ShapeCase kShapes[] = {
    {"a < b <= c",
     "(source_file (statement (comparison (identifier) (comp_op) (identifier) (comp_op) "
     "(identifier))))"},
    {"a not in b", "(source_file (statement (comparison (identifier) (comp_op) (identifier))))"},
    {"2 ** 3 ** 2",
     "(source_file (statement (exponent (literal (number (integer))) (exponent (literal (number "
     "(integer))) (literal (number (integer)))))))"},
    {"2 ** -1",
     "(source_file (statement (exponent (literal (number (integer))) (unary (unary_op) (literal "
     "(number (integer)))))))"},
    {"list(1, 2)",
     "(source_file (statement (list_literal (collection_items (collection_item (literal (number "
     "(integer)))) (collection_item (literal (number (integer))))))))"},
    {"dict(a=1)",
     "(source_file (statement (dict_literal (dict_items (dict_kwarg key: (identifier) value: "
     "(literal (number (integer))))))))"},
    {"dict(pairs)", "(source_file (statement (dict_literal (dict_from_iterable (identifier)))))"},
    {"x.[1:2]",
     "(source_file (statement (chained (identifier) (fullslice (slice_range (literal (number "
     "(integer))) (literal (number (integer))))))))"},
    {"x.[+ 1]",
     "(source_file (statement (chained (identifier) (broadcast (broadcast_op (broadcast_binary "
     "(bcast_op) (literal (number (integer)))))))))"},
    {"x.name(1)",
     "(source_file (statement (chained (identifier) (callattr method: (identifier) (arguments "
     "(args (literal (number (integer)))))))))"},
    {"x.name", "(source_file (statement (chained (identifier) (getattr attribute: (identifier)))))"},
    {"None", "(source_file (statement (literal (none))))"},
    {"none", "(source_file (statement (identifier)))"},
    {"True; False", "(source_file (statement (literal (true))) (statement (literal (false))))"},
    {"break", "(source_file (statement (break_stmt)))"},
    {"match v { _ => {1} }",
     "(source_file (statement (match_expr value: (identifier) (match_case (pattern (pattern_or "
     "(pattern_wildcard))) (block (statement (literal (number (integer)))))))))"},
    // An argument list after ~> or ~~ is the argument form, even with one parenthesised name.
    {"~>(f)", "(source_file (statement (nd_map (arguments (args (identifier))))))"},
    {"~>(xs, f)", "(source_file (statement (nd_map (arguments (args (identifier) (identifier))))))"},
    {"~> f", "(source_file (statement (nd_map (identifier))))"},
    {"~~(f)", "(source_file (statement (nd_recursion (arguments (args (identifier))))))"},
    // A star argument, and a literal pattern with a minus sign.
    {"f(1, *xs, k=2)",
     "(source_file (statement (call (identifier) (arguments (args_kwargs (literal (number (integer))) "
     "(arg_spread value: (identifier)) (kwarg key: (identifier) value: (literal (number (integer)))))))))"},
    {"f((*r) => { r })",
     "(source_file (statement (call (identifier) (arguments (args (lambda_expr (lambda_params "
     "(variadic_param name: (identifier))) (block (statement (identifier)))))))))"},
    {"match v { -1 | (-2.5, y) => {1} }",
     "(source_file (statement (match_expr value: (identifier) (match_case (pattern (pattern_or "
     "(pattern_literal (number (integer))) (pattern_tuple (pattern_items (pattern_literal (number "
     "(float))) (pattern_var (identifier)))))) (block (statement (literal (number (integer)))))))))"},
    {"x = 1 # note",
     "(source_file (statement (assignment (lvalue (unpack_target (identifier))) (literal (number "
     "(integer))))) (comment))"},
    {"x = 1; y = 2;\n\n",
     "(source_file (statement (assignment (lvalue (unpack_target (identifier))) (literal (number "
     "(integer))))) (statement (assignment (lvalue (unpack_target (identifier))) (literal (number "
     "(integer))))))"},
};

TEST(ParseShape, SourcesGiveTheExpectedTrees) {
  for (const ShapeCase& c : kShapes) {
    // Tree owns the parse result, so it is deleted at the end of each round.
    Tree tree = parse(c.source);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The source is added
    // to the message because an outline does not show operators or names.
    EXPECT_EQ(outline(tree), c.outline) << "source: " << c.source;
  }
}

TEST(ParseShape, LineBreaksAndSemicolonsSeparateAlike) {
  EXPECT_EQ(outline(parse("x = 1; y = 2")), outline(parse("x = 1\ny = 2")));
  // Leading and trailing blank lines and the empty statement between the two semicolons must add
  // no node.
  EXPECT_EQ(outline(parse("\n\nx = 1;;\n\ny = 2\n\n")), outline(parse("x = 1\ny = 2")));
}

TEST(ParseShape, NonAsciiIdentifierIsAnError) {
  // The two bytes are the UTF-8 form of one accented letter, written as escapes to keep this
  // source ASCII.
  Tree tree = parse("\xC3\xA9 = 1");
  // The parser still returns a tree for bad input, so the error flag on the root has to be asked
  // for.
  EXPECT_TRUE(ts_node_has_error(ts_tree_root_node(tree.get())));
}

}  // namespace
}  // namespace velmor::grammar_test
