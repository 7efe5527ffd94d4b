// Closure scopes of the engine's functions: name bindings plus the enclosing scope, shared by
// every function cell that captured them. A recursive function bound in the scope that
// captured it is a cycle (scope -> binding -> function cell -> scope); releasing a scope
// reference detects when every remaining reference comes from such bindings and then empties
// the bindings, which frees the lot.
#pragma once

#include <utility>

#include "engine/cells/heap_cell.h"
#include "engine/collections/bindings.h"

namespace velmor::engine {

struct ClosureScope;

// Gives back one scope reference, breaking the self-cycle described above.
void release_scope(ClosureScope* scope);
// The self-cycle check alone, for a scope with `remaining` references: also run when a
// closure's last outside reference goes and only its binding in the scope remains.
void collect_self_held_scope(ClosureScope* scope, int64_t remaining);

// Owner of one strong reference to a scope.
class ScopeRef {
 public:
  ScopeRef() = default;
  static ScopeRef adopt(ClosureScope* s) { return ScopeRef(s); }
  static ScopeRef share(ClosureScope* s);
  ScopeRef(const ScopeRef& o);
  ScopeRef(ScopeRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ScopeRef& operator=(ScopeRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ScopeRef() { if (p_) release_scope(p_); }

  ClosureScope* get() const { return p_; }
  ClosureScope* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit ScopeRef(ClosureScope* p) : p_(p) {}
  ClosureScope* p_ = nullptr;
};

struct ClosureScope {
  Bindings bindings;
  ScopeRef parent;
};

ScopeRef make_scope(ScopeRef parent = {});

}  // namespace velmor::engine
