// The names TypeOf gives. Words name themselves without Python; a handle's object is asked
// for its type flags in a fixed order, and only an object of no known kind for its class name.
#include "runtime/vm/instructions/type_of.h"

#include <Python.h>

#include <utility>

#include "runtime/enums/enum_registry.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/instructions/access_messages.h"

namespace velmor::vm {
namespace type_of_detail {

// Borrows the object and takes no reference. The Check macros also accept subclasses, so an
// instance of a class derived from dict gets the dict name, not its own class name.
std::string python_kind_name(PyObject* o) {
  // Must come before PyLong_Check: bool is a subclass of int in Python, so True would otherwise be
  // named as an int.
  if (Py_TYPE(o) == &PyBool_Type) return std::string(msg::kTypeOfBool);
  if (PyLong_Check(o)) return std::string(msg::kTypeOfInt);
  if (PyFloat_Check(o)) return std::string(msg::kTypeOfFloat);
  if (PyUnicode_Check(o)) return std::string(msg::kTypeOfString);
  if (PyList_Check(o)) return std::string(msg::kTypeOfList);
  if (PyTuple_Check(o)) return std::string(msg::kTypeOfTuple);
  if (PyDict_Check(o)) return std::string(msg::kTypeOfDict);
  if (PyAnySet_Check(o)) return std::string(msg::kTypeOfSet);
  if (o == Py_None) return std::string(msg::kTypeOfNil);
  if (structs::is_velmor_struct(o)) return structs::as_velmor_struct(o)->table->type_name;
  // Classes are callable too, so a class object, or an instance whose type defines __call__, ends
  // here and never reaches the qualified name.
  if (PyCallable_Check(o)) return std::string(msg::kTypeOfFunction);
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(o)));
  Py_ssize_t size = 0;
  const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (!text) {
    // The fallback name counts as success, so the Python error must not stay pending for a later
    // call to trip over.
    PyErr_Clear();
    return std::string(msg::kTypeOfObject);
  }
  // The text points into the str held by name, so it is copied out before that reference is
  // dropped.
  return std::string(text, static_cast<std::size_t>(size));
}

std::string enum_variant_name(VM& vm, uint32_t symbol) {
  if (auto site = vm.enum_registry.find_symbol(symbol))
    if (const enums::EnumType* type = vm.enum_registry.find_by_id(site->enum_id)) return type->name;
  const std::string* text = vm.interned_names.name(symbol);
  if (!text) return std::string(msg::kTypeOfSymbol);
  // Without a registered type the name is cut from the symbol's text at the first dot: "Color.Red"
  // gives "Color", while "Red" has no dot and gets the generic symbol name.
  const std::size_t dot = text->find('.');
  if (dot == std::string::npos) return std::string(msg::kTypeOfSymbol);
  return text->substr(0, dot);
}

}  // namespace type_of_detail

std::string type_of_name(VM& vm, Value v) {
  using namespace type_of_detail;
  if (v.is_float()) return std::string(msg::kTypeOfFloat);
  switch (v.tag()) {
    case Tag::Int:
    case Tag::BigInt:
      return std::string(msg::kTypeOfInt);
    case Tag::Bool:
      return std::string(msg::kTypeOfBool);
    case Tag::Nil:
      return std::string(msg::kTypeOfNil);
    case Tag::EnumVariant:
      return enum_variant_name(vm, v.index());
    case Tag::Struct: {
      structs::StructRegistry* registry = vm.struct_registry.get();
      // A missing registry, a slot that is not live and an unknown type id each end in the object
      // name instead of a null dereference.
      const structs::InstanceSlot* slot = registry ? registry->live_slot(v.index()) : nullptr;
      const structs::StructType* type = slot ? registry->type(slot->type_id) : nullptr;
      return type ? type->name : std::string(msg::kTypeOfObject);
    }
    case Tag::Function:
    case Tag::Closure:
      return std::string(msg::kTypeOfFunction);
    case Tag::Complex:
      return std::string(msg::kTypeOfObject);
    case Tag::Handle:
      // Such a word is answered as a float before the object table is consulted.
      if (v.bits & kNaNHandleBit) return std::string(msg::kTypeOfFloat);
      return python_kind_name(object_table().borrow(v.index()));
  }
  return std::string(msg::kTypeOfObject);
}

tl::expected<void, VMError> type_of_instruction(VM& vm, OperandStack& stack) {
  Value v = kNil;
  if (!stack.empty()) {
    v = stack.back();
    stack.pop_back();
  }
  // The name is taken before the release, which may drop the last reference to the object it is
  // read from.
  std::string name = type_of_name(vm, v);
  release_vm_value(vm, v);
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  // On failure the operand is already popped and released, and nothing is pushed in its place.
  if (!text) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  auto word = from_pyobject(std::move(text));
  if (!word) return tl::unexpected(pyerr_to_vm_error(std::move(word.error())));
  stack.push_back(*word);
  return {};
}

}  // namespace velmor::vm
