// `d.get(key)` and `d.get(key, default)` on an exact dict, and `l.append(x)` on an exact list:
// answered from the object in place, without making the bound method and calling it through
// Python.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/vm/calls/call_instructions.h"

namespace velmor::vm {

// Nothing when this is not `get` with one or two arguments on an exact dict. Otherwise the
// result is pushed on the frame's stack, or the error (that of dict.get) returned; the
// argument values are released either way.
std::optional<CallResult> exact_dict_method_call(VM& vm, Frame& frame, const host::HostHandle& host, PyObject* object,
                                                 std::string_view name, std::vector<Value>& args);

// The same calls read straight off the running frame's stack (receiver, then `argc` arguments
// on top), before any argument vector is made. Nothing, with the stack untouched, when the
// receiver is not an exact dict or list or the method is not one of those; otherwise the
// words are taken off the stack and released, and the result pushed or the error returned.
std::optional<CallResult> exact_container_method_call(VM& vm, Frame& frame, const host::HostHandle& host,
                                                      std::string_view name, std::size_t argc);

// A method of an exact built-in str, list, dict, tuple, set, frozenset, bytes or bytearray
// that is a method descriptor of its type (`s.upper()`, `xs.pop()`, `d.items()`): called
// unbound with the receiver and the arguments read off the running frame's stack, without a
// bound method or an argument vector. `name` is the interned name. Nothing, with the stack
// untouched, for any other receiver or attribute; otherwise the words are taken off the stack
// and released, and the result pushed or the error (the method's own) returned.
std::optional<CallResult> builtin_method_call(VM& vm, Frame& frame, const host::HostHandle& host, PyObject* name,
                                              std::size_t argc);

// How a method descriptor's C function is called: by the common calling conventions straight,
// any other through the descriptor's vectorcall. At an adapted site, `append` of a list and `get`
// of a dict are answered in place (ListAppend, DictGet) as the generic instruction answers them.
// Len is no method's: the builtin `len` called right after on the result (ChainedMethod).
enum class DescriptorCall : uint32_t { Vectorcall, NoArgs, OneArg, Fast, FastKeywords, ListAppend, DictGet, Len };

// The way of calling `method`, a method descriptor, by its calling convention.
DescriptorCall descriptor_call_of(PyObject* method);

// The way an adapted site calls `method`: descriptor_call_of, or one of the calls answered in
// place. Worked out once, when the site adapts.
DescriptorCall adapted_call_of(PyObject* method);

// The call right after an adapted one, `.m()` with no arguments on its result, when that site
// adapted too (`w.strip(",.;").lower()`); or, with `how` Len (and no type or method), a Call of
// one argument right after a call without arguments, answered in place when its callee is the
// builtin `len` and the result one whose size is read in place (builtin_len.h:
// builtin_result_size; `len(w.upper())`, `len(d.items())`): the result's size is pushed and
// the result itself never takes a slot of the object table (after a call with arguments such a
// Len matches no result and nothing chains: answering `len` there cost the chained method
// calls more than it saved).
struct ChainedMethod {
  PyTypeObject* type = nullptr;
  PyObject* method = nullptr;
  DescriptorCall how = DescriptorCall::Vectorcall;
};

// builtin_method_call with the method already known: `method`, a method descriptor of the
// built-in `type` (types whose dictionaries never change, so the descriptor lives as long as
// the process), called as `how` (adapted_call_of) says. Nothing, with the stack untouched,
// when the receiver is not exactly of `type`. `then`, when given, is called straight on a
// result of exactly its type, which then takes no slot of the object table; `chained` tells
// whether it was (the frame's position is then that of the second call, whose error, if any,
// is returned).
std::optional<CallResult> adapted_builtin_method_call(VM& vm, Frame& frame, const host::HostHandle& host,
                                                      PyTypeObject* type, PyObject* method, DescriptorCall how,
                                                      std::size_t argc, const ChainedMethod* then, bool& chained);

// The method descriptor builtin_method_call would call for `receiver` and the interned `name`
// (borrowed), or null when it would take another road. Runs no Python code.
PyObject* builtin_method_descriptor(PyObject* receiver, PyObject* name);

}  // namespace velmor::vm
