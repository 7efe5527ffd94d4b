// Values that the cycle collector takes out of what it clears: a scope's bindings, a Globals
// map's values. The collector may run at any allocation, also inside a step that holds the
// struct registry, the object table or a map's borrow, and dropping a value can run a finaliser
// that reaches the held structure. So a clear only moves the values here, and they are dropped
// at the next safe point: the dispatch loop's poll, the end of the thread's outermost run, or,
// when no run is in progress, a pending call of the interpreter's (which runs between two
// instructions of Python code on the main thread).
//
// Everything here runs with the interpreter lock held, which also guards the queue.
#pragma once

#include <cstddef>
#include <vector>

#include "runtime/value/value.h"

namespace velmor::vm {

namespace collector_drops_detail {
extern bool g_waiting;
}

// Takes over the references of `values`; never drops one itself.
void defer_collector_drops(std::vector<Value>&& values);
// Whether values wait to be dropped: one load, for the safe points' test.
inline bool collector_drops_waiting() { return collector_drops_detail::g_waiting; }
// Drops every waiting value, and those their drops defer in turn; nothing while a drain is
// already under way further up the stack. Struct words are left alone (they count in the
// registry of a run that is over). A Python error already set is kept.
void drop_collector_values();
// Values waiting (for tests).
std::size_t collector_drop_count();

}  // namespace velmor::vm
