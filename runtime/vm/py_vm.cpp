// The Python class VM of module _vorn: a virtual machine of its own for Python code, which runs
// CodeObjects and hand-written bytecode, switches tracing, profiling, the JIT and the debugger
// hooks, and reports the context of the last error. Methods that change the VM or run code take
// the object's exclusive borrow, the three readers a shared one, so re-entrant use (Python code
// running inside `execute` calling back into the same object) is refused, never serialised.
//
// Every method that converts values installs the VM's tables on the thread for its duration
// and puts the previous ones back, so no thread pointer outlives the call.
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/code/code_object_conversion.h"
#include "runtime/code/py_borrow.h"
#include "runtime/compiler/unified_compiler.h"
#include "runtime/frames/native_scope.h"
#include "runtime/module_registration.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/bench_add_code.h"
#include "runtime/vm/calls/closure_sweep.h"
#include "runtime/vm/execution.h"
#include "runtime/vm/py_hot_loop_detector.h"
#include "runtime/vm/jit_entry.h"
#include "runtime/vm/py_vm_access.h"
#include "runtime/vm/vm.h"
#include "runtime/vm/vm_messages.h"

namespace py = pybind11;

namespace velmor {
namespace {

using vm::PyRef;
using vm::Value;

// The state behind one Python VM object. The context is held twice, here for the write-back and in
// vm.context for the VM, as two owned references; the collector hooks below have to visit and drop
// both.
struct PyVm {
  vm::VM vm;
  // Where `execute` writes the globals back; set together with vm.context.
  PyRef py_context;
  vm::PyBorrowFlag borrow;
};

// Needs a Python error to be pending, which error_already_set takes over and pybind11 raises again
// at the method's boundary. Leaving by exception is what lets the borrow guard and the context
// scope of the calling method unwind.
[[noreturn]] void raise_pending() { throw py::error_already_set(); }

[[noreturn]] void raise_py_error(vm::PyError error) {
  std::move(error).restore();
  raise_pending();
}

// The mapping to a Python exception happens here, so the C++ error must be complete before the
// call; it is consumed.
[[noreturn]] void raise_vm_error(vm::VMError error) {
  vm::vm_error_to_pyerr(std::move(error)).restore();
  raise_pending();
}

[[noreturn]] void raise_type_error(std::string_view argument, std::string_view expected, py::handle got) {
  std::string text =
      fmt::format(vm::msg::kArgumentType, argument, expected, Py_TYPE(got.ptr())->tp_name);
  vm::set_error_text(PyExc_TypeError, text);
  raise_pending();
}

// The guard has to be kept in a local of the calling method: the object is held only while the
// guard lives. A conflicting borrow leaves its error pending, and that error is thrown from here.
vm::PyBorrow exclusive(PyVm& self) {
  std::optional<vm::PyBorrow> b = vm::PyBorrow::exclusive(self.borrow);
  if (!b) raise_pending();
  return std::move(*b);
}

vm::PyBorrow shared(PyVm& self) {
  std::optional<vm::PyBorrow> b = vm::PyBorrow::shared(self.borrow);
  if (!b) raise_pending();
  return std::move(*b);
}

// Strict on purpose of the check: 1, 0 and None are refused, not tested for truth. True and False
// are singletons, so comparing the pointer with Py_True is enough once the type is known.
bool bool_argument(py::handle value, std::string_view name) {
  if (!PyBool_Check(value.ptr())) raise_type_error(name, "bool", value);
  return value.ptr() == Py_True;
}

// OverflowError (Python's own) for negative or too large values.
uint64_t u64_argument(py::handle value, std::string_view name) {
  if (!PyLong_Check(value.ptr())) raise_type_error(name, "int", value);
  unsigned long long n = PyLong_AsUnsignedLongLong(value.ptr());
  // The failure value is also a valid input: 18446744073709551615 converts to the same bits as -1
  // cast to unsigned. Only a pending error tells the two apart, so both halves of the test are
  // needed.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_pending();
  return n;
}

uint32_t u32_argument(py::handle value, std::string_view name) {
  uint64_t n = u64_argument(value, name);
  // Negative values and those of 2**64 or more were already refused by u64_argument, so this
  // catches the range between: 4294967295 passes and 4294967296 raises.
  if (n > UINT32_MAX) {
    std::string text = fmt::format(vm::msg::kArgumentRange, name, n);
    vm::set_error_text(PyExc_OverflowError, text);
    raise_pending();
  }
  return static_cast<uint32_t>(n);
}

int64_t i64_argument(py::handle value, std::string_view name) {
  if (!PyLong_Check(value.ptr())) raise_type_error(name, "int", value);
  long long n = PyLong_AsLongLong(value.ptr());
  // -1 is a legal argument as well as the failure mark, so it counts as a failure only with an
  // error pending.
  if (n == -1 && PyErr_Occurred()) raise_pending();
  return n;
}

// bytes, bytearray, or a sequence of byte values; a str is refused.
std::string source_bytes(py::handle source) {
  PyObject* o = source.ptr();
  // Tested first because a str is a sequence too: it would get through PySequence_Fast below and
  // then fail on its first character with a message about a byte value.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, std::string(vm::msg::kSourceIsStr).c_str());
    raise_pending();
  }
  // The size is passed explicitly, so zero bytes inside the source are kept.
  if (PyBytes_Check(o)) return std::string(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
  if (PyByteArray_Check(o))
    return std::string(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
  // For a list or tuple this is the same object with one more reference, otherwise a new list. The
  // items read below are borrowed from it, so it must outlive the loop; nothing in the loop's
  // normal path runs Python code that could resize it.
  PyRef items = PyRef::steal(PySequence_Fast(o, "argument 'source': expected bytes"));
  if (!items) raise_pending();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    // Both kinds of bad item end up as -1: one that is not an int through the conditional, and an
    // int too large for a long through PyLong_AsLong, which also leaves an OverflowError pending.
    long b = PyLong_Check(item) ? PyLong_AsLong(item) : -1;
    if (b < 0 || b > 255) {
      // Drops that possible OverflowError, so that the caller sees one kind of error for a bad
      // item. For [65, 256] the loop accepts 65, then raises ValueError for index 1.
      PyErr_Clear();
      std::string text = fmt::format(vm::msg::kSourceByte, i);
      vm::set_error_text(PyExc_ValueError, text);
      raise_pending();
    }
    bytes.push_back(static_cast<char>(b));
  }
  return bytes;
}

// The run's result for Python; the word is released.
py::object result_object(vm::VM& machine, Value v) {
  // Conversion comes before the release, because it reads the value that the release gives up. The
  // new reference is then handed to pybind11 without a further count, so it has exactly one owner.
  PyRef object = vm::to_pyobject(v);
  vm::release_vm_value(machine, v);
  return py::reinterpret_steal<py::object>(object.release());
}

// Runs code without arguments or closure scope, for compile_and_run, execute_simple and
// benchmark_add. The caller must already hold the exclusive borrow and have a VmContextScope in
// place, which also has to cover the conversion of the result. Unlike execute, this road does not
// write the globals back.
py::object run_code(vm::VM& machine, vm::CodeRef code) {
  vm::RunResult result = vm::execute_code(machine, std::move(code), {}, nullptr);
  if (!result) raise_vm_error(std::move(result.error()));
  return result_object(machine, *result);
}

// After a successful run: the VM's globals, converted, into the context's `globals` mapping.
// A context without a readable `globals` attribute is skipped.
void write_globals_back(PyVm& self) {
  if (!self.py_context) return;
  PyRef globals = PyRef::steal(PyObject_GetAttrString(self.py_context.get(), vm::msg::kGlobalsAttribute.data()));
  if (!globals) {
    // The failed lookup must not stay pending, or the method would return a result with an error
    // set, which Python reports as a SystemError. This is also the road taken after
    // set_context(None): None is stored as an object, so it passes the null test above and fails
    // here.
    PyErr_Clear();
    return;
  }
  // Storing into the mapping may run Python code while the table is being walked. The exclusive
  // borrow held by the caller is what refuses a nested execute on this object, which could change
  // the table under the iterator.
  for (const auto& [name, v] : self.vm.globals) {
    PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) raise_pending();
    PyRef value = vm::to_pyobject(v);
    // There is no rollback: names stored before a failing one stay in the mapping, and the
    // exception replaces the result of a run that had succeeded.
    if (PyObject_SetItem(globals.get(), key.get(), value.get()) < 0) raise_pending();
  }
}

// Converts the code, then the arguments, then the scope, runs, writes the globals back and
// converts the result last. It relies on the method binding for the exclusive borrow and for args
// being None or a tuple, since PyTuple_GET_SIZE and PyTuple_GET_ITEM check nothing.
py::object execute(PyVm& self, py::handle code, py::handle args, py::handle /*kwargs*/, py::handle closure_scope) {
  vm::VM& machine = self.vm;
  // Has to come before the first conversion and live until result_object is done, since values are
  // converted at both ends of the run. Its destructor puts the thread's previous tables back, also
  // when an exception leaves.
  vm::VmContextScope context(machine.run_context());
  tl::expected<vm::CodeRef, vm::PyError> record = vm::code_object_from_python(code.ptr());
  if (!record) raise_py_error(std::move(record.error()));

  std::vector<Value> values;
  if (!args.is_none()) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    values.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      tl::expected<Value, vm::PyError> v = vm::from_pyobject(PyTuple_GET_ITEM(args.ptr(), i));
      if (!v) {
        // Values have no destructor that releases them, so the ones already converted are released
        // by hand. If the third argument fails, the first two are given up here before the error
        // is thrown.
        for (Value done : values) vm::release_vm_value(machine, done);
        raise_py_error(std::move(v.error()));
      }
      values.push_back(*v);
    }
  }
  vm::NativeScopeRef scope;
  if (!closure_scope.is_none()) {
    // A scope that does not convert is dropped with its error: the code runs without one.
    if (auto converted = vm::py_scope_to_native(closure_scope.ptr())) scope = std::move(*converted);
  }

  vm::RunResult result = vm::execute_code(machine, std::move(*record), values, std::move(scope));
  if (!result) raise_vm_error(std::move(result.error()));
  Value v = *result;
  // The result is still owned by this function while the globals are written. An exception from
  // there would skip result_object, so the value is released here and the exception passed on
  // unchanged.
  try {
    write_globals_back(self);
  } catch (...) {
    vm::release_vm_value(machine, v);
    throw;
  }
  return result_object(machine, v);
}

// Builds a code object from two tuples and runs it. Both types are checked before anything is
// converted, and the bytecode is converted first, so when both tuples hold bad content the error
// is about the bytecode.
py::object execute_simple(PyVm& self, py::handle bytecode, py::handle constants) {
  if (!PyTuple_Check(bytecode.ptr())) raise_type_error("bytecode", "tuple", bytecode);
  if (!PyTuple_Check(constants.ptr())) raise_type_error("constants", "tuple", constants);
  vm::VmContextScope context(self.vm.run_context());
  vm::CodeObject record;
  record.name = std::string(vm::msg::kSimpleCodeName);
  record.vararg_idx = -1;
  if (auto r = vm::bytecode_from_py_tuple(bytecode.ptr(), record); !r) raise_py_error(std::move(r.error()));
  if (auto r = vm::values_from_py_tuple(constants.ptr(), record); !r) raise_py_error(std::move(r.error()));
  return run_code(self.vm, vm::make_arc<vm::CodeObject>(std::move(record)));
}

// Reading takes the error away: it is moved out and the slot emptied before the dict is built, so
// a second call without a new failure returns None. That is why the method holds the exclusive
// borrow although it looks like a getter.
py::object last_error_context(vm::VM& machine) {
  if (!machine.last_error) return py::none();
  vm::ErrorContext error = std::move(*machine.last_error);
  machine.last_error.reset();
  py::list call_stack;
  // Each entry becomes a (name, start_byte) tuple, in the order the VM recorded them.
  for (const vm::CallSite& r : error.call_stack) call_stack.append(py::make_tuple(py::str(r.name), r.start_byte));
  py::dict out;
  out[vm::msg::kKeyErrorType] = py::str(error.error_type);
  out[vm::msg::kKeyMessage] = py::str(error.message);
  out[vm::msg::kKeyStartByte] = error.start_byte;
  out[vm::msg::kKeyCallStack] = std::move(call_stack);
  return out;
}

py::dict profile_counts(const vm::VM& machine) {
  py::dict out;
  for (const vm::OpCodeInfo& info : vm::kOpCodeTable) {
    // The counters are indexed by the opcode's byte value, not by its position in the table.
    // Opcodes with a zero count are left out, so a caller must read a missing name as 0.
    const uint64_t count = machine.profile_counts[static_cast<uint8_t>(info.op)];
    if (count != 0) out[py::str(std::string(info.name))] = count;
  }
  return out;
}

// The VM's hot counters, and the compiled loops and cached traces of its JIT state.
py::dict jit_stats(vm::VM& machine) {
  // These two come from the VM's own detector and stand as they are when there is no JIT state.
  // With one, the compiled count is replaced and also added to the hot count: 3 hot loops and 2
  // compiled ones are reported as 5 hot and 2 compiled.
  std::size_t compiled = machine.hot_detector.compiled_count();
  std::size_t hot = machine.hot_detector.hot_count();
  std::size_t cached = 0;
  {
    // Guards machine.jit and what is read through it. The shared borrow of the caller does not do
    // that, as it admits other readers, and jit_unsettle below is more than a read.
    std::lock_guard lock(machine.jit_mutex);
    if (machine.jit) {
      compiled = machine.jit->compiled_loop_count();
      hot += compiled;
      cached = machine.jit->cached_trace_count();
      // Code installed here may be for a head or callee settled while it compiled.
      vm::jit_unsettle(machine);
    }
  }
  py::dict out;
  out[vm::msg::kKeyTotalLoops] = machine.hot_detector.tracked();
  out[vm::msg::kKeyHotLoops] = hot;
  out[vm::msg::kKeyTracingLoops] = machine.hot_detector.pending_loop_count();
  out[vm::msg::kKeyCompiledLoops] = compiled;
  out[vm::msg::kKeyCachedTraces] = cached;
  return out;
}

// Null when the object exists but its C++ part does not, as after `VM.__new__(VM)` without
// `__init__`. The collector can reach an object in that state, so the hooks must go through this
// function before touching any member.
PyVm* constructed_vm(PyObject* self) {
  auto* instance = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder holder = instance->get_value_and_holder();
  return holder.holder_constructed() ? holder.value_ptr<PyVm>() : nullptr;
}

int py_vm_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type holds a reference to its type, which the collector has to know
  // about. Py_VISIT skips null pointers and returns from this function as soon as the visitor
  // reports a nonzero value.
  Py_VISIT(Py_TYPE(self));
  PyVm* v = constructed_vm(self);
  if (!v) return 0;
  // This and the next line usually name the same object. Both are visited because each is a
  // reference of its own; leaving one out would make the object look referenced from outside, and
  // its cycles would not be collected.
  Py_VISIT(v->py_context.get());
  Py_VISIT(v->vm.context.get());
  Py_VISIT(v->vm.debug_callback.get());
  return vm::traverse_vm(v->vm, visit, arg);
}

// The collector must not see the object while its C++ state is being destroyed (releasing
// that state may run Python code and so a collection).
void py_vm_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  py::detail::pybind11_object_dealloc(self);
}

int py_vm_clear(PyObject* self) {
  PyVm* v = constructed_vm(self);
  // A borrowed VM is in the middle of a call, and a collection can start from inside its run.
  // Dropping the context, the callback and the functions then would pull them from under that run,
  // so the object is left untouched.
  if (!v || v->borrow.state != 0) return 0;
  v->py_context.reset();
  v->vm.context.reset();
  vm::set_debug_callback(v->vm, PyRef());
  vm::release_vm_functions(v->vm);
  return 0;
}

}  // namespace

namespace vm {

// Hands out shared ownership of the flag, so the holder may keep it after the VM object is gone.
// Null for a null object, for one that is not a VM, and for a VM whose constructor has not run.
std::shared_ptr<std::atomic<bool>> py_vm_interrupt_flag(PyObject* object) {
  if (!object || !py::isinstance<PyVm>(object)) return nullptr;
  PyVm* v = constructed_vm(object);
  return v ? v->vm.interrupt : nullptr;
}

}  // namespace vm

void register_vm(py::module_& m) {
  namespace msg = vm::msg;
  vm::install_orphan_closure_sweep();
  py::options options;
  options.disable_function_signatures();
  // The object can be part of a cycle, for instance when its context refers back to it, so the
  // type takes part in garbage collection. The flag and the slots belong together: Python requires
  // a traverse function with the flag, and the deallocator has to untrack what the flag caused to
  // be tracked.
  py::class_<PyVm> vm_class(m, "VM", msg::kVmDoc, py::custom_type_setup([](PyHeapTypeObject* heap_type) {
                              PyTypeObject* type = &heap_type->ht_type;
                              type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                              type->tp_traverse = py_vm_traverse;
                              type->tp_clear = py_vm_clear;
                              type->tp_dealloc = py_vm_dealloc;
                            }));
  // A run through the pipeline makes no VM object: its members are defined at the class's first use.
  define_members_on_first_use(
      vm_class, +[](py::class_<PyVm>& cls) {
        cls.def(py::init<>())
            .def(
                "execute",
                [](PyVm& self, py::handle code, py::handle args, py::handle kwargs, py::handle closure_scope) {
                  // Taken before the arguments are looked at and held until the result is
                  // converted. A nested call on the same object therefore fails with the borrow
                  // error whatever it was passed.
                  auto borrow = exclusive(self);
                  if (!args.is_none() && !PyTuple_Check(args.ptr())) raise_type_error("args", "tuple", args);
                  if (!kwargs.is_none() && !PyDict_Check(kwargs.ptr())) raise_type_error("kwargs", "dict", kwargs);
                  return execute(self, code, args, kwargs, closure_scope);
                },
                msg::kExecuteDoc, py::arg("code"), py::arg("args") = py::none(), py::arg("kwargs") = py::none(),
                py::arg("closure_scope") = py::none())
            .def(
                "compile_and_run",
                [](PyVm& self, py::handle ir_node) -> py::object {
                  // The borrow covers compilation too. A node that does not compile raises before
                  // the VM's tables are installed, so the VM itself is not involved in that
                  // failure.
                  auto borrow = exclusive(self);
                  compiler::UnifiedCompiler unified = compiler::new_unified_compiler();
                  auto code = compiler::compile_module(unified, compiler::NodeRef::borrowing(ir_node.ptr()));
                  if (!code) raise_py_error(std::move(code.error()));
                  vm::VmContextScope context(self.vm.run_context());
                  return run_code(self.vm, vm::make_arc<vm::CodeObject>(std::move(*code)));
                },
                msg::kCompileAndRunDoc, py::arg("ir_node"))
            .def(
                "execute_simple",
                [](PyVm& self, py::handle bytecode, py::handle constants) {
                  auto borrow = exclusive(self);
                  return execute_simple(self, bytecode, constants);
                },
                msg::kExecuteSimpleDoc, py::arg("bytecode"), py::arg("constants"))
            .def(
                "benchmark_add",
                [](PyVm& self, py::handle iterations) {
                  auto borrow = exclusive(self);
                  // Only the int64 range is enforced here; zero and negative counts are passed on.
                  const int64_t n = i64_argument(iterations, "iterations");
                  vm::VmContextScope context(self.vm.run_context());
                  return run_code(self.vm, vm::make_bench_add_code(n));
                },
                msg::kBenchmarkAddDoc, py::arg("iterations"))
            .def(
                "set_context",
                [](PyVm& self, py::handle context) {
                  auto borrow = exclusive(self);
                  // None is stored like any other object and does not return the VM to the state
                  // of never having had a context.
                  self.vm.context = PyRef::borrow(context.ptr());
                  self.py_context = PyRef::borrow(context.ptr());
                },
                msg::kSetContextDoc, py::arg("context"))
            .def(
                "set_trace",
                [](PyVm& self, py::handle enabled) {
                  auto borrow = exclusive(self);
                  // The argument is checked before the assignment, so a refused value leaves the
                  // switch as it was; set_profile below works the same way.
                  self.vm.hooks.trace_enabled = bool_argument(enabled, "enabled") ? 1 : 0;
                },
                msg::kSetTraceDoc, py::arg("enabled"))
            .def(
                "set_profile",
                [](PyVm& self, py::handle enabled) {
                  auto borrow = exclusive(self);
                  self.vm.hooks.profile_enabled = bool_argument(enabled, "enabled") ? 1 : 0;
                },
                msg::kSetProfileDoc, py::arg("enabled"))
            .def(
                "set_source",
                [](PyVm& self, py::handle source, py::handle filename) {
                  auto borrow = exclusive(self);
                  // Both arguments are converted before either field is written, so a bad filename
                  // cannot leave the new source paired with the old name.
                  std::string bytes = source_bytes(source);
                  if (!PyUnicode_Check(filename.ptr())) raise_type_error("filename", "str", filename);
                  Py_ssize_t size = 0;
                  const char* name = PyUnicode_AsUTF8AndSize(filename.ptr(), &size);
                  if (!name) raise_pending();
                  self.vm.source = std::move(bytes);
                  // The pointer belongs to the filename object's cached UTF-8 text, so the name is
                  // copied and the VM does not depend on that object afterwards.
                  self.vm.source_name.assign(name, static_cast<std::size_t>(size));
                },
                msg::kSetSourceDoc, py::arg("source"), py::arg("filename"))
            .def(
                "get_last_error_context",
                [](PyVm& self) {
                  auto borrow = exclusive(self);
                  return last_error_context(self.vm);
                },
                msg::kGetLastErrorContextDoc)
            .def(
                "set_memory_limit",
                [](PyVm& self, py::handle mb) {
                  auto borrow = exclusive(self);
                  self.vm.memory_limit = u64_argument(mb, "mb") * (uint64_t{1} << 20);
                },
                msg::kSetMemoryLimitDoc, py::arg("mb"))
            .def(
                "enable_jit",
                [](PyVm& self) {
                  auto borrow = exclusive(self);
                  vm::enable_jit(self.vm, vm::kDefaultHotThreshold);
                },
                msg::kEnableJitDoc)
            .def(
                "enable_jit_with_threshold",
                [](PyVm& self, py::handle threshold) {
                  auto borrow = exclusive(self);
                  vm::enable_jit(self.vm, u32_argument(threshold, "threshold"));
                },
                msg::kEnableJitWithThresholdDoc, py::arg("threshold"))
            .def(
                "disable_jit",
                [](PyVm& self) {
                  auto borrow = exclusive(self);
                  vm::disable_jit(self.vm);
                },
                msg::kDisableJitDoc)
            .def(
                "is_jit_enabled",
                [](PyVm& self) {
                  auto borrow = shared(self);
                  return self.vm.hooks.jit_enabled != 0;
                },
                msg::kIsJitEnabledDoc)
            .def(
                "get_jit_stats",
                [](PyVm& self) {
                  auto borrow = shared(self);
                  return jit_stats(self.vm);
                },
                msg::kGetJitStatsDoc)
            .def(
                "get_profile_counts",
                [](PyVm& self) {
                  auto borrow = shared(self);
                  return profile_counts(self.vm);
                },
                msg::kGetProfileCountsDoc)
            .def(
                "set_debug_callback",
                [](PyVm& self, py::handle callback) {
                  auto borrow = exclusive(self);
                  vm::set_debug_callback(self.vm, PyRef::borrow(callback.ptr()));
                },
                msg::kSetDebugCallbackDoc, py::arg("callback"))
            .def(
                "add_debug_breakpoint",
                // No hold: a debugger changes the set while a run of this VM is paused in its
                // callback. The set is only touched under the interpreter lock, which the
                // dispatch loop holds whenever it reads it.
                [](PyVm& self, py::handle start_byte) {
                  self.vm.debug_breakpoints.insert(u32_argument(start_byte, "start_byte"));
                },
                msg::kAddDebugBreakpointDoc, py::arg("start_byte"))
            .def(
                "remove_debug_breakpoint",
                [](PyVm& self, py::handle start_byte) {
                  // Like the addition above it takes no borrow, so it also works while a run is
                  // paused in the debugger's callback. Removing a position that is not in the set
                  // changes nothing.
                  self.vm.debug_breakpoints.erase(u32_argument(start_byte, "start_byte"));
                },
                msg::kRemoveDebugBreakpointDoc, py::arg("start_byte"))
            .def(
                "clear_debug_breakpoints",
                [](PyVm& self) {
                  self.vm.debug_breakpoints.clear();
                },
                msg::kClearDebugBreakpointsDoc);
      });
  use_bare_class_name(m, "VM");
  // The detector class is registered from here, so a module that registers the VM gets both
  // classes with one call.
  vm::register_hot_loop_detector(m);
}

}  // namespace velmor
