// The _debug_* module functions of _vorn, all in one table: the live counters of the manually
// reference-counted heap, the OBJECT_TABLE slots of one object and of every type, the switch of
// the table's event ledger, and a GlobalsProxy over a standalone host globals map. They only
// read (or arm the ledger, or build a map of their own); nothing here changes what a program
// computes.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/context/call_args.h"
#include "runtime/host/nd_counters.h"
#include "runtime/context/embedding_docs.h"
#include "runtime/context/embedding_messages.h"
#include "runtime/context/native_guard.h"
#include "runtime/debug/debugger_registration.h"
#include "runtime/host/globals_proxy.h"
#include "runtime/host/vm_host.h"
#include "runtime/module_registration.h"
#include "runtime/value/object_table.h"
#include "runtime/value/table_trace.h"
#include "runtime/value/value_messages.h"

namespace velmor {
namespace {

// Counted in UTF-8 bytes, not characters; non-ASCII text is cut after fewer characters.
constexpr std::size_t kMaxReprBytes = 120;

// At most `limit` bytes, never ending inside a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // `s` is longer than `limit` here, so s[end] is a valid read. With the bytes 61 C3 A9 and a
  // limit of 2, s[2] is a continuation byte, so `end` drops to 1; s[1] is a lead byte, and only
  // "a" is kept.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The text of a str object, or nothing (the error cleared).
std::optional<std::string> utf8_text(PyObject* s) {
  // Null is accepted so that callers can pass on the result of a failed call directly.
  if (!s || !PyUnicode_Check(s)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &size);
  // A str holding a lone surrogate can't be encoded as UTF-8 and ends up here.
  if (!data) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Copied because the buffer belongs to `s`, which the caller may drop right after.
  return std::string(data, static_cast<std::size_t>(size));
}

// One line of "type name and repr" for a live object. It leaves no Python error behind: a name or
// repr that fails is replaced by a fixed text, so one broken `__repr__` doesn't end the listing of
// all slots.
std::string slot_type_line(PyObject* object) {
  vm::PyRef name = vm::PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!name) PyErr_Clear();
  std::string type_name = utf8_text(name.get()).value_or(std::string(vm::msg::kUnknownTypeName));

  vm::PyRef repr = vm::PyRef::steal(PyObject_Repr(object));
  // Cleared at once, since further Python calls must not be made with an error pending.
  if (!repr) PyErr_Clear();
  std::string repr_text = utf8_text(repr.get()).value_or(std::string(vm::msg::kReprFailed));
  // The cut must respect UTF-8 sequences, because debug_live_slot_types decodes this line again
  // and a split character would make that fail.
  return fmt::format(vm::msg::kSlotTypeLine, type_name, cut_utf8(repr_text, kMaxReprBytes));
}

// An object address (the value of Python's `id`) as an argument; false with the error set
// (TypeError naming the argument; OverflowError for a negative or wider-than-a-word value).
bool address_argument(const char* function, PyObject* value, uintptr_t* address) {
  // Lets through whatever has `__index__`, not only int; PyNumber_Index then yields the int
  // itself.
  if (!PyIndex_Check(value)) {
    embedding::raise_argument_type(function, "ptr", embedding::msg::kTypeInteger, value);
    return false;
  }
  vm::PyRef index = vm::PyRef::steal(PyNumber_Index(value));
  if (!index) return false;
  // Without equal widths the cast below could drop high bits and name a different address.
  static_assert(sizeof(unsigned long long) == sizeof(uintptr_t));
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.get());
  // The largest 64-bit value looks the same as the error marker -1, so only a pending error tells
  // a failure from a valid number.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *address = static_cast<uintptr_t>(number);
  return true;
}

PyObject* debug_live_counts(PyObject*, PyObject*) {
  return embedding::guarded<PyObject*>(nullptr, []() -> PyObject* {
    const vm::LiveCounts c = vm::collect_live_counts();
    // "K" reads an unsigned long long from the variable arguments, hence a cast on each counter.
    // The order of the six values is what the Python caller sees.
    return Py_BuildValue("(KKKKKK)", static_cast<unsigned long long>(c.occupied_slots),
                         static_cast<unsigned long long>(c.handle_refs), static_cast<unsigned long long>(c.bigints),
                         static_cast<unsigned long long>(c.complexes),
                         static_cast<unsigned long long>(c.struct_slots),
                         static_cast<unsigned long long>(c.func_slots));
  });
}

// Returns (slot count, reference count) for the object at one address. The address is only a key
// for the table's scan here; this function itself never dereferences it, so a stale `id` can be
// passed.
PyObject* debug_slots_for_ptr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  uintptr_t address = 0;
  if (!embedding::bind_call_args("_debug_slots_for_ptr", {"ptr"}, 1, args, nargs, kwnames, bound) ||
      !address_argument("_debug_slots_for_ptr", bound[0], &address))
    return nullptr;
  return embedding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // The table's mutex is held for the scan only; the result objects are made after it.
    const auto [count, refs] = vm::object_table().slots_for_address(address);
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(count), static_cast<unsigned long long>(refs));
  });
}

PyObject* debug_set_table_trace_ptr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  uintptr_t address = 0;
  if (!embedding::bind_call_args("_debug_set_table_trace_ptr", {"ptr"}, 1, args, nargs, kwnames, bound)) return nullptr;
  // Stricter than _debug_slots_for_ptr: an object that merely has `__index__` is refused, and
  // range errors become type errors. For -1 that function raises OverflowError, this one
  // TypeError.
  if (!PyLong_Check(bound[0]) || !address_argument("_debug_set_table_trace_ptr", bound[0], &address)) {
    // Anything but an unsigned 64-bit int is the wrong type here.
    PyErr_Clear();
    embedding::raise_argument_type("_debug_set_table_trace_ptr", "ptr", embedding::msg::kTypeUnsigned64, bound[0]);
    return nullptr;
  }
  return embedding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    vm::set_table_trace_ptr(address);
    return Py_NewRef(Py_None);
  });
}

PyObject* debug_live_slot_types(PyObject*, PyObject*) {
  return embedding::guarded<PyObject*>(nullptr, []() -> PyObject* {
    vm::PyRef lines = vm::PyRef::steal(PyList_New(0));
    if (!lines) return nullptr;
    // The loop walks a snapshot, not the table, because slot_type_line calls `__repr__`, which can
    // run Python code that changes the table.
    for (const vm::SlotSnapshot& s : vm::object_table().snapshot()) {
      const std::string line = slot_type_line(s.object.get());
      vm::PyRef text = vm::PyRef::steal(PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size())));
      // PyList_Append takes its own reference, so `text` is released on each turn; on failure
      // `lines` drops the partial list.
      if (!text || PyList_Append(lines.get(), text.get()) < 0) return nullptr;
    }
    return lines.release();
  });
}

// Both arguments are optional. `builtins` picks a map filled with the host builtins over an empty
// one, and `mirror` is an object handed to the proxy; None counts as not given.
PyObject* debug_host_globals(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[2] = {nullptr, nullptr};
  if (!embedding::bind_call_args("_debug_host_globals", {"builtins", "mirror"}, 0, args, nargs, kwnames, bound))
    return nullptr;
  int builtins = 0;
  // PyObject_IsTrue gives -1 when the truth test itself raises, and that error is passed on.
  if (bound[0] && (builtins = PyObject_IsTrue(bound[0])) < 0) return nullptr;
  PyObject* mirror = bound[1] && bound[1] != Py_None ? bound[1] : nullptr;
  return embedding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    host::GlobalsRef globals;
    if (builtins) {
      auto built = host::build_host_builtins(nullptr, 0);
      if (!built) {
        // The failure comes back as a value; restore() makes it the pending Python error that a
        // null return requires.
        std::move(built.error()).restore();
        return nullptr;
      }
      globals = (*built)->globals;
    } else {
      globals = host::GlobalsRef::make();
    }
    vm::PyRef held = mirror ? vm::PyRef::borrow(mirror) : vm::PyRef{};
    auto proxy = host::make_globals_proxy(std::move(globals), std::move(held), 0);
    if (!proxy) {
      std::move(proxy.error()).restore();
      return nullptr;
    }
    return proxy->release();
  });
}

// The two counters are loaded one after the other, so while other threads count, the pair need not
// belong to a single moment.
PyObject* debug_broadcast_fast_path_hits(PyObject*, PyObject*) {
  const uint64_t maps = host::g_native_broadcast_maps.load();
  const uint64_t filters = host::g_native_broadcast_filters.load();
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(maps), static_cast<unsigned long long>(filters));
}

PyObject* debug_nd_native_batch_attempts(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(host::g_nd_native_batch_attempts.load());
}

// Has static storage because CPython function objects keep a pointer to their PyMethodDef instead
// of copying it. The functions that take arguments use the fast-call form and bind them through
// bind_call_args; the null entry ends the table.
PyMethodDef debug_functions[] = {
    {"_debug_slots_for_ptr", module_fastcall(debug_slots_for_ptr), kModuleFastCall, embedding::doc::kDebugSlotsForPtr},
    {"_debug_set_table_trace_ptr", module_fastcall(debug_set_table_trace_ptr), kModuleFastCall,
     embedding::doc::kDebugSetTableTracePtr},
    {"_debug_live_counts", debug_live_counts, METH_NOARGS, embedding::doc::kDebugLiveCounts},
    {"_debug_live_slot_types", debug_live_slot_types, METH_NOARGS, embedding::doc::kDebugLiveSlotTypes},
    {"_debug_host_globals", module_fastcall(debug_host_globals), kModuleFastCall, embedding::doc::kDebugHostGlobals},
    {"_debug_broadcast_fast_path_hits", debug_broadcast_fast_path_hits, METH_NOARGS,
     "_debug_broadcast_fast_path_hits()\n--\n\nDebug: (map hits, filter hits) of the VM's in-line broadcast fast paths."},
    {"_debug_nd_native_batch_attempts", debug_nd_native_batch_attempts, METH_NOARGS,
     "_debug_nd_native_batch_attempts()\n--\n\nDebug: process-mode ND batches that reached the native worker pool."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void register_debug(pybind11::module_& m) {
  add_module_functions(m, debug_functions);
  debugger::register_debug_commands(m);
  debugger::register_debug_classes(m);
}

}  // namespace velmor
