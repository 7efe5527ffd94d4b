// Releasing PureValue cells: what each tag's cell gives back when its last reference goes, and
// the cycle check for Meta and Module objects that hold themselves in their own bindings.
//
// Release never recurses without bound: past a fixed depth, cells whose count reached zero
// are queued on the thread and destroyed by the outermost release, so a long chain of nested
// containers cannot exhaust the stack.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/cells/heap_cell.h"
#include "engine/closure_scope.h"
#include "engine/collections/pure_dict.h"
#include "engine/collections/pure_set.h"
#include "engine/function_cell.h"
#include "engine/hash_key.h"
#include "engine/heap_object.h"
#include "engine/plugin/plugin_object.h"
#include "engine/pure_cells.h"
#include "engine/pure_messages.h"
#include "engine/pure_value.h"

namespace velmor::engine {

namespace pure_detail {

[[noreturn]] void count_overflow() {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg::kCountOverflow.size()),
               msg::kCountOverflow.data());
  std::abort();
}

}  // namespace pure_detail

namespace borrow_detail {

[[noreturn]] void violation(bool wanted_write, bool has_writer) {
  std::string_view text =
      has_writer || !wanted_write ? msg::kAlreadyMutablyBorrowed : msg::kAlreadyBorrowed;
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace borrow_detail

namespace release_impl {

// The strong count is already zero: run the payload's destructor and give back the weak
// reference all strong ones held together (which frees the memory).
template <class T>
void finish_cell(void* payload) {
  T* p = static_cast<T*>(payload);
  p->~T();
  release_weak_cell(p);
}

void finish_heap_object(HeapObject* h) {
  if (h->is_module()) return finish_cell<ModuleObject>(h);
  switch (static_cast<HeapKind>(h->kind_word - kHeapKindBase)) {
    case HeapKind::Type: return finish_cell<TypeObject>(h);
    case HeapKind::Union: return finish_cell<UnionObject>(h);
    case HeapKind::Meta: return finish_cell<MetaObject>(h);
    case HeapKind::PluginObject: return finish_cell<PluginObject>(h);
    case HeapKind::Extension: return finish_cell<ExtensionObject>(h);
    case HeapKind::Complex: return finish_cell<ComplexObject>(h);
  }
  // Nothing builds other kinds, so their size is unknown: a stray word is a broken invariant.
  std::fprintf(stderr, "VarezError: release of an unknown heap object kind %llu\n",
               static_cast<unsigned long long>(h->kind_word));
  std::abort();
}

void destroy_now(PureValue v) {
  void* p = v.cell<void>();
  switch (v.tag()) {
    case PureTag::Function: return finish_cell<FunctionCell>(p);
    case PureTag::Struct: return finish_cell<StructCell>(p);
    case PureTag::BigInt: return finish_cell<BigIntCell>(p);
    case PureTag::Str: return finish_cell<StrCell>(p);
    case PureTag::List: return finish_cell<ListCell>(p);
    case PureTag::Dict: return finish_cell<DictCell>(p);
    case PureTag::Tuple: return finish_cell<TupleCell>(p);
    case PureTag::Set: return finish_cell<SetCell>(p);
    case PureTag::Bytes: return finish_cell<BytesCell>(p);
    case PureTag::Heap: return finish_heap_object(static_cast<HeapObject*>(p));
    default: return;  // immediates own nothing
  }
}

constexpr int kMaxReleaseDepth = 128;

// Trivially destructible, so releases that run during thread teardown still find it.
struct ReleaseQueue {
  int depth = 0;
  std::vector<uint64_t>* pending = nullptr;
};
thread_local ReleaseQueue tl_release_queue;

// How many bindings hold `self` directly.
size_t count_self_bindings(const Bindings& b, PureValue self) {
  size_t n = 0;
  for (const auto& [name, value] : b.map())
    if (value.get() == self) ++n;
  return n;
}

// Every remaining reference sits in the object's own bindings: nothing else can reach it, so
// empty the bindings, which releases those references and frees the object.
void release_if_only_self_bound(Bindings& b, PureValue self, int64_t remaining) {
  if (!b.borrow.is_free() || static_cast<uint64_t>(remaining) > b.size()) return;
  if (count_self_bindings(b, self) == static_cast<size_t>(remaining)) b.clear();
}

}  // namespace release_impl

namespace pure_detail {

void destroy_pure_cell(PureValue v) {
  release_impl::ReleaseQueue& q = release_impl::tl_release_queue;
  if (q.depth >= release_impl::kMaxReleaseDepth) {
    if (!q.pending) q.pending = new std::vector<uint64_t>();
    q.pending->push_back(v.bits);
    return;
  }
  bool outermost = q.depth == 0;
  ++q.depth;
  release_impl::destroy_now(v);
  --q.depth;
  if (outermost && q.pending) {
    q.depth = 1;
    while (!q.pending->empty()) {
      PureValue next{q.pending->back()};
      q.pending->pop_back();
      release_impl::destroy_now(next);
    }
    q.depth = 0;
    delete q.pending;
    q.pending = nullptr;
  }
}

void heap_reference_dropped(PureValue v, int64_t remaining) {
  if (v.is(PureTag::Function)) {
    // The last reference may be the binding in the closure's own scope.
    if (ClosureScope* s = v.as_function()->scope.get())
      collect_self_held_scope(s, cell_strong_count(s));
    return;
  }
  HeapObject* h = v.as_heap();
  if (h->is(HeapKind::Meta)) {
    release_impl::release_if_only_self_bound(heap_as<MetaObject>(h)->bindings, v, remaining);
  } else if (h->is_module()) {
    auto* m = heap_as<ModuleObject>(h);
    if (m->state) release_impl::release_if_only_self_bound(m->state->globals, v, remaining);
  }
}

}  // namespace pure_detail

}  // namespace velmor::engine
