// Reading annotations, the type relations, inference, and the scopes of the analyzer walk.
#include <gtest/gtest.h>

#include "core/semantic/analyzer_walk.h"
#include "core/semantic/annotation_types.h"
#include "core/semantic/ir_visitors.h"
#include "core/semantic/type_inference.h"
#include "core/semantic/type_relations.h"
#include "definition_builders.h"

namespace velmor::semantic::test {
namespace {

using T = StaticType;
using K = StaticTypeKind;

// Reads annotations with one analyzer before and after it has walked some definitions, because
// names such as Color mean nothing until then.
TEST(StaticTypes, ReadAnnotation) {
  SemanticAnalyzer analyzer = new_semantic_analyzer();
  // An unknown member makes the whole union unknown, as in "int | Foo", while repeated members
  // collapse to one. A missing dict value type is filled with "?". Bare "list" and "dict" are
  // unknown but bare "tuple" is a type, and "INT" shows that case matters.
  const std::pair<const char*, const char*> before_definitions[] = {
      {"int | str", "int | str"},
      {"int | int", "int"},
      {"int | Foo", "?"},
      {"  float ", "float"},
      {"None", "None"},
      {"list", "?"},
      {"dict", "?"},
      {"list[int]", "list[int]"},
      {"set[list[str]]", "set[list[str]]"},
      {"tuple", "tuple"},
      {"tuple[int, str]", "tuple[int, str]"},
      {"dict[str]", "dict[str, ?]"},
      {"(int, str) -> bool", "(int, str) -> bool"},
      {"(int) -> int | str", "(int) -> int | str"},
      {"Result[int]", "?"},
      {"Color", "?"},
      {"INT", "?"},
  };
  for (const auto& [annotation, expected] : before_definitions) {
    EXPECT_EQ(static_type_text(read_annotation(analyzer, annotation)), expected) << annotation;
  }
  EXPECT_TRUE(read_annotation(analyzer, "tuple").is(K::Tuple));

  // The walk records the enum, union and struct in the analyzer. It must run between the two
  // tables, or the second would get unknown types as the first did.
  analyze_node(analyzer, prog(enum_def("Color", {"Red"}), union_def("Result", {"T"}, {{"Ok", {{"v", "T"}}}}),
                              struct_def("Point", 0, 0, field("x", "int"))));
  // These rows compare types instead of text, so Color must be an enum type and not merely print
  // as "Color". A union named without arguments gets an empty argument list.
  const std::pair<const char*, T> after_definitions[] = {
      {"Result[int]", T::union_instance("Result", {T::of(K::Int)})},
      {"Result", T::union_instance("Result", {})},
      {"Color", T::enum_type("Color")},
      {"Point | None", T::union_of({T::struct_type("Point"), T::of(K::NoneType)})},
  };
  for (const auto& [annotation, expected] : after_definitions) {
    EXPECT_EQ(read_annotation(analyzer, annotation), expected) << annotation;
  }
  // An unreadable entry becomes Unknown instead of being dropped, so the result has one type for
  // each text, in the same order.
  std::vector<std::string_view> texts = {"int", "nope"};
  EXPECT_EQ(read_annotation_list(analyzer, texts), (std::vector<T>{T::of(K::Int), T::of(K::Unknown)}));
}

TEST(StaticTypes, Relations) {
  const T i = T::of(K::Int), f = T::of(K::Float), b = T::of(K::Bool), s = T::of(K::Str), u = T::of(K::Unknown);
  // The first argument is the expected type and the second the one offered: a bool fits where an
  // int is wanted, and an int where a float is wanted, but not the reverse.
  EXPECT_TRUE(is_subtype(i, b));
  EXPECT_TRUE(is_subtype(f, i));
  EXPECT_FALSE(is_subtype(i, f));
  EXPECT_TRUE(is_subtype(T::union_of({i, s}), b));
  // An offered union must fit as a whole, and its str member does not fit int.
  EXPECT_FALSE(is_subtype(i, T::union_of({i, s})));
  // Callables: contravariant parameters, covariant result.
  EXPECT_TRUE(is_subtype(T::callable({i}, f), T::callable({f}, i)));
  // The expected function may be called with a float, but the offered one takes only an int.
  EXPECT_FALSE(is_subtype(T::callable({f}, f), T::callable({i}, f)));

  // A literal's elements may be subtypes, a variable's must match.
  EXPECT_TRUE(is_assignable(T::list(i), T::list(b), true));
  // The last argument says whether the value is a literal. With false, list[bool] is refused where
  // list[int] is wanted, though bool alone fits int.
  EXPECT_FALSE(is_assignable(T::list(i), T::list(b), false));
  EXPECT_TRUE(is_assignable(T::list(T::list(i)), T::list(T::list(b)), true));
  EXPECT_TRUE(is_assignable(T::dict(s, i), T::dict(u, b), true));
  EXPECT_TRUE(is_assignable(T::tuple({i, s}), T::tuple({b, s}), true));
  EXPECT_FALSE(types_compatible(T::list(i), T::list(b)));
  // A union instance without arguments is compatible with one that has them.
  EXPECT_TRUE(types_compatible(T::union_instance("R", {}), T::union_instance("R", {i})));

  // What is not known never makes a check fail, however deep it sits.
  EXPECT_TRUE(is_subtype(T::tuple({i, s}), T::tuple({i, u})));
  EXPECT_TRUE(is_subtype(T::union_instance("R", {i}), T::union_instance("R", {u})));
  EXPECT_TRUE(is_subtype(T::callable({i}, i), T::callable({u}, u)));

  // Never adds nothing to a join, so the other side comes through unchanged.
  EXPECT_EQ(join_types(T::of(K::Never), i), i);
  // A join does not widen: an int fits a float, yet the two join to Unknown.
  EXPECT_EQ(join_types(i, f), u);
  EXPECT_EQ(join_types(T::list(i), T::list(s)), T::list(u));
  // Tuples of different lengths cannot be joined place by place, so only the fact that it is a
  // tuple survives. Union instances with unequal argument counts lose their arguments in the same
  // way.
  EXPECT_EQ(join_types(T::tuple({i}), T::tuple({i, i})), T::any_tuple());
  EXPECT_EQ(join_types(T::union_instance("R", {i}), T::union_instance("R", {i, s})), T::union_instance("R", {}));
  EXPECT_EQ(join_types(T::callable({i}, b), T::callable({i}, s)), T::callable({i}, u));
  std::vector<T> left = {i, s, b}, right = {i, i, b};
  // The bounds are half open: index 1 joins str with int to Unknown, index 2 joins bool with bool
  // to bool, and index 0 is left out.
  EXPECT_EQ(join_type_lists(left, right, 1, 3), (std::vector<T>{u, b}));
}

TEST(StaticTypes, InferenceOfLiteralsAndLambdas) {
  SemanticAnalyzer analyzer = new_semantic_analyzer();
  // "none" here means that nothing was inferred. It differs from "?", an unknown type inside a
  // known shape, and from "None", the text of the None type.
  auto text_of = [&](const IR& node) {
    std::optional<T> t = infer_type(analyzer, node);
    return t ? static_type_text(*t) : std::string("none");
  };
  EXPECT_EQ(text_of(list_literal()), "list");
  // Elements of different types leave a bare list, just as an empty literal does, whereas a tuple
  // keeps a type for each place.
  EXPECT_EQ(text_of(list_literal(i64(1), str("a"))), "list");
  EXPECT_EQ(text_of(list_literal(i64(1), i64(2))), "list[int]");
  EXPECT_EQ(text_of(tuple_literal(i64(1), str("a"))), "tuple[int, str]");
  EXPECT_EQ(text_of(tuple_literal(i64(1), ref("unknown"))), "tuple[int, ?]");
  EXPECT_EQ(text_of(lambda(params(param("x", "int")), block())), "(int) -> ?");
  // An unannotated parameter as the transforms build it: (name, None, None).
  EXPECT_EQ(text_of(typed_lambda(params(param("x", "int"), tup(str("y"), none(), none())), block(), "str", 0, 0)),
            "(int, ?) -> str");
  // A default value or a rest parameter leaves the lambda with no inferred type at all, not even a
  // partly unknown one.
  EXPECT_EQ(text_of(lambda(params(param_default("x", i64(1), "int")), block())), "none");
  EXPECT_EQ(text_of(lambda(params(rest_param("xs")), block())), "none");
  EXPECT_EQ(text_of(id("x")), "none");
  // An element without an inferred type becomes Unknown, which keeps the later elements in their
  // places.
  EXPECT_EQ(element_types(nodes(i64(1), id("x")), analyzer), (std::vector<T>{T::of(K::Int), T::of(K::Unknown)}));

  // Union constructors infer their type arguments from the fields typed by a type parameter.
  analyze_node(analyzer, prog(union_def("Pair", {"A", "B"}, {{"Both", {{"a", "A"}, {"b", "B"}}}, {"Left", {{"a", "A"}}}}),
                              struct_def("Point", 0, 0, field("x", "int")), assign("p", call(ref("Point"), i64(1)))));
  // Field a has type A and receives an int, and field b has type B and receives a str, which gives
  // Pair[int, str].
  EXPECT_EQ(text_of(call(get_attr("Pair", "Both"), i64(1), str("s"))), "Pair[int, str]");
  // Left has no field of type B, so nothing fixes B and it stays "?".
  EXPECT_EQ(text_of(call(get_attr("Pair", "Left"), f64(1.0))), "Pair[float, ?]");
  // The walk has typed p from the call to Point, so the field's declared type can be looked up.
  EXPECT_EQ(text_of(get_attr("p", "x")), "int");
  EXPECT_EQ(text_of(get_attr("p", "nope")), "none");
}

// The types the walk keeps for top-level names after `program`.
std::string type_after(const IR& program, const std::string& name) {
  // A new analyzer for each call keeps one program's types from leaking into the next check. A
  // name missing from type_env is reported as "none".
  SemanticAnalyzer analyzer = new_semantic_analyzer();
  analyze_node(analyzer, program);
  auto found = analyzer.type_env.find(name);
  return found == analyzer.type_env.end() ? "none" : static_type_text(found->second);
}

TEST(StaticTypes, BranchesMergeWhatEveryPathAgreesOn) {
  // Without an else, the path that skips the branch counts too; here it also holds an int, so the
  // type survives.
  EXPECT_EQ(type_after(prog(assign("x", i64(0)), if_(ref("c"), block(assign("x", i64(1))))), "x"), "int");
  // On the skipping path x has no type, so the branch's int cannot be kept.
  EXPECT_EQ(type_after(prog(if_(ref("c"), block(assign("x", i64(1))))), "x"), "none");
  EXPECT_EQ(type_after(prog(if_else(ref("c"), block(assign("x", i64(1))), block(assign("x", i64(2))))), "x"), "int");
  // The two branches disagree, and the name is dropped instead of being widened to float.
  EXPECT_EQ(type_after(prog(if_else(ref("c"), block(assign("x", i64(1))), block(assign("x", f64(1.5))))), "x"), "none");
  // The loop body may not run at all, so x is either the int from before or the list from inside,
  // and the type is given up.
  EXPECT_EQ(type_after(prog(assign("x", i64(0)), op(IROpCode::OpWhile, ref("c"), block(assign("x", list_literal())))),
                       "x"),
            "none");
  // The loop target is hidden inside and after the loop.
  EXPECT_EQ(type_after(prog(assign("x", i64(0)), op(IROpCode::OpFor, tup(ref("x")), ref("xs"), block())), "x"), "none");
  // Every match case assigns the same type.
  EXPECT_EQ(type_after(prog(match(ref("s"), case_(wildcard(), none(), assign("y", str("a"))),
                                  case_(ir::make_pattern_var("y"), none(), assign("z", i64(1))))),
                       "y"),
            "none");
  // Both cases leave y a str. In the check above, one case binds y through its pattern to a value
  // of unknown type, so nothing can be kept.
  EXPECT_EQ(type_after(prog(match(ref("s"), case_(wildcard(), none(), assign("y", str("a"))),
                                  case_(wildcard(), none(), assign("y", str("b"))))),
                       "y"),
            "str");
}

TEST(StaticTypes, ScopesForgetWhatTheyDefine) {
  SemanticAnalyzer analyzer = new_semantic_analyzer();
  // The function reuses the name "outer" as a str parameter and defines a struct, an enum and a
  // union; the if branch defines one more enum.
  analyze_node(analyzer, prog(assign("outer", i64(1)),
                              lambda(params(param("outer", "str")),
                                     block(assign("local", i64(2)), struct_def("Inner", 0, 0, field("x", "int")),
                                           enum_def("E", {"A"}), union_def("U", {}, {{"V", {}}}))),
                              if_(ref("c"), block(enum_def("InBranch", {"A"})))));
  // The parameter's str held only inside the function, and the outer int is back afterwards.
  EXPECT_EQ(static_type_text(analyzer.type_env.at("outer")), "int");
  EXPECT_FALSE(analyzer.type_env.contains("local"));
  EXPECT_FALSE(analyzer.struct_fields.contains("Inner"));
  EXPECT_FALSE(analyzer.enum_variants.contains("E"));
  EXPECT_FALSE(analyzer.union_variants.contains("U"));
  // A union is recorded in two tables, and both have to forget it.
  EXPECT_FALSE(analyzer.union_defs.contains("U"));
  // A branch forgets its definitions as a function does, even though no parameters or new function
  // are involved.
  EXPECT_FALSE(analyzer.enum_variants.contains("InBranch"));
}

TEST(StaticTypes, RebindingForgetsTheOldType) {
  // x is an int outside; k(x) inside the function checks x against str. Unpacking and a rest
  // parameter rebind x to a value whose type is not followed, so the stale int must not be
  // reported.
  auto errors_of = [](IR extra_param, IR statement) {
    SemanticAnalyzer analyzer = new_semantic_analyzer();
    // k wants a str, so the call yields one diagnostic as long as x is still believed to be the
    // outer int.
    analyze_node(analyzer, prog(assign("x", i64(1)),
                                lambda(params(param("k", "(str) -> None"), std::move(extra_param)),
                                       block(std::move(statement), call(ref("k"), ref("x"))))));
    return analyzer.diagnostics.size();
  };
  // The control case: nothing rebinds x, so the error must appear. Without it, the zeros below
  // would also pass if the check never ran.
  EXPECT_EQ(errors_of(param("unused"), none()), 1u);
  EXPECT_EQ(errors_of(param("unused"), op(IROpCode::SetLocals, tup(ref("x"), ref("y")), ref("pair"), boolean(true))), 0u);
  EXPECT_EQ(errors_of(rest_param("x"), none()), 0u);
}

}  // namespace
}  // namespace velmor::semantic::test
