// ScopeKeeper: the cycle collector's view of the link a closure scope makes to its parent,
// another scope or a Globals map. A closure made at the top of a run links its scope to the
// run's map, a function value handed to Python keeps that scope, and the map may bind a list
// that holds the function value: a cycle through native links that the collector cannot see,
// left behind when the run's host goes. So once a function value holds a scope, each link up
// its chain holds one reference to its parent's keeper (one per parent, made on first use), and
// the collector counts those links as references to a Python object. Closures that never become
// values link nothing and pay nothing.
//
// A keeper reports what its parent reaches (a scope's bindings and its own parent link, a map's
// values) only while the links and the keeper are all that hold the parent; a host, a proxy, a
// running frame or a function value that holds it answers for it instead. Its clear empties the
// parent under the same condition, leaving it usable, and never touches one something else
// still holds. A keeper never keeps a scope alive; it keeps a map alive so as to reach it.
#pragma once

#include <Python.h>

#include <memory>

#include "runtime/value/globals.h"
#include "runtime/value/py_ref.h"

namespace velmor::vm {

class NativeScope;
struct FuncSlot;

// Gives every link up the chain from `scope` its parent's keeper (made on first use; allocation
// failure is fatal). A link that has one already has its chain linked above it.
void link_scope_keepers(const std::shared_ptr<NativeScope>& scope);

// Collector visits of a scope's bindings (each slot only when they hold all its words) and of
// a dict parent; nothing while the scope is being written. For a holder of every reference to
// the scope.
int traverse_scope_bindings(const NativeScope& scope, visitproc visit, void* arg);

// Collector visits of the parent link of a scope that a holder of `held` references to it
// holds alone (one reference to the parent's keeper); none when the scope has other holders.
int traverse_scope_links(const std::shared_ptr<NativeScope>& scope, long held, visitproc visit, void* arg);

// Collector visits of a closure cell that the visitor holds the only strong reference to: its
// code object and context, and its scope's bindings and link when the cell alone holds the
// scope. A cell held by more visits nothing.
int traverse_owned_closure(const FuncSlot& slot, visitproc visit, void* arg);

// The keeper of a closure cell that two or more VMFunction objects hold (made on first use,
// with one reference to the cell; allocation failure is fatal): a new reference, one for each
// such object. Several objects may stand for one closure (each conversion makes one), and none
// of them holds the cell alone, so none may report what the cell holds; the keeper does, once,
// while the objects that hold it (each with one reference to the cell) and the keeper are all
// that hold the cell: its code object and context, and its scope's link to its parent while
// those objects and the cell are all that hold the scope.
PyRef closure_keeper_for(FuncSlot& slot);

}  // namespace velmor::vm
