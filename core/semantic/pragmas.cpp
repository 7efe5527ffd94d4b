// Pragma and opcode validation, and the scan of top-level ND pragmas.
#include "core/semantic/pragmas.h"

#include <algorithm>
#include <bitset>

#include <fmt/format.h>

#include "core/semantic/messages.h"
#include "core/semantic/unicode_lower.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

// Compares exact bytes, so the caller must lower-case first: "Thread" matches only once
// unicode_lower has made it "thread".
bool is_nd_mode(std::string_view lowered) {
  return std::find(kNdModes.begin(), kNdModes.end(), lowered) != kNdModes.end();
}

bool is_known_directive(std::string_view lowered) {
  return std::find(kKnownPragmaDirectives.begin(), kKnownPragmaDirectives.end(), lowered) !=
         kKnownPragmaDirectives.end();
}

tl::unexpected<std::string> pragma_fault(std::uint64_t start_byte, std::string message) {
  return tl::unexpected(fmt::format(msg::kPragmaPosition, start_byte, message));
}

// The message for a pragma value of the wrong kind, or nothing when the value fits.
std::optional<std::string> pragma_value_fault(const std::string& directive, const IR& value) {
  // Expects a lower-cased directive already found in the known list: one that no branch below
  // names reaches the last return and passes with any value. These five take a Bool literal only,
  // so an Int 1 is refused.
  if (directive == "tco" || directive == "cache" || directive == "debug" || directive == "warning" ||
      directive == "nd_memoize") {
    if (value.is(IRKind::Bool)) return std::nullopt;
    return fmt::format(msg::kPragmaRequiresBool, directive);
  }
  if (directive == "jit") {
    // Unlike the nd_mode value, "all" is compared as written, so "ALL" is a fault.
    if (value.is(IRKind::Bool) || (value.is(IRKind::String) && value.text() == "all")) return std::nullopt;
    return fmt::format(msg::kPragmaRequiresJitValue, directive);
  }
  if (directive == "nd_mode") {
    if (!value.is(IRKind::String)) return fmt::format(msg::kPragmaRequiresNdMode, directive);
    // The lower-cased copy serves the lookup only; the message below quotes the value as the
    // program spelled it.
    if (is_nd_mode(unicode_lower(value.text()))) return std::nullopt;
    return fmt::format(msg::kUnknownNdMode, value.text());
  }
  if (directive == "optimize") {
    // The kind is tested before int_value() is read. Levels 0 to 3 pass; -1 read unsigned is
    // 18446744073709551615, far above 3, yet the range message still shows -1.
    if (!value.is(IRKind::Int)) return fmt::format(msg::kPragmaRequiresLevel, directive, kMaxOptimizeLevel);
    // Read unsigned so a negative level is refused like a too-large one.
    if (static_cast<std::uint64_t>(value.int_value()) <= static_cast<std::uint64_t>(kMaxOptimizeLevel)) {
      return std::nullopt;
    }
    return fmt::format(msg::kOptimizationLevelRange, kMaxOptimizeLevel, value.int_value());
  }
  if (directive == "nd_workers" || directive == "nd_batch_size") {
    if (!value.is(IRKind::Int)) return fmt::format(msg::kPragmaRequiresNonNegative, directive);
    // Zero passes here; only values below it are faults.
    if (value.int_value() >= 0) return std::nullopt;
    return fmt::format(msg::kPragmaMustBeNonNegative, directive, value.int_value());
  }
  return std::nullopt;  // "inline", "pure": any value
}

// Depth-first check of a whole tree. walk() filters out leaves and walk_node() recurses back
// through walk(), so a false result travels straight up and no later sibling is visited. The
// accepted set is built once, in the constructor, and a later change to the analyzer does not
// reach it.
class OpcodeValidator {
 public:
  explicit OpcodeValidator(const SemanticAnalyzer& analyzer) : accepted_(accepted_opcode_set(analyzer)) {}

  // The first fault found is kept in error() and ends the walk: a walk that returns a result
  // object per node costs more than the check itself. A leaf holds no opcode, so it costs a test
  // at the call rather than a call.
  bool walk(const IR& node) { return !ir::ir_node_detail::may_nest(node.kind()) || walk_node(node); }

  // Holds a message only after walk() has returned false. The reference is mutable so that the
  // caller can move the text out.
  std::string& error() { return error_; }

 private:
  bool walk_node(const IR& node) {
    switch (node.kind()) {
      case IRKind::Op: {
        const ir::OpNode& op = node.op();
        // The Op is checked ahead of its children, so when an outer and an inner Op are both
        // faulty the outer one is reported.
        if (auto r = validate_op(accepted_, op); !r) {
          error_ = std::move(r.error());
          return false;
        }
        for (const IR& arg : op.args) {
          if (!walk(arg)) return false;
        }
        if (!op.kwargs.empty()) {
          for (const auto& [key, value] : op.kwargs) {
            if (!walk(value)) return false;
          }
        }
        return true;
      }
      case IRKind::Call: {
        const ir::CallNode& call = node.call();
        // Callee, positional arguments, then keyword values: this order decides which of several
        // faults is reported.
        if (!walk(call.func)) return false;
        for (const IR& arg : call.args) {
          if (!walk(arg)) return false;
        }
        if (!call.kwargs.empty()) {
          for (const auto& [key, value] : call.kwargs) {
            if (!walk(value)) return false;
          }
        }
        return true;
      }
      case IRKind::List:
      case IRKind::Program:
      case IRKind::Tuple:
      case IRKind::Set:
      case IRKind::PatternOr:
      case IRKind::PatternTuple:
        for (const IR& item : node.list()) {
          if (!walk(item)) return false;
        }
        return true;
      case IRKind::Dict:
        for (const ir::DictEntry& entry : node.dict()) {
          if (!walk(entry.key)) return false;
          if (!walk(entry.value)) return false;
        }
        return true;
      case IRKind::Slice: {
        const ir::SliceNode& s = node.slice();
        // Iterates over addresses because a braced list of the parts themselves would copy three
        // subtrees.
        for (const IR* part : {&s.start, &s.stop, &s.step}) {
          if (!walk(*part)) return false;
        }
        return true;
      }
      case IRKind::Broadcast: {
        const ir::BroadcastNode& b = node.broadcast();
        // Target and operand may be absent, but the operator is walked in every case.
        if (b.target) {
          if (!walk(*b.target)) return false;
        }
        if (!walk(b.operator_)) return false;
        if (b.operand) return walk(*b.operand);
        return true;
      }
      case IRKind::PatternLiteral:
        return walk(node.pattern_literal());
      // A kind without a case above counts as valid and its children go unseen, so a new kind that
      // can hold Ops needs its own case here.
      default:
        return true;
    }
  }

  OpcodeSet accepted_;
  std::string error_;
};

// The top-level statements: those of a Program, or the root itself.
std::span<const IR> top_level_statements(const IR& program) {
  // Both spans point into the caller's tree and copy nothing, so they must not outlive it.
  if (program.is(IRKind::Program)) return program.list();
  return std::span<const IR>(&program, 1);
}

}  // namespace

// The opcode's numeric value is the bit index, so it must stay below 256: std::bitset throws
// std::out_of_range from set() and test() beyond that.
OpcodeSet accepted_opcode_set(const SemanticAnalyzer& analyzer) {
  OpcodeSet accepted;
  for (IROpCode code : analyzer.accepted_opcodes) accepted.set(static_cast<std::size_t>(code));
  return accepted;
}

ValidationResult validate_op(const OpcodeSet& accepted, const ir::OpNode& op) {
  if (!accepted.test(static_cast<std::size_t>(op.opcode)))
    return tl::unexpected(fmt::format(msg::kUnknownOpcode, ir::ir_opcode_name(op.opcode)));
  if (op.opcode == IROpCode::Pragma && !op.args.empty()) return validate_pragma(op.args, op.start_byte);
  return {};
}

ValidationResult validate_pragma(std::span<const IR> args, std::uint64_t start_byte) {
  // Without a String in first place there is no directive to judge, and the op passes.
  if (args.empty() || !args[0].is(IRKind::String)) return {};
  std::string directive = unicode_lower(args[0].text());
  if (!is_known_directive(directive)) {
    return pragma_fault(start_byte, fmt::format(msg::kUnknownPragmaDirective, directive,
                                                fmt::join(kKnownPragmaDirectives, ", ")));
  }
  if (args.size() < 2) return pragma_fault(start_byte, fmt::format(msg::kPragmaRequiresValue, directive));
  // Only the second argument is judged; further ones are ignored.
  if (auto fault = pragma_value_fault(directive, args[1])) return pragma_fault(start_byte, std::move(*fault));
  return {};
}

ValidationResult validate_program(const SemanticAnalyzer& analyzer, const IR& program) {
  OpcodeValidator validator(analyzer);
  if (!validator.walk(program)) return tl::unexpected(std::move(validator.error()));
  return {};
}

RunPragmas scan_run_pragmas(const IR& program) {
  RunPragmas found;
  for (const IR& statement : top_level_statements(program)) {
    if (!statement.is(IRKind::Op)) continue;
    const ir::OpNode& op = statement.op();
    if (op.opcode != IROpCode::Pragma || op.args.size() < 2 || !op.args[0].is(IRKind::String)) continue;
    std::string directive = unicode_lower(op.args[0].text());
    const IR& value = op.args[1];
    // The sign test must precede the cast, which would turn -1 into an enormous worker count.
    if (directive == "nd_workers" && value.is(IRKind::Int) && value.int_value() >= 0) {
      found.nd_workers = static_cast<std::uint64_t>(value.int_value());
    } else if (directive == "nd_mode" && value.is(IRKind::String)) {
      std::string mode = unicode_lower(value.text());
      if (is_nd_mode(mode)) found.nd_mode = std::move(mode);
    } else if (directive == "nd_memoize" && value.is(IRKind::Bool)) {
      found.nd_memoize = value.bool_value();
    } else if (directive == "jit" && value.is(IRKind::Bool)) {
      // Shares one field with the "all" branch, so the later statement wins: "all" followed by
      // false ends as false.
      found.jit = value.bool_value();
    } else if (directive == "jit" && value.is(IRKind::String) && value.text() == "all") {
      found.jit = true;
    }
  }
  return found;
}

// An unset value stays nullopt, which lets the caller tell a missing nd_workers from an explicit
// 0.
std::pair<std::optional<std::string>, std::optional<std::uint64_t>> scan_nd_pragmas(const IR& program) {
  RunPragmas found = scan_run_pragmas(program);
  return {std::move(found.nd_mode), found.nd_workers};
}

}  // namespace velmor::semantic
