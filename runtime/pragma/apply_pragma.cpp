// Applying one pragma to a context: the checks of each kind, in the order the errors are
// reported, then the change. Every kind checks everything before it changes anything, so a
// refused pragma leaves the context as it was and is not recorded.
#include <fmt/format.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "core/pragma/pragma_kind.h"
#include "runtime/context/use_claim.h"
#include "runtime/pragma/pragma_context.h"
#include "runtime/pragma/pragma_messages.h"
#include "runtime/pragma/pragma_object.h"
#include "runtime/pragma/pragma_type.h"
#include "runtime/value/py_ref.h"

namespace velmor::pragma {

namespace {

using vm::PyRef;

std::string_view directive_of(PragmaKind kind) {
  const PragmaKindInfo* info = pragma_kind_info(static_cast<uint8_t>(kind));
  return info ? info->directive : std::string_view();
}

// Raises velmor.exc.VelmorPragmaError(message); a failure to import or call it is raised instead.
bool pragma_error(const std::string& message) {
  PyRef module = PyRef::steal(PyImport_ImportModule(std::string(msg::kExcModule).c_str()));
  if (!module) return false;
  PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), std::string(msg::kPragmaErrorClass).c_str()));
  if (!cls) return false;
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return false;
  PyRef error = PyRef::steal(PyObject_CallOneArg(cls.get(), text.get()));
  if (!error) return false;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  return false;
}

template <class... Args>
bool pragma_errorf(fmt::format_string<Args...> format, Args&&... args) {
  return pragma_error(fmt::format(format, std::forward<Args>(args)...));
}

bool is_bool_value(PyObject* value) {
  if (PyBool_Check(value)) return true;
  // numpy's bool scalars count as bools.
  const char* name = Py_TYPE(value)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// The value as a bool, or the pragma error naming the directive; nullopt with the error set.
std::optional<bool> require_pragma_bool(PyObject* value, PragmaKind kind) {
  if (is_bool_value(value)) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return std::nullopt;
    return truth == 1;
  }
  pragma_errorf(msg::kNeedsBool, directive_of(kind));
  return std::nullopt;
}

// An int, a bool or an object with an integer index, within 32 bits; nullopt (no error set)
// for anything else.
std::optional<int32_t> pragma_integer(PyObject* value) {
  if (!PyIndex_Check(value)) return std::nullopt;
  PyRef number = PyRef::steal(PyNumber_Index(value));
  if (!number) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  const long long wide = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  if (wide == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (overflow != 0 || wide < INT32_MIN || wide > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(wide);
}

bool require_str(PyObject* value, PragmaKind kind) {
  if (PyUnicode_Check(value)) return true;
  const std::string text = fmt::format(msg::kValueNotStr, directive_of(kind), Py_TYPE(value)->tp_name);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

bool require_dict(PyObject* options, PragmaKind kind) {
  if (PyDict_Check(options)) return true;
  const std::string text =
      fmt::format(msg::kOptionsNotDict, directive_of(kind), Py_TYPE(options)->tp_name);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

// str.lower applied to the whole text (the full Unicode mapping), whatever a subclass defines.
PyRef lower_str(PyObject* value) {
  return PyRef::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", value));
}

// options[key] when it is a str, else `fallback`; new reference, null with the error set.
PyRef option_name(PyObject* options, const char* key, const char* fallback) {
  PyObject* found = PyDict_GetItemString(options, key);  // borrowed; lookup errors count as missing
  if (found && PyUnicode_Check(found)) return PyRef::borrow(found);
  return PyRef::steal(PyUnicode_FromString(fallback));
}

bool text_equals(PyObject* str, const char* text) { return PyUnicode_CompareWithASCIIString(str, text) == 0; }

std::string text_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<size_t>(size));
}

// Checks and applies one pragma whose fields are read under shared use; false with the error set.
bool dispatch(PragmaContextState& state, PragmaKind kind, PyObject* value, PyObject* options) {
  PragmaScalars& s = state.scalars;
  switch (kind) {
    case PragmaKind::Optimize: {
      std::optional<int32_t> level = pragma_integer(value);
      if (!level) return pragma_error(std::string(msg::kOptimizeNeedsInteger));
      if (*level < 0 || *level > 3) return pragma_errorf(msg::kOptimizeRange, *level);
      s.optimize_level = *level;
      return true;
    }
    case PragmaKind::Warning: {
      std::optional<bool> on = require_pragma_bool(value, kind);
      if (!on) return false;
      if (!require_dict(options, kind)) return false;
      PyRef name = option_name(options, "name", "all");
      if (!name) return false;
      return PyDict_SetItem(state.warnings, name.get(), *on ? Py_True : Py_False) == 0;
    }
    case PragmaKind::Inline: {
      if (!require_str(value, kind) || !require_dict(options, kind)) return false;
      PyRef hint = lower_str(value);
      if (!hint) return false;
      if (!text_equals(hint.get(), "auto") && !text_equals(hint.get(), "never") && !text_equals(hint.get(), "always")) {
        return pragma_errorf(msg::kUnknownInlineHint, text_of(hint.get()));
      }
      PyRef function = option_name(options, "function", "__next__");
      if (!function) return false;
      return PyDict_SetItem(state.inline_hints, function.get(), hint.get()) == 0;
    }
    case PragmaKind::Pure: {
      if (!require_str(value, kind) || !require_dict(options, kind)) return false;
      PyObject* enable = PyDict_GetItemString(options, "enable");
      if (enable == Py_False) return PySet_Discard(state.pure_functions, value) >= 0;
      return PySet_Add(state.pure_functions, value) == 0;
    }
    case PragmaKind::Cache:
    case PragmaKind::Debug:
    case PragmaKind::Tco:
    case PragmaKind::NdMemoize: {
      std::optional<bool> on = require_pragma_bool(value, kind);
      if (!on) return false;
      bool& target = kind == PragmaKind::Cache   ? s.cache_enabled
                     : kind == PragmaKind::Debug ? s.debug_mode
                     : kind == PragmaKind::Tco   ? s.tco_enabled
                                                 : s.nd_memoize;
      target = *on;
      return true;
    }
    case PragmaKind::Jit: {
      if (is_bool_value(value)) {
        std::optional<bool> on = require_pragma_bool(value, kind);
        if (!on) return false;
        s.jit_enabled = *on;
        s.jit_all = false;
        return true;
      }
      if (PyUnicode_Check(value) && text_equals(value, "all")) {
        s.jit_enabled = true;
        s.jit_all = true;
        return true;
      }
      return pragma_error(std::string(msg::kJitValue));
    }
    case PragmaKind::NdMode: {
      if (!require_str(value, kind)) return false;
      PyRef mode = lower_str(value);
      if (!mode) return false;
      for (const char* known : {"sequential", "thread", "process"}) {
        if (text_equals(mode.get(), known)) {
          state.nd_mode = known;
          return true;
        }
      }
      const std::string text = fmt::format(msg::kUnknownNdMode, text_of(mode.get()));
      PyErr_SetString(PyExc_ValueError, text.c_str());
      return false;
    }
    case PragmaKind::NdWorkers:
    case PragmaKind::NdBatchSize: {
      const bool workers = kind == PragmaKind::NdWorkers;
      std::optional<int32_t> count = pragma_integer(value);
      if (!count) return pragma_error(std::string(workers ? msg::kNdWorkersNeedsInteger : msg::kNdBatchNeedsInteger));
      if (*count < 0)
        return workers ? pragma_errorf(msg::kNdWorkersRange, *count) : pragma_errorf(msg::kNdBatchRange, *count);
      (workers ? s.nd_workers : s.nd_batch_size) = *count;
      return true;
    }
    case PragmaKind::Unknown:
      return true;
  }
  return true;
}

}  // namespace

bool apply_pragma(PragmaContextState& state, PyObject* pragma) {
  PragmaObject* p = as_pragma(pragma);
  // Room for the record first, so that a pragma that applies is always recorded.
  try {
    state.pragmas.reserve(state.pragmas.size() + 1);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  {
    embedding::SharedUse use(p->claim);
    if (!use) return false;
    const auto kind = static_cast<PragmaKind>(pragma_type_value(p->type));
    // The fields stay alive while the pragma is held: its writers are refused meanwhile.
    if (!dispatch(state, kind, p->value, p->options)) return false;
  }
  state.pragmas.push_back(Py_NewRef(pragma));
  return true;
}

}  // namespace velmor::pragma
