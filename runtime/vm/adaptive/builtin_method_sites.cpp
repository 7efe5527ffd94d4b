// The adaptation of method calls to exact built-in receivers; the form itself is an arm of the
// dispatch loop (arm_CallMethodBuiltin), which calls adapted_builtin_method_call
// (runtime/vm/calls/dict_method_call.h).
#include "runtime/vm/adaptive/builtin_method_sites.h"

#include <Python.h>

#include <string>

#include "core/vm/adaptive_forms.h"
#include "core/vm/inline_cache.h"
#include "runtime/value/object_table.h"
#include "runtime/vm/adaptive/receiver_load_marks.h"
#include "runtime/vm/calls/dict_method_call.h"

namespace velmor::vm::adaptive {

void adapt_builtin_method(VM& vm, const CodeObject& code, std::size_t at, uint32_t name_index, std::size_t argc,
                          Value receiver) {
  InlineCache* caches = code.run_bytecode.caches();
  // Only the generic instruction counts: a form's entry counts its guard's failures.
  if (!caches || at >= code.bytecode.size() || name_index >= code.names.size() ||
      code.run_bytecode.get()[at].op != OpCode::CallMethod)
    return;
  InlineCache& entry = caches[at];
  if (!entry.count_down()) return;
  const std::string& name = code.names[name_index];
  PyObject* name_object = vm.attribute_names.lookup(code.serial.value(), name_index, name);
  if (!name_object) PyErr_Clear();
  PyObject* object = name_object ? object_table().borrow(receiver.index()) : nullptr;
  PyObject* method = builtin_method_descriptor(object, name_object);
  if (!method) {
    entry.wait();
    return;
  }
  entry.key = reinterpret_cast<uintptr_t>(Py_TYPE(object));
  entry.version = reinterpret_cast<uintptr_t>(method);
  entry.kind = static_cast<uint32_t>(adapted_call_of(method));
  entry.adapted();
  code.run_bytecode.rewrite(at, adaptive_opcode(AdaptiveForm::CallMethodBuiltin));
  unmark_receiver_load(code, at, argc, name);
}

}  // namespace velmor::vm::adaptive
