/*
 * Translates errors both ways between Python exceptions and VMError. Toward the VM, a fetched
 * exception is tested against a sequence of classes, the first match deciding the kind, and its
 * message comes from str() with fallbacks, so there is always some text. Toward Python, the kind
 * picks the class, and the text, display form or exit code becomes the one argument of a
 * LazyPyErr. Helpers that call Python clear the error of a failed call, so a conversion leaves
 * none of its own failures pending. The interpreter lock must be held throughout.
 */
#include "runtime/value/py_error_mapping.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "runtime/value/fatal_error.h"
#include "runtime/value/value_messages.h"

namespace velmor::vm {
namespace {

// The UTF-8 text of a str object; absent (error cleared) otherwise.
std::optional<std::string> utf8_of(PyObject* s) {
  // Null is accepted so that callers can pass on the result of a failed call, once its error is
  // cleared.
  if (!s || !PyUnicode_Check(s)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &size);
  // A str can lack a UTF-8 form, for example when it holds a lone surrogate.
  if (!data) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// str() of an object; absent (error cleared) when it raises.
std::optional<std::string> str_of(PyObject* o) {
  PyRef s = PyRef::steal(PyObject_Str(o));
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  return utf8_of(s.get());
}

// What str() gives for an exception whose type keeps the base exception's own str and that
// holds one str argument, read without the call: str() itself refuses to run when the error
// being reported is a recursion gone too deep.
std::optional<std::string> plain_exception_text(PyObject* exception) {
  if (!exception || !PyExceptionInstance_Check(exception)) return std::nullopt;
  // A class with its own str stops here: KeyError, for one, shows the repr of its key, so the bare
  // argument would be the wrong text.
  if (Py_TYPE(exception)->tp_str != reinterpret_cast<PyTypeObject*>(PyExc_BaseException)->tp_str) return std::nullopt;
  PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(exception)->args;
  // Only with exactly one argument is the base str that argument's own text; with none it is
  // empty, and with several it is the tuple's.
  if (!args || !PyTuple_CheckExact(args) || PyTuple_GET_SIZE(args) != 1) return std::nullopt;
  PyObject* only = PyTuple_GET_ITEM(args, 0);
  // Exact str only, since a subclass may override __str__ and would need the call this function
  // avoids.
  if (!PyUnicode_CheckExact(only)) return std::nullopt;
  return utf8_of(only);
}

std::string qualified_type_name(PyObject* type) {
  if (!type || !PyType_Check(type)) return std::string(msg::kRuntimeErrorName);
  PyRef name = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
  if (!name) PyErr_Clear();
  return utf8_of(name.get()).value_or(std::string(msg::kRuntimeErrorName));
}

// sys.stderr.write(text), else the process's standard error; both failing stops the process.
void write_exit_message(const std::string& text) {
  // If sys.stderr is None, the write call below raises and the text goes to the C stream instead.
  if (PyObject* stream = PySys_GetObject("stderr")) {  // borrowed
    PyRef message = PyRef::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    PyRef method = PyRef::steal(PyUnicode_FromString("write"));
    if (message && method) {
      PyRef done = PyRef::steal(PyObject_CallMethodOneArg(stream, method.get(), message.get()));
      if (done) return;
    }
  }
  // Drops the failure of whichever step above went wrong before falling back.
  PyErr_Clear();
  if (std::fwrite(text.data(), 1, text.size(), stderr) == text.size() && std::fflush(stderr) == 0) return;
  fatal_error(fmt::format(msg::kFailedPrinting, "stderr", std::strerror(errno)));
}

PyRef text_object(const std::string& s) {
  // With "replace", malformed bytes do not fail the decoding, so a null result is treated as an
  // allocation failure.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (!o) python_allocation_failed(msg::kPyAllocationFailed);
  return PyRef::steal(o);
}

}  // namespace

std::string runtime_error_name() { return std::string(msg::kRuntimeErrorName); }

std::string pyerr_message(PyObject* exception) {
  // str() goes first because it honours overrides; the direct read of the argument is tried only
  // after it has raised, and a fixed text comes last.
  if (std::optional<std::string> text = str_of(exception)) return *std::move(text);
  return plain_exception_text(exception).value_or(std::string(msg::kUnprintableException));
}

std::string pyerr_display(const PyError& error) {
  return fmt::format(msg::kPyErrorDisplay, qualified_type_name(error.type()),
                     pyerr_message(error.value()));
}

std::optional<std::vector<std::string>> exception_mro_names(PyObject* type) {
  if (!type || !PyType_Check(type)) return std::nullopt;
  PyObject* mro = reinterpret_cast<PyTypeObject*>(type)->tp_mro;  // borrowed
  if (!mro || !PyTuple_Check(mro)) return std::nullopt;
  std::vector<std::string> names;
  bool has_exception = false;
  // ValueError yields ValueError, Exception and stops at BaseException; KeyboardInterrupt meets
  // BaseException without passing Exception, so its result is absent.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(PyTuple_GET_ITEM(mro, i), "__name__"));
    if (!name) PyErr_Clear();
    std::optional<std::string> text = utf8_of(name.get());
    if (!text) continue;
    if (*text == "BaseException") break;
    has_exception |= *text == "Exception";
    names.push_back(std::move(*text));
  }
  if (!has_exception) return std::nullopt;
  return names;
}

int64_t system_exit_code(PyObject* exception) {
  PyRef code = PyRef::steal(PyObject_GetAttrString(exception, "code"));
  if (!code) {
    PyErr_Clear();
    return 0;
  }
  if (code.get() == Py_None) return 0;
  // Bools are ints too, so a code of True gives 1.
  if (PyLong_Check(code.get())) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(code.get(), &overflow);
    if (overflow != 0) return 255;
    // -1 is also a valid exit code; only a pending error tells a failed conversion from it.
    if (n == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return 255;
    }
    return n;
  }
  std::optional<std::string> text = str_of(code.get());
  if (!text) text = pyerr_message(exception);
  write_exit_message(*text + "\n");
  return 1;
}

VMError pyerr_to_vm_error(PyError error) {
  // Borrowed from `error`, which stays alive until this function returns.
  PyObject* value = error.value();
  // The casts keep the low 32 bits of the code: 4294967297 becomes 1, and 4294967295 becomes -1.
  if (error.matches(PyExc_SystemExit))
    return VMError::exit(static_cast<int32_t>(static_cast<uint32_t>(system_exit_code(value))));
  struct TextKind {
    PyObject* type;
    VMErrorKind kind;
  };
  // Subclasses match too, so a UnicodeDecodeError becomes a ValueError. RecursionError derives
  // from RuntimeError and must be tested here, before the RuntimeError check below, or it would
  // lose its kind.
  const TextKind text_kinds[] = {
      {PyExc_TypeError, VMErrorKind::TypeError},
      {PyExc_NameError, VMErrorKind::NameError},
      {PyExc_ZeroDivisionError, VMErrorKind::ZeroDivisionError},
      {PyExc_IndexError, VMErrorKind::IndexError},
      {PyExc_KeyError, VMErrorKind::KeyError},
      {PyExc_ValueError, VMErrorKind::ValueError},
      {PyExc_AttributeError, VMErrorKind::AttributeError},
      {PyExc_RecursionError, VMErrorKind::RecursionError},
      // Named by kind, not by reading the type's names: with memory gone those reads fail.
      {PyExc_MemoryError, VMErrorKind::MemoryLimitExceeded},
  };
  for (const TextKind& k : text_kinds)
    if (error.matches(k.type)) return VMError(k.kind, pyerr_message(value));
  if (error.matches(PyExc_KeyboardInterrupt)) return VMError(VMErrorKind::Interrupted);
  if (error.matches(PyExc_RuntimeError)) return VMError::runtime_error(pyerr_message(value));
  // Other Exception subclasses keep their names: an OSError gives the type name OSError and the
  // list OSError, Exception. The type name is copied out before the list is moved.
  if (auto names = exception_mro_names(error.type())) {
    std::string type_name = names->empty() ? runtime_error_name() : names->front();
    return VMError::user_exception(std::move(type_name), pyerr_message(value), std::move(*names));
  }
  // Reached by classes outside Exception that were not matched above, such as GeneratorExit.
  return VMError::base_exception(fmt::format(msg::kPyErrorDisplay, qualified_type_name(error.type()),
                                             pyerr_message(value)));
}

VMError python_error_to_vm_error(PyError error) { return VMError::runtime_error(pyerr_display(error)); }

LazyPyErr vm_error_to_pyerr(VMError error) {
  switch (error.kind()) {
    case VMErrorKind::NameError:
      return {PyExc_NameError, text_object(error.text())};
    case VMErrorKind::AttributeError:
      return {PyExc_AttributeError, text_object(error.text())};
    case VMErrorKind::TypeError:
      return {PyExc_TypeError, text_object(error.text())};
    case VMErrorKind::RecursionError:
      return {PyExc_RecursionError, text_object(error.text())};
    case VMErrorKind::ValueError:
      return {PyExc_ValueError, text_object(error.text())};
    case VMErrorKind::IndexError:
      return {PyExc_IndexError, text_object(error.text())};
    case VMErrorKind::KeyError:
      return {PyExc_KeyError, text_object(error.text())};
    case VMErrorKind::ZeroDivisionError:
      return {PyExc_ZeroDivisionError, text_object(error.text())};
    case VMErrorKind::MemoryLimitExceeded:
      return {PyExc_MemoryError, text_object(error.text())};
    case VMErrorKind::Interrupted:
      return {PyExc_KeyboardInterrupt, text_object(error.text())};
    case VMErrorKind::Exit: {
      // The argument is an int, not text, so the raised SystemExit carries it as its `code` and
      // system_exit_code reads the same number back.
      PyObject* code = PyLong_FromLong(error.exit_code());
      if (!code) python_allocation_failed(msg::kPyAllocationFailed);
      return {PyExc_SystemExit, PyRef::steal(code)};
    }
    default:
      // Kinds without a case above share RuntimeError, so the message is display() rather than
      // text().
      return {PyExc_RuntimeError, text_object(error.display())};
  }
}

}  // namespace velmor::vm
