// Whether evaluating a node may introduce a name in the current scope. The passes consult these
// before moving code across a scope boundary: a standalone block scopes the names declared in it,
// while the bodies of if and match share the enclosing scope. So a body that declares a name may
// not be turned into a standalone block, and a nested block that declares one may not be spliced.
#pragma once

#include <span>

#include "core/ir/ir.h"

namespace velmor::semantic {

// FnDef, SetLocals, TraitDef, EnumDef, UnionDef declare; OpBlock and OpLambda own their scope and
// never do; OpIf and OpMatch look into their bodies; other nodes declare when a child does.
bool declares_binding(const ir::IR& node);

// Over the arguments of an OpIf; malformed shapes count as declaring.
bool if_declares_binding(std::span<const ir::IR> args);

// Over the arguments of an OpMatch; malformed shapes count as declaring.
bool match_declares_binding(std::span<const ir::IR> args);

// An OpBlock one of whose statements declares a binding.
bool block_declares_binding(const ir::IR& node);

// A body or a statement that will share the enclosing scope: the statements of a block body,
// or the node itself.
bool body_declares_binding(const ir::IR& body);

// Whether a match pattern binds a name.
bool pattern_binds(const ir::IR& pattern);

}  // namespace velmor::semantic
