/*
 * Turns two static tables into fresh Python objects for the module body: a dict that maps
 * instruction names to opcode numbers, and a tuple of builtin names. Both builders follow one
 * ownership pattern: the container is made first and filled in table order, and the caller
 * receives a new reference. If a step fails, the partly filled container is dropped and null is
 * returned with the Python error still set. ModuleFiller::add in module_body.cpp takes over the
 * reference, so a builder must not keep or share its result.
 */
#include "runtime/module/module_constants.h"

#include "core/vm/jit_pure_builtins.h"

namespace velmor::embedding {

// Python dicts keep insertion order, so the order here is the order a script sees when it iterates
// over OPCODES. The numbers come from the enum, so renumbering vm::OpCode needs no edit here. When
// adding a name, raise the array size here and in the header.
const std::array<PythonOpcodeName, 64> kPythonOpcodeNames = {{
    {"LOAD_CONST", vm::OpCode::LoadConst},
    {"LOAD_LOCAL", vm::OpCode::LoadLocal},
    {"STORE_LOCAL", vm::OpCode::StoreLocal},
    {"LOAD_NAME", vm::OpCode::LoadScope},
    {"STORE_NAME", vm::OpCode::StoreScope},
    {"LOAD_GLOBAL", vm::OpCode::LoadGlobal},
    {"POP_TOP", vm::OpCode::PopTop},
    {"DUP_TOP", vm::OpCode::DupTop},
    {"ROT_TWO", vm::OpCode::RotTwo},
    {"ADD", vm::OpCode::Add},
    {"SUB", vm::OpCode::Sub},
    {"MUL", vm::OpCode::Mul},
    {"DIV", vm::OpCode::Div},
    {"FLOORDIV", vm::OpCode::FloorDiv},
    {"MOD", vm::OpCode::Mod},
    {"POW", vm::OpCode::Pow},
    {"NEG", vm::OpCode::Neg},
    {"POS", vm::OpCode::Pos},
    {"BOR", vm::OpCode::BOr},
    {"BXOR", vm::OpCode::BXor},
    {"BAND", vm::OpCode::BAnd},
    {"BNOT", vm::OpCode::BNot},
    {"LSHIFT", vm::OpCode::LShift},
    {"RSHIFT", vm::OpCode::RShift},
    {"LT", vm::OpCode::Lt},
    {"LE", vm::OpCode::Le},
    {"GT", vm::OpCode::Gt},
    {"GE", vm::OpCode::Ge},
    {"EQ", vm::OpCode::Eq},
    {"NE", vm::OpCode::Ne},
    {"NOT", vm::OpCode::Not},
    {"JUMP", vm::OpCode::Jump},
    {"JUMP_IF_FALSE", vm::OpCode::JumpIfFalse},
    {"JUMP_IF_TRUE", vm::OpCode::JumpIfTrue},
    {"JUMP_IF_FALSE_OR_POP", vm::OpCode::JumpIfFalseOrPop},
    {"JUMP_IF_TRUE_OR_POP", vm::OpCode::JumpIfTrueOrPop},
    {"GET_ITER", vm::OpCode::GetIter},
    {"FOR_ITER", vm::OpCode::ForIter},
    {"CALL", vm::OpCode::Call},
    {"CALL_KW", vm::OpCode::CallKw},
    {"TAILCALL", vm::OpCode::TailCall},
    {"RETURN", vm::OpCode::Return},
    {"MAKE_FUNCTION", vm::OpCode::MakeFunction},
    {"BUILD_LIST", vm::OpCode::BuildList},
    {"BUILD_TUPLE", vm::OpCode::BuildTuple},
    {"BUILD_SET", vm::OpCode::BuildSet},
    {"BUILD_DICT", vm::OpCode::BuildDict},
    {"BUILD_SLICE", vm::OpCode::BuildSlice},
    {"GETATTR", vm::OpCode::GetAttr},
    {"SETATTR", vm::OpCode::SetAttr},
    {"GETITEM", vm::OpCode::GetItem},
    {"SETITEM", vm::OpCode::SetItem},
    {"PUSH_BLOCK", vm::OpCode::PushBlock},
    {"POP_BLOCK", vm::OpCode::PopBlock},
    {"BREAK", vm::OpCode::Break},
    {"CONTINUE", vm::OpCode::Continue},
    {"BROADCAST", vm::OpCode::Broadcast},
    {"MATCH_PATTERN", vm::OpCode::MatchPattern},
    {"BIND_MATCH", vm::OpCode::BindMatch},
    {"JUMP_IF_NONE", vm::OpCode::JumpIfNone},
    {"UNPACK_SEQUENCE", vm::OpCode::UnpackSequence},
    {"UNPACK_EX", vm::OpCode::UnpackEx},
    {"NOP", vm::OpCode::Nop},
    {"HALT", vm::OpCode::Halt},
}};

PyObject* opcodes_dict() {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const PythonOpcodeName& entry : kPythonOpcodeNames) {
    PyObject* key = PyUnicode_FromStringAndSize(entry.name.data(), static_cast<Py_ssize_t>(entry.name.size()));
    PyObject* value = key ? PyLong_FromLong(static_cast<long>(entry.op)) : nullptr;
    // A failed key or value makes this false without touching the dict. PyDict_SetItem takes its
    // own references, so both are released below on success as well as on failure.
    const bool stored = value && PyDict_SetItem(dict, key, value) == 0;
    Py_XDECREF(key);
    Py_XDECREF(value);
    if (!stored) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

PyObject* jit_pure_builtins_tuple() {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(vm::kJitPureBuiltins.size()));
  if (!tuple) return nullptr;
  Py_ssize_t i = 0;
  for (std::string_view name : vm::kJitPureBuiltins) {
    PyObject* item = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!item) {
      // Slots not reached yet are still null, which the tuple's deallocation accepts.
      Py_DECREF(tuple);
      return nullptr;
    }
    // Steals the reference to `item`, so it is not released here.
    PyTuple_SET_ITEM(tuple, i++, item);
  }
  return tuple;
}

}  // namespace velmor::embedding
