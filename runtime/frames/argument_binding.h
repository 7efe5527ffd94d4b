// bind_arguments: puts a call's arguments into the locals of the callee's fresh frame, on the
// general road (keywords, a variadic parameter, more than eight positional arguments, and
// re-entrant calls from Python). It never fails: missing parameters stay nil or take their
// default, surplus positional arguments are released or collected into the variadic list,
// and unknown keywords are ignored. Conversion failures leave nil and drop the Python error.
//
// Runs with the interpreter lock held (it converts to and from Python and iterates the dict).
#pragma once

#include <Python.h>

#include <cstddef>

#include "runtime/frames/frame.h"
#include "runtime/value/value.h"

namespace velmor::structs {
class StructRegistry;
}

namespace velmor::vm {

// `args[0..n)` are moved in: each is stored in a slot or released (struct words through
// `registry`). `kwargs` is a dict of name → Python object, read only, or null. The frame's
// `code` is set and its `locals` are all nil. Slots beyond `locals` (a code object built by
// hand whose nlocals is too small) are never written; their arguments are released.
void bind_arguments(Frame& frame, structs::StructRegistry* registry, Value* args, std::size_t n,
                    PyObject* kwargs);

}  // namespace velmor::vm
