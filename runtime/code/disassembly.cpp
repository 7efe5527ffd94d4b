/*
 * Builds the listing of a code object as one string; writing text to the output descriptor is a
 * separate step. The string grows from the header through the instructions to the constants. A
 * constant is turned into text by Python, which can fail, and the first such failure is returned
 * in place of the whole listing.
 */
#include "runtime/code/disassembly.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "core/vm/opcode.h"
#include "runtime/code/frame_messages.h"
#include "runtime/code/py_integer.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/text/quoted_names.h"

namespace velmor::vm {
namespace disassembly_impl {

// Opcodes that take no operand: listed without their argument when it is 0.
bool takes_no_operand(uint8_t op) {
  return (op >= 1 && op <= 21) || op == 24 || op == 25 || (op >= 29 && op <= 38) || op == 45 || op == 46 ||
         op == 47 || op == 55 || op == 63 || (op >= 72 && op <= 76) || op == 79 || op == 85 || op == 86 ||
         op == 88 || op == 89 || op == 92 || (op >= 95 && op <= 97) || (op >= 101 && op <= 107);
}

tl::expected<std::string, PyError> constant_text(Value v) {
  PyRef object = to_pyobject(v);
  return py_str_text(object.get());
}

tl::expected<std::string, PyError> annotation(const CodeObject& c, const Instruction& ins) {
  auto wrap = [](const std::string& s) { return fmt::format(msg::kDisAnnotation, s); };
  switch (ins.op) {
    case OpCode::GetAttr:
    case OpCode::SetAttr:
    case OpCode::LoadScope:
    case OpCode::StoreScope:
    case OpCode::LoadGlobal:
      // The range test leaves an operand beyond the table without a note instead of reading past
      // the end.
      if (ins.arg < c.names.size()) return wrap(c.names[ins.arg]);
      break;
    case OpCode::LoadLocal:
    case OpCode::StoreLocal:
      if (ins.arg < c.varnames.size()) return wrap(c.varnames[ins.arg]);
      break;
    case OpCode::LoadConst:
      if (ins.arg < c.constants.size()) {
        auto text = constant_text(c.constants[ins.arg].get());
        if (!text) return text;
        return wrap(*text);
      }
      break;
    default: break;
  }
  // An empty note prints as nothing, since the line format adds no space before it.
  return std::string();
}

}  // namespace disassembly_impl

tl::expected<std::string, PyError> disassemble_code(const CodeObject& c) {
  namespace impl = disassembly_impl;
  std::string out = fmt::format(msg::kDisHeader, c.name);
  out += fmt::format(msg::kDisNlocals, c.nlocals);
  out += fmt::format(msg::kDisNargs, c.nargs);
  if (!c.varnames.empty()) out += fmt::format(msg::kDisVarnames, quoted_name_list(c.varnames));
  out += msg::kDisBytecode;
  for (std::size_t i = 0; i < c.bytecode.size(); ++i) {
    const Instruction& ins = c.bytecode[i];
    std::string_view name = opcode_name(ins.op);
    // The operand is left out only when it is zero: an opcode from this list that carries 5 is
    // still shown with its 5.
    if (ins.arg == 0 && impl::takes_no_operand(static_cast<uint8_t>(ins.op))) {
      out += fmt::format(msg::kDisBare, i, name);
      continue;
    }
    auto note = impl::annotation(c, ins);
    if (!note) return note;
    out += fmt::format(msg::kDisWithArg, i, name, ins.arg, *note);
  }
  if (!c.constants.empty()) {
    out += msg::kDisConstants;
    for (std::size_t i = 0; i < c.constants.size(); ++i) {
      auto text = impl::constant_text(c.constants[i].get());
      if (!text) return text;
      out += fmt::format(msg::kDisConstant, i, *text);
    }
  }
  return out;
}

void write_to_stdout_fd(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      // A signal can interrupt the call before anything is written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return;  // nowhere to report it: the listing is best effort, like any print
    }
    // If 60 of 100 bytes went out, the pointer moves by 60 and the next call gets the remaining
    // 40.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace velmor::vm
