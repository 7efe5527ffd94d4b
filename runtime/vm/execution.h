// The ways into the dispatch loop and the frame runner between them and run_frame.
//
//   execute_code         a top-level run on a ContextHost built from the VM's cached Python
//                        callables (the Python class VM);
//   call_code            the same on a host the caller supplies (pipeline, VMFunction calls);
//   call_function_value  one Velmor function with one argument, nested inside a run in
//                        progress on the same VM (broadcast and ND instructions);
//   run_frames           drives run_frame over the VM's frames and hands errors to handlers.
//
// execute_code and call_code install the VM's tables as the thread's run context for the run
// and put every previous table back afterwards, so no thread pointer outlives the run; a
// caller that converts the result afterwards installs the context again.
#pragma once

#include <span>

#include "runtime/code/code_object.h"
#include "runtime/frames/native_scope.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_context.h"
#include "runtime/vm/dispatch_loop.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// `args` move in (each stored in a parameter slot or released). A failed run records the
// error context in `vm.last_error`.
RunResult execute_code(VM& vm, CodeRef code, std::span<Value> args, NativeScopeRef scope);
// `kwargs` (a dict of parameter name -> Python object, or null) places values by parameter
// name; the caller has checked the names against the code's parameters.
RunResult call_code(VM& vm, CodeRef code, std::span<Value> args, const host::HostHandle& host,
                    NativeScopeRef scope, PyObject* kwargs = nullptr);
// The same with the thread's slot the caller already holds (context_detail::thread_tables()).
RunResult call_code(VM& vm, context_detail::ThreadTables& thread, CodeRef code, std::span<Value> args,
                    const host::HostHandle& host, NativeScopeRef scope, PyObject* kwargs = nullptr);

// call_code for a run nested in an instruction of a run of `vm`, the thread's innermost run
// (a callback from Python), with no keywords: the nested run's frames and call records go on
// the VM's own stacks, above those of the instruction that called out, and its first frame is
// made in the slot above that instruction's frame. `code` and `scope` are borrowed: the caller
// keeps both alive and unchanged until the call returns (a function object's, which its caller
// holds), and the first frame runs with them uncounted. The caller has found the
// thread's stack bounds known and at least twice kNestedRunStackReserve left (the nesting
// check then counts the run without looking at the stack again). `code` is not null, has no
// variadic parameter, and `args` are exactly its positional parameters; the VM's JIT is off for
// the call, neither enabled nor recording.
RunResult call_code_nested(VM& vm, context_detail::ThreadTables& thread, const CodeRef& code, std::span<Value> args,
                           const host::HostHandle& host, const NativeScopeRef& scope);

// `function` (a closure cell or a function-table index) is borrowed; `argument` moves in.
// The outer run's frames, call stack and recording state are saved around the nested run and
// put back; no error context is recorded.
RunResult call_function_value(VM& vm, Value function, Value argument, const host::HostHandle& host);

// Runs the last frame of `vm.frames`; Ok with nil when there is none.
RunResult run_frames(VM& vm, const host::HostHandle& host);

}  // namespace velmor::vm
