// The code object record: one compiled module body, function, lambda or method. Both compilers
// build it through finish_code_object; the constant encoding is a parameter, so the engine's
// pure compiler fills it with PureValue words and the runtime with Value words. A finished
// record is immutable apart from `code_hash` and `is_pure` and is held through an Arc.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/vm/name_hash.h"
#include "core/vm/arc.h"
#include "core/vm/constant.h"
#include "core/vm/once_u64.h"
#include "core/vm/opcode.h"
#include "core/vm/type_annotation.h"
#include "core/vm/vm_pattern.h"

namespace velmor::vm {

inline constexpr std::string_view kModuleCodeName = "<module>";

// Local name → slot; a name declared more than once maps to its last slot.
using SlotMap = std::unordered_map<std::string, uint64_t, NameHash, std::equal_to<>>;
// The binary-encoded IR of a function body, shared by every copy of its code.
using IrPayload = std::shared_ptr<const std::vector<uint8_t>>;

// Every field of a code object but its hash (the pure compiler's output has no hash).
template <ConstantTraits Traits>
struct CodeRecord {
  using Constant = OwnedConstant<Traits>;
  using Pattern = BasicVMPattern<Traits>;

  std::vector<Instruction> bytecode;
  std::vector<Constant> constants;
  std::vector<std::string> names;
  std::vector<std::string> varnames;
  std::vector<Constant> defaults;
  std::string name{kModuleCodeName};
  std::vector<std::string> freevars;
  std::vector<uint32_t> line_table;
  std::vector<Pattern> patterns;
  std::vector<std::vector<TypeAnnotation>> union_members;
  std::vector<TypeAnnotation> composite_annotations;
  std::vector<TypeAnnotation> generic_annotations;
  SlotMap slotmap;
  uint64_t nlocals = 0;
  uint64_t nargs = 0;
  uint64_t complexity = 0;
  IrPayload ir_payload;
  int32_t vararg_idx = -1;
  bool is_pure = false;
};

template <ConstantTraits Traits>
struct CodeObjectOf : CodeRecord<Traits> {
  // Filled by its first user (the JIT), at most once.
  OnceU64 code_hash;

  CodeObjectOf() = default;
  explicit CodeObjectOf(CodeRecord<Traits>&& record) : CodeRecord<Traits>(std::move(record)) {}
};

// Marks a shared code object pure or not. Only a sole holder (one strong reference, no weak
// one) may change it; otherwise nothing changes and the result is false.
template <ConstantTraits Traits>
bool set_code_is_pure(Arc<CodeObjectOf<Traits>>& code, bool pure) {
  if (auto* c = code.get_mut()) {
    c->is_pure = pure;
    return true;
  }
  return false;
}

}  // namespace velmor::vm
