// The unified compiler's readers over both node sources, and its parameter-list decoding.
#include <gtest/gtest.h>

#include <Python.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/compiler/compiler_input.h"
#include "runtime/compiler/literal_constants.h"
#include "runtime/ir/op_object.h"
#include "runtime/ir/ref_object.h"
#include "runtime/value/value.h"
#include "tests/cpp/compiler/unified_support.h"

namespace velmor::compiler {
namespace {

using namespace velmor::ir;
using vm::PyRef;
using test::op;
using test::nodes;

// Evaluates one Python expression in a fresh globals dict, so names bound by one call do not reach
// the next. When evaluation fails, the error is printed, which also clears it, and an empty
// reference comes back. The interpreter must already be running.
PyRef py(const char* expression) {
  PyRef globals = PyRef::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals.get(), "Op", reinterpret_cast<PyObject*>(op_type_object()));
  PyDict_SetItemString(globals.get(), "Ref", reinterpret_cast<PyObject*>(ref_type_object()));
  // PyRun_SimpleString executes in __main__, not in the globals built here, so the class has to be
  // fetched from that module afterwards. Each call defines the class anew, so Identifier objects
  // from two calls have different types.
  PyRun_SimpleString("class Identifier:\n    def __init__(self, name): self.name = name\n");
  // PyImport_AddModule returns a borrowed reference, hence borrow; steal would drop a count this
  // function does not own.
  PyRef main = PyRef::borrow(PyImport_AddModule("__main__"));
  PyDict_SetItemString(globals.get(), "Identifier", PyObject_GetAttrString(main.get(), "Identifier"));
  PyRef result = PyRef::steal(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
  if (!result) PyErr_Print();
  return result;
}

// Gives str() of the exception value. The UTF-8 buffer belongs to the str object, so it is copied
// into the returned string before that object is released.
std::string error_text(const vm::PyError& e) {
  PyRef text = PyRef::steal(PyObject_Str(e.value()));
  return PyUnicode_AsUTF8(text.get());
}

// A node from make_call keeps its callee outside the indexed children: asking for child 0 is a
// TypeError, yet listing the children succeeds with an empty list. An Op is indexable, so a bad
// index there is an IndexError instead.
TEST(CompilerInput, NativeChildrenAndTheirErrors) {
  CallNode c;
  c.func = make_ref("f");
  IR call = make_call(std::move(c));
  auto none = node_child(NodeRef::of(call), 0);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().matches(PyExc_TypeError));
  EXPECT_EQ(error_text(none.error()), "node is not indexable");
  EXPECT_TRUE(node_children(NodeRef::of(call))->empty());

  IR add = op(IROpCode::Add, nodes(make_int(1), make_int(2)));
  auto past = node_child(NodeRef::of(add), 2);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().matches(PyExc_IndexError));
  EXPECT_EQ(error_text(past.error()), "index 2 out of range (len 2)");
  EXPECT_EQ(node_child(NodeRef::of(add), 1)->ir().int_value(), 2);
}

// The two sources differ on lists: the native list node adds no name, so "d" is absent, while the
// Python list is descended into. The Python int 5 is skipped without an error.
TEST(CompilerInput, TargetNamesOfBothSources) {
  IR target = make_tuple(nodes(make_ref("a"), make_tuple(nodes(make_ref("b"), make_identifier("c"))),
                               make_list(nodes(make_ref("d")))));
  EXPECT_EQ(*target_names(NodeRef::of(target)), (std::vector<std::string>{"a", "b", "c"}));
  PyRef python = py("('a', ('b', Ref('c')), ['d'], Identifier('e'), 5)");
  EXPECT_EQ(*target_names(NodeRef::of(std::move(python))), (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  // Every name of a target nested deeper than recursion should go, in order: (n0, (n1, (…))).
  constexpr int kDepth = 1500;
  std::vector<std::string> expected;
  for (int i = 0; i <= kDepth; ++i) expected.push_back("n" + std::to_string(i));
  // Built from the inside out: it starts as the last name, n1500, the first pass wraps it as
  // (n1499, n1500), and the final pass puts n0 outermost. That makes 1501 names.
  IR deep = make_ref(expected.back());
  PyRef deep_py = PyRef::steal(PyUnicode_FromString(expected.back().c_str()));
  for (int i = kDepth - 1; i >= 0; --i) {
    deep = make_tuple(nodes(make_ref(expected[i]), std::move(deep)));
    // PyTuple_Pack takes its own references to both items, so the temporary string and the
    // previous deep_py can be released once the new tuple exists.
    deep_py = PyRef::steal(PyTuple_Pack(2, PyRef::steal(PyUnicode_FromString(expected[i].c_str())).get(), deep_py.get()));
  }
  EXPECT_EQ(*target_names(NodeRef::of(deep)), expected);
  EXPECT_EQ(*target_names(NodeRef::of(std::move(deep_py))), expected);
}

TEST(CompilerInput, ConstructQuestions) {
  // A method call needs a str name; a Ref in its place is the plain call form.
  EXPECT_FALSE(method_call_parts(NodeRef::of(py("Op(22, (Ref('o'), Ref('m')))"))));
  auto parts = method_call_parts(NodeRef::of(py("Op(22, (Ref('o'), 'm'))")));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->second, "m");
  // On the native side the method name is a string node, the counterpart of the Python str.
  IR native_parts = op(IROpCode::GetAttr, nodes(make_ref("o"), make_string("m")));
  EXPECT_EQ(method_call_parts(NodeRef::of(native_parts))->second, "m");

  // range(): a native Call with no argument is one, an Op with only the callee is not; in Python
  // the callee must be a Ref.
  CallNode c;
  c.func = make_identifier("range");
  IR no_args = make_call(std::move(c));
  EXPECT_TRUE(is_range_call(NodeRef::of(no_args)));
  EXPECT_FALSE(is_range_call(NodeRef::of(op(IROpCode::Call, nodes(make_ref("range"))))));
  EXPECT_TRUE(is_range_call(NodeRef::of(py("Op(61, (Ref('range'), 3))"))));
  EXPECT_FALSE(is_range_call(NodeRef::of(py("Op(61, (Identifier('range'), 3))"))));
  // The callee is not counted: three operands give two arguments.
  EXPECT_EQ(range_call_args(NodeRef::of(py("Op(61, (Ref('range'), 3, 4))")))->size(), 2u);

  EXPECT_EQ(negative_int_literal(NodeRef::of(op(IROpCode::Neg, nodes(make_int(3))))), -3);
  EXPECT_EQ(negative_int_literal(NodeRef::of(py("Op(7, (5,))"))), -5);
  // An operand that is not an integer yields no value.
  EXPECT_FALSE(negative_int_literal(NodeRef::of(py("Op(7, ('x',))"))));

  IR pure_call = op(IROpCode::Call, nodes(make_ref("pure"), op(IROpCode::OpLambda, {})));
  EXPECT_TRUE(is_pure_lambda_call(NodeRef::of(pure_call)));
  EXPECT_TRUE(is_op(*pure_lambda_arg(NodeRef::of(pure_call)), IROpCode::OpLambda));
  // Unlike range, the Python form accepts a plain str as the callee here.
  EXPECT_TRUE(is_pure_lambda_call(NodeRef::of(py("Op(61, ('pure', Op(62)))"))));
}

// A target of several elements needs a pattern as soon as one element is itself a tuple or, in
// Python, a list; a flat tuple of names does not.
TEST(CompilerInput, PatternTargets) {
  IR star = make_tuple(nodes(make_tuple(nodes(make_string("*"), make_ref("r")))));
  EXPECT_FALSE(*target_needs_pattern(NodeRef::of(star)));  // one element: examined through it
  IR nested = make_tuple(nodes(make_ref("a"), make_tuple(nodes(make_ref("b")))));
  EXPECT_TRUE(*target_needs_pattern(NodeRef::of(nested)));
  IR flat = make_tuple(nodes(make_ref("a"), make_ref("b")));
  EXPECT_FALSE(*target_needs_pattern(NodeRef::of(flat)));
  EXPECT_TRUE(*target_needs_pattern(NodeRef::of(py("('a', ('*', 'r'))"))));
  EXPECT_TRUE(*target_needs_pattern(NodeRef::of(py("('a', [Ref('b')])"))));
  EXPECT_FALSE(*target_needs_pattern(NodeRef::of(py("('a', 'b')"))));
  // The size tells the two tuples apart: the outer one has one element, the unwrapped one has two.
  auto unwrapped = unwrap_single_tuple(NodeRef::of(py("(('a', 'b'),)")));
  EXPECT_EQ(PyTuple_GET_SIZE(unwrapped->py()), 2);
}

// A missing key is a successful lookup with an empty result, so the outer result and the inner
// value are checked separately. A default-made KwargsRef behaves like a source with no keys.
TEST(CompilerInput, KeywordSources) {
  PyRef dict = py("{'names': ('a',), 'x': 1}");
  KwargsRef python = KwargsRef::of_dict(dict.get());
  EXPECT_TRUE(*kwarg_get(python, "names"));
  EXPECT_FALSE(*kwarg_get(python, "other"));
  EXPECT_EQ(kwargs_items(python)->size(), 2u);
  // A key that is not a str makes listing the items fail.
  PyRef bad = py("{1: 2}");
  EXPECT_FALSE(kwargs_items(KwargsRef::of_dict(bad.get())));
  EXPECT_FALSE(*kwarg_get(KwargsRef(), "names"));
}

TEST(ParamList, EntryForms) {
  // The starred pair is stored under its bare name, with its position in vararg_idx. With no
  // default in the list, defaults stays empty rather than being filled with markers.
  PyRef params = py("('a', ('*', 'rest'))");
  auto parsed = parse_param_list(NodeRef::of(std::move(params)));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->names, (std::vector<std::string>{"a", "rest"}));
  EXPECT_EQ(parsed->vararg_idx, 1);
  EXPECT_TRUE(parsed->defaults.empty());

  // Tuples here read as name, default, annotation. The last entry has three elements, so it is an
  // ordinary parameter named "*" whose default is the node r, and vararg_idx stays -1.
  IR native = make_list(nodes(make_tuple(nodes(make_ref("a"), make_int(1))),
                              make_tuple(nodes(make_ref("b"), make_int(2), make_string("int"))),
                              make_int(7),  // no name text: dropped
                              make_tuple(nodes(make_string("*"), make_ref("r"), make_string("str")))));
  parsed = parse_param_list(NodeRef::of(native));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->names, (std::vector<std::string>{"a", "b", "*"}));
  // Defaults line up with the names that were kept: four entries minus the dropped 7 leave three.
  ASSERT_EQ(parsed->defaults.size(), 3u);
  EXPECT_EQ(parsed->defaults[0].get(), vm::small_int(1));
  // A name node is no literal: the callee computes it.
  EXPECT_EQ(parsed->defaults[2].get(), vm::kUnboundMarker);
  // default_exprs runs parallel to defaults: a literal leaves its slot empty, while a computed
  // default keeps its node there and the unbound marker in defaults.
  ASSERT_EQ(parsed->default_exprs.size(), 3u);
  EXPECT_FALSE(parsed->default_exprs[0]);
  ASSERT_TRUE(parsed->default_exprs[2]);
  EXPECT_TRUE(parsed->default_exprs[2]->ir().is(IRKind::Ref));
  EXPECT_EQ(parsed->annotations[0], vm::TypeAnnotation::unknown());
  EXPECT_EQ(parsed->annotations[1], vm::TypeAnnotation::builtin(0));
  EXPECT_EQ(parsed->vararg_idx, -1);
  EXPECT_TRUE(parse_param_list(NodeRef::of(make_list({})))->names.empty());
}

TEST(ParamList, LiteralDefaults) {
  // The boundary of the inline integer: 2^46 - 1 still equals a small int, and one more becomes a
  // BigInt.
  EXPECT_EQ(ir_literal_to_value(NodeRef::of(make_int((int64_t{1} << 46) - 1))).get(),
            vm::small_int((int64_t{1} << 46) - 1));
  EXPECT_TRUE(ir_literal_to_value(NodeRef::of(make_int(int64_t{1} << 46))).get().is(vm::Tag::BigInt));
  double nan = 0;
  // A quiet NaN with extra payload bits. The bits are compared because a NaN never equals itself,
  // and they must come out as the one canonical pattern.
  const uint64_t quiet = 0x7FF8000000000123ULL;
  std::memcpy(&nan, &quiet, sizeof nan);
  EXPECT_EQ(ir_literal_to_value(NodeRef::of(make_float(nan))).get().bits, kCanonicalNaN);
  // Each of these converts to nil, so the result alone does not tell a None literal from a node
  // the function does not convert. Neg of 1 is among them, although negative_int_literal does read
  // that form.
  NodeList others;
  others.push_back(make_none());
  others.push_back(make_big_int("12"));
  others.push_back(make_bytes({1}));
  others.push_back(op(IROpCode::Neg, nodes(make_int(1))));
  for (const IR& other : others) {
    EXPECT_EQ(ir_literal_to_value(NodeRef::of(other)).get(), vm::kNil);
  }
}

}  // namespace
}  // namespace velmor::compiler
