// Every program the transforms produce compiles with the pure compiler: the .vlm files of the
// transform corpus and of tests/programs, plus a few programs that mix the constructs. A
// program holding a Decimal literal (it goes to the other compiler) or a star argument in a call
// (no call instruction spreads one yet) is refused; its remaining constructs are checked with the
// Decimals replaced by floats and the star arguments by their values.
//
// Each code object that comes out is checked for a consistent operand stack: at every
// instruction the depth is the same on every path, never negative, and every jump lands inside
// the code. That catches a construct that leaves a value too many or too few.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/vm/instruction_args.h"
#include "core/vm/stack_depth.h"
#include "engine/pure_cells.h"
#include "pure_compiler_support.h"

namespace velmor::engine {
namespace {

using namespace velmor::engine::testing;
namespace fs = std::filesystem;
using vm::OpCode;

fs::path source_root() {
  if (const char* root = std::getenv("VELMOR_SOURCE_DIR"); root != nullptr && *root != '\0') return root;
  return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

std::vector<fs::path> program_files() {
  std::vector<fs::path> files;
  for (const fs::path& dir : {source_root() / "tests" / "cpp" / "transforms" / "corpus", source_root() / "tests" / "programs"}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.is_regular_file() && entry.path().extension() == ".vlm") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool has_decimal(const ir::IR& node) {
  switch (node.kind()) {
    case ir::IRKind::Decimal: return true;
    case ir::IRKind::Op:
      for (const ir::IR& a : node.op().args)
        if (has_decimal(a)) return true;
      for (const auto& [_, v] : node.op().kwargs)
        if (has_decimal(v)) return true;
      return false;
    case ir::IRKind::Call:
      if (has_decimal(node.call().func)) return true;
      for (const ir::IR& a : node.call().args)
        if (has_decimal(a)) return true;
      for (const auto& [_, v] : node.call().kwargs)
        if (has_decimal(v)) return true;
      return false;
    case ir::IRKind::List:
    case ir::IRKind::Program:
    case ir::IRKind::Tuple:
    case ir::IRKind::Set:
      for (const ir::IR& a : node.list())
        if (has_decimal(a)) return true;
      return false;
    default:
      return false;
  }
}

// Decimal literals become floats, wherever the transforms put them.
void replace_decimals(ir::IR& node) {
  switch (node.kind()) {
    case ir::IRKind::Decimal:
      node = ir::make_float(std::strtod(node.text().c_str(), nullptr));
      return;
    case ir::IRKind::Op:
      for (ir::IR& a : node.op().args) replace_decimals(a);
      for (auto it = node.op().kwargs.begin(); it != node.op().kwargs.end(); ++it) replace_decimals(it.value());
      return;
    case ir::IRKind::Call:
      replace_decimals(node.call().func);
      for (ir::IR& a : node.call().args) replace_decimals(a);
      for (auto it = node.call().kwargs.begin(); it != node.call().kwargs.end(); ++it) replace_decimals(it.value());
      return;
    case ir::IRKind::List:
    case ir::IRKind::Program:
    case ir::IRKind::Tuple:
    case ir::IRKind::Set:
      for (ir::IR& a : node.list()) replace_decimals(a);
      return;
    default:
      return;
  }
}

// Literal patterns that are no constant (an f-string, ~[]) become None; true when there was one.
// The compiler refuses them rather than matching nil.
bool drop_non_constant_pattern_literals(ir::IR& node) {
  using ir::IRKind;
  auto constant = [](const ir::IR& v) {
    if (is_literal_node(v)) return true;
    if (!v.is(IRKind::Op) || v.op().opcode != ir::IROpCode::Neg || v.op().args.size() != 1) return false;
    const ir::IR& n = v.op().args[0];
    return n.is(IRKind::Int) || n.is(IRKind::Float) || n.is(IRKind::BigInt);
  };
  bool found = false;
  std::vector<ir::IR*> work{&node};
  while (!work.empty()) {
    ir::IR& n = *work.back();
    work.pop_back();
    switch (n.kind()) {
      case IRKind::PatternLiteral:
        if (!constant(n.pattern_literal())) {
          n = ir::make_pattern_literal(ir::make_none());
          found = true;
        }
        break;
      case IRKind::Op:
        for (ir::IR& a : n.op().args) work.push_back(&a);
        break;
      case IRKind::Call:
        for (ir::IR& a : n.call().args) work.push_back(&a);
        break;
      case IRKind::List:
      case IRKind::Program:
      case IRKind::Tuple:
      case IRKind::Set:
      case IRKind::PatternOr:
      case IRKind::PatternTuple:
        for (ir::IR& a : n.list()) work.push_back(&a);
        break;
      default:
        break;
    }
  }
  return found;
}

// Star arguments (the pair ["*", value] among a call's arguments) become their values; true
// when there was one.
bool unstar_arguments(ir::IR& node) {
  bool found = false;
  auto unstar = [&](ir::NodeList& args) {
    for (ir::IR& a : args) {
      if (a.is(ir::IRKind::Tuple) && a.list().size() == 2 && a.list()[0].is(ir::IRKind::String) &&
          a.list()[0].text() == "*") {
        ir::IR value = std::move(a.list()[1]);
        a = std::move(value);
        found = true;
      }
      found |= unstar_arguments(a);
    }
  };
  switch (node.kind()) {
    case ir::IRKind::Op:
      if (node.op().opcode == ir::IROpCode::Call) {
        unstar(node.op().args);
      } else {
        for (ir::IR& a : node.op().args) found |= unstar_arguments(a);
      }
      for (auto it = node.op().kwargs.begin(); it != node.op().kwargs.end(); ++it) found |= unstar_arguments(it.value());
      return found;
    case ir::IRKind::Call:
      found |= unstar_arguments(node.call().func);
      unstar(node.call().args);
      for (auto it = node.call().kwargs.begin(); it != node.call().kwargs.end(); ++it) found |= unstar_arguments(it.value());
      return found;
    case ir::IRKind::List:
    case ir::IRKind::Program:
    case ir::IRKind::Tuple:
    case ir::IRKind::Set:
      for (ir::IR& a : node.list()) found |= unstar_arguments(a);
      return found;
    default:
      return false;
  }
}

// How an instruction moves the operand stack: pops and pushes on the fall-through path and on
// the jump (when it has one), and whether the path ends there.
struct Effect {
  int fall = 0;
  int jump = 0;  // depth change when the jump is taken
  std::optional<uint64_t> target;
  bool terminal = false;
};

Effect next(int change) { return Effect{change, 0, std::nullopt, false}; }
Effect branch(int fall, int jump, uint64_t target) { return Effect{fall, jump, target, false}; }
Effect jump_only(uint64_t target) { return Effect{0, 0, target, true}; }
Effect end() { return Effect{0, 0, std::nullopt, true}; }

Effect effect_of(const PureCodeObject& code, size_t k) {
  const vm::Instruction ins = code.bytecode[k];
  const uint32_t a = ins.arg;
  // Where an instruction may go comes from the opcode table's flow column.
  switch (vm::opcode_flow(ins.op)) {
    case vm::Flow::Jump:
      return jump_only(a);
    case vm::Flow::RangeStep:
      return jump_only(a & vm::args::kForRangeStepTargetMask);
    case vm::Flow::RangeHead:
      return branch(0, 0, k + (a & vm::args::kForRangeIntOffsetMask));
    case vm::Flow::Branch: {
      // A fixed effect holds on both paths. The variable ones: ForIter pushes the item, or pops
      // the iterator when it jumps; the OrPop jumps pop when they fall through and keep the
      // value when they jump.
      const vm::StackEffect e = vm::opcode_stack_effect(ins.op);
      if (!e.is_variable()) return branch(e.pushes - e.pops, e.pushes - e.pops, a);
      return ins.op == OpCode::ForIter ? branch(1, -1, a) : branch(-1, 0, a);
    }
    case vm::Flow::Next:
    case vm::Flow::End:
      break;
  }
  switch (ins.op) {
    case OpCode::LoadConst:
    case OpCode::LoadLocal:
    case OpCode::ItemOfLocal:
    case OpCode::ItemOfLocalIndexed:
    case OpCode::LocalInLocal:
    case OpCode::LoadScope:
    case OpCode::LoadGlobal:
    case OpCode::DupTop:
    case OpCode::LoadException:
    case OpCode::Globals:
    case OpCode::Locals:
    case OpCode::CheckExcMatch:
    case OpCode::NdEmptyTopos:
    case OpCode::MakeTrait:
    case OpCode::MakeEnum:
    case OpCode::MakeUnion:
      return next(1);
    case OpCode::StoreLocal:
    case OpCode::StoreScope:
    case OpCode::PopTop:
    case OpCode::BindMatch:
    case OpCode::Add: case OpCode::Sub: case OpCode::Mul: case OpCode::FloorDiv: case OpCode::Mod:
    case OpCode::Pow: case OpCode::Eq: case OpCode::Ne: case OpCode::Lt: case OpCode::Le: case OpCode::Gt:
    case OpCode::Ge: case OpCode::BAnd: case OpCode::BOr: case OpCode::BXor: case OpCode::LShift:
    case OpCode::RShift: case OpCode::Div: case OpCode::In: case OpCode::NotIn: case OpCode::Is:
    case OpCode::IsNot: case OpCode::AddInt: case OpCode::AddFloat: case OpCode::SubInt:
    case OpCode::SubFloat: case OpCode::MulInt: case OpCode::MulFloat: case OpCode::DivFloat:
      return next(-1);
    case OpCode::SetAttr:
    case OpCode::PatchClosure:
      return next(-2);
    case OpCode::SetItem:
      return next(-3);
    case OpCode::GetItem:
      return next(a == vm::args::kGetItemSliceParts ? -3 : -1);
    case OpCode::Call:
    case OpCode::TailCall:
      return next(-static_cast<int>(a));
    case OpCode::CallMethod:
      return next(-static_cast<int>(vm::args::call_method_positional(a)));
    case OpCode::CallKw:
      return next(-static_cast<int>(vm::args::call_kw_positional(a) + vm::args::call_kw_keywords(a) + 1));
    case OpCode::BuildList:
    case OpCode::BuildTuple:
    case OpCode::BuildSet:
    case OpCode::BuildSlice:
    case OpCode::BuildString:
      return next(1 - static_cast<int>(a));
    case OpCode::BuildDict:
      return next(1 - 2 * static_cast<int>(a));
    case OpCode::FormatValue:
      return next(vm::args::format_value_has_spec(a) ? -1 : 0);
    case OpCode::UnpackSequence:
      return next(static_cast<int>(a) - 1);
    case OpCode::UnpackEx:
      return next(static_cast<int>(vm::args::unpack_ex_before(a) + vm::args::unpack_ex_after(a)));
    case OpCode::MakeStruct: {
      PureValue descriptor = code.constants.at(a).get();
      return next(1 - static_cast<int>(descriptor.as_tuple()->items.at(2).get().as_int()));
    }
    case OpCode::Broadcast:
      if (a & (vm::args::kBroadcastNdRecursion | vm::args::kBroadcastNdMap)) return next(-1);
      return next((a & vm::args::kBroadcastOperand) ? -2 : -1);
    case OpCode::NdRecursion:
    case OpCode::NdMap:
      return next(a == vm::args::kNdOneOperand ? 0 : -1);
    case OpCode::Return:
    case OpCode::Halt:
    case OpCode::Raise:
    case OpCode::ResumeUnwind:
    case OpCode::MatchFail:
    case OpCode::Exit:
      return end();
    default:  // GetAttr, unary operators, checks, block marks, MakeFunction, MatchPatternVM, …
      return next(0);
  }
}

// Empty when the code is consistent, else what is wrong.
std::string check_stack(const PureCodeObject& code) {
  const size_t n = code.bytecode.size();
  if (code.line_table.size() != n) return "line table length differs";
  std::vector<std::optional<int>> depth(n);
  std::vector<size_t> work{0};
  depth[0] = 0;
  auto reach = [&](uint64_t at, int d, size_t from) -> std::string {
    if (at >= n) return "jump outside the code at " + std::to_string(from);
    if (d < 0) return "negative stack depth after " + std::to_string(from);
    if (!depth[at]) {
      depth[at] = d;
      work.push_back(at);
    } else if (*depth[at] != d) {
      return "depth " + std::to_string(*depth[at]) + " and " + std::to_string(d) + " meet at " + std::to_string(at);
    }
    return {};
  };
  while (!work.empty()) {
    size_t k = work.back();
    work.pop_back();
    const int d = *depth[k];
    const Effect e = effect_of(code, k);
    if (code.bytecode[k].op == OpCode::Return && d < 1) return "Return on an empty stack at " + std::to_string(k);
    if (e.target)
      if (auto r = reach(*e.target, d + e.jump, k); !r.empty()) return r;
    if (!e.terminal)
      if (auto r = reach(k + 1, d + e.fall, k); !r.empty()) return r;
  }
  for (size_t k = 0; k < n; ++k)
    if (code.bytecode[k].op == OpCode::Halt && depth[k] && *depth[k] != 1)
      return "Halt with " + std::to_string(*depth[k]) + " values at " + std::to_string(k);
  return {};
}

void expect_compiles(const std::string& label, const ir::IR& prog) {
  PureCompiler c = new_pure_compiler();
  auto out = pure_compile_program(c, prog);
  ASSERT_TRUE(out) << label << ": " << out.error().to_string();
  EXPECT_EQ(check_stack(out->code), "") << label << " <module>\n" << listing(out->code);
  // The depth check of code read back from outside accepts every compiled body.
  auto module_depths = vm::compute_code_depths(out->code.bytecode);
  EXPECT_TRUE(module_depths) << label << " <module>: " << module_depths.error();
  for (const PureCodeObject& f : out->function_codes) {
    EXPECT_EQ(check_stack(f), "") << label << " " << f.name << "\n" << listing(f);
    auto depths = vm::compute_code_depths(f.bytecode);
    EXPECT_TRUE(depths) << label << " " << f.name << ": " << depths.error();
  }
}

TEST(PureEveryProgram, CorpusAndProgramsCompile) {
  std::vector<fs::path> files = program_files();
  ASSERT_FALSE(files.empty()) << "no .vlm files under " << source_root();
  for (const fs::path& file : files) {
    ir::IR prog = parse_program(read_file(file));
    if (has_decimal(prog)) {
      PureCompiler c = new_pure_compiler();
      auto out = pure_compile_program(c, prog);
      ASSERT_FALSE(out) << file;
      EXPECT_EQ(out.error().kind, CompileErrorKind::UnsupportedLiteral) << file;
      replace_decimals(prog);
    }
    ir::IR constant_patterns = ir::clone_ir(prog);
    if (drop_non_constant_pattern_literals(constant_patterns)) {
      PureCompiler c = new_pure_compiler();
      auto out = pure_compile_program(c, prog);
      ASSERT_FALSE(out) << file;
      EXPECT_EQ(out.error().to_string().rfind("SyntaxError: unsupported literal pattern: ", 0), 0u) << file;
      prog = std::move(constant_patterns);
    }
    ir::IR unstarred = ir::clone_ir(prog);
    if (unstar_arguments(unstarred)) {
      PureCompiler c = new_pure_compiler();
      auto out = pure_compile_program(c, prog);
      ASSERT_FALSE(out) << file;
      EXPECT_EQ(out.error().kind, CompileErrorKind::NotImplemented) << file;
      prog = std::move(unstarred);
    }
    expect_compiles(file.string(), prog);
  }
}

TEST(PureEveryProgram, MixedConstructsKeepTheStackConsistent) {
  const char* sources[] = {
      "total = 0\nfor i in range(10) { if i % 2 == 0 { continue }\n total = total + i }\ntotal",
      "n = 0\nwhile n < 10 { n = n + 1\n if n > 5 { break } }",
      "f = (x, y = x * 2, *rest) => { try { return x + y } finally { cleanup() } }\nf(1)",
      "g = (v) => { match v { (a, *b) if a > 0 => { a } Point{x, y} => { x + y } _ => { for i in range(3) { v } } } }",
      "first, *rest = [1, 2, 3]\none, (two, three) = t\nfirst",
      "value = if flag { 1 } elif other { 2 } else { 3 }\nblock = { x = 1; x + 1 }\nvalue",
      "x = 1\nfor i in range(0, 100, 7) { i * 2 }",
      "n = 3\nwhile n > 0 { n = n - 1 }",
      "outer = () => { inner = () => { helper() }\n helper = () => { 1 }\n inner() }\nouter()",
      "try { try { a() } finally { b() } } except { e: KeyError => { print(e) } } finally { c() }",
  };
  for (const char* source : sources) expect_compiles(source, parse_program(source));
}

TEST(PureEveryProgram, AContinueOutOfANestedBlockClosesIt) {
  // A continue in a handler's block closes that block before it jumps back to the loop head, so
  // no pass leaves one open: the depth check accepts the code and the block depth stays at the
  // loop's own block and the handler body's.
  const std::string source =
      "xs = [1, 2, 3]\nfor (k, v) in pairs { try { f(v) } except { KeyError => { break } _ => { continue } } }\nxs";
  PureCompiler c = new_pure_compiler();
  auto out = pure_compile_program(c, parse_program(source));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(check_stack(out->code), "") << listing(out->code);
  auto depths = vm::compute_code_depths(out->code.bytecode);
  ASSERT_TRUE(depths) << depths.error() << listing(out->code);
  ASSERT_TRUE(*depths);
  EXPECT_EQ((*depths)->max_blocks, 2u) << listing(out->code);
  const std::string only_break = "for (k, v) in pairs { try { f(v) } except { KeyError => { break } } }";
  expect_compiles(only_break, parse_program(only_break));
}

TEST(PureEveryProgram, TheStackCheckSeesAStatementThatLeavesNothing) {
  // A bare SetAttr as a function body would return what is not there; the compiler follows
  // such a body with nil.
  PureCodeObject broken;
  broken.bytecode = {{OpCode::LoadScope, 0}, {OpCode::LoadConst, 0}, {OpCode::SetAttr, 0}, {OpCode::Return, 0}};
  broken.line_table.assign(4, 0);
  EXPECT_EQ(check_stack(broken), "Return on an empty stack at 3");
  auto out = compile_program_ok(program(op(ir::IROpCode::OpLambda,
                                           nodes(list(), op(ir::IROpCode::SetAttr, nodes(ref("o"), str("a"), ir::make_int(1)))))));
  ASSERT_EQ(out.function_codes.size(), 1u);
  EXPECT_EQ(check_stack(out.function_codes[0]), "");
}

}  // namespace
}  // namespace velmor::engine
