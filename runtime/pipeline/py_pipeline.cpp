// The Python class Pipeline and the module function process_input. Every method checks the
// calling thread first (a pipeline's host may not cross threads), then claims the record:
// exclusively for the methods that may change it, shared for the readers. A conflicting claim
// (a script calling back into the pipeline that runs it) fails at once with RuntimeError and
// leaves the running call undisturbed.
//
// In a Pipeline every failure is a RuntimeError with the failure text, except that an exit
// request raises SystemExit; only `check` and `process_input` raise SyntaxError. Front ends
// that want the error's own class read get_last_error_context().
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "core/parser/error_position.h"
#include "runtime/code/code_object_conversion.h"
#include "runtime/code/py_code_object.h"
#include "runtime/context/call_args.h"
#include "runtime/context/use_claim.h"
#include "runtime/host/globals_teardown.h"
#include "runtime/ir/ir_to_python.h"
#include "runtime/ir/py_ir_node.h"
#include "runtime/module_registration.h"
#include "runtime/parser/tree_node.h"
#include "runtime/pipeline/module_globals_guard.h"
#include "runtime/pipeline/namespace_services.h"
#include "runtime/pipeline/pipeline.h"
#include "runtime/pipeline/pipeline_globals.h"
#include "runtime/pipeline/pipeline_messages.h"
#include "runtime/pipeline/pipeline_traverse.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/vm_context.h"
#include "runtime/vm/python_poll.h"
#include "runtime/vm/vm_messages.h"

namespace py = pybind11;

namespace velmor {
namespace {

using embedding::ExclusiveUse;
using embedding::SharedUse;
using embedding::UseClaim;
using pipeline::PipelineRecord;
namespace msg = pipeline::msg;

// What a Python Pipeline instance holds. The claim and the owner sit beside the record, not in it,
// so a call can be refused before any of the record is touched.
struct PyPipeline {
  std::unique_ptr<PipelineRecord> record;
  UseClaim claim;
  // Set by the member initializer, so it is the thread that runs new_pipeline. Nothing here
  // reassigns it: a pipeline cannot be handed to another thread.
  std::thread::id owner = std::this_thread::get_id();
};

// Needs a pending Python exception: error_already_set takes it over and carries it through the C++
// frames, so destructors such as a claim's release run on the way out.
[[noreturn]] void raise_pending() { throw py::error_already_set(); }

[[noreturn]] void raise_text(PyObject* type, std::string_view text) {
  vm::set_error_text(type, text);
  raise_pending();
}

// Adds the note naming the argument to the pending exception and raises it.
[[noreturn]] void raise_with_note(std::string_view argument) {
  // The exception is taken off the thread first, because add_note is a Python call and must not
  // start while an exception is pending.
  vm::PyError error = vm::PyError::fetch();
  if (PyObject* value = error.value()) {
    const std::string note = fmt::format(msg::kArgumentNote, argument);
    vm::PyRef result = vm::PyRef::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    // A failed add_note (the method exists from Python 3.11 on) is dropped, so the caller still
    // gets the original error, just without the note.
    if (!result) PyErr_Clear();
  }
  std::move(error).restore();
  raise_pending();
}

// Source given as 5 raises TypeError "expected str, got 'int'" with the note "while processing
// argument 'source'".
[[noreturn]] void raise_argument_type(std::string_view argument, std::string_view expected, py::handle got) {
  const std::string text =
      fmt::format(msg::kArgumentType, expected, Py_TYPE(got.ptr())->tp_name);
  vm::set_error_text(PyExc_TypeError, text);
  raise_with_note(argument);
}

// The text of a str argument without a copy: valid while the argument lives (a source of
// megabytes is not held twice while it is parsed).
std::string_view str_view_argument(py::handle value, std::string_view argument) {
  // Subclasses of str pass too. Other types are refused instead of being converted with str().
  if (!PyUnicode_Check(value.ptr())) raise_argument_type(argument, "str", value);
  Py_ssize_t size = 0;
  // The UTF-8 form is cached inside the str object, which is why the view lives as long as the
  // argument. It fails with UnicodeEncodeError for a str that has no UTF-8 form, such as one with
  // a lone surrogate.
  const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!utf8) raise_with_note(argument);
  // The length comes from Python, not from a search for the terminator, so a NUL inside the text
  // is kept.
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

// Owns its bytes, so the text stays valid whatever becomes of the argument object during the call.
// The run methods use this form; check, parse_to_ir and prepare use the view.
std::string str_argument(py::handle value, std::string_view argument) {
  return std::string(str_view_argument(value, argument));
}

bool bool_argument(py::handle value, std::string_view argument) {
  // Strict on purpose of the type: 0, 1 and other truthy or falsy objects raise TypeError, and
  // just the two bool objects pass.
  if (!PyBool_Check(value.ptr())) raise_argument_type(argument, "bool", value);
  return value.ptr() == Py_True;
}

// Maps three inputs to three states: None leaves the choice to the usual settings, True and False
// force it. Anything else raises the TypeError of bool_argument.
semantic::Override override_argument(py::handle value, std::string_view argument) {
  if (value.is_none()) return semantic::Override::Unset;
  return bool_argument(value, argument) ? semantic::Override::ForcedOn : semantic::Override::ForcedOff;
}

uint64_t u64_argument(py::handle value, std::string_view argument) {
  // Takes ints and objects with __index__, so a float such as 2.0 raises TypeError instead of
  // being cut to an integer.
  vm::PyRef index = vm::PyRef::steal(PyNumber_Index(value.ptr()));
  if (!index) raise_with_note(argument);
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  // 18446744073709551615 is both the error value and the largest valid result, so the pending
  // exception decides which it is. A negative number, or one above that limit, ends here with
  // OverflowError.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_with_note(argument);
  return n;
}

uint32_t u32_argument(py::handle value, std::string_view argument) {
  const uint64_t n = u64_argument(value, argument);
  // 4294967295 passes and 4294967296 is refused. Without this test the cast below would turn
  // 4294967296 into 0.
  if (n > UINT32_MAX) {
    const std::string text = fmt::format(msg::kArgumentTooLarge, n, argument);
    vm::set_error_text(PyExc_OverflowError, text);
    raise_with_note(argument);
  }
  return static_cast<uint32_t>(n);
}

void check_thread(const PyPipeline& self) {
  if (self.owner != std::this_thread::get_id()) raise_text(PyExc_RuntimeError, msg::kWrongThread);
}

// Thread check, then the exclusive claim for the guard's lifetime.
class Exclusive {
 public:
  // The comma expression runs check_thread before the claim is touched, so a call from a foreign
  // thread raises without disturbing a claim the owner thread may hold.
  explicit Exclusive(PyPipeline& self) : use_((check_thread(self), self.claim)) {
    // A refused claim has left its RuntimeError pending. Throwing from the constructor also ends
    // the bound method before it reads its arguments or the record.
    if (!use_) raise_pending();
  }

 private:
  // Given back by its destructor, on a normal return and on an exception alike.
  ExclusiveUse use_;
};

// The counterpart of Exclusive for methods that leave the record as it is: the two prepared IR
// readers and the two debug listings. A method that changes the record or its executor needs
// Exclusive.
class Shared {
 public:
  explicit Shared(PyPipeline& self) : use_((check_thread(self), self.claim)) {
    if (!use_) raise_pending();
  }

 private:
  SharedUse use_;
};

// Both paths throw, and the callers rely on it: they go on to use the result as valid after this
// call. With a null type the text is ignored, as the exception is pending already.
void raise_globals_error(pipeline::GlobalsError error) {
  if (!error.type) raise_pending();
  raise_text(error.type, error.text);
}

// D: the run's value as a Python object (converted with this pipeline's tables current, then
// released), or the failure raised.
py::object result_object(PipelineRecord& p, pipeline::TextResult<vm::Value> result) {
  // Taken before the outcome is looked at, so that a signal noted during a successful run is not
  // left to be blamed for a later failure.
  const bool signal_interrupt = vm::take_signal_interrupt();
  if (!result) {
    // A signal handler's exception (Ctrl+C) ended the run: the caller sees KeyboardInterrupt,
    // as from Python code.
    if (signal_interrupt && p.executor && p.executor->vm.last_error &&
        p.executor->vm.last_error->error_type == vm::msg::kKeyboardInterruptName) {
      // Needs both the signal and a KeyboardInterrupt as the VM's last error. A script that raises
      // KeyboardInterrupt itself, with no signal, goes on to the cases below. last_error stays in
      // place for get_last_error_context.
      vm::set_error_text(PyExc_KeyboardInterrupt, result.error());
      raise_pending();
    }
    // Ctrl+C while the host was set up, before anything ran.
    if (p.executor && p.executor->host_interrupt) {
      // The exchange empties the slot before the exception is restored; otherwise the next failure
      // of this pipeline would raise the same interrupt again.
      std::move(*std::exchange(p.executor->host_interrupt, std::nullopt)).restore();
      raise_pending();
    }
    if (p.executor && p.executor->pending_exit) {
      // Cleared as it is read, like the interrupt above, so one exit request raises one
      // SystemExit.
      const int32_t code = *std::exchange(p.executor->pending_exit, std::nullopt);
      vm::PyRef value = vm::PyRef::steal(PyLong_FromLong(code));
      // The integer becomes the exception's code, so a request with 3 that nobody catches ends the
      // Python process with status 3.
      PyErr_SetObject(PyExc_SystemExit, value.get());
      raise_pending();
    }
    // Comes last because it fits any failure: placed earlier, it would hide an interrupt or an
    // exit request behind a RuntimeError.
    raise_text(PyExc_RuntimeError, result.error());
  }
  // A run that gave a value went through an executor, so the pointer is not tested on this path.
  pipeline::PipelineExecutor& executor = *p.executor;
  vm::PyRef object;
  {
    // Both steps below need this pipeline's context: a handle or struct value is an index into its
    // tables and means something else, or nothing, under another pipeline's.
    vm::VmContextScope context(executor.vm.run_context());
    object = vm::to_pyobject(*result);
    // Must follow the conversion, which still reads the value, and must stay inside the scope,
    // because the release works on the same tables.
    pipeline::release_pipeline_value(executor, *result);
  }
  return py::reinterpret_steal<py::object>(object.release());
}

// F: the failures of `check`, shaped.
[[noreturn]] void raise_check_error(pipeline::RoadError error) {
  using pipeline::RoadStage;
  // No case falls into the next, since raise_text does not return.
  switch (error.stage) {
    case RoadStage::SyntaxReport: raise_text(PyExc_SyntaxError, error.text);
    case RoadStage::Transform: {
      // Drops the position in front of the message, so that the lead can be looked for at the
      // start of what remains.
      std::string_view rest = parser::split_error_position(error.text).rest;
      // A Transform text without this lead is still a SyntaxError and keeps its wording. With it,
      // "Compilation error: SyntaxError: bad token \n" becomes "bad token".
      if (rest.size() > 30 && rest.starts_with(msg::kSyntaxErrorLead)) {
        rest.remove_prefix(msg::kSyntaxErrorLead.size());
        const auto first = rest.find_first_not_of(" \t\r\n\f\v");
        // find_first_not_of gives npos when nothing but white space is left, and substr(npos)
        // would throw std::out_of_range; the message is then empty. A text that is just the 31
        // characters of the lead ends this way.
        rest = first == std::string_view::npos ? std::string_view() : rest.substr(first);
        const auto last = rest.find_last_not_of(" \t\r\n\f\v");
        rest = last == std::string_view::npos ? std::string_view() : rest.substr(0, last + 1);
      }
      raise_text(PyExc_SyntaxError, rest);
    }
    // The diagnostic's text; its position stays with the runs that report against the source.
    case RoadStage::Semantic: raise_text(PyExc_RuntimeError, parser::split_error_position(error.text).rest);
    // The other stages keep their whole text, with any position that stands in it.
    default: raise_text(PyExc_RuntimeError, error.text);
  }
}

// Hands the VM's last error over as a dict and forgets it. Without an executor, or with no error
// stored, the answer is None.
py::object last_error_context(PipelineRecord& p) {
  if (!p.executor || !p.executor->vm.last_error) return py::none();
  vm::ErrorContext error = std::move(*p.executor->vm.last_error);
  // Needed after the move: a moved-from optional still counts as holding a value, and the next
  // call would return an emptied context instead of None.
  p.executor->vm.last_error.reset();
  py::dict out;
  out[msg::kKeyErrorType] = py::str(error.error_type);
  out[msg::kKeyMessage] = py::str(error.message);
  out[msg::kKeyStartByte] = error.start_byte;
  py::list call_stack;
  for (const vm::CallSite& r : error.call_stack) call_stack.append(py::make_tuple(py::str(r.name), r.start_byte));
  out[msg::kKeyCallStack] = std::move(call_stack);
  return out;
}

// An empty reference means "nothing there", not a failure, so callers must have raised any error
// before they come here.
py::object to_object(vm::PyRef ref) {
  if (!ref) return py::none();
  return py::reinterpret_steal<py::object>(ref.release());
}

// The collector can reach an instance between its allocation and the end of __init__, or after an
// __init__ that raised. The holder is not built then, and null tells the callers to leave the
// value alone.
PyPipeline* constructed_pipeline(PyObject* self) {
  auto* instance = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder holder = instance->get_value_and_holder();
  return holder.holder_constructed() ? holder.value_ptr<PyPipeline>() : nullptr;
}

int pipeline_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, which has to be reported like the
  // others. Py_VISIT returns from this function if the visit gives a non-zero value.
  Py_VISIT(Py_TYPE(self));
  PyPipeline* p = constructed_pipeline(self);
  // Reporting nothing is the careful answer for a foreign thread or a running pipeline: references
  // the collector cannot account for make it keep the objects alive.
  if (!p || !p->record || p->owner != std::this_thread::get_id() || p->claim.exclusive()) return 0;
  // A plain try instead of the SharedUse guard, which leaves an exception pending when it is
  // refused; a traverse function must not set one.
  if (!p->claim.try_shared()) return 0;
  int r = 0;
  if (pipeline::PipelineExecutor* executor = p->record->executor.get()) {
    r = pipeline::traverse_executor(*executor, visit, arg);
  }
  // Released by hand, so r is carried here even when the visit stopped early; a return added above
  // this line would leave the claim held for good.
  p->claim.release_shared();
  return r;
}

// Breaks cycles by dropping the references pipeline_traverse reports: the context, the host's
// contents and the VM's functions. The record and its executor themselves stay until deallocation.
int pipeline_clear(PyObject* self) {
  PyPipeline* p = constructed_pipeline(self);
  if (!p || !p->record || p->owner != std::this_thread::get_id()) return 0;
  ExclusiveUse use(p->claim);
  // Something is using the pipeline, so its tables must not be emptied under it. The cycle stays
  // for this pass.
  if (!use) return -1;
  if (pipeline::PipelineExecutor* executor = p->record->executor.get()) {
    // Made current for the releases below, so that struct values among the globals and closures go
    // back to this pipeline's registry.
    vm::StructRegistryScope registry(executor->vm.struct_registry.get());
    executor->host_context.reset();
    if (executor->host) host::clear_vm_host(*executor->host);
    vm::release_vm_functions(executor->vm);
  }
  return 0;
}

void pipeline_dealloc(PyObject* self) {
  // Has to come first: destroying the record can run Python code and start a collection, which
  // would then traverse a half-destroyed instance.
  PyObject_GC_UnTrack(self);
  py::detail::pybind11_object_dealloc(self);
}

// G: process_input.
py::object process_input(py::handle velmor, py::handle text, py::handle level_arg) {
  // Read before the level, so a text that is not a str is reported first, at every level.
  const std::string source = str_argument(text, "text");
  // Checks for a real int, so objects with __index__ are refused here, unlike in u64_argument.
  // True and False pass, being ints, as 1 and 0.
  if (!PyLong_Check(level_arg.ptr())) raise_argument_type("level", "int", level_arg);
  const long level = PyLong_AsLong(level_arg.ptr());
  if (level == -1 && PyErr_Occurred()) raise_with_note("level");
  // Splits bad levels in two: -1 and 256 raise OverflowError here, while 4 to 255 go on to the
  // ValueError below.
  if (level < 0 || level > 255) {
    const std::string message = fmt::format(msg::kArgumentTooLarge, level, "level");
    vm::set_error_text(PyExc_OverflowError, message);
    raise_with_note("level");
  }
  // Levels 2 and 3 pass the caller's own str object to the Python-level velmor object. Levels 0
  // and 1 do not use that object at all.
  if (level == 2) return velmor.attr(msg::kParseMethod.data())(text);
  if (level == 3) {
    // The return value is dropped: execute() takes no argument here, so it depends on what this
    // parse call left in the velmor object.
    velmor.attr(msg::kParseMethod.data())(text);
    return velmor.attr(msg::kExecuteMethod.data())();
  }
  // Has to follow the tests for 2 and 3. From here on the level is 0 or 1.
  if (level > 3) raise_text(PyExc_ValueError, fmt::format(msg::kInvalidParsingLevel, level));

  // A parser of its own for this call; no Pipeline, record or claim takes part, so there is no
  // thread check either.
  auto parser = pipeline::new_language_parser();
  if (!parser) raise_text(PyExc_RuntimeError, fmt::format(msg::kLanguageError, parser.error()));
  auto tree = pipeline::parse_source(parser->get(), source, msg::kFailedToParseSource);
  if (!tree) {
    // Errors in the text itself become SyntaxError; a parse that failed for another reason stays a
    // RuntimeError.
    const bool syntax = tree.error().stage == pipeline::RoadStage::SyntaxReport;
    raise_text(syntax ? PyExc_SyntaxError : PyExc_RuntimeError, tree.error().text);
  }
  // The nodes get a shared copy of the source, because the local string ends with this call while
  // the tree returned to Python may live on.
  if (level == 0)
    return parser::build_tree_node(ts_tree_root_node(tree->get()), std::make_shared<const std::string>(source));
  // Level 1. Lowering is the last step, with no semantic analysis, and each failure of it is
  // reported as a SyntaxError without its prefix.
  auto program = pipeline::lower_tree(**tree, source);
  if (!program) raise_text(PyExc_SyntaxError, parser::strip_error_prefix(program.error().text));
  return ir::ir_statement_nodes(std::move(*program));
}

// process_input as a module function (a PyMethodDef entry, bound to the module): binds the
// arguments, runs the body above and turns a raised C++ exception into the pending error.
PyObject* process_input_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Filled in the order of the names below with references this function does not own. Just the
  // level may stay null, when the caller left it out.
  PyObject* bound[3] = {nullptr, nullptr, nullptr};
  if (!embedding::bind_call_args("process_input", {"velmor", "text", "level"}, 2, args, nargs, kwnames, bound))
    return nullptr;
  // Called by the interpreter directly, without pybind11's dispatcher around it, so an exception
  // that left this function would unwind into C code. Each handler turns it into a pending Python
  // error instead.
  try {
    py::object level = bound[2] ? py::reinterpret_borrow<py::object>(bound[2]) : py::int_(3);
    return process_input(bound[0], bound[1], level).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    // pybind11's own exception types know which Python class they stand for. This handler must
    // precede the one for std::exception, their base, which would make them all RuntimeError.
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// Static storage matters: Python function objects keep pointing at their PyMethodDef entry. The
// null entry marks the end of the table.
PyMethodDef pipeline_functions[] = {
    {"process_input", module_fastcall(process_input_function), kModuleFastCall, msg::kProcessInputDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The factory behind Pipeline(). If the record cannot be made, ValueError is raised before a
// PyPipeline exists; on success the owner thread is fixed here.
std::unique_ptr<PyPipeline> new_pipeline() {
  auto record = pipeline::pipeline_new();
  if (!record) raise_text(PyExc_ValueError, record.error());
  auto p = std::make_unique<PyPipeline>();
  p->record = std::move(*record);
  return p;
}

}  // namespace

void register_pipeline(py::module_& m) {
  pipeline::install_namespace_services();
  py::options options;
  // pybind11 would otherwise put a signature line of its own in front of each docstring, and
  // Python would no longer find the text signature at the start.
  options.disable_function_signatures();
  host::register_module_globals_guard(m);
  ir::register_ir_node(m);

  // Final, so Python code cannot subclass it. The setup callback gets the type object before it is
  // made ready, which is when the collector flag and slots have to be in place.
  py::class_<PyPipeline> cls(m, "Pipeline", py::is_final(), msg::kPipelineDoc,
                             py::custom_type_setup([](PyHeapTypeObject* heap_type) {
                               PyTypeObject* type = &heap_type->ht_type;
                               // The flag and the traverse slot belong together: Python refuses a
                               // collected type that has no tp_traverse.
                               type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                               type->tp_traverse = pipeline_traverse;
                               type->tp_clear = pipeline_clear;
                               type->tp_dealloc = pipeline_dealloc;
                             }));
  cls.def(py::init(&new_pipeline));
  // What a run uses is defined now; the rest at its first use (see define_other_members_on_first_use).
  cls.def(
         "compile",
         [](PyPipeline& self, py::handle source) {
           // Stands before the argument checks in every method here, so a call from the wrong
           // thread or from a running script gets that error even if its arguments are bad too.
           Exclusive use(self);
           const std::string text = str_argument(source, "source");
           auto code = pipeline::pipeline_compile(*self.record, text);
           if (!code) raise_text(PyExc_RuntimeError, code.error());
           return py::reinterpret_steal<py::object>(vm::wrap_code_object(std::move(*code)).release());
         },
         msg::kCompileDoc, py::arg("source"))
      .def(
          "execute_code",
          [](PyPipeline& self, py::handle code, py::handle source) {
            Exclusive use(self);
            const std::string text = str_argument(source, "source");
            auto record = vm::code_object_from_python(code.ptr());
            // The failure carries a Python exception of its own, which is put back and raised with
            // its class intact instead of being turned into a RuntimeError.
            if (!record) {
              std::move(record.error()).restore();
              throw py::error_already_set();
            }
            return result_object(*self.record, pipeline::pipeline_execute_code(*self.record, std::move(*record), text));
          },
          msg::kExecuteCodeDoc, py::arg("code"), py::arg("source"))
      .def(
          "execute",
          [](PyPipeline& self, py::handle source) {
            Exclusive use(self);
            const std::string text = str_argument(source, "source");
            // The claim covers the conversion of the result as well as the run, so Python code
            // started by either is refused if it calls back into this pipeline.
            return result_object(*self.record, pipeline::pipeline_execute_source(*self.record, text));
          },
          msg::kExecuteDoc, py::arg("source"))
      .def(
          "set_jit_enabled",
          [](PyPipeline& self, py::handle enabled) {
            Exclusive use(self);
            PipelineRecord& p = *self.record;
            // The record keeps the setting in any case; the VM is switched at once if there is
            // one. A wrong type raises before the assignment, so the old setting survives.
            p.jit_enabled = bool_argument(enabled, "enabled");
            if (!p.executor) return;
            if (p.jit_enabled)
              vm::enable_jit(p.executor->vm, p.jit_threshold);
            else
              vm::disable_jit(p.executor->vm);
          },
          msg::kSetJitEnabledDoc, py::arg("enabled"))
      .def(
          "set_jit_threshold",
          [](PyPipeline& self, py::handle threshold) {
            Exclusive use(self);
            PipelineRecord& p = *self.record;
            p.jit_threshold = u32_argument(threshold, "threshold");
            // Enabling again is how a new threshold reaches a VM whose JIT is on. With the JIT off
            // the number just waits in the record for set_jit_enabled(True).
            if (p.jit_enabled && p.executor) vm::enable_jit(p.executor->vm, p.jit_threshold);
          },
          msg::kSetJitThresholdDoc, py::arg("threshold"))
      .def(
          "set_source_path",
          [](PyPipeline& self, py::handle path) {
            Exclusive use(self);
            self.record->source_path = str_argument(path, "path");
          },
          msg::kSetSourcePathDoc, py::arg("path"))
      .def(
          "set_module_policy",
          [](PyPipeline& self, py::handle policy) {
            Exclusive use(self);
            // Creates the executor if there is none, so the policy has a place to be kept before
            // the first run.
            pipeline::PipelineExecutor& executor = pipeline::ensure_executor(*self.record);
            if (executor.host) raise_text(PyExc_RuntimeError, msg::kPolicyAfterHost);
            // Takes a reference of its own, as the caller may drop the policy right after. None
            // leaves the slot empty and releases what was there before.
            executor.host_context = policy.is_none() ? vm::PyRef() : vm::PyRef::borrow(policy.ptr());
          },
          msg::kSetModulePolicyDoc, py::arg("policy"))
      .def(
          "set_global",
          [](PyPipeline& self, py::handle name, py::handle value) {
            Exclusive use(self);
            const std::string key = str_argument(name, "name");
            if (auto r = pipeline::pipeline_set_global(*self.record, key, value.ptr()); !r)
              raise_globals_error(std::move(r.error()));
          },
          msg::kSetGlobalDoc, py::arg("name"), py::arg("value"));
  // Adds the remaining methods later, through a function that gets the class as its argument. The
  // unary plus turns the lambda into a plain function pointer, so it cannot capture anything from
  // this scope.
  define_other_members_on_first_use(
      cls, +[](py::class_<PyPipeline>& cls) {
        cls.def(
               "check",
               [](PyPipeline& self, py::handle source) {
                 Exclusive use(self);
                 const std::string_view text = str_view_argument(source, "source");
                 // The `true` asks for semantic analysis. The lowered program is discarded, so
                 // `check` does not replace what `prepare` stored.
                 auto program = pipeline::parse_and_lower(*self.record, text, true, msg::kFailedToParse);
                 if (!program) raise_check_error(std::move(program.error()));
               },
               msg::kCheckDoc, py::arg("source"))
            .def(
                "parse_to_ir",
                [](PyPipeline& self, py::handle source, py::handle semantic) {
                  Exclusive use(self);
                  const std::string_view text = str_view_argument(source, "source");
                  const bool analyse = bool_argument(semantic, "semantic");
                  auto program = pipeline::parse_and_lower(*self.record, text, analyse, msg::kFailedToParseSource);
                  if (!program) raise_text(PyExc_RuntimeError, program.error().text);
                  return ir::ir_statement_nodes(std::move(*program));
                },
                msg::kParseToIrDoc, py::arg("source"), py::arg("semantic") = true)
            .def(
                "prepare",
                [](PyPipeline& self, py::handle source) {
                  Exclusive use(self);
                  const std::string_view text = str_view_argument(source, "source");
                  // Stores its result in the record, where execute_prepared, prepared_ir_to_op and
                  // get_prepared_ir_nodes find it.
                  if (auto r = pipeline::pipeline_prepare(*self.record, text); !r)
                    raise_text(PyExc_RuntimeError, r.error());
                },
                msg::kPrepareDoc, py::arg("source"))
            .def(
                "execute_prepared",
                [](PyPipeline& self) {
                  Exclusive use(self);
                  return result_object(*self.record, pipeline::pipeline_execute_prepared(*self.record));
                },
                msg::kExecutePreparedDoc)
            .def(
                "execute_quiet",
                [](PyPipeline& self, py::handle source) {
                  Exclusive use(self);
                  const std::string text = str_argument(source, "source");
                  return result_object(*self.record, pipeline::pipeline_execute_quiet(*self.record, text));
                },
                msg::kExecuteQuietDoc, py::arg("source"))
            .def(
                "execute_timed",
                [](PyPipeline& self, py::handle source) {
                  Exclusive use(self);
                  const std::string text = str_argument(source, "source");
                  auto timed = pipeline::pipeline_execute_timed(*self.record, text);
                  // result_object raises for a failed run, so this tuple is not built; the
                  // expression gives the lambda the same return type on both paths and sends
                  // interrupts and exits through the usual handling.
                  if (!timed)
                    return py::make_tuple(result_object(*self.record, tl::unexpected(std::move(timed.error()))));
                  py::dict timings;
                  timings[msg::kTimingParse] = timed->parse_us;
                  timings[msg::kTimingCompile] = timed->compile_us;
                  timings[msg::kTimingExecute] = timed->execute_us;
                  timings[msg::kTimingTotal] = timed->total_us;
                  // Converted after the run was timed, so building the Python object is not part
                  // of `total`.
                  py::object result = result_object(*self.record, timed->value);
                  return py::make_tuple(std::move(result), std::move(timings));
                },
                msg::kExecuteTimedDoc, py::arg("source"))
            .def(
                "set_tco_enabled",
                [](PyPipeline& self, py::handle enabled) {
                  Exclusive use(self);
                  self.record->tco_enabled = bool_argument(enabled, "enabled");
                },
                msg::kSetTcoEnabledDoc, py::arg("enabled"))
            .def(
                "set_optimize_enabled",
                [](PyPipeline& self, py::handle enabled) {
                  Exclusive use(self);
                  self.record->optimize_enabled = bool_argument(enabled, "enabled");
                },
                msg::kSetOptimizeEnabledDoc, py::arg("enabled"))
            .def(
                "set_optimize_level",
                [](PyPipeline& self, py::handle level) {
                  Exclusive use(self);
                  vm::PyRef index = vm::PyRef::steal(PyNumber_Index(level.ptr()));
                  if (!index) raise_pending();
                  const long long n = PyLong_AsLongLong(index.get());
                  // -1 is also a valid level, so the pending exception tells the two apart.
                  if (n == -1 && PyErr_Occurred()) raise_pending();
                  // Level 0 or below clears both switches, 1 and 2 set just this one, and 3 or
                  // above sets both. The TCO and JIT settings are not touched.
                  self.record->optimize_enabled = n > 0;
                  self.record->cfg_enabled = n > 2;
                },
                msg::kSetOptimizeLevelDoc, py::arg("level"))
            .def(
                "set_tco_override",
                [](PyPipeline& self, py::handle forced) {
                  Exclusive use(self);
                  self.record->tco_override = override_argument(forced, "forced");
                },
                msg::kSetTcoOverrideDoc, py::arg("forced"))
            .def(
                "set_optimize_override",
                [](PyPipeline& self, py::handle forced) {
                  Exclusive use(self);
                  self.record->optimize_override = override_argument(forced, "forced");
                },
                msg::kSetOptimizeOverrideDoc, py::arg("forced"))
            .def(
                "set_nd_mode",
                [](PyPipeline& self, py::handle mode) {
                  Exclusive use(self);
                  const host::NdMode value = pipeline::nd_mode_from_text(str_argument(mode, "mode"));
                  PipelineRecord& p = *self.record;
                  // With an executor the mode is applied at once; before that it is kept in
                  // pending_nd. set_nd_workers and set_nd_memoize follow the same pattern, and the
                  // text is read before either store.
                  if (p.executor)
                    pipeline::apply_nd_mode(*p.executor, value);
                  else
                    p.pending_nd.mode = value;
                },
                msg::kSetNdModeDoc, py::arg("mode"))
            .def(
                "set_nd_workers",
                [](PyPipeline& self, py::handle workers) {
                  Exclusive use(self);
                  const uint64_t value = u64_argument(workers, "workers");
                  PipelineRecord& p = *self.record;
                  if (p.executor)
                    pipeline::apply_nd_workers(*p.executor, value);
                  else
                    p.pending_nd.workers = value;
                },
                msg::kSetNdWorkersDoc, py::arg("workers"))
            .def(
                "set_nd_memoize",
                [](PyPipeline& self, py::handle memoize) {
                  Exclusive use(self);
                  const bool value = bool_argument(memoize, "memoize");
                  PipelineRecord& p = *self.record;
                  if (p.executor)
                    pipeline::apply_nd_memoize(*p.executor, value);
                  else
                    p.pending_nd.memoize = value;
                },
                msg::kSetNdMemoizeDoc, py::arg("memoize"))
            .def(
                "set_context",
                [](PyPipeline& self, py::handle context) {
                  Exclusive use(self);
                  if (auto r = pipeline::pipeline_set_context(*self.record, context.ptr()); !r)
                    raise_globals_error(std::move(r.error()));
                },
                msg::kSetContextDoc, py::arg("context"))
            .def(
                "module_globals_guard",
                [](PyPipeline& self) {
                  Exclusive use(self);
                  auto guard = pipeline::pipeline_module_globals_guard(*self.record);
                  if (!guard) raise_globals_error(std::move(guard.error()));
                  return to_object(std::move(*guard));
                },
                msg::kModuleGlobalsGuardDoc)
            .def(
                "reset",
                [](PyPipeline& self) {
                  Exclusive use(self);
                  pipeline::pipeline_reset(*self.record);
                },
                msg::kResetDoc)
            .def(
                "prepared_ir_to_op",
                [](PyPipeline& self) -> py::object {
                  Shared use(self);
                  if (!self.record->prepared_ir) raise_text(PyExc_RuntimeError, msg::kNoPreparedIr);
                  // The conversion consumes the tree it is given, so it gets a clone; the prepared
                  // IR stays for execute_prepared and for further reads.
                  vm::PyRef nodes = ir::ir_to_python_nodes(ir::clone_ir(*self.record->prepared_ir));
                  if (!nodes) throw py::error_already_set();
                  return py::reinterpret_steal<py::object>(nodes.release());
                },
                msg::kPreparedIrToOpDoc)
            .def(
                "get_prepared_ir_nodes",
                [](PyPipeline& self) {
                  Shared use(self);
                  if (!self.record->prepared_ir) raise_text(PyExc_RuntimeError, msg::kNoPreparedIr);
                  return ir::ir_statement_nodes(ir::clone_ir(*self.record->prepared_ir));
                },
                msg::kGetPreparedIrNodesDoc)
            .def(
                "get_last_error_context",
                [](PyPipeline& self) {
                  // Exclusive although it looks like a reader, because last_error_context clears
                  // the stored error.
                  Exclusive use(self);
                  return last_error_context(*self.record);
                },
                msg::kGetLastErrorContextDoc)
            .def(
                "_debug_struct_slots",
                [](PyPipeline& self) {
                  Shared use(self);
                  py::list out;
                  if (!self.record->executor) return out;
                  for (const auto& [slot, refcount, name] :
                       self.record->executor->vm.struct_registry->debug_struct_slots())
                    out.append(py::make_tuple(slot, refcount, py::str(name)));
                  return out;
                },
                msg::kDebugStructSlotsDoc)
            .def(
                "_debug_struct_rc_sum",
                [](PyPipeline& self) {
                  Shared use(self);
                  uint64_t sum = 0;
                  // Adds the second field of each slot tuple: live slots with refcounts 2 and 3
                  // give 5. A sum that keeps growing over equal runs points to references that are
                  // not given back.
                  if (self.record->executor)
                    for (const auto& entry : self.record->executor->vm.struct_registry->debug_struct_slots())
                      sum += std::get<1>(entry);
                  return sum;
                },
                msg::kDebugStructRcSumDoc)
            .def(
                "get_global",
                [](PyPipeline& self, py::handle name) {
                  Exclusive use(self);
                  // The temporary string lives until the end of this statement, long enough for
                  // the string_view parameter that refers to it.
                  auto value = pipeline::pipeline_get_global(*self.record, str_argument(name, "name"));
                  if (!value) raise_globals_error(std::move(value.error()));
                  return to_object(std::move(*value));
                },
                msg::kGetGlobalDoc, py::arg("name"))
            .def(
                "globals",
                [](PyPipeline& self) {
                  Exclusive use(self);
                  auto proxy = pipeline::pipeline_globals_proxy(*self.record);
                  if (!proxy) raise_globals_error(std::move(proxy.error()));
                  return to_object(std::move(*proxy));
                },
                msg::kGlobalsDoc)
            .def(
                "inject_globals",
                [](PyPipeline& self, py::handle dict) {
                  Exclusive use(self);
                  // Subclasses of dict pass, other mappings do not. export_globals makes the same
                  // check before it writes into the dict.
                  if (!PyDict_Check(dict.ptr())) raise_argument_type("dict", "dict", dict);
                  if (auto r = pipeline::inject_globals_from_dict(*self.record, dict.ptr()); !r)
                    raise_globals_error(std::move(r.error()));
                },
                msg::kInjectGlobalsDoc, py::arg("dict"))
            .def(
                "export_globals",
                [](PyPipeline& self, py::handle dict) {
                  Exclusive use(self);
                  if (!PyDict_Check(dict.ptr())) raise_argument_type("dict", "dict", dict);
                  if (auto r = pipeline::export_globals_to_dict(*self.record, dict.ptr()); !r)
                    raise_globals_error(std::move(r.error()));
                },
                msg::kExportGlobalsDoc, py::arg("dict"));
      });
  use_bare_class_name(m, "Pipeline");

  add_module_functions(m, pipeline_functions);
}

}  // namespace velmor
