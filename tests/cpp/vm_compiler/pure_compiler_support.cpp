/*
 * Builds IR by hand or from source text, compiles it with the pure compiler, and renders the
 * result as plain strings that tests compare. Every compile starts from a new compiler, so no
 * state passes from one program to the next. Unexpected outcomes are recorded as non-fatal test
 * failures and an empty result is returned, so the calling test keeps running.
 */
#include "pure_compiler_support.h"

#include <gmp.h>
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/parser/transform.h"
#include "engine/heap_object.h"
#include "engine/pure_cells.h"
#include "grammar/language.h"

namespace velmor::engine::testing {

ir::IR op(ir::IROpCode code, ir::NodeList args) {
  ir::OpNode n;
  n.opcode = code;
  n.args = std::move(args);
  return ir::make_op(std::move(n));
}

ir::IR op_kw(ir::IROpCode code, ir::NodeList args, ir::KwargsMap kwargs) {
  ir::OpNode n;
  n.opcode = code;
  n.args = std::move(args);
  n.kwargs = std::move(kwargs);
  return ir::make_op(std::move(n));
}

ir::IR call(ir::IR callee, ir::NodeList args, ir::KwargsMap kwargs, bool tail) {
  ir::CallNode n;
  n.func = std::move(callee);
  n.args = std::move(args);
  n.kwargs = std::move(kwargs);
  n.tail = tail;
  return ir::make_call(std::move(n));
}

// The false flag stores the value whole: assign("x", v) gives SetLocals((x), v, false). With true
// the value would be unpacked over the targets.
ir::IR assign(const char* name, ir::IR value) {
  return op(ir::IROpCode::SetLocals, nodes(tuple(ref(name)), std::move(value), ir::make_bool(false)));
}

ir::IR parse_program(std::string_view source) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_velmor());
  // The length is passed explicitly, so the view need not end in a null character.
  TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size()));
  ir::IR out;
  // Tree-sitter returns a tree even for broken source and marks the errors inside it, hence the
  // explicit check.
  if (ts_node_has_error(ts_tree_root_node(tree))) {
    ADD_FAILURE() << "syntax error in: " << source;
  } else if (auto r = parser::transform_to_ir(ts_tree_root_node(tree), source)) {
    out = std::move(*r);
  } else {
    ADD_FAILURE() << r.error() << " in: " << source;
  }
  // Released only after the transform, which reads nodes belonging to this tree. All three
  // branches above fall through to here.
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return out;
}

std::string listing(const PureCodeObject& code) {
  std::string out;
  // The operand is printed even where it is zero, so expected texts contain lines such as "Halt
  // 0".
  for (const auto& i : code.bytecode) out += fmt::format("{} {}\n", vm::opcode_name(i.op), i.arg);
  return out;
}

std::string describe(PureValue v) {
  // Floats are handled ahead of the switch, which has no case for them.
  if (v.is_float()) return fmt::format("{}", v.as_float());
  auto items = [](const std::vector<PureRef>& xs) {
    std::string out;
    for (size_t i = 0; i < xs.size(); ++i) out += (i ? ", " : "") + describe(xs[i].get());
    return out;
  };
  switch (v.tag()) {
    case PureTag::Int: return fmt::format("{}", v.as_int());
    case PureTag::Bool: return v.as_bool() ? "true" : "false";
    case PureTag::Nil: return "nil";
    case PureTag::Str: return "'" + v.as_str()->text + "'";
    case PureTag::Bytes: return "b'" + v.as_bytes()->data + "'";
    case PureTag::FuncIndex: return fmt::format("fn#{}", v.payload());
    case PureTag::Tuple: return "(" + items(v.as_tuple()->items) + ")";
    case PureTag::List: return "[" + items(v.as_list()->items) + "]";
    case PureTag::BigInt: {
      // With a null buffer GMP allocates the string itself, by default with malloc, and the caller
      // must free it.
      char* s = mpz_get_str(nullptr, 10, v.as_bigint()->value);
      std::string out = fmt::format("big {}", s);
      free(s);
      return out;
    }
    case PureTag::Heap: {
      auto* h = v.cell<ComplexObject>();
      return fmt::format("complex({}, {})", h->re, h->im);
    }
    default: return fmt::format("tag {}", static_cast<unsigned>(v.tag()));
  }
}

std::string constants(const PureCodeObject& code) {
  std::string out;
  for (size_t i = 0; i < code.constants.size(); ++i) out += (i ? " | " : "") + describe(code.constants[i].get());
  return out;
}

std::string describe_pattern(const PurePattern& p, const PureCodeObject& code) {
  // A slot beyond varnames prints as "?", so a wrong index shows up as a text mismatch instead of
  // an out-of-range read.
  auto slot_name = [&](uint64_t slot) { return slot < code.varnames.size() ? code.varnames[slot] : "?"; };
  auto items = [&] {
    std::string out;
    for (size_t i = 0; i < p.items.size(); ++i) out += (i ? ", " : "") + describe_pattern(p.items[i], code);
    return out;
  };
  switch (p.kind) {
    case vm::PatternKind::Wildcard: return "_";
    case vm::PatternKind::Literal: return "Literal(" + describe(p.literal.get()) + ")";
    case vm::PatternKind::Capture: return "Capture(" + slot_name(p.slot) + ")";
    case vm::PatternKind::Or: return "Or(" + items() + ")";
    case vm::PatternKind::Tuple: return "Tuple(" + items() + ")";
    case vm::PatternKind::Star:
      // A negative star_slot means the starred part is matched but not bound; the cast follows
      // that test.
      return p.star_slot < 0 ? "Star(-)" : "Star(" + slot_name(static_cast<uint64_t>(p.star_slot)) + ")";
    case vm::PatternKind::Struct: {
      std::string out = "Struct(" + p.name;
      for (const auto& [field, slot] : p.fields) out += ", " + field + "=" + slot_name(slot);
      return out + (p.variant ? ", variant " + *p.variant : "") + ")";
    }
    case vm::PatternKind::Enum: return "Enum(" + p.name + "." + p.variant.value_or("") + ")";
  }
  return "?";
}

PureCompileOutput compile_program_ok(const ir::IR& prog) {
  PureCompiler c = new_pure_compiler();
  auto out = pure_compile_program(c, prog);
  EXPECT_TRUE(out) << (out ? "" : out.error().to_string());
  // EXPECT_TRUE does not stop the function, so this return keeps the failed result from being
  // dereferenced.
  if (!out) return {};
  return std::move(*out);
}

PureCodeObject compile_ok(const ir::IR& prog) { return std::move(compile_program_ok(prog).code); }

// If the program compiles, the failure is recorded and the text is empty, so a comparison with an
// expected message fails too.
std::string compile_error_text(const ir::IR& prog) {
  PureCompiler c = new_pure_compiler();
  auto out = pure_compile_program(c, prog);
  EXPECT_FALSE(out) << "compiled although an error was expected";
  return out ? std::string() : out.error().to_string();
}

}  // namespace velmor::engine::testing
