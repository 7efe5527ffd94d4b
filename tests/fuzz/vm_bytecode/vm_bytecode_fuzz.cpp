// Bytecode handed to the VM: a code object built from the input goes through the VM's code
// validation, and what passes runs on a fresh VM. The input layout (also written by the seed
// generator, tests/fuzz/make_corpus):
//
//   byte 0        number of locals (low 3 bits)
//   byte 1        number of constants (low 3 bits), each a tag byte and its payload:
//                 0 int (2 bytes, signed little-endian), 1 float (8 bytes), 2 text (a length
//                 byte, at most 15, then the bytes), 3 None, 4 True, 5 False, 6 big int (8
//                 bytes, scaled by 2**64), 7 a pair of small ints (2 bytes)
//   the rest      instructions, 5 bytes each: the opcode byte, then the operand (4 bytes,
//                 little-endian)
//
// The names table is fixed ("a", "b", "x"): none of them is a builtin, so nothing the code does
// reaches the process or the file system. Every run is bounded: the VM's interrupt flag is set
// before the run, so the first interrupt poll (after 65,536 instructions) ends any loop (code
// that can loop gets no exception handlers, which could catch the interrupt). Pow and
// LShift are left out, and so are the multiplications in code that can loop, because the values
// they build grow without bound in a few instructions and a run would only measure the
// big-integer arithmetic; so are operand counts above 4,096 (64 in code that can loop).
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "runtime/code/code_object.h"
#include "runtime/code/code_validation.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/vm_context.h"
#include "runtime/vm/execution.h"
#include "runtime/vm/vm.h"

namespace {

using namespace velmor;
using vm::OpCode;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool take(std::size_t n, const std::uint8_t*& out) {
    if (bytes_.size() - at_ < n) return false;
    out = bytes_.data() + at_;
    at_ += n;
    return true;
  }
  std::optional<std::uint8_t> byte() {
    const std::uint8_t* p;
    if (!take(1, p)) return std::nullopt;
    return *p;
  }
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

vm::PyRef constant_object(Reader& in) {
  auto tag = in.byte();
  if (!tag) return {};
  const std::uint8_t* p;
  switch (*tag & 7) {
    case 0:
      if (!in.take(2, p)) return {};
      return vm::PyRef::steal(PyLong_FromLong(load<std::int16_t>(p)));
    case 1:
      if (!in.take(8, p)) return {};
      return vm::PyRef::steal(PyFloat_FromDouble(load<double>(p)));
    case 2: {
      auto n = in.byte();
      if (!n || !in.take(*n & 15, p)) return {};
      return vm::PyRef::steal(PyUnicode_DecodeLatin1(reinterpret_cast<const char*>(p), *n & 15, nullptr));
    }
    case 3: return vm::PyRef::borrow(Py_None);
    case 4: return vm::PyRef::borrow(Py_True);
    case 5: return vm::PyRef::borrow(Py_False);
    case 6: {
      if (!in.take(8, p)) return {};
      vm::PyRef low = vm::PyRef::steal(PyLong_FromLongLong(load<std::int64_t>(p)));
      vm::PyRef shift = vm::PyRef::steal(PyLong_FromLong(64));
      return vm::PyRef::steal(PyNumber_Lshift(low.get(), shift.get()));
    }
    default:
      if (!in.take(2, p)) return {};
      return vm::PyRef::steal(Py_BuildValue("(bb)", static_cast<signed char>(p[0]), static_cast<signed char>(p[1])));
  }
}

bool is_jump(OpCode op) {
  switch (op) {
    case OpCode::Jump:
    case OpCode::JumpIfFalse:
    case OpCode::JumpIfTrue:
    case OpCode::JumpIfFalseOrPop:
    case OpCode::JumpIfTrueOrPop:
    case OpCode::JumpIfNone:
    case OpCode::JumpIfNotNoneOrPop:
    case OpCode::ForIter:
    case OpCode::SetupExcept:
    case OpCode::SetupFinally:
    case OpCode::JumpIfBound: return true;
    default: return false;
  }
}

bool may_loop(const vm::CodeObject& code) {
  for (std::size_t at = 0; at < code.bytecode.size(); ++at) {
    const vm::Instruction& ins = code.bytecode[at];
    if (is_jump(ins.op) && ins.arg <= at) return true;
    switch (ins.op) {
      case OpCode::ForRangeInt:
      case OpCode::ForRangeStep:
      case OpCode::Continue:
      case OpCode::Break:
      case OpCode::ResumeUnwind: return true;
      default: break;
    }
  }
  return false;
}

// Instructions whose operand is a count of stack operands (their stack effect depends on it).
bool takes_a_count(OpCode op) { return vm::opcode_stack_effect(op).is_variable(); }

bool grows_without_bound(const vm::CodeObject& code) {
  const bool loops = may_loop(code);
  for (const vm::Instruction& ins : code.bytecode) {
    // A count far beyond the operands present makes the VM build that many items (nil for the
    // missing ones); that case is known and tested on its own, and here it would only measure
    // the allocator (or, in a loop, the time of 65,536 such builds).
    if (takes_a_count(ins.op) && ins.arg > (loops ? 64u : 4096u)) return true;
    switch (ins.op) {
      case OpCode::Pow:
      case OpCode::LShift: return true;
      case OpCode::Mul:
      case OpCode::MulInt:
      case OpCode::MulFloat:
      // A handler may catch the interrupt itself and go round again.
      case OpCode::SetupExcept:
      case OpCode::SetupFinally:
        if (loops) return true;
        break;
      default: break;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!Py_IsInitialized()) Py_InitializeEx(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(std::span<const std::uint8_t>(data, size));
  auto locals = in.byte();
  auto count = in.byte();
  if (!locals || !count) return 0;

  vm::CodeObject record;
  record.name = "<fuzz>";
  record.vararg_idx = -1;
  record.nlocals = *locals & 7;
  record.names = {"a", "b", "x"};
  for (int i = 0; i < (*count & 7); ++i) {
    vm::PyRef object = constant_object(in);
    if (!object) {
      PyErr_Clear();
      return 0;
    }
    auto v = vm::from_pyobject(object.get());
    if (!v) return 0;
    record.constants.push_back(vm::CodeObject::Constant::adopt(*v));
  }
  const std::uint8_t* p;
  while (in.take(5, p)) {
    auto op = vm::opcode_from_byte(p[0]);
    if (!op) return 0;
    record.bytecode.push_back(vm::Instruction{*op, load<std::uint32_t>(p + 1)});
  }
  if (vm::validate_code(record) || grows_without_bound(record)) return 0;

  vm::VM machine;
  machine.interrupt->store(true);
  vm::VmContextScope context(machine.run_context());
  vm::RunResult result = vm::execute_code(machine, vm::make_arc<vm::CodeObject>(std::move(record)), {}, nullptr);
  if (result) vm::release_vm_value(machine, *result);
  if (PyErr_Occurred()) PyErr_Clear();
  return 0;
}
