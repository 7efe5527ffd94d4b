// Teardown and cycle-collector support of Globals maps and their hosts. A closure bound in a
// Globals map captures a scope whose parent is that same map: the counts are native, so the
// interpreter's collector cannot see the cycle and counting never frees it. Whoever owns a map
// at its end (the pipeline's executor, a module's globals guard, the collector clearing a
// pipeline) breaks the cycle here.
//
// Nothing here reports an error: a map or scope borrowed at that moment is left alone.
#pragma once

#include <Python.h>

#include "runtime/value/globals.h"

namespace velmor::structs {
class StructRegistry;
}

namespace velmor::host {

class VMHost;

// Takes every closure-valued binding out (swap removal) and releases the closures.
void drain_global_closures(Globals& globals);
// Empties the map and releases every value; struct instances through `registry` when given.
void drain_globals(Globals& globals, structs::StructRegistry* registry);

// Empties the map and releases every value through the thread's current struct registry (or
// plainly when the thread has none): the fresh globals of one thread-parallel ND element.
void drain_globals_batched(Globals& globals);

// Collector clear of a host: drops its three Python references and drains Globals.
void clear_vm_host(VMHost& host);

// Visits the code, context and captured scope (handles and a parent dict) of every closure
// bound in the map that the map alone holds (a closure shared with a function value, a frame or
// another name is not the map's to report); 0 when the map is written right now.
int traverse_global_closures(const Globals& globals, visitproc visit, void* arg);

}  // namespace velmor::host
