// VelmorMeta: the module-metadata namespace a module sees as META. Attributes live in one map
// of their own (every write goes there, even over a class attribute's name); reads try the
// class first. resolve_exports turns META.exports into the dict of exported values.
#pragma once

#include <Python.h>

namespace velmor::ir {

PyTypeObject* velmor_meta_type_object();

}  // namespace velmor::ir
