/*
 * Compiles a program's IR with the pure compiler, turns the output into a native record and shares
 * that record as a CodeRef. A compiler error is mapped to a Python exception by its kind, while a
 * conversion error is passed on as it is.
 */
#include "runtime/code/compile_ir.h"

#include <string>
#include <utility>

#include "engine/compiler/compile_error.h"
#include "engine/compiler/pure_compiler.h"
#include "runtime/code/code_object_conversion.h"
#include "runtime/code/py_code_object.h"
#include "runtime/value/py_error.h"

namespace velmor::vm {

namespace {

PyError raise_as(PyObject* type, const std::string& text) {
  // The error is set and fetched straight away, so it travels in the PyError.
  set_error_text(type, text);
  return PyError::fetch();
}

PyError compile_error_to_pyerr(const engine::CompileError& error) {
  using engine::CompileErrorKind;
  switch (error.kind) {
    case CompileErrorKind::NotImplemented:
    case CompileErrorKind::UnsupportedLiteral:  // the engine's own text names the literal
      return raise_as(PyExc_NotImplementedError, error.message);
    case CompileErrorKind::RecursionError:
      return raise_as(PyExc_RecursionError, error.message);
    default:
      return raise_as(PyExc_SyntaxError, error.to_string());
  }
}

}  // namespace

tl::expected<CodeRef, PyError> compile_ir(const ir::IR& program) {
  engine::PureCompileOutput output;
  {
    // The output leaves this block by move, so the compiler and its result are gone before the
    // constants become Python objects.
    engine::PureCompiler compiler = engine::new_pure_compiler();
    auto compiled = engine::pure_compile_program(compiler, program);
    if (!compiled) return tl::unexpected(compile_error_to_pyerr(compiled.error()));
    output = std::move(*compiled);
  }
  auto record = code_object_to_python(std::move(output));
  if (!record) return tl::unexpected(std::move(record.error()));
  return share_code_object(std::move(*record));
}

}  // namespace velmor::vm
