// Docstrings of the embedding layer's classes and module functions. Each begins with the text
// signature line ("name(args)\n--\n\n"), which the interpreter turns into __text_signature__.
#pragma once

namespace velmor::embedding::doc {

// Scope.
inline constexpr const char kScope[] =
    "Scope(symbols=None)\n--\n\n"
    "Flat symbol table of the execution context.\n\n"
    "One map holds the visible binding of every name; each frame records what it\n"
    "introduced and what it hid, so that popping it restores the frames below.";
// The name before the parenthesis must equal the method's name in its table. Otherwise the
// interpreter finds no signature and leaves the whole line in __doc__. The $self marker stands for
// the bound object, and inspect.signature drops it for a bound method.
inline constexpr const char kScopePushFrame[] = "push_frame($self)\n--\n\nPush a block frame.";
inline constexpr const char kScopePushFrameWithCaptures[] =
    "push_frame_with_captures($self, captured)\n--\n\n"
    "Push a function frame and bind the captured names in it.";
// Compare ContextBase.pop_scope, which checks the depth itself and raises at depth 1 instead of
// doing nothing.
inline constexpr const char kScopePopFrame[] =
    "pop_frame($self)\n--\n\nPop the current frame and undo what it bound; nothing at depth 1.";
// A None result is ambiguous, because a name may be bound to None. Callers that need the
// difference have contains, or resolve with its NameError.
inline constexpr const char kScopeGet[] =
    "get($self, name)\n--\n\nThe value bound to name, or None.";
inline constexpr const char kScopeResolve[] =
    "resolve($self, name)\n--\n\nThe value bound to name; NameError when it is unbound.";
// The description matches that of resolve, but the constant cannot be shared: the signature line
// has to carry the method's own name.
inline constexpr const char kScopeResolvePrivate[] =
    "_resolve($self, name)\n--\n\nThe value bound to name; NameError when it is unbound.";
inline constexpr const char kScopeSet[] = "set($self, name, value)\n--\n\nBind name in the current frame.";
// Unlike set, which binds in the current frame whatever its kind, this one looks through block
// frames. An assignment inside a block therefore outlives the block's pop, as the text describes
// it.
inline constexpr const char kScopeAssign[] =
    "_set($self, name, value)\n--\n\n"
    "Assign name: block frames are transparent, function frames get a local unless\n"
    "the function read the name as a module global.";
inline constexpr const char kScopeSetParam[] =
    "_set_param($self, name, value)\n--\n\nBind a parameter in the current frame.";
// The change is made in place, so no frame gains a new binding, and an unbound name is reported by
// the result rather than by an exception.
inline constexpr const char kScopeSetExisting[] =
    "set_existing($self, name, value)\n--\n\n"
    "Replace the value of a bound name in place; False when it is unbound.";
inline constexpr const char kScopeRemove[] =
    "remove($self, name)\n--\n\nUnbind name; False when it was unbound.";
inline constexpr const char kScopeContains[] = "contains($self, name)\n--\n\nWhether name is bound.";
inline constexpr const char kScopeUpdate[] =
    "update($self, other)\n--\n\nBind every item of other in the current frame.";
inline constexpr const char kScopeOwnerFrame[] =
    "owner_frame($self, name)\n--\n\nThe index of the frame that introduced name, or None.";
inline constexpr const char kScopeMarkGlobalRead[] =
    "mark_global_read($self, name)\n--\n\n"
    "Record a read of the module global name in the innermost function frame.";
inline constexpr const char kScopeItems[] = "items($self)\n--\n\nA new dict of every binding.";
// There is no signature line here, so the interpreter derives no __text_signature__ and the text
// is shown as it stands.
inline constexpr const char kScopeSymbols[] = "A new dict of every binding.";
// This and globals_snapshot divide the bindings by owner, where items returns both groups
// together.
inline constexpr const char kScopeSnapshot[] =
    "snapshot($self)\n--\n\nA new dict of the bindings not owned by the module frame.";
inline constexpr const char kScopeGlobalsSnapshot[] =
    "globals_snapshot($self)\n--\n\nA new dict of the bindings owned by the module frame.";
// The exception for parameters matters when a parameter has the name of a captured variable. With
// captured {"x": 1} and a parameter x = 5, writing back would replace the closure's 1 with an
// unrelated 5.
inline constexpr const char kScopeSyncToCaptures[] =
    "sync_to_captures($self, captured)\n--\n\n"
    "Write the current value of every bound captured name back into captured,\n"
    "except the parameters of the current frame.";
inline constexpr const char kScopeCurrentFrameNames[] =
    "current_frame_names($self)\n--\n\nThe names introduced in the current frame.";
inline constexpr const char kScopeCurrentFrameToken[] =
    "current_frame_token($self)\n--\n\nThe token of the current frame.";
inline constexpr const char kScopeDepth[] = "depth($self)\n--\n\nThe number of frames.";
inline constexpr const char kScopeModifiedNames[] =
    "_modified_names($self)\n--\n\n"
    "The names assigned in the current frame, less its parameters.";
// Python's pickle and copy modules call this method and __setstate__ by these names, so neither
// can be renamed.
inline constexpr const char kScopeGetState[] = "__getstate__($self)\n--\n\nThe saved state of the scope.";
// The promise in this text requires the whole state to be checked before the first change is made
// to the scope.
inline constexpr const char kScopeSetState[] =
    "__setstate__($self, state)\n--\n\nRestore a saved state; nothing changes when it is refused.";

// ContextBase.
inline constexpr const char kContextBase[] =
    "ContextBase(*_args, **_kwargs)\n--\n\n"
    "Core execution context exposed to Python.\n"
    "Stores globals, locals (Scope), and runtime state.\n"
    "Python `Context` inherits from this to add wrappers and builtins.";
// The defaults shown here are text and have no effect on the call. They have to agree with the
// required count of 0 that context_push_scope passes to bind_call_args, so change both together.
inline constexpr const char kPushScope[] = "push_scope($self, scope=None, parent=None)\n--\n\nPush a new scope.";
inline constexpr const char kPopScope[] = "pop_scope($self)\n--\n\nPop the top scope.";
inline constexpr const char kCaptureScope[] =
    "capture_scope($self)\n--\n\nCapture current scope for closure creation.";
// captured is shown without a default because context_push_scope_with_capture requires it; None
// has to be passed explicitly if it is meant.
inline constexpr const char kPushScopeWithCapture[] =
    "push_scope_with_capture($self, captured)\n--\n\n"
    "Push a new scope with captured variables from a closure.";
inline constexpr const char kSyncCaptures[] =
    "sync_captures($self, captured)\n--\n\nSync modified variables back to the captured dict.";
inline constexpr const char kPopScopeWithSync[] =
    "pop_scope_with_sync($self, captured)\n--\n\nSync captures and pop scope in one operation.";
// func is also the keyword that bind_call_args accepts, so renaming it here alone would make the
// shown signature wrong.
inline constexpr const char kMarkPure[] =
    "mark_pure($self, func)\n--\n\nMark a function as pure for JIT optimization.";
// An attribute's text has no signature line, since there is no call to describe. The native field
// it mentions is the last slot of the optional array, which the type's traverse and clear
// functions both walk.
inline constexpr const char kRegistryAttribute[] =
    "Back-reference to the Registry (set from Python as `ctx._registry`).\n\n"
    "Kept as a native field so that the garbage collector sees it: a registry that\n"
    "referred back to its context through the instance dictionary would form a cycle\n"
    "the collector could not find, and every such context would leak.";

// VelmorRuntime.
inline constexpr const char kVelmorRuntime[] =
    "VelmorRuntime(pragma_context=None)\n--\n\n"
    "Runtime introspection object exposed as `velmor` builtin in Velmor code.\n\n"
    "Reads the pragma state directly from the native PragmaContext, without a\n"
    "Python intermediary.";
inline constexpr const char kSetPragmaContext[] =
    "_set_pragma_context($self, pc)\n--\n\nSet the pragma context (called after Velmor init).";
inline constexpr const char kSetContext[] =
    "_set_context($self, ctx)\n--\n\nSet the execution context (called after Velmor init).";
inline constexpr const char kAddModule[] = "_add_module($self, name)\n--\n\nRegister a loaded module.";

// FrozenNamespace and its builders.
inline constexpr const char kFrozenNamespace[] = "Read-only namespace for builtin constants.";
// The built-in dir() sorts whatever __dir__ returns, so the order promised here matters to code
// that calls the method directly.
inline constexpr const char kNamespaceDir[] = "__dir__($self)\n--\n\nThe constant names, sorted.";
// No $self appears in the signature, as this is a function of the module and not a method.
inline constexpr const char kBuildNd[] =
    "build_nd()\n--\n\nA new ND namespace naming the ND execution modes.";
inline constexpr const char kBuildRuntime[] =
    "build_runtime()\n--\n\nA new RUNTIME namespace with the limits of the value representation.";

// Module functions of the embedding layer and the _debug_* functions.
inline constexpr const char kExtractNameFromError[] =
    "extract_name_from_error(msg)\n--\n\n"
    "Extract identifier from a NameError message. Returns None if no match.";
// The six counts are told apart by position alone, so this list must keep the order of the tuple.
inline constexpr const char kDebugLiveCounts[] =
    "_debug_live_counts()\n--\n\n"
    "Live counts of the manually reference-counted heap classes, as a tuple:\n"
    "(occupied OBJECT_TABLE slots, total handle refcount, live big-integer cells,\n"
    "live complex cells, live struct instance slots, live function slots).";
// In CPython, id(obj) gives such an address. A bare number does not keep the object alive, and the
// address may belong to another object once the first is freed.
inline constexpr const char kDebugSlotsForPtr[] =
    "_debug_slots_for_ptr(ptr)\n--\n\n"
    "Leak-hunt tooling: the number of live OBJECT_TABLE slots holding the Python\n"
    "object at address ptr and their total handle refcount, as a tuple.";
// Zero can serve as the off switch because no object lives at the null address.
inline constexpr const char kDebugSetTableTracePtr[] =
    "_debug_set_table_trace_ptr(ptr)\n--\n\n"
    "Leak-hunt tooling: record every OBJECT_TABLE event of the Python object at address ptr\n"
    "(0 stops the ledger).";
// Building a repr can run Python code of the object's class, so this call may itself change what
// it is measuring.
inline constexpr const char kDebugLiveSlotTypes[] =
    "_debug_live_slot_types()\n--\n\n"
    "Leak-hunt tooling: one line per live OBJECT_TABLE slot, its object's type and repr.";
// The default builtins=False is the empty case of the two described.
inline constexpr const char kDebugHostGlobals[] =
    "_debug_host_globals(builtins=False, mirror=None)\n--\n\n"
    "A GlobalsProxy over a new standalone globals map: empty, or with every host builtin bound.";

// The module.
inline constexpr const char kModule[] = "Python module definition.";

}  // namespace velmor::embedding::doc
