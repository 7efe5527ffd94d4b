// Scope references and the self-cycle check on release.
#include "engine/closure_scope.h"

#include "engine/function_cell.h"

namespace velmor::engine {

namespace scope_impl {

// A function cell held by nothing but this binding, whose captured scope is `scope`: the
// reference it holds on the scope is reachable only through the scope itself.
bool is_captive_closure(const PureRef& value, const ClosureScope* scope) {
  PureValue v = value.get();
  if (!v.is(PureTag::Function)) return false;
  FunctionCell* f = v.as_function();
  return f->scope.get() == scope && cell_strong_count(f) == 1;
}

}  // namespace scope_impl

ScopeRef ScopeRef::share(ClosureScope* s) {
  if (s) retain_cell(s);
  return ScopeRef(s);
}

ScopeRef::ScopeRef(const ScopeRef& o) : p_(o.p_) {
  if (p_) retain_cell(p_);
}

ScopeRef make_scope(ScopeRef parent) {
  auto* s = new_cell<ClosureScope>();
  s->parent = std::move(parent);
  return ScopeRef::adopt(s);
}

void release_scope(ClosureScope* scope) {
  auto& strong = cell_header(scope)->strong;
  int64_t before = strong.fetch_sub(1, std::memory_order_release);
  if (before == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    // The bindings clear themselves (swap, then release) as the scope is destroyed.
    scope->~ClosureScope();
    release_weak_cell(scope);
    return;
  }
  collect_self_held_scope(scope, before - 1);
}

void collect_self_held_scope(ClosureScope* scope, int64_t remaining) {
  // A recursive closure bound in its own scope keeps the scope alive by itself. When every
  // remaining reference comes from such closures, empty the bindings: their release brings
  // the count to zero and frees the scope (so `scope` must not be touched afterwards).
  Bindings& b = scope->bindings;
  if (!b.borrow.is_free() || static_cast<uint64_t>(remaining) > b.size()) return;
  int64_t captive = 0;
  for (const auto& [name, value] : b.map())
    if (scope_impl::is_captive_closure(value, scope)) ++captive;
  if (captive == remaining) b.clear();
}

}  // namespace velmor::engine
