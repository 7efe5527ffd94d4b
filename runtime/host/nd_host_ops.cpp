// The broadcast and ND operations of the two hosts (see nd_host_ops.h). A VMHost computes them
// with the broadcast engine and the ND handles; a ContextHost hands them to the Python registry
// of its context. The thread-parallel drivers release the interpreter lock for the whole run and
// let each element take it back for its own work, on threads started for the run.
#include "runtime/host/nd_host_ops.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/frames/vm_function.h"
#include "runtime/host/broadcast_fast_path.h"
#include "runtime/host/broadcast_messages.h"
#include "runtime/host/broadcast_ops.h"
#include "runtime/host/context_host.h"
#include "runtime/host/globals_teardown.h"
#include "runtime/host/nd_recur.h"
#include "runtime/host/vm_host.h"
#include "runtime/value/deferred_decref.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/value_messages.h"
#include "runtime/value/vm_context.h"

namespace velmor::host {
namespace {

using vm::PyError;
using vm::PyRef;
using vm::VMError;

// Null until set_nd_process_batch installs a function. While it is null, or when the function
// returns nothing, process-mode work goes to the thread-parallel drivers.
NdProcessBatch g_process_batch = nullptr;

// Turns the pending Python exception into a VMError. Call it straight after the failing API call,
// while that exception is still set.
VMError fetched_error() { return vm::pyerr_to_vm_error(PyError::fetch()); }

// Takes over a new reference from a C API style call. Null means that an exception is pending, and
// that exception becomes the error.
HostResult<PyRef> result_of_call(PyObject* result) {
  if (!result) return tl::unexpected(fetched_error());
  return PyRef::steal(result);
}

// The ND recursion counter of the thread, held for one operation.
class NdDepth {
 public:
  // Entry can be refused. entered() is then false, the destructor leaves the count alone, and the
  // caller must return depth_error() instead of going on.
  NdDepth() : entered_(vm::enter_nd_recursion()) {}
  ~NdDepth() {
    if (entered_) vm::leave_nd_recursion();
  }
  // A copy would leave the recursion count twice for a single entry.
  NdDepth(const NdDepth&) = delete;
  NdDepth& operator=(const NdDepth&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

VMError depth_error() { return VMError::recursion_error(msg::kNdRecursionDepth); }

// The message of an exception: its str(), else (str() failing, as it does on a thread whose
// recursion count is spent) its first argument when that is a str, read without a call.
std::string exception_message(PyObject* value) {
  if (!value) return std::string(vm::msg::kUnprintableException);
  if (PyRef str = PyRef::steal(PyObject_Str(value)); str) {
    if (const char* text = PyUnicode_AsUTF8(str.get())) return text;
  }
  // The failed str() or UTF-8 conversion left its own exception pending; it must go before more of
  // the C API is used.
  PyErr_Clear();
  if (PyExceptionInstance_Check(value)) {
    PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(value)->args;
    if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 && PyUnicode_Check(PyTuple_GET_ITEM(args, 0))) {
      if (const char* text = PyUnicode_AsUTF8(PyTuple_GET_ITEM(args, 0))) return text;
      PyErr_Clear();
    }
  }
  return std::string(vm::msg::kUnprintableException);
}

// The failure text of one parallel element: qualified type name, ": ", message.
std::string failure_text() {
  PyObject *type, *value, *traceback;
  // Fetching clears the thread's error indicator and hands over three owned references, released
  // at the end. Normalizing makes `value` an instance, which exception_message needs in order to
  // find `args`.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // A ValueError("bad") gives "ValueError: bad". The word "Error" stays in place when there is no
  // type or its name cannot be read.
  std::string text = "Error";
  if (type) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
    if (name && PyUnicode_Check(name.get())) text = PyUnicode_AsUTF8(name.get());
    else PyErr_Clear();
  }
  text += ": " + exception_message(value);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

// One slot per element. Only the thread that owns the index writes it, and the caller reads it
// after the join, so the slots need no lock.
struct ElementOutcome {
  PyObject* object = nullptr;  // new reference, or null with `failure`
  std::string failure;
};

enum class ParallelWork { Map, Recursion };

// One element's work on a pool thread, with the interpreter lock held.
void run_element(ParallelWork work, PyObject* function, bool memoize, PyObject* element, ElementOutcome& out) {
  vm::set_nd_parallel_flag(true);
  // The element runs against globals made for it alone; whatever was current on this thread is
  // taken out here and put back afterwards.
  GlobalsRef saved = vm::take_current_host_globals();
  GlobalsRef fresh = GlobalsRef::make();
  vm::set_current_host_globals(fresh);
  PyObject* result = nullptr;
  // Both branches leave `result` null on failure with the exception pending, including a
  // declaration that could not be created, so the one test below handles them all.
  if (work == ParallelWork::Map) {
    result = broadcast_nd_map(element, function);
  } else if (PyRef handle = PyRef::steal(nd_parallel_decl_new(function, memoize)); handle) {
    // The declaration itself is the element's recur handle: each call of it starts a fresh
    // shared cache and depth for the recursion below it.
    NdRecursionHeadroom headroom;
    result = call_nd_lambda(function, element, handle.get());
  }
  if (result) out.object = result;
  else out.failure = failure_text();
  // The element's globals are uninstalled before they are drained, so anything that runs while
  // they empty no longer finds them as the current ones. The parallel flag stays up until the
  // draining is done.
  vm::set_current_host_globals(std::move(saved));
  if (fresh) drain_globals_batched(*fresh);
  vm::set_nd_parallel_flag(false);
}

// Stack a pool thread gets at least. An element's ND recursion runs every level as a nested run
// on the C stack (a few KB each, and NestedRunGuard refuses the next run once less than 512 KB
// is left), while the default size of a new thread follows the process's stack limit, which a
// user may have set low: 300 levels then failed on the pool threads while the same work passed
// on the calling thread.
constexpr std::size_t kPoolThreadStack = std::size_t{8} << 20;

// One pool thread of a parallel run, joined when it goes. A thread that cannot be started runs
// its work on the calling thread at the join instead, so that every element is still computed.
class PoolThread {
 public:
  // The thread starts inside the constructor and keeps `this`, so the object must never move; the
  // pool is a deque because its emplace_back leaves existing elements in place. The new thread
  // reads only work_, which is complete before the body runs, while thread_ and started_ belong to
  // the creating thread.
  explicit PoolThread(std::function<void()> work) : work_(std::move(work)) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    std::size_t size = 0;
    // Only ever raises the size: a default of 8 MB or more is kept as it is.
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size < kPoolThreadStack)
      pthread_attr_setstacksize(&attr, kPoolThreadStack);
    started_ = pthread_create(&thread_, &attr, &PoolThread::entry, this) == 0;
    pthread_attr_destroy(&attr);
  }
  // The work has run to its end by the time the destructor returns, whichever branch is taken, so
  // everything the work captured by reference must outlive this object.
  ~PoolThread() {
    if (started_) pthread_join(thread_, nullptr);
    else work_();
  }
  PoolThread(const PoolThread&) = delete;
  PoolThread& operator=(const PoolThread&) = delete;

 private:
  static void* entry(void* self) {
    static_cast<PoolThread*>(self)->work_();
    return nullptr;
  }
  std::function<void()> work_;
  pthread_t thread_{};
  bool started_ = false;
};

// Cuts the list into contiguous ranges, runs one pool thread per range, waits for all of them and
// builds the result in input order. Call it with the interpreter lock held and with a real list,
// since the items are read with unchecked list macros. A failing element does not stop the others;
// the failure with the lowest index is the one reported.
HostResult<PyRef> run_parallel(ParallelWork work, PyObject* function, bool memoize, PyRef elements, bool as_tuple,
                               unsigned threads) {
  // The pool threads use the function through a bare pointer while the caller has given up the
  // lock, so a reference is held here until they are gone.
  PyRef keep_function = PyRef::borrow(function);
  const Py_ssize_t n = PyList_GET_SIZE(elements.get());
  std::vector<ElementOutcome> outcomes(static_cast<std::size_t>(n));
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one thread.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // There are never more pieces than elements, and an empty list still gets one piece with an
  // empty range, which keeps the divisions below valid. With 3 elements and 8 threads, 3 pieces
  // run.
  const std::size_t pieces = std::min<std::size_t>(threads, static_cast<std::size_t>(std::max<Py_ssize_t>(n, 1)));
  // The snapshot of this thread's VM tables, installed on each pool thread per element.
  const vm::context_detail::ThreadTables& tables = vm::context_detail::t_tables;
  vm::VmContext snapshot{tables.struct_registry, tables.function_table, tables.enum_symbols, tables.enum_registry,
                         vm::current_type_registry()};
  // The pool threads attach to the caller's interpreter, which has to be looked up while the
  // caller's own thread state is still current.
  PyInterpreterState* interp = PyThreadState_GetInterpreter(PyThreadState_Get());
  PyObject* items = elements.get();

  // Raised here, before the pool threads make their thread states and after they are gone:
  // an element's ND recursion then finds the limit raised and never sets it while another
  // pool thread is making its state (see NdRecursionHeadroom).
  NdRecursionHeadroom headroom;
  // The pool threads use the table between elements, and at their exit, without the
  // interpreter lock; every pool thread has exited before the sharing ends.
  vm::TableSharing sharing;
  // The caller must let go of the lock before the join: every pool thread waits for it at least
  // once, so holding it here would deadlock.
  PyThreadState* self_state = PyEval_SaveThread();
  {
    // This scope closes before the caller takes the lock back, because the deque's destructor does
    // the joining. Work that falls back to the calling thread also runs there, with no thread
    // state attached, so it can attach its own just as a pool thread does.
    std::deque<PoolThread> pool;
    for (std::size_t p = 0; p < pieces; ++p) {
      // Multiplying before dividing spreads the remainder over the pieces and leaves no gap or
      // overlap. For 10 elements in 4 pieces the ranges are 0-2, 2-5, 5-7 and 7-10, each end
      // excluded.
      const std::size_t begin = static_cast<std::size_t>(n) * p / pieces;
      const std::size_t end = static_cast<std::size_t>(n) * (p + 1) / pieces;
      // `begin` and `end` are copied because they are gone once this loop step ends; the names
      // captured by reference are declared outside the pool's scope and outlive it.
      pool.emplace_back([&, begin, end] {
        // One thread state serves the whole piece and is attached and detached around each
        // element. Creating it does not need the interpreter lock.
        PyThreadState* state = PyThreadState_New(interp);
        for (std::size_t i = begin; i < end; ++i) {
          // The lock is held for one element at a time, so the pieces interleave and other Python
          // threads get a turn between elements.
          PyEval_RestoreThread(state);
          {
            // Every element starts from the caller's tables again, since the context is rebuilt
            // from the snapshot each time. The inner block makes the scope end while the
            // interpreter lock is still held.
            vm::VmContext context{snapshot.struct_registry, snapshot.function_table, snapshot.enum_symbols,
                                  snapshot.enum_registry, snapshot.variant_methods};
            vm::VmContextScope scope(std::move(context));
            run_element(work, function, memoize, PyList_GET_ITEM(items, static_cast<Py_ssize_t>(i)), outcomes[i]);
          }
          PyEval_SaveThread();
        }
        // Clearing a thread state needs the lock. PyThreadState_DeleteCurrent then frees the state
        // and releases the lock itself, so no PyEval_SaveThread follows.
        PyEval_RestoreThread(state);
        PyThreadState_Clear(state);
        PyThreadState_DeleteCurrent();
      });
    }
  }  // every pool thread joined here
  PyEval_RestoreThread(self_state);

  PyRef list = PyRef::steal(PyList_New(0));
  std::optional<std::string> failure;
  for (ElementOutcome& out : outcomes) {
    // Taken over even when an earlier element has failed, so that the results which are no longer
    // wanted are released.
    PyRef object = PyRef::steal(out.object);
    if (failure) continue;
    if (!object) {
      failure = std::move(out.failure);
      continue;
    }
    if (list && PyList_Append(list.get(), object.get()) < 0) return tl::unexpected(fetched_error());
  }
  // The element's exception type survives only in the text: a ValueError("bad") raised in an
  // element reaches the caller as a runtime error reading "ValueError: bad".
  if (failure) return tl::unexpected(VMError::runtime_error(std::move(*failure)));
  if (!list) return tl::unexpected(fetched_error());
  return shape_nd_result(std::move(list), as_tuple);
}

// Collects the target into a list (the thread and process modes work on arrays).
HostResult<PyRef> collect_elements(PyObject* target) {
  // This is a new list even when the target is one already, so element code that changes the
  // target does not disturb the indexes the drivers work with.
  PyRef list = PyRef::steal(PySequence_List(target));
  if (!list) return tl::unexpected(fetched_error());
  return list;
}

// Gives the name of the matching function in Python's `operator` module, or null when there is
// none for that use. "-" gives "sub" with an operand and "neg" without one, while "*" without an
// operand gives null, which the caller reports as unsupported.
const char* operator_function_name(std::string_view symbol, bool has_operand) {
  struct Row {
    std::string_view symbol;
    const char* binary;
    const char* unary;
  };
  static constexpr Row kRows[] = {
      {"+", "add", "pos"},          {"-", "sub", "neg"},        {"*", "mul", nullptr},
      {"/", "truediv", nullptr},    {"%", "mod", nullptr},      {"//", "floordiv", nullptr},
      {"**", "pow", nullptr},       {"<", "lt", nullptr},       {"<=", "le", nullptr},
      {">", "gt", nullptr},         {">=", "ge", nullptr},      {"==", "eq", nullptr},
      {"!=", "ne", nullptr},        {"&", "and_", nullptr},     {"|", "or_", nullptr},
      {"^", "xor", nullptr},        {"<<", "lshift", nullptr},  {">>", "rshift", nullptr},
      {"~", "invert", "invert"},    {"abs", "abs", "abs"},      {"not", "not_", "not_"},
  };
  for (const Row& row : kRows)
    if (row.symbol == symbol) return has_operand ? row.binary : row.unary;
  return nullptr;
}

// These take a single value even when an operand was passed: their two table columns agree, and
// broadcast_body applies them without the operand once the fast path has declined.
bool unary_symbol(std::string_view symbol) { return symbol == "~" || symbol == "abs" || symbol == "not"; }

// Names the operator by its str(). If that fails, the second exception is dropped and "?" is
// shown, so that the caller still gets the unsupported-operator error.
VMError unsupported(PyObject* op) {
  PyRef text = PyRef::steal(PyObject_Str(op));
  const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!s) PyErr_Clear();
  return VMError::runtime_error(fmt::format(msg::kUnsupportedBroadcast, s ? s : "?"));
}

// A check that itself fails counts as "not a mask". Its exception is cleared so that it does not
// surface in a later, unrelated call.
int mask_or_not(PyObject* op) {
  const int is_mask = is_bool_mask(op);
  if (is_mask < 0) PyErr_Clear();
  return is_mask > 0;
}

// Picks the broadcast by the kind of `op`, and the order of the tests matters: callables and masks
// are settled before `op` is read as operator text. Text with an operand tries the fast path first
// and then the general route. For "+" with operand 2, when the fast path declines, operator.add is
// looked up and passed to broadcast_binary.
HostResult<PyRef> broadcast_body(PyObject* target, PyObject* op, PyObject* operand, bool filter) {
  const bool callable = PyCallable_Check(op);
  if (filter) {
    if (callable) return result_of_call(broadcast_predicate_filter(target, op));
    if (mask_or_not(op)) return result_of_call(broadcast_mask_filter(target, op));
  }
  // Without an operand, a list or tuple can only be meant as a mask, so one that does not qualify
  // gets the specific type error. With an operand it falls through to the unsupported-operator
  // error.
  if (!operand && !callable) {
    if (mask_or_not(op)) return result_of_call(broadcast_mask_filter(target, op));
    if (PyList_Check(op) || PyTuple_Check(op))
      return tl::unexpected(VMError::type_error(std::string(msg::kMaskNotBooleansGotList)));
  }
  if (callable) return result_of_call(broadcast_map(target, op));
  if (!PyUnicode_Check(op)) return tl::unexpected(unsupported(op));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(op, &size);
  if (!data) return tl::unexpected(fetched_error());
  const std::string_view symbol(data, static_cast<std::size_t>(size));
  if (operand) {
    // There are three outcomes: a finished result, a failure with the exception pending, or
    // neither, in which case the general route below computes the answer.
    FastAnswer fast = filter ? broadcast_fast_filter(target, symbol, operand) : broadcast_fast_path(target, symbol, operand);
    if (auto* list = std::get_if<PyRef>(&fast)) return std::move(*list);
    if (std::holds_alternative<FastFailed>(fast)) return tl::unexpected(fetched_error());
  }
  // The `operator` module has no function for the logical `and` and `or` (its and_ and or_ are
  // bitwise), so a lambda is evaluated from source with the operand placed in its globals as
  // `__operand__`.
  if (operand && (symbol == "and" || symbol == "or")) {
    PyRef globals = PyRef::steal(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__operand__", operand) < 0) return tl::unexpected(fetched_error());
    PyRef fn = PyRef::steal(PyRun_String(symbol == "and" ? msg::kAndLambdaSource : msg::kOrLambdaSource,
                                         Py_eval_input, globals.get(), globals.get()));
    if (!fn) return tl::unexpected(fetched_error());
    return result_of_call(filter ? broadcast_predicate_filter(target, fn.get()) : broadcast_map(target, fn.get()));
  }
  const char* name = operator_function_name(symbol, operand != nullptr);
  if (!name) return tl::unexpected(unsupported(op));
  PyRef module = PyRef::steal(PyImport_ImportModule("operator"));
  if (!module) return tl::unexpected(fetched_error());
  PyRef fn = PyRef::steal(PyObject_GetAttrString(module.get(), name));
  if (!fn) return tl::unexpected(fetched_error());
  if (operand && !unary_symbol(symbol)) return result_of_call(broadcast_binary(target, fn.get(), operand, filter));
  return result_of_call(filter ? broadcast_predicate_filter(target, fn.get()) : broadcast_map(target, fn.get()));
}

// Applies the function to each element according to the host's mode. A scalar target is treated as
// one element and its result comes back unshaped. A collection is walked on this thread in
// sequential mode, offered to the process hook in process mode, and otherwise spread over pool
// threads.
HostResult<PyRef> vm_nd_each(VMHost& host, PyObject* target, PyObject* function, bool is_map) {
  PyObject* lambda = nd_unwrap_lambda(function);
  // Checked once, before an element runs: a map function takes the value, a recursion function
  // takes the value and its recur handle.
  if (auto ok = check_nd_arity(lambda, is_map ? 1 : 2, is_map ? "~>" : "~~"); !ok) return tl::unexpected(std::move(ok.error()));
  if (is_broadcast_scalar(target) == 1)
    return is_map ? result_of_call(broadcast_nd_map(target, lambda)) : vm_host_ops::nd_recursion(&host, target, lambda);
  // Tuple subclasses count too, but the result is then a plain tuple. Other iterables give a list.
  const bool as_tuple = PyTuple_Check(target);
  // Works straight from the iterator, so items are handled as they are produced. The first failing
  // element ends the walk with its own error, where the parallel drivers finish the rest and
  // report a runtime error.
  if (host.nd_mode == NdMode::Sequential) {
    PyRef it = PyRef::steal(PyObject_GetIter(target));
    if (!it) return tl::unexpected(fetched_error());
    PyRef out = PyRef::steal(PyList_New(0));
    if (!out) return tl::unexpected(fetched_error());
    while (PyObject* raw = PyIter_Next(it.get())) {
      PyRef item = PyRef::steal(raw);
      HostResult<PyRef> r = is_map ? result_of_call(broadcast_nd_map(item.get(), lambda))
                                   : vm_host_ops::nd_recursion(&host, item.get(), lambda);
      if (!r) return r;
      if (PyList_Append(out.get(), r->get()) < 0) return tl::unexpected(fetched_error());
    }
    // PyIter_Next returns null both at the end and when the iterator raises; only the pending
    // exception tells them apart.
    if (PyErr_Occurred()) return tl::unexpected(fetched_error());
    return shape_nd_result(std::move(out), as_tuple);
  }
  // One level is held for the whole parallel recursion, until the batch or the pool has finished.
  // Maps do not count, and the sequential path above counts inside nd_recursion, once per element.
  std::optional<NdDepth> depth;
  if (!is_map) {
    depth.emplace();
    if (!depth->entered()) return tl::unexpected(depth_error());
  }
  HostResult<PyRef> elements = collect_elements(target);
  if (!elements) return elements;
  if (host.nd_mode == NdMode::Process && g_process_batch) {
    // The hook gets the list without giving up our reference, so when it returns nothing the same
    // elements go on to the thread drivers.
    if (std::optional<HostResult<PyRef>> done = g_process_batch(host, lambda, is_map, elements->get(), as_tuple))
      return std::move(*done);
  }
  return is_map ? par_nd_map(lambda, std::move(*elements), as_tuple)
                : par_nd_recursion(lambda, host.nd_memoize, std::move(*elements), as_tuple);
}

// Calls a method of the context's Python registry by name. The arguments are borrowed, so the
// caller must keep them alive for the length of the call.
HostResult<PyRef> context_registry_call(void* h, const char* method, std::initializer_list<PyObject*> args) {
  HostResult<PyRef> registry = HostHandle{&ContextHost::kOps, h}.registry();
  if (!registry) return registry;
  PyRef name = PyRef::steal(PyUnicode_FromString(method));
  if (!name) return tl::unexpected(fetched_error());
  // PyObject_VectorcallMethod expects the receiver as the first argument and includes it in the
  // count, hence the registry in slot 0 and argv.size() as the number of arguments.
  std::vector<PyObject*> argv{registry->get()};
  argv.insert(argv.end(), args.begin(), args.end());
  return result_of_call(PyObject_VectorcallMethod(name.get(), argv.data(),
                                             argv.size(), nullptr));
}

// Runs `each` over the items in order on the calling thread and stops at the first error, whether
// it comes from an item or from the iterator; the partial list is then dropped.
template <class Each>
HostResult<PyRef> context_each(PyObject* target, Each&& each) {
  const bool as_tuple = PyTuple_Check(target);
  PyRef it = PyRef::steal(PyObject_GetIter(target));
  if (!it) return tl::unexpected(fetched_error());
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return tl::unexpected(fetched_error());
  while (PyObject* raw = PyIter_Next(it.get())) {
    PyRef item = PyRef::steal(raw);
    HostResult<PyRef> r = each(item.get());
    if (!r) return r;
    if (PyList_Append(out.get(), r->get()) < 0) return tl::unexpected(fetched_error());
  }
  if (PyErr_Occurred()) return tl::unexpected(fetched_error());
  return shape_nd_result(std::move(out), as_tuple);
}

}  // namespace

// Passing null sends process-mode work back to the thread drivers.
void set_nd_process_batch(NdProcessBatch run) { g_process_batch = run; }

// Looks for the parameter count in three places in turn: the code of a VM function, the length of
// a `params` attribute, then `vm_code.nargs`. Exceptions raised while looking are cleared, because
// an unknown count is accepted and must not leave an error behind.
HostResult<void> check_nd_arity(PyObject* function, uint32_t expected, std::string_view operator_text) {
  std::optional<long long> actual;
  if (vm::is_vm_function(function)) {
    actual = static_cast<long long>(reinterpret_cast<vm::VMFunctionObject*>(function)->code->nargs);
  } else if (PyRef params = PyRef::steal(PyObject_GetAttrString(function, "params")); params) {
    const Py_ssize_t n = PyObject_Length(params.get());
    if (n >= 0) actual = n;
    else PyErr_Clear();
  } else {
    PyErr_Clear();
    if (PyRef code = PyRef::steal(PyObject_GetAttrString(function, "vm_code")); code) {
      if (PyRef nargs = PyRef::steal(PyObject_GetAttrString(code.get(), "nargs")); nargs) {
        const long long n = PyLong_AsLongLong(nargs.get());
        // A failed conversion gives -1, so the count stays unknown, and the clear below removes
        // its exception.
        if (n >= 0) actual = n;
      }
    }
    PyErr_Clear();
  }
  if (!actual || *actual == static_cast<long long>(expected)) return {};
  // For "~~" with a one-parameter function the message reads "~~ expects a function with 2
  // parameters (value, recur), got 1".
  const std::string_view suffix = expected == 2 && operator_text.starts_with("~~") ? " (value, recur)" : "";
  return tl::unexpected(VMError::type_error(fmt::format(msg::kNdArity, operator_text, expected, suffix, *actual)));
}

PyRef shape_nd_result(PyRef list, bool as_tuple) {
  if (!as_tuple) return list;
  return PyRef::steal(PyList_AsTuple(list.get()));
}

HostResult<PyRef> par_nd_map(PyObject* function, PyRef elements, bool as_tuple, unsigned threads) {
  // The memoize argument is false because run_element reads it only for recursion.
  return run_parallel(ParallelWork::Map, function, false, std::move(elements), as_tuple, threads);
}

HostResult<PyRef> par_nd_recursion(PyObject* function, bool memoize, PyRef elements, bool as_tuple, unsigned threads) {
  return run_parallel(ParallelWork::Recursion, function, memoize, std::move(elements), as_tuple, threads);
}

namespace vm_host_ops {

HostResult<PyRef> broadcast(void* h, PyObject* target, PyObject* op, PyObject* operand, bool filter) {
  VMHost& host = *static_cast<VMHost*>(h);
  vm::set_current_host_globals(host.globals);
  HostResult<PyRef> result = broadcast_body(target, op, operand, filter);
  vm::set_current_host_globals(GlobalsRef());
  return result;
}

// Runs one seed value on the calling thread. Each call makes its own recur handle, so memo and
// depth last for that seed only: in sequential mode two equal elements of a collection are
// computed separately.
HostResult<PyRef> nd_recursion(void* h, PyObject* value, PyObject* function) {
  VMHost& host = *static_cast<VMHost*>(h);
  PyObject* lambda = nd_unwrap_lambda(function);
  if (auto ok = check_nd_arity(lambda, 2, "~~"); !ok) return tl::unexpected(std::move(ok.error()));
  NdDepth depth;
  if (!depth.entered()) return tl::unexpected(depth_error());
  PyRef handle = PyRef::steal(nd_vm_recur_new(lambda, host.nd_memoize));
  if (!handle) return tl::unexpected(fetched_error());
  // Has to stay alive across the call, since its destructor may put Python's recursion limit back.
  NdRecursionHeadroom headroom;
  return result_of_call(call_nd_lambda(lambda, value, handle.get()));
}

// The host is not needed: a map keeps no memo and counts no depth.
HostResult<PyRef> nd_map(void*, PyObject* value, PyObject* function) {
  if (auto ok = check_nd_arity(function, 1, "~>"); !ok) return tl::unexpected(std::move(ok.error()));
  return result_of_call(broadcast_nd_map(value, function));
}

HostResult<PyRef> nd_recursion_each(void* h, PyObject* target, PyObject* function) {
  return vm_nd_each(*static_cast<VMHost*>(h), target, function, false);
}

HostResult<PyRef> nd_map_each(void* h, PyObject* target, PyObject* function) {
  return vm_nd_each(*static_cast<VMHost*>(h), target, function, true);
}

}  // namespace vm_host_ops

namespace context_host_ops {

HostResult<PyRef> broadcast(void* h, PyObject* target, PyObject* op, PyObject* operand, bool filter) {
  // The registry method is passed a fixed set of positional arguments, so a missing operand
  // travels as None and the flag as a Python bool.
  return context_registry_call(h, "_apply_broadcast", {target, op, operand ? operand : Py_None, filter ? Py_True : Py_False});
}

// A VM function is wrapped in a declaration with memoization on and runs natively; any other
// callable goes to the Python registry. The depth count is held across either route.
HostResult<PyRef> nd_recursion(void* h, PyObject* value, PyObject* function) {
  NdDepth depth;
  if (!depth.entered()) return tl::unexpected(depth_error());
  PyObject* lambda = nd_unwrap_lambda(function);
  if (vm::is_vm_function(lambda)) {
    PyRef decl = PyRef::steal(nd_vm_decl_new(lambda, true));
    if (!decl) return tl::unexpected(fetched_error());
    return result_of_call(PyObject_CallOneArg(decl.get(), value));
  }
  return context_registry_call(h, "execute_nd_recursion_py", {value, lambda});
}

HostResult<PyRef> nd_map(void* h, PyObject* value, PyObject* function) {
  return context_registry_call(h, "execute_nd_map_py", {value, function});
}

HostResult<PyRef> nd_recursion_each(void* h, PyObject* target, PyObject* function) {
  // Each item enters and leaves the depth count by itself inside nd_recursion, so the length of
  // the collection does not use up levels.
  return context_each(target, [&](PyObject* item) { return nd_recursion(h, item, function); });
}

HostResult<PyRef> nd_map_each(void* h, PyObject* target, PyObject* function) {
  return context_each(target, [&](PyObject* item) { return nd_map(h, item, function); });
}

}  // namespace context_host_ops

}  // namespace velmor::host
