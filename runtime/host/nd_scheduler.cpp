// NDDeclaration, NDScheduler, NDRecur, NDFuture and NDState (see nd_scheduler.h). All five are
// hand-built type objects; everything here runs on the calling thread with the interpreter lock
// held, and no mode starts a thread.
#include "runtime/host/nd_scheduler.h"

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <thread>

#include "runtime/frames/vm_function.h"
#include "runtime/host/broadcast_messages.h"
#include "runtime/host/nd_recur.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/vm_context.h"

namespace velmor::host {
// Named rather than anonymous: unity builds put this file beside the recursion handles.
namespace scheduler_impl {

using vm::PyRef;

// The placeholder takes the rejected text, so set_mode("turbo") raises a message that starts
// "Invalid mode: turbo."
constexpr const char* kInvalidMode = "Invalid mode: {}. Use 'sequential', 'thread', or 'process'";
// The three placeholders are the mode that failed, the mode used instead and the reason, in that
// order; nd_warn_fallback fills them.
constexpr const char* kFallbackText = "ND mode {} could not run: fell back to {}. Reason: {}";
constexpr const char* kNotCompleted = "NDFuture not completed (state={})";
constexpr const char* kFutureFailed = "NDFuture failed?";

// PyType_Ready runs the first time a type is asked for, and the flag makes later requests cheap.
// Null means that it failed and the Python error is set.
PyTypeObject* ready(PyTypeObject* t) {
  if (!(t->tp_flags & Py_TPFLAGS_READY) && PyType_Ready(t) < 0) return nullptr;
  return t;
}

// Drops the module path from the type name: "velmor._vorn.NDFuture" gives "NDFuture". A name
// without a dot, as a Python subclass has, is returned whole. The pointer points into tp_name and
// is not to be freed.
const char* short_name(PyObject* self) {
  const char* name = Py_TYPE(self)->tp_name;
  const char* dot = std::strrchr(name, '.');
  return dot ? dot + 1 : name;
}

// True means that the RuntimeError is already set, so a caller just returns its own failure value.
// The dealloc, traverse and clear slots must not use this check: the garbage collector can run
// them on whichever thread triggers it.
bool wrong_thread(PyObject* self, const std::thread::id& owner) {
  if (owner == std::this_thread::get_id()) return false;
  PyErr_SetString(PyExc_RuntimeError, fmt::format(msg::kRecurWrongThread, short_name(self)).c_str());
  return true;
}

// The UTF-8 buffer belongs to the str object, so the bytes are copied out. Passing the size along
// keeps text that contains a NUL character whole.
std::string text_of(PyObject* object) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// "QualName: text" of the pending exception, which is cleared.
std::string exception_reason() {
  // PyErr_Fetch clears the pending error and hands over three references, which the Py_XDECREF
  // calls at the end give back.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched value may still be a bare argument instead of an exception instance; normalizing
  // makes it an instance, so that PyObject_Str below gives the exception's own text.
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string reason = "Exception";
  if (type) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
    if (name && PyUnicode_Check(name.get())) reason = text_of(name.get());
    // A failed lookup of the name must not stay pending while PyObject_Str runs; the reason then
    // keeps the default "Exception".
    PyErr_Clear();
  }
  // For ValueError("bad input") the result is "ValueError: bad input". The str() call runs Python
  // code and can fail itself, in which case a fixed mark takes the place of the text.
  PyRef str = PyRef::steal(value ? PyObject_Str(value) : PyUnicode_FromString(""));
  if (str && PyUnicode_Check(str.get())) {
    reason += ": " + text_of(str.get());
  } else {
    PyErr_Clear();
    reason += ": <exception str() failed>";
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return reason;
}

// ---------------------------------------------------------------------------------------------
// NDState

struct StateObject {
  // The value is a StateValue from 0 to 3 and indexes both kStateNames and g_state_members without
  // a range check. The object holds no references, so its type needs no garbage collector support.
  PyObject_HEAD
  int value;
};

// The order must match StateValue, whose numbers are used as indexes here: kCompleted is 2 and
// picks "COMPLETED".
constexpr const char* kStateNames[] = {"PENDING", "RUNNING", "COMPLETED", "FAILED"};
enum StateValue { kPending = 0, kRunning = 1, kCompleted = 2, kFailed = 3 };

PyTypeObject g_state = static_type_object();
// One object per member for the life of the process (never released).
PyObject* g_state_members[4] = {};

// Returns a borrowed reference, and make_state_type must have succeeded first. NDFuture's type is
// made through nd_future_type, which sees to that.
PyObject* state_member(int value) { return g_state_members[value]; }

// The prefix is fixed, so value 0 prints as "NDState.PENDING".
PyObject* state_repr(PyObject* self) {
  return PyUnicode_FromFormat("NDState.%s", kStateNames[reinterpret_cast<StateObject*>(self)->value]);
}

PyObject* state_int(PyObject* self) { return PyLong_FromLong(reinterpret_cast<StateObject*>(self)->value); }

// Compares with another state or with anything that has __index__, so the COMPLETED member equals
// 2. Ordering is not offered, and an operand that is not an integer gives NotImplemented, which
// lets Python try the other side.
PyObject* state_compare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const long mine = reinterpret_cast<StateObject*>(self)->value;
  long theirs = 0;
  if (PyObject_TypeCheck(other, &g_state)) {
    theirs = reinterpret_cast<StateObject*>(other)->value;
  } else {
    PyRef index = PyRef::steal(PyNumber_Index(other));
    if (!index) {
      // A failed conversion means "not comparable" here, not an error, so the TypeError has to go
      // before NotImplemented is returned.
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    int overflow = 0;
    theirs = PyLong_AsLongAndOverflow(index.get(), &overflow);
    // An integer too large for a long cannot equal a state; -1 lies outside 0 to 3, so the
    // comparison comes out unequal.
    if (overflow) theirs = -1;
  }
  // The inner comparison is flipped for !=. With 2 and 2, == gives (true == true), which is True,
  // and != gives (true == false), which is False.
  return PyBool_FromLong((mine == theirs) == (op == Py_EQ));
}

PyNumberMethods g_state_number{};

// Builds the type and its four members once; a later call sees the ready flag and returns 0. The
// slots are filled before PyType_Ready because that call reads them and works out the inherited
// ones.
int make_state_type() {
  if (g_state.tp_flags & Py_TPFLAGS_READY) return 0;
  g_state_number.nb_int = state_int;
  g_state.tp_name = "velmor._vorn.NDState";
  g_state.tp_basicsize = sizeof(StateObject);
  g_state.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  g_state.tp_doc = "NDFuture states.";
  g_state.tp_repr = state_repr;
  g_state.tp_richcompare = state_compare;
  // States compare equal to plain integers but are made unhashable, so they cannot be dict keys or
  // set members.
  g_state.tp_hash = PyObject_HashNotImplemented;
  g_state.tp_as_number = &g_state_number;
  if (PyType_Ready(&g_state) < 0) return -1;
  for (int i = 0; i < 4; ++i) {
    StateObject* member = PyObject_New(StateObject, &g_state);
    if (!member) return -1;
    // PyObject_New sets up the object header but not the fields after it, so the value must be
    // stored before the member can be used.
    member->value = i;
    g_state_members[i] = reinterpret_cast<PyObject*>(member);
  }
  // The members become class attributes such as NDState.PENDING. This has to follow PyType_Ready,
  // which creates tp_dict.
  for (int i = 0; i < 4; ++i)
    if (PyDict_SetItemString(g_state.tp_dict, kStateNames[i], state_member(i)) < 0) return -1;
  // Writing to tp_dict directly bypasses the type's attribute cache; this call invalidates it so
  // that lookups see the new members.
  PyType_Modified(&g_state);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// NDFuture

struct FutureObject {
  // The edges of the graph are stored twice: a future lists what it waits for in dependencies, and
  // add_dependency puts it into the dependents list of the other side. Two linked futures
  // therefore reference each other, and only the garbage collector can free such a pair.
  PyObject_HEAD
  PyObject* dependencies;
  // A list created by the constructor and filled by add_dependency calls on other futures.
  PyObject* dependents;
  // Null stands for None here and in the other optional fields below; the getters turn it back
  // into None.
  PyObject* value;
  // Changed through set_exception, which also sets the state; the Python attribute is read-only.
  PyObject* exception;
  PyObject* task;
  // When set, result() hands the wait to this object for as long as the state is neither COMPLETED
  // nor FAILED.
  PyObject* py_future;
  // A StateValue; it is changed by set_result, set_exception and set_running, and no transition is
  // refused.
  int state;
  // The thread that created the future; methods and attribute access from any other thread raise
  // RuntimeError.
  std::thread::id owner;
};

PyTypeObject g_future = static_type_object();

FutureObject* as_future(PyObject* self) { return reinterpret_cast<FutureObject*>(self); }

bool future_wrong_thread(PyObject* self) { return wrong_thread(self, as_future(self)->owner); }

// Prepares both lists before allocating, so an early return leaves no half-built object. A list
// passed as dependencies is kept itself, not copied, so later changes by the caller show up in the
// future. The constructor writes no back links; add_dependency does that.
PyObject* future_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"task", "dependencies", nullptr};
  PyObject* task = Py_None;
  PyObject* dependencies = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:NDFuture", const_cast<char**>(kwlist), &task, &dependencies))
    return nullptr;
  PyRef deps;
  if (dependencies == Py_None) {
    deps = PyRef::steal(PyList_New(0));
    if (!deps) return nullptr;
  } else if (PyList_Check(dependencies)) {
    // PyRef::borrow takes a reference of its own, which release() below hands to the object.
    deps = PyRef::borrow(dependencies);
  } else {
    PyErr_Format(PyExc_TypeError, "argument 'dependencies': '%s' object cannot be converted to 'PyList'",
                 Py_TYPE(dependencies)->tp_name);
    return nullptr;
  }
  PyRef dependents = PyRef::steal(PyList_New(0));
  if (!dependents) return nullptr;
  // tp_alloc returns zeroed memory, so value, exception and py_future start as null, and the
  // object is already visible to the garbage collector before the fields are set.
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  FutureObject* f = as_future(self);
  f->dependencies = deps.release();
  f->dependents = dependents.release();
  f->task = task == Py_None ? nullptr : Py_NewRef(task);
  f->state = kPending;
  // tp_alloc runs no C++ constructors, so the thread id is constructed in place.
  new (&f->owner) std::thread::id(std::this_thread::get_id());
  return self;
}

// Reports every owned reference, the null ones being skipped by Py_VISIT. A new PyObject* field
// must be added here and in future_clear, or cycles through it would never be collected.
int future_traverse(PyObject* self, visitproc visit, void* arg) {
  FutureObject* f = as_future(self);
  Py_VISIT(f->dependencies);
  Py_VISIT(f->dependents);
  Py_VISIT(f->value);
  Py_VISIT(f->exception);
  Py_VISIT(f->task);
  Py_VISIT(f->py_future);
  return 0;
}

// Py_CLEAR sets the field to null before it drops the reference, so code that runs during the
// release does not find a dangling pointer. Dealloc reuses this function.
int future_clear(PyObject* self) {
  FutureObject* f = as_future(self);
  Py_CLEAR(f->dependencies);
  Py_CLEAR(f->dependents);
  Py_CLEAR(f->value);
  Py_CLEAR(f->exception);
  Py_CLEAR(f->task);
  Py_CLEAR(f->py_future);
  return 0;
}

void future_dealloc(PyObject* self) {
  // Untracking comes first so that a collection started by one of the releases below does not
  // visit an object that is being torn down.
  PyObject_GC_UnTrack(self);
  future_clear(self);
  Py_TYPE(self)->tp_free(self);
}

// True for a PENDING future whose dependencies are all COMPLETED, so an empty list gives True. A
// RUNNING or FAILED dependency gives False: a future that waits for a failed one never becomes
// ready unless that one completes later.
PyObject* future_is_ready(PyObject* self, PyObject*) {
  if (future_wrong_thread(self)) return nullptr;
  FutureObject* f = as_future(self);
  if (f->state != kPending) Py_RETURN_FALSE;
  PyRef deps = PyRef::borrow(f->dependencies);
  // Reading "state" can run Python code that changes the list, so the size is read again on each
  // pass and the list and the item are held by references.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(deps.get()); ++i) {
    PyRef dep = PyRef::borrow(PyList_GET_ITEM(deps.get(), i));
    PyRef state = PyRef::steal(PyObject_GetAttrString(dep.get(), "state"));
    if (!state) return nullptr;
    // The dependency may be any Python object, so its state is checked before the cast to
    // StateObject.
    if (!PyObject_TypeCheck(state.get(), &g_state)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'NDState'", Py_TYPE(state.get())->tp_name);
      return nullptr;
    }
    if (reinterpret_cast<StateObject*>(state.get())->value != kCompleted) Py_RETURN_FALSE;
  }
  Py_RETURN_TRUE;
}

PyObject* future_is_done(PyObject* self, PyObject*) {
  if (future_wrong_thread(self)) return nullptr;
  const int s = as_future(self)->state;
  return PyBool_FromLong(s == kCompleted || s == kFailed);
}

// A finished future answers at once: the stored value, or the stored exception raised again.
// Otherwise the call goes to py_future, and without one it raises instead of waiting. The timeout
// is converted first, so a bad one raises even when the value is there.
PyObject* future_result(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (future_wrong_thread(self)) return nullptr;
  static const char* kwlist[] = {"timeout", nullptr};
  PyObject* timeout = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:result", const_cast<char**>(kwlist), &timeout)) return nullptr;
  double seconds = -1.0;
  if (timeout && timeout != Py_None) {
    seconds = PyFloat_AsDouble(timeout);
    // -1.0 is a legal number as well as the error marker of PyFloat_AsDouble, so the pending error
    // decides.
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
  }
  FutureObject* f = as_future(self);
  if (f->state == kCompleted) return Py_NewRef(f->value ? f->value : Py_None);
  if (f->state == kFailed) {
    if (!f->exception) {
      // Reached when set_exception was given None, which is stored as null.
      PyErr_SetString(PyExc_RuntimeError, kFutureFailed);
      return nullptr;
    }
    PyObject* exc = f->exception;
    // An instance is raised as the same object on each call, and a class is raised without
    // arguments. set_exception accepts any object, so anything else ends up as the TypeError
    // below.
    if (PyExceptionInstance_Check(exc)) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    else if (PyExceptionClass_Check(exc)) PyErr_SetNone(exc);
    else PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return nullptr;
  }
  if (f->py_future) {
    // Held for the length of the call, since the Python code it runs may assign a new py_future to
    // this object.
    PyRef future = PyRef::borrow(f->py_future);
    // Null, None and negative timeouts leave seconds below zero and call result() without an
    // argument; 0 is passed on as 0.0.
    if (seconds >= 0) {
      PyRef t = PyRef::steal(PyFloat_FromDouble(seconds));
      if (!t) return nullptr;
      return PyObject_CallMethod(future.get(), "result", "O", t.get());
    }
    return PyObject_CallMethod(future.get(), "result", nullptr);
  }
  PyErr_SetString(PyExc_RuntimeError, fmt::format(kNotCompleted, kStateNames[f->state]).c_str());
  return nullptr;
}

// The new value goes in before the old one is released, because the release can run a destructor
// that reads this field. None is stored as null.
void set_field(PyObject*& field, PyObject* value) {
  PyObject* old = field;
  field = value && value != Py_None ? Py_NewRef(value) : nullptr;
  Py_XDECREF(old);
}

// Completes the future and drops an exception left by an earlier failure, so a later result()
// returns the value. A value of None is stored as null and comes back as None.
PyObject* future_set_result(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (future_wrong_thread(self)) return nullptr;
  static const char* kwlist[] = {"value", nullptr};
  PyObject* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_result", const_cast<char**>(kwlist), &value)) return nullptr;
  FutureObject* f = as_future(self);
  f->state = kCompleted;
  set_field(f->value, value);
  set_field(f->exception, nullptr);
  Py_RETURN_NONE;
}

// The mirror of set_result: the old value is dropped and the state becomes FAILED. The argument is
// not checked here; result() deals with one that cannot be raised.
PyObject* future_set_exception(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (future_wrong_thread(self)) return nullptr;
  static const char* kwlist[] = {"exc", nullptr};
  PyObject* exc = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_exception", const_cast<char**>(kwlist), &exc)) return nullptr;
  FutureObject* f = as_future(self);
  f->state = kFailed;
  set_field(f->exception, exc);
  set_field(f->value, nullptr);
  Py_RETURN_NONE;
}

PyObject* future_set_running(PyObject* self, PyObject*) {
  if (future_wrong_thread(self)) return nullptr;
  as_future(self)->state = kRunning;
  Py_RETURN_NONE;
}

// Records both directions of the edge. The other side can be any object with a "dependents" list,
// not just an NDFuture.
PyObject* future_add_dependency(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (future_wrong_thread(self)) return nullptr;
  static const char* kwlist[] = {"dep", nullptr};
  PyObject* dep = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add_dependency", const_cast<char**>(kwlist), &dep)) return nullptr;
  FutureObject* f = as_future(self);
  PyRef deps = PyRef::borrow(f->dependencies);
  // Adding the same dependency a second time changes neither list, so the back link is not
  // duplicated. The test runs Python equality, which can raise.
  const int present = PySequence_Contains(deps.get(), dep);
  if (present < 0) return nullptr;
  if (present) Py_RETURN_NONE;
  if (PyList_Append(deps.get(), dep) < 0) return nullptr;
  PyRef dependents = PyRef::steal(PyObject_GetAttrString(dep, "dependents"));
  if (!dependents) return nullptr;
  if (!PyList_Check(dependents.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyList'", Py_TYPE(dependents.get())->tp_name);
    return nullptr;
  }
  if (PyList_Append(dependents.get(), self) < 0) return nullptr;
  Py_RETURN_NONE;
}

// A value whose repr() raises is shown as "?", so printing a future does not fail because of what
// it holds.
std::string repr_or_mark(PyObject* object) {
  PyRef r = PyRef::steal(PyObject_Repr(object ? object : Py_None));
  if (!r) {
    PyErr_Clear();
    return "?";
  }
  return text_of(r.get());
}

PyObject* future_repr(PyObject* self) {
  if (future_wrong_thread(self)) return nullptr;
  FutureObject* f = as_future(self);
  std::string text;
  if (f->state == kCompleted) text = fmt::format("NDFuture(COMPLETED, value={})", repr_or_mark(f->value));
  else if (f->state == kFailed) text = fmt::format("NDFuture(FAILED, exc={})", repr_or_mark(f->exception));
  else text = fmt::format("NDFuture({})", kStateNames[f->state]);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// One getter serves both lists: the closure is null for dependencies and non-null for dependents.
// The live list is returned, so changes made from Python affect is_ready.
PyObject* future_get_list(PyObject* self, void* which) {
  if (future_wrong_thread(self)) return nullptr;
  FutureObject* f = as_future(self);
  return Py_NewRef(which ? f->dependents : f->dependencies);
}

// Optional fields by offset; `closure` is the offset of the PyObject* member.
PyObject* future_get_optional(PyObject* self, void* offset) {
  if (future_wrong_thread(self)) return nullptr;
  PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + reinterpret_cast<std::size_t>(offset));
  return Py_NewRef(value ? value : Py_None);
}

int future_set_optional(PyObject* self, PyObject* value, void* offset) {
  if (future_wrong_thread(self)) return -1;
  // Python passes a null value for "del future.value"; storing None is the way to empty the field.
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  set_field(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + reinterpret_cast<std::size_t>(offset)), value);
  return 0;
}

PyObject* future_get_state(PyObject* self, void*) {
  if (future_wrong_thread(self)) return nullptr;
  return Py_NewRef(state_member(as_future(self)->state));
}

// Packs a byte offset into the void* closure of a getset entry. It is never dereferenced; the
// accessors convert it back and add it to the object's address.
void* field_offset(std::size_t offset) { return reinterpret_cast<void*>(offset); }

// The functions that take keywords have three parameters, while the table's type has two. The
// casts bridge that, and METH_KEYWORDS tells Python to pass the third, so the flag and the
// signature must stay in step.
PyMethodDef g_future_methods[] = {
    {"is_ready", future_is_ready, METH_NOARGS, "is_ready($self)\n--\n\nCheck whether the future can run now."},
    {"is_done", future_is_done, METH_NOARGS, "is_done($self)\n--\n\nCheck whether the future is finished (COMPLETED or FAILED)."},
    {"result", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(future_result)), METH_VARARGS | METH_KEYWORDS,
     "result($self, timeout=...)\n--\n\nFetch the result (blocks if RUNNING in parallel mode)."},
    {"set_result", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(future_set_result)),
     METH_VARARGS | METH_KEYWORDS, "set_result($self, value)\n--\n\nSet the result and mark as COMPLETED."},
    {"set_exception", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(future_set_exception)),
     METH_VARARGS | METH_KEYWORDS, "set_exception($self, exc)\n--\n\nSet the exception and mark as FAILED."},
    {"set_running", future_set_running, METH_NOARGS, "set_running($self)\n--\n\nMark the future as RUNNING."},
    {"add_dependency", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(future_add_dependency)),
     METH_VARARGS | METH_KEYWORDS, "add_dependency($self, dep)\n--\n\nAdd a dependency."},
    {nullptr, nullptr, 0, nullptr}};

// An entry with a null setter is read-only. The offsets given here must belong to PyObject*
// members, since the accessors read and write a pointer at that place.
PyGetSetDef g_future_getset[] = {
    {"dependencies", future_get_list, nullptr, "Get dependencies list.", nullptr},
    {"dependents", future_get_list, nullptr, "Get dependents list.", reinterpret_cast<void*>(1)},
    {"value", future_get_optional, future_set_optional, "Computation result (if COMPLETED)",
     field_offset(offsetof(FutureObject, value))},
    {"exception", future_get_optional, nullptr, "Raised exception (if FAILED)", field_offset(offsetof(FutureObject, exception))},
    {"task", future_get_optional, future_set_optional, "Task to run (seed + lambda)", field_offset(offsetof(FutureObject, task))},
    {"py_future", future_get_optional, future_set_optional, "concurrent.futures.Future (parallel mode)",
     field_offset(offsetof(FutureObject, py_future))},
    {"state", future_get_state, nullptr, "Current state", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------------------------
// NDScheduler

struct SchedulerObject {
  // One scheduler serves a whole recursion: its handles call back into submit_recursive, so the
  // memo cache, the depth and the fallback flags below are shared by all levels. The mode string
  // is owned and deleted in dealloc.
  PyObject_HEAD
  std::string* mode;
  PyObject* cache;  // dict: memo key -> result
  // Never 0 as a request for the default: the constructor replaces 0 by the CPU count. It is used
  // when the process pool is created.
  std::size_t n_workers;
  // The process pool, or null until set_mode("process") or execute_process first needs it.
  PyObject* executor;
  // The number of submit_recursive calls running now; the seed call made through an execute method
  // is not counted.
  std::size_t depth;
  bool memoize_enabled;
  // Starts true and turns false for good once creating the pool has failed, so later calls do not
  // try again.
  bool process_pool_available;
  // Limits the fallback warning to one for each scheduler.
  bool fallback_warned;
  std::thread::id owner;
};

PyTypeObject g_scheduler = static_type_object();
PyTypeObject g_recur = static_type_object();
PyTypeObject g_declaration = static_type_object();

SchedulerObject* as_scheduler(PyObject* self) { return reinterpret_cast<SchedulerObject*>(self); }
bool scheduler_wrong_thread(PyObject* self) { return wrong_thread(self, as_scheduler(self)->owner); }

// Checks all arguments and builds the cache before the object is allocated, so the error paths
// have nothing to undo but PyRefs.
PyObject* scheduler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"n_workers", "mode", "memoize_enabled", nullptr};
  PyObject* workers = nullptr;
  PyObject* mode = nullptr;
  PyObject* memoize = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OUO:NDScheduler", const_cast<char**>(kwlist), &workers, &mode, &memoize))
    return nullptr;
  std::size_t n = 0;
  if (workers) {
    n = PyLong_AsSize_t(workers);
    if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
      // PyLong_AsSize_t raises different errors for a negative number and for a non-integer; both
      // are replaced by one TypeError.
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "argument 'n_workers': expected a non-negative integer");
      return nullptr;
    }
  }
  bool memo = false;
  if (memoize) {
    // A real bool is required: 1 or None raises TypeError.
    if (!PyBool_Check(memoize)) {
      PyErr_Format(PyExc_TypeError, "argument 'memoize_enabled': '%s' object cannot be converted to 'PyBool'",
                   Py_TYPE(memoize)->tp_name);
      return nullptr;
    }
    memo = memoize == Py_True;
  }
  // 0, given or by default, means one worker for each CPU. os.cpu_count() may return None when the
  // count is unknown, and 4 is used then.
  if (n == 0) {
    PyRef os = PyRef::steal(PyImport_ImportModule("os"));
    PyRef count = os ? PyRef::steal(PyObject_CallMethod(os.get(), "cpu_count", nullptr)) : PyRef();
    if (!count) return nullptr;
    if (count.get() == Py_None) {
      n = 4;
    } else {
      n = PyLong_AsSize_t(count.get());
      if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) return nullptr;
    }
  }
  PyRef cache = PyRef::steal(PyDict_New());
  if (!cache) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  SchedulerObject* s = as_scheduler(self);
  // tp_alloc has zeroed the other fields, so executor, depth and fallback_warned need no
  // assignment.
  s->mode = new std::string(mode ? text_of(mode) : std::string("sequential"));
  s->cache = cache.release();
  s->n_workers = n;
  s->memoize_enabled = memo;
  s->process_pool_available = true;
  new (&s->owner) std::thread::id(std::this_thread::get_id());
  return self;
}

int scheduler_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_scheduler(self)->cache);
  Py_VISIT(as_scheduler(self)->executor);
  return 0;
}

int scheduler_clear(PyObject* self) {
  Py_CLEAR(as_scheduler(self)->cache);
  Py_CLEAR(as_scheduler(self)->executor);
  return 0;
}

void scheduler_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  scheduler_clear(self);
  // The string is not a Python object, so scheduler_clear leaves it alone and it is freed here,
  // before the memory that holds the pointer.
  delete as_scheduler(self)->mode;
  Py_TYPE(self)->tp_free(self);
}

// The memo key of a value: (type, value) when the value hashes, else (type, str(value)).
PyObject* memo_key(PyObject* value) {
  // The type is part of the key because 1, 1.0 and True are equal and hash alike: without it a
  // result for 1 would be returned for 1.0. The list [1, 2] cannot be hashed and becomes (list,
  // "[1, 2]").
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  if (PyObject_Hash(value) != -1 || !PyErr_Occurred()) return PyTuple_Pack(2, type, value);
  // The TypeError from the failed hash must be cleared before str() runs.
  PyErr_Clear();
  PyRef text = PyRef::steal(PyObject_Str(value));
  if (!text) return nullptr;
  return PyTuple_Pack(2, type, text.get());
}

// Declared early because run_on_this_thread needs it before RecurObject is defined.
PyObject* new_recur(PyObject* scheduler, PyObject* lambda, PyObject* parent, const std::string& mode);

// execute_sync and execute_thread: the lambda on this thread with a handle of the given mode.
PyObject* run_on_this_thread(PyObject* self, PyObject* seed, PyObject* lambda, const char* mode) {
  SchedulerObject* s = as_scheduler(self);
  PyRef key;
  if (s->memoize_enabled) {
    // The key is made before the lambda runs, so a seed that the lambda changes is still stored
    // under the key it was looked up with.
    key = PyRef::steal(memo_key(seed));
    if (!key) return nullptr;
    // The lookup returns a borrowed reference, or null both for a miss and for an error, so the
    // error has to be checked separately.
    PyObject* hit = PyDict_GetItemWithError(s->cache, key.get());
    if (hit) return Py_NewRef(hit);
    if (PyErr_Occurred()) return nullptr;
  }
  // The handle holds its own references to the scheduler and the lambda, and the lambda receives
  // it as its second argument. Calling it leads through submit_recursive back to this function.
  PyRef recur = PyRef::steal(new_recur(self, lambda, nullptr, mode));
  if (!recur) return nullptr;
  PyRef keep = PyRef::borrow(lambda);
  // Held while the lambda runs. Nested levels make their own guard, but only the outermost changes
  // Python's limit.
  NdRecursionHeadroom headroom;
  PyRef result = PyRef::steal(call_nd_lambda(lambda, seed, recur.get()));
  if (!result) return nullptr;
  // Only a successful result is stored; a call that raised runs again next time. memoize_enabled
  // has no setter, so the key made above exists whenever this test is true.
  if (s->memoize_enabled && PyDict_SetItem(s->cache, key.get(), result.get()) < 0) return nullptr;
  return result.release();
}

// The format string names the function in error messages, and `first` is the keyword of the first
// argument. The objects returned through a and b are borrowed from the call's arguments.
bool two_arguments(PyObject* args, PyObject* kwargs, const char* name, const char* first, PyObject** a, PyObject** b) {
  const char* kwlist[] = {first, "nd_lambda", nullptr};
  return PyArg_ParseTupleAndKeywords(args, kwargs, name, const_cast<char**>(kwlist), a, b) != 0;
}

PyObject* scheduler_execute_sync(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (scheduler_wrong_thread(self)) return nullptr;
  PyObject *seed, *lambda;
  if (!two_arguments(args, kwargs, "OO:execute_sync", "seed", &seed, &lambda)) return nullptr;
  return run_on_this_thread(self, seed, lambda, "sequential");
}

// Runs on the calling thread just as execute_sync does; the difference is the mode text given to
// the handle.
PyObject* scheduler_execute_thread(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (scheduler_wrong_thread(self)) return nullptr;
  PyObject *seed, *lambda;
  if (!two_arguments(args, kwargs, "OO:execute_thread", "seed", &seed, &lambda)) return nullptr;
  return run_on_this_thread(self, seed, lambda, "thread");
}

// Builds a ProcessPoolExecutor whose workers are started with the "spawn" method, as new
// interpreters that inherit no state from this one. That is why each runs _worker_init first.
// Returns a new reference, or null with the error set.
PyObject* create_process_executor(std::size_t workers) {
  PyRef mp = PyRef::steal(PyImport_ImportModule("multiprocessing"));
  // Here and below, a step runs only if the one before it succeeded, so the first error stays
  // pending and no Python call is made on top of it.
  PyRef context = mp ? PyRef::steal(PyObject_CallMethod(mp.get(), "get_context", "s", "spawn")) : PyRef();
  if (!context) return nullptr;
  PyRef futures = PyRef::steal(PyImport_ImportModule("concurrent.futures"));
  PyRef nd = futures ? PyRef::steal(PyImport_ImportModule("velmor.nd")) : PyRef();
  PyRef init = nd ? PyRef::steal(PyObject_GetAttrString(nd.get(), "_worker_init")) : PyRef();
  PyRef pool_class = init ? PyRef::steal(PyObject_GetAttrString(futures.get(), "ProcessPoolExecutor")) : PyRef();
  if (!pool_class) return nullptr;
  PyRef kwargs = PyRef::steal(PyDict_New());
  PyRef count = PyRef::steal(PyLong_FromSize_t(workers));
  if (!kwargs || !count || PyDict_SetItemString(kwargs.get(), "max_workers", count.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "mp_context", context.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "initializer", init.get()) < 0)
    return nullptr;
  PyRef empty = PyRef::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  return PyObject_Call(pool_class.get(), empty.get(), kwargs.get());
}

// lambda.registry.ctx, or null (no error) when the lambda has none.
PyRef lambda_context(PyObject* lambda) {
  PyRef registry = PyRef::steal(PyObject_GetAttrString(lambda, "registry"));
  PyRef ctx = registry ? PyRef::steal(PyObject_GetAttrString(registry.get(), "ctx")) : PyRef();
  // A lambda without a registry or a context is an ordinary case, so the AttributeError is
  // dropped.
  if (!ctx) PyErr_Clear();
  return ctx;
}

// Any failure on the way, such as a context without this method, counts as "no" and leaves no
// error pending.
bool has_shadowed_builtin(PyObject* lambda) {
  PyRef ctx = lambda_context(lambda);
  if (!ctx) return false;
  PyRef answer = PyRef::steal(PyObject_CallMethod(ctx.get(), "has_shadowed_builtin_callable", nullptr));
  const int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
  if (truth < 0) PyErr_Clear();
  return truth > 0;
}

// The picklable module globals of the lambda's context (an empty dict when there are none).
PyObject* shippable_globals(PyObject* lambda) {
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals) return nullptr;
  PyRef ctx = lambda_context(lambda);
  PyRef locals = ctx ? PyRef::steal(PyObject_GetAttrString(ctx.get(), "locals")) : PyRef();
  PyRef snapshot = locals ? PyRef::steal(PyObject_CallMethod(locals.get(), "globals_snapshot", nullptr)) : PyRef();
  if (!snapshot) {
    PyErr_Clear();
    return globals.release();
  }
  if (!PyDict_Check(snapshot.get())) return globals.release();
  PyRef pickle = PyRef::steal(PyImport_ImportModule("pickle"));
  PyRef dumps = pickle ? PyRef::steal(PyObject_GetAttrString(pickle.get(), "dumps")) : PyRef();
  if (!dumps) return nullptr;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(snapshot.get(), &pos, &key, &value)) {
    // Values are pickled one at a time to find out which can travel; the bytes are thrown away.
    // One that cannot be pickled is left out, so a single open file among the globals does not
    // stop the whole submission.
    PyRef bytes = PyRef::steal(PyObject_CallOneArg(dumps.get(), value));
    if (!bytes) {
      PyErr_Clear();
      continue;
    }
    if (PyDict_SetItem(globals.get(), key, value) < 0) return nullptr;
  }
  return globals.release();
}

// Runs the seed call in a worker process when it can, and otherwise on this thread. The conditions
// are tested from cheap to costly, and a fallback made before submission gives no warning. A
// result from a worker is returned without touching the memo cache.
PyObject* scheduler_execute_process(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (scheduler_wrong_thread(self)) return nullptr;
  PyObject *seed, *lambda;
  if (!two_arguments(args, kwargs, "OO:execute_process", "seed", &seed, &lambda)) return nullptr;
  SchedulerObject* s = as_scheduler(self);
  if (has_shadowed_builtin(lambda)) return run_on_this_thread(self, seed, lambda, "thread");
  {
    PyRef pickle = PyRef::steal(PyImport_ImportModule("pickle"));
    if (!pickle) return nullptr;
    // A trial run: a seed that cannot be pickled could not reach a worker, so it is computed here.
    // The lambda is not tested, and a failure to send it shows up in result() below.
    PyRef bytes = PyRef::steal(PyObject_CallMethod(pickle.get(), "dumps", "O", seed));
    if (!bytes) {
      PyErr_Clear();
      return run_on_this_thread(self, seed, lambda, "thread");
    }
  }
  // Without a pool the call runs as sequential, while the two cases above run as thread.
  if (!s->process_pool_available) return run_on_this_thread(self, seed, lambda, "sequential");
  if (!s->executor) {
    s->executor = create_process_executor(s->n_workers);
    if (!s->executor) {
      PyErr_Clear();
      s->process_pool_available = false;
      return run_on_this_thread(self, seed, lambda, "sequential");
    }
  }
  PyRef nd = PyRef::steal(PyImport_ImportModule("velmor.nd"));
  PyRef task = nd ? PyRef::steal(PyObject_GetAttrString(nd.get(), "_worker_execute_simple")) : PyRef();
  if (!task) return nullptr;
  PyRef globals = PyRef::steal(shippable_globals(lambda));
  if (!globals) return nullptr;
  // Keeps the pool alive during submit, which runs Python code.
  PyRef executor = PyRef::borrow(s->executor);
  PyRef future = PyRef::steal(
      PyObject_CallMethod(executor.get(), "submit", "OOOO", task.get(), seed, lambda, globals.get()));
  if (!future) return nullptr;
  // Blocks until the worker has finished.
  PyObject* result = PyObject_CallMethod(future.get(), "result", nullptr);
  if (result) return result;
  // Any exception that result() raises leads here, one from the lambda included. It is turned into
  // text and cleared, and the lambda runs again on this thread, where a real error of its own is
  // raised afresh.
  const std::string reason = exception_reason();
  if (!s->fallback_warned) {
    // Set before the warning is issued, so a warning that is turned into an exception by the
    // filters ends this call but does not come back on the next.
    s->fallback_warned = true;
    if (nd_warn_fallback("process", reason) < 0) return nullptr;
  }
  return run_on_this_thread(self, seed, lambda, "thread");
}

// One level of recursion, called by NDRecur. It always runs on this thread, so in process mode the
// levels below the seed do not go through the pool.
PyObject* scheduler_submit_recursive(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (scheduler_wrong_thread(self)) return nullptr;
  static const char* kwlist[] = {"value", "nd_lambda", "_parent_future", nullptr};
  PyObject *value, *lambda, *parent = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:submit_recursive", const_cast<char**>(kwlist), &value, &lambda,
                                   &parent))
    return nullptr;
  SchedulerObject* s = as_scheduler(self);
  // The limit is 300 running calls: at depth 299 a call is let in and makes it 300, and the next
  // nested one raises RecursionError.
  if (s->depth >= kNdRecurLimit) {
    PyErr_SetString(PyExc_RecursionError, msg::kNdRecursionDepth);
    return nullptr;
  }
  ++s->depth;
  // The lambda may drop the last other reference to the scheduler, and the depth is still written
  // after the call.
  PyRef keep = PyRef::borrow(self);
  // The handle's mode follows the scheduler's: "thread" is kept, and both "sequential" and
  // "process" give "sequential".
  PyObject* result = run_on_this_thread(self, value, lambda, *s->mode == "thread" ? "thread" : "sequential");
  // There is no return between the two counter changes, so a call that raises also gives its level
  // back.
  --s->depth;
  return result;
}

// The text is checked before it is stored, so a rejected mode leaves the old one in force.
// Changing the mode keeps the cache and an existing pool.
PyObject* scheduler_set_mode(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (scheduler_wrong_thread(self)) return nullptr;
  static const char* kwlist[] = {"mode", nullptr};
  PyObject* mode = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:set_mode", const_cast<char**>(kwlist), &mode)) return nullptr;
  const std::string text = text_of(mode);
  if (text != "sequential" && text != "thread" && text != "process") {
    PyErr_SetString(PyExc_ValueError, fmt::format(kInvalidMode, text).c_str());
    return nullptr;
  }
  SchedulerObject* s = as_scheduler(self);
  *s->mode = text;
  // The pool is made now instead of at the first call. A failure is not reported: the mode stays
  // "process", and execute_process then runs seeds on this thread.
  if (text == "process" && !s->executor && s->process_pool_available) {
    s->executor = create_process_executor(s->n_workers);
    if (!s->executor) {
      PyErr_Clear();
      s->process_pool_available = false;
    }
  }
  Py_RETURN_NONE;
}

PyObject* scheduler_clear_cache(PyObject* self, PyObject*) {
  if (scheduler_wrong_thread(self)) return nullptr;
  PyDict_Clear(as_scheduler(self)->cache);
  Py_RETURN_NONE;
}

// The cache part is the number of stored entries and appears only with memoization on, as in
// NDScheduler(workers=4, mode='thread', cache=12).
PyObject* scheduler_repr(PyObject* self) {
  if (scheduler_wrong_thread(self)) return nullptr;
  SchedulerObject* s = as_scheduler(self);
  std::string text = s->memoize_enabled
                         ? fmt::format("NDScheduler(workers={}, mode='{}', cache={})", s->n_workers, *s->mode,
                                       PyDict_GET_SIZE(s->cache))
                         : fmt::format("NDScheduler(workers={}, mode='{}')", s->n_workers, *s->mode);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* scheduler_get_n_workers(PyObject* self, void*) {
  if (scheduler_wrong_thread(self)) return nullptr;
  return PyLong_FromSize_t(as_scheduler(self)->n_workers);
}
PyObject* scheduler_get_mode(PyObject* self, void*) {
  if (scheduler_wrong_thread(self)) return nullptr;
  const std::string& m = *as_scheduler(self)->mode;
  return PyUnicode_FromStringAndSize(m.data(), static_cast<Py_ssize_t>(m.size()));
}
PyObject* scheduler_get_memoize(PyObject* self, void*) {
  if (scheduler_wrong_thread(self)) return nullptr;
  return PyBool_FromLong(as_scheduler(self)->memoize_enabled);
}

// Does the double cast that a three-parameter method needs for the table; its entry must carry
// METH_KEYWORDS.
template <auto Fn>
PyCFunction kw_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Fn));
}

PyMethodDef g_scheduler_methods[] = {
    {"execute_sync", kw_method<scheduler_execute_sync>(), METH_VARARGS | METH_KEYWORDS,
     "execute_sync($self, seed, nd_lambda)\n--\n\nSynchronous (sequential) execution."},
    {"execute_thread", kw_method<scheduler_execute_thread>(), METH_VARARGS | METH_KEYWORDS,
     "execute_thread($self, seed, nd_lambda)\n--\n\nThread-based execution (with ThreadPoolExecutor)."},
    {"execute_process", kw_method<scheduler_execute_process>(), METH_VARARGS | METH_KEYWORDS,
     "execute_process($self, seed, nd_lambda)\n--\n\nProcess-based execution (with ProcessPoolExecutor)."},
    {"submit_recursive", kw_method<scheduler_submit_recursive>(), METH_VARARGS | METH_KEYWORDS,
     "submit_recursive($self, value, nd_lambda, _parent_future=None)\n--\n\nSubmit a recursive call."},
    {"set_mode", kw_method<scheduler_set_mode>(), METH_VARARGS | METH_KEYWORDS,
     "set_mode($self, mode)\n--\n\nChange the execution mode."},
    {"clear_cache", scheduler_clear_cache, METH_NOARGS, "clear_cache($self)\n--\n\nClear the memoization cache."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_scheduler_getset[] = {
    {"n_workers", scheduler_get_n_workers, nullptr, "Worker count for the pools", nullptr},
    {"mode", scheduler_get_mode, nullptr, "Execution mode: 'sequential', 'thread', or 'process'", nullptr},
    {"memoize_enabled", scheduler_get_memoize, nullptr, "Memoization enabled flag", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------------------------
// NDRecur

struct RecurObject {
  // The handle passed to a lambda as its second argument. Its mode is shown by repr() and the mode
  // attribute but does not steer the call; submit_recursive goes by the scheduler's mode.
  PyObject_HEAD
  std::string* mode;
  PyObject* scheduler;
  PyObject* lambda;
  PyObject* parent_future;
};

RecurObject* as_recur(PyObject* self) { return reinterpret_cast<RecurObject*>(self); }

// Takes new references to everything it is given. A parent of None is stored as null, and
// recur_call turns it back into None.
PyObject* recur_alloc(PyTypeObject* type, PyObject* scheduler, PyObject* lambda, PyObject* parent, std::string mode) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  RecurObject* r = as_recur(self);
  r->mode = new std::string(std::move(mode));
  r->scheduler = Py_NewRef(scheduler);
  r->lambda = Py_NewRef(lambda);
  r->parent_future = parent && parent != Py_None ? Py_NewRef(parent) : nullptr;
  return self;
}

PyObject* new_recur(PyObject* scheduler, PyObject* lambda, PyObject* parent, const std::string& mode) {
  // The four types are filled together, and this is reached from a scheduler's methods, so g_recur
  // already has its slots and just needs to be made ready.
  if (!ready(&g_recur)) return nullptr;
  return recur_alloc(&g_recur, scheduler, lambda, parent, mode);
}

PyObject* recur_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"scheduler", "lambda_func", "parent_future", "mode", nullptr};
  PyObject *scheduler, *lambda, *parent = Py_None, *mode = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OU:NDRecur", const_cast<char**>(kwlist), &scheduler, &lambda, &parent,
                                   &mode))
    return nullptr;
  return recur_alloc(type, scheduler, lambda, parent, mode ? text_of(mode) : std::string("sequential"));
}

int recur_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_recur(self)->scheduler);
  Py_VISIT(as_recur(self)->lambda);
  Py_VISIT(as_recur(self)->parent_future);
  return 0;
}

// Leaves the mode string in place, so repr() still works on a cleared handle; recur_call checks
// for the cleared fields itself.
int recur_clear(PyObject* self) {
  Py_CLEAR(as_recur(self)->scheduler);
  Py_CLEAR(as_recur(self)->lambda);
  Py_CLEAR(as_recur(self)->parent_future);
  return 0;
}

void recur_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  recur_clear(self);
  delete as_recur(self)->mode;
  Py_TYPE(self)->tp_free(self);
}

// Calls submit_recursive by name, so a Python subclass of NDScheduler can override it. The handle
// makes no thread check of its own; NDScheduler's method does that.
PyObject* recur_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"value", nullptr};
  PyObject* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:NDRecur", const_cast<char**>(kwlist), &value)) return nullptr;
  RecurObject* r = as_recur(self);
  if (!r->scheduler || !r->lambda) {
    PyErr_SetString(PyExc_RuntimeError, "NDRecur has been cleared");
    return nullptr;
  }
  // The call runs arbitrary code that may clear this handle, so its fields are held by separate
  // references until it returns.
  PyRef scheduler = PyRef::borrow(r->scheduler);
  PyRef lambda = PyRef::borrow(r->lambda);
  PyRef parent = PyRef::borrow(r->parent_future ? r->parent_future : Py_None);
  return PyObject_CallMethod(scheduler.get(), "submit_recursive", "OOO", value, lambda.get(), parent.get());
}

PyObject* recur_repr(PyObject* self) {
  const std::string text = fmt::format("NDRecur(mode='{}')", *as_recur(self)->mode);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* recur_get_mode(PyObject* self, void*) {
  const std::string& m = *as_recur(self)->mode;
  return PyUnicode_FromStringAndSize(m.data(), static_cast<Py_ssize_t>(m.size()));
}

PyGetSetDef g_recur_getset[] = {
    {"mode", recur_get_mode, nullptr, "Execution mode: 'sequential', 'threads', or 'processes'", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------------------------
// NDDeclaration

struct DeclarationObject {
  // Both fields are set by nd_declaration_new and become null only when the garbage collector
  // clears the object. The context is where the scheduler is kept between calls.
  PyObject_HEAD
  PyObject* lambda;
  PyObject* context;
};

DeclarationObject* as_declaration(PyObject* self) { return reinterpret_cast<DeclarationObject*>(self); }

int declaration_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_declaration(self)->lambda);
  Py_VISIT(as_declaration(self)->context);
  return 0;
}

int declaration_clear(PyObject* self) {
  Py_CLEAR(as_declaration(self)->lambda);
  Py_CLEAR(as_declaration(self)->context);
  return 0;
}

void declaration_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  declaration_clear(self);
  Py_TYPE(self)->tp_free(self);
}

// The context's attribute, or `fallback` when it cannot be read.
PyRef context_setting(PyObject* context, const char* name, PyObject* fallback) {
  // Any error while reading counts as "not set", and the default takes its place.
  PyRef value = PyRef::steal(PyObject_GetAttrString(context, name));
  if (value) return value;
  PyErr_Clear();
  return PyRef::borrow(fallback);
}

// Picks one of two routes. A VM function gets a new NDVmDecl with memoization on and never meets a
// scheduler; any other callable goes through the context's nd_scheduler, which is created on the
// first call.
PyObject* declaration_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"seed", nullptr};
  PyObject* seed = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:NDDeclaration", const_cast<char**>(kwlist), &seed)) return nullptr;
  DeclarationObject* d = as_declaration(self);
  if (!d->lambda || !d->context) {
    PyErr_SetString(PyExc_RuntimeError, "NDDeclaration has been cleared");
    return nullptr;
  }
  PyRef lambda = PyRef::borrow(d->lambda);
  PyRef context = PyRef::borrow(d->context);
  if (vm::is_vm_function(lambda.get())) {
    PyRef decl = PyRef::steal(nd_vm_decl_new(lambda.get(), true));
    if (!decl) return nullptr;
    return PyObject_CallOneArg(decl.get(), seed);
  }
  PyRef scheduler;
  const int has = PyObject_HasAttrString(context.get(), "nd_scheduler");
  if (has) {
    scheduler = PyRef::steal(PyObject_GetAttrString(context.get(), "nd_scheduler"));
    if (!scheduler) return nullptr;
    // A context whose nd_scheduler is None is treated like one that has none.
    if (scheduler.get() == Py_None) scheduler = PyRef();
  }
  if (!scheduler) {
    PyRef zero = PyRef::steal(PyLong_FromLong(0));
    PyRef sequential = PyRef::steal(PyUnicode_FromString("sequential"));
    if (!zero || !sequential) return nullptr;
    PyRef workers = context_setting(context.get(), "nd_workers", zero.get());
    PyRef mode = context_setting(context.get(), "nd_mode", sequential.get());
    PyRef memoize = context_setting(context.get(), "nd_memoize", Py_False);
    PyRef nd = PyRef::steal(PyImport_ImportModule("velmor.nd"));
    // The class is looked up in the Python module instead of using g_scheduler, so the object is
    // used below through its attributes and methods alone.
    PyRef cls = nd ? PyRef::steal(PyObject_GetAttrString(nd.get(), "NDScheduler")) : PyRef();
    if (!cls) return nullptr;
    scheduler = PyRef::steal(PyObject_CallFunctionObjArgs(cls.get(), workers.get(), mode.get(), memoize.get(), nullptr));
    if (!scheduler) return nullptr;
    // Stored on the context so that later calls, also from other declarations with the same
    // context, reuse this scheduler. Changes to nd_workers, nd_mode or nd_memoize after this point
    // have no effect on it.
    if (PyObject_SetAttrString(context.get(), "nd_scheduler", scheduler.get()) < 0) return nullptr;
  }
  PyRef mode_object = PyRef::steal(PyObject_GetAttrString(scheduler.get(), "mode"));
  PyRef mode_text = mode_object ? PyRef::steal(PyObject_Str(mode_object.get())) : PyRef();
  if (!mode_text) return nullptr;
  const std::string mode = text_of(mode_text.get());
  // The mode is read on each call, so set_mode takes effect at the next one. A text other than
  // "process" or "thread" selects execute_sync.
  const char* method = mode == "process" ? "execute_process" : mode == "thread" ? "execute_thread" : "execute_sync";
  return PyObject_CallMethod(scheduler.get(), method, "OO", seed, lambda.get());
}

PyObject* declaration_repr(PyObject*) { return PyUnicode_FromString("NDDeclaration(~~)"); }

// ---------------------------------------------------------------------------------------------

void fill_gc_type(PyTypeObject& t, const char* name, std::size_t size, const char* doc, destructor dealloc,
                  traverseproc traverse, inquiry clear) {
  // The flags are assigned, not added to, so extra flags such as Py_TPFLAGS_BASETYPE must be set
  // after this call.
  t.tp_name = name;
  t.tp_basicsize = static_cast<Py_ssize_t>(size);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = doc;
  t.tp_dealloc = dealloc;
  t.tp_traverse = traverse;
  t.tp_clear = clear;
}

bool g_types_filled = false;

// Fills the four types in one go. It must not run again: fill_gc_type would overwrite the flags,
// the ready flag included, of types already in use.
void fill_types() {
  if (g_types_filled) return;
  g_types_filled = true;
  fill_gc_type(g_future, "velmor._vorn.NDFuture", sizeof(FutureObject),
               "NDFuture(task=None, dependencies=None)\n--\n\nFuture for ND computations.\n\n"
               "Tracks state, result/exception, and dependency graph.\n"
               "Dependencies and dependents are held in Python lists.",
               future_dealloc, future_traverse, future_clear);
  // Lets Python code subclass NDFuture. NDRecur and NDDeclaration do not get this flag.
  g_future.tp_flags |= Py_TPFLAGS_BASETYPE;
  g_future.tp_new = future_new;
  g_future.tp_methods = g_future_methods;
  g_future.tp_getset = g_future_getset;
  g_future.tp_repr = future_repr;

  fill_gc_type(g_scheduler, "velmor._vorn.NDScheduler", sizeof(SchedulerObject),
               "NDScheduler(n_workers=0, mode=\"sequential\", memoize_enabled=False)\n--\n\n"
               "Scheduler for ND recursion.\n\nManages execution in sequential, threaded, or process-based modes.",
               scheduler_dealloc, scheduler_traverse, scheduler_clear);
  g_scheduler.tp_flags |= Py_TPFLAGS_BASETYPE;
  g_scheduler.tp_new = scheduler_new;
  g_scheduler.tp_methods = g_scheduler_methods;
  g_scheduler.tp_getset = g_scheduler_getset;
  g_scheduler.tp_repr = scheduler_repr;

  fill_gc_type(g_recur, "velmor._vorn.NDRecur", sizeof(RecurObject),
               "NDRecur(scheduler, lambda_func, parent_future=None, mode=\"sequential\")\n--\n\n"
               "Callable for ND recursion.\n\nHolds a reference to the scheduler and lambda, enabling recursive calls\n"
               "from within ND lambda bodies.",
               recur_dealloc, recur_traverse, recur_clear);
  g_recur.tp_new = recur_new;
  g_recur.tp_call = recur_call;
  g_recur.tp_repr = recur_repr;
  g_recur.tp_getset = g_recur_getset;

  fill_gc_type(g_declaration, "velmor._vorn.NDDeclaration", sizeof(DeclarationObject),
               "Wrapper for ND declaration form: `f = ~~(n, recur) => { body }`.\n\n"
               "Stores the ND lambda and the execution context. When called with `f(seed)`,\n"
               "creates an NDScheduler and dispatches the recursion.",
               declaration_dealloc, declaration_traverse, declaration_clear);
  // Python code cannot construct one; nd_declaration_new is the way in.
  g_declaration.tp_flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  g_declaration.tp_call = declaration_call;
  g_declaration.tp_repr = declaration_repr;
}

PyTypeObject* ready_filled(PyTypeObject* t) {
  fill_types();
  return ready(t);
}

}  // namespace scheduler_impl

namespace si = scheduler_impl;

PyTypeObject* nd_declaration_type() { return si::ready_filled(&si::g_declaration); }
PyTypeObject* nd_scheduler_type() { return si::ready_filled(&si::g_scheduler); }
PyTypeObject* nd_recur_type() { return si::ready_filled(&si::g_recur); }
// A future hands out NDState members (its `state`), so its type makes theirs first.
PyTypeObject* nd_future_type() { return si::make_state_type() < 0 ? nullptr : si::ready_filled(&si::g_future); }
PyTypeObject* nd_state_type() { return si::make_state_type() < 0 ? nullptr : &si::g_state; }

PyObject* nd_declaration_new(PyObject* lambda, PyObject* context) {
  PyTypeObject* type = nd_declaration_type();
  if (!type) return nullptr;
  // PyObject_GC_New leaves the fields unset, unlike tp_alloc, so both must hold valid pointers
  // before the object is tracked; the collector could otherwise follow garbage.
  auto* d = PyObject_GC_New(si::DeclarationObject, type);
  if (!d) return nullptr;
  d->lambda = Py_NewRef(lambda);
  d->context = Py_NewRef(context);
  PyObject_GC_Track(d);
  return reinterpret_cast<PyObject*>(d);
}

// Returns a borrowed reference, or null without an error for any other object. If the type was
// never made ready, no declaration can exist, and the test ends there.
PyObject* nd_declaration_lambda(PyObject* object) {
  if (!(si::g_declaration.tp_flags & Py_TPFLAGS_READY) || !PyObject_TypeCheck(object, &si::g_declaration)) return nullptr;
  return si::as_declaration(object)->lambda;
}

// Returns 0 when the warning was issued or filtered out, and -1 with the error set when something
// failed or the warning filters turn it into an exception; callers must pass that on.
int nd_warn_fallback(std::string_view mode, std::string_view reason) {
  vm::PyRef exc = vm::PyRef::steal(PyImport_ImportModule("velmor.exc"));
  vm::PyRef category = exc ? vm::PyRef::steal(PyObject_GetAttrString(exc.get(), "VelmorNDFallbackWarning")) : vm::PyRef();
  if (!category) return -1;
  // For mode "process" and reason "ValueError: bad" the text is "ND mode process could not run:
  // fell back to thread. Reason: ValueError: bad".
  const std::string text = fmt::format(si::kFallbackText, mode, "thread", reason);
  vm::PyRef message = vm::PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  vm::PyRef warnings = message ? vm::PyRef::steal(PyImport_ImportModule("warnings")) : vm::PyRef();
  vm::PyRef done = warnings ? vm::PyRef::steal(PyObject_CallMethod(warnings.get(), "warn", "OO", message.get(), category.get()))
                        : vm::PyRef();
  return done ? 0 : -1;
}

int register_nd_scheduler_types(PyObject* module) {
  struct Entry {
    const char* name;
    // A getter is stored instead of a type pointer, so that calling it makes the type ready just
    // before it is added to the module.
    PyTypeObject* (*type)();
  };
  for (Entry e : {Entry{"NDState", nd_state_type}, Entry{"NDFuture", nd_future_type}, Entry{"NDRecur", nd_recur_type},
                  Entry{"NDScheduler", nd_scheduler_type}, Entry{"NDDeclaration", nd_declaration_type}}) {
    PyTypeObject* t = e.type();
    // PyModule_AddObjectRef takes its own reference and does not consume the caller's. The first
    // failure stops the loop with the Python error set.
    if (!t || PyModule_AddObjectRef(module, e.name, reinterpret_cast<PyObject*>(t)) < 0) return -1;
  }
  return 0;
}

}  // namespace velmor::host
