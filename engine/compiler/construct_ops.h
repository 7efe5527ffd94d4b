// The one face both compilers show their construct compilers: the construct algorithms
// (construct_*.h) are written once, as templates over a compiler type C, and reach everything
// that differs between the two compilers through ConstructOps<C>, which each compiler
// specialises beside its state (pure_construct_ops.h over IR nodes; the unified compiler's over
// its NodeRef, which reads IR and Python objects). Nothing here knows Python: a Python-facing
// specialisation lives in runtime/.
//
// A specialisation provides, as static members:
//   types    Node (one input node), Nodes (a sequence of them with size(), [] and iteration),
//            Name (the text of a name), Error, Status (tl::expected<void, Error>), Body (what
//            finally_stack keeps of a finally body), Nesting (one counted level of recursion),
//            Mark (what a loop body can add to the compilation, to be taken back).
//   state    state(c) → the vm::CompilerState; finally_stack(c); check_nesting(c).
//   compile  compile_node(c, node); statement and value rules come from construct_flow.h.
//   errors   fail(kind, text) → tl::unexpected<Error>: the compiler's error of that kind.
//   values   nil_constant(c), int_constant(c, v); mark(c), rewind(c, mark).
//   reading  the questions each construct asks of its operands, named where they are used.
//   dialect  constexpr flags for the few places where the two compilers lay out the same
//            construct differently on purpose (each named and explained in the construct).
// All of it is resolved at compile time: the pure compiler pays no indirection for sharing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "engine/compiler/compile_error.h"

namespace velmor::engine {

// Deeper IR than this fails with RecursionError instead of exhausting the native stack; the
// count runs on through nested functions.
inline constexpr uint32_t kMaxCompileNesting = 2000;
// Each function inside a function keeps its enclosing compiler state on the native stack, which
// costs far more per level than a node does: deeper nesting of functions fails with
// RecursionError in both compilers.
inline constexpr uint32_t kMaxFunctionDepth = 256;

// One level of recursion over the input, counted in the `nesting` of a compiler or its state
// while the level is open (each compiler's check_nesting reads the count).
template <class Owner>
class NestingLevel {
 public:
  explicit NestingLevel(Owner& owner) : owner_(owner) { ++owner_.nesting; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
  ~NestingLevel() { --owner_.nesting; }

 private:
  Owner& owner_;
};

}  // namespace velmor::engine

namespace velmor::engine::constructs {

template <class C>
struct ConstructOps;

template <class C>
using Ops = ConstructOps<C>;
template <class C>
using StatusOf = typename ConstructOps<C>::Status;
template <class C, class T>
using ResultOf = tl::expected<T, typename ConstructOps<C>::Error>;
template <class C>
using NodeOf = typename ConstructOps<C>::Node;
template <class C>
using NodesOf = typename ConstructOps<C>::Nodes;

// The error of a failed read, passed on as the construct's result.
template <class E>
tl::unexpected<E> pass(E&& error) {
  return tl::unexpected<E>(std::forward<E>(error));
}

// A node a reader hands back by pointer (borrowed IR) or by value (a NodeRef).
template <class T>
const T& node_of(const T& node) {
  return node;
}
template <class T>
const T& node_of(const T* node) {
  return *node;
}

// The compiler's error of kind k with a text formatted from the messages table.
template <class C, class... Args>
auto fail(CompileErrorKind kind, fmt::format_string<Args...> text, Args&&... args) {
  return Ops<C>::fail(kind, fmt::format(text, std::forward<Args>(args)...));
}

}  // namespace velmor::engine::constructs
