// The hand-built classes of module _vorn, bound at their first use (see add_type_object in
// runtime/module_registration.h).
//
// Making a class (PyType_FromSpec and the wrappers of its slots) is most of the cost of the
// module's exec step, and a run asks for few of the classes: the code that makes their instances
// gets the type from its accessor, which makes it on its first call, whether or not the module
// has bound it. So the module holds a stand-in for each until its attribute is read: the module
// is of a subclass of the module type (named "module" as well) whose attribute lookup puts the
// class in the stand-in's place, in the same position of the module's namespace. Reading the
// namespace itself (`__dict__`, which `vars()` and `dir()` read) binds every class first, so
// that nothing sees a stand-in: names, their order, `dir()`, isinstance and pickling are what
// they would be with the classes made at the start.
#pragma once

#include <Python.h>

namespace velmor::embedding {

// Whether `value` is the stand-in of a class not yet made.
bool is_lazy_type(PyObject* value);

// Makes `module`, which holds stand-ins, bind their classes at their first read; false with the
// error set on failure.
bool bind_lazy_types_on_first_read(PyObject* module);

}  // namespace velmor::embedding
