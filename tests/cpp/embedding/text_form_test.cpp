// Text forms of runtime enum values: the shared rendering rule and the VMError form.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/enum_text_form.h"
#include "runtime/value/text/vm_error_text_form.h"

namespace velmor::embedding {
namespace {

TEST(EnumTextForm, PayloadPieces) {
  // Both strings are built when the table is, so the loop at the end does nothing but compare.
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {core::quoted_text_form("bad"), "\"bad\""},
      {core::quoted_text_form("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\""},
      {core::quoted_text_form("é"), "\"é\""},
      {core::float_text_form(1.0), "1.0"},
      {core::float_text_form(1.5), "1.5"},
      {core::float_text_form(-0.0), "-0.0"},
      {core::float_text_form(0.1), "0.1"},
      {core::float_text_form(std::numeric_limits<double>::infinity()), "inf"},
      {core::bool_text_form(true), "true"},
      {core::int_text_form(-7), "-7"},
      {core::sequence_text_form({}), "[]"},
      {core::pair_text_form("\"x\"", "Int(1)"), "(\"x\", Int(1))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EnumTextForm, VariantShapes) {
  // Payload pieces arrive already rendered, and the variant helper adds the name, parentheses and
  // separators. A text therefore has to be quoted by the caller first.
  EXPECT_EQ(core::tuple_variant_text_form("Err", {core::quoted_text_form("bad")}), "Err(\"bad\")");
  EXPECT_EQ(core::tuple_variant_text_form("GuardNameValue", {core::quoted_text_form("x"), core::int_text_form(5)}),
            "GuardNameValue(\"x\", 5)");
  EXPECT_EQ(core::struct_variant_text_form("CallPure", {{"func_id", "4"}, {"num_args", "2"}}),
            "CallPure { func_id: 4, num_args: 2 }");
  // A frozen struct value, nested by the same rule.
  const std::string field = core::pair_text_form(core::quoted_text_form("x"), core::tuple_variant_text_form("Int", {"1"}));
  // Built from the inside out: the pair gives ("x", Int(1)), the sequence wraps it in brackets,
  // and the struct form puts the field name in front.
  EXPECT_EQ(core::struct_variant_text_form("Struct", {{"type_name", core::quoted_text_form("P")},
                                                      {"shape_sig", core::unsigned_text_form(42)},
                                                      {"fields", core::sequence_text_form({field})}}),
            "Struct { type_name: \"P\", shape_sig: 42, fields: [(\"x\", Int(1))] }");
}

TEST(VmErrorTextForm, EveryShapeOfPayload) {
  EXPECT_EQ(vm_error_text_form(vm::VMError::exit(3)), "Exit(3)");
  // A kind without a payload renders as its bare name, with no empty parentheses.
  EXPECT_EQ(vm_error_text_form(vm::VMError(vm::VMErrorKind::StackUnderflow)), "StackUnderflow");
  EXPECT_EQ(vm_error_text_form(vm::VMError(vm::VMErrorKind::FrameOverflow)), "FrameOverflow");
  EXPECT_EQ(vm_error_text_form(vm::VMError::name_error("name 'x' is not defined")),
            "NameError(\"name 'x' is not defined\")");
  // Messages follow the quoting rule too: double quotes inside them are escaped, while the single
  // quotes of the name error above stay as they are.
  EXPECT_EQ(vm_error_text_form(vm::VMError::value_error("say \"hi\"")), "ValueError(\"say \\\"hi\\\"\")");
  // Here a struct form is nested in a tuple form, and the mro keeps its order.
  EXPECT_EQ(vm_error_text_form(vm::VMError::user_exception("Oops", "m", {"Oops", "Exception"})),
            "UserException(ExceptionInfo { type_name: \"Oops\", message: \"m\", mro: [\"Oops\", \"Exception\"] })");
  EXPECT_EQ(vm_error_text_form(vm::VMError(vm::VMErrorKind::Continue)), "Continue");
}

}  // namespace
}  // namespace velmor::embedding
