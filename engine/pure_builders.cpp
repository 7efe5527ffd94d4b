// Cell constructors and the writes used while building containers.
#include "engine/pure_builders.h"

#include "engine/cells/heap_cell.h"
#include "engine/closure_scope.h"
#include "engine/collections/pure_dict.h"
#include "engine/collections/pure_set.h"
#include "engine/function_cell.h"
#include "engine/heap_object.h"
#include "engine/plugin/plugin_object.h"
#include "engine/pure_cells.h"

namespace velmor::engine {

namespace builders_impl {
// One counter per thread needs no locking, but serials are unique only within a thread. The first
// one handed out is 1, so the StructCell default of 0 is not a serial in use.
thread_local uint64_t tl_struct_serial = 0;
}

uint64_t next_struct_serial() { return ++builders_impl::tl_struct_serial; }

// Numbers that fit the small range become immediate words; only the others pay for a cell.
PureValue pure_value_from_int(int64_t n) {
  if (word::fits_small_int(n)) return pure_small_int(n);
  mpz_t z;
  mpz_init_set_si(z, n);
  static_assert(sizeof(long) == 8, "mpz_set_si must take 64-bit integers");
  PureValue v = make_bigint(z);
  // make_bigint takes the digits and leaves z as a valid zero, which still has to be cleared.
  mpz_clear(z);
  return v;
}

// The caller must pass small numbers to pure_value_from_int instead: a BigInt cell holding 5 and
// the small integer 5 have different tags, so pure_values_equal keeps them apart.
PureValue make_bigint(mpz_t n) { return pure_cell_word(PureTag::BigInt, new_cell<BigIntCell>(n)); }

PureValue make_str(std::string_view text) {
  return pure_cell_word(PureTag::Str, new_cell<StrCell>(StrCell{std::string(text)}));
}

PureValue make_bytes(std::string_view data) {
  return pure_cell_word(PureTag::Bytes, new_cell<BytesCell>(BytesCell{std::string(data)}));
}

PureValue make_list(std::vector<PureRef> items) {
  auto* c = new_cell<ListCell>();
  c->items = std::move(items);
  return pure_cell_word(PureTag::List, c);
}

PureValue make_tuple(std::vector<PureRef> items) {
  return pure_cell_word(PureTag::Tuple, new_cell<TupleCell>(TupleCell{std::move(items)}));
}

PureValue make_dict() { return pure_cell_word(PureTag::Dict, new_cell<DictCell>()); }

PureValue make_set() { return pure_cell_word(PureTag::Set, new_cell<SetCell>()); }

// Each call draws a new serial, so two instances with the same fields still differ in it.
PureValue make_struct(uint32_t type_id, std::vector<PureRef> fields, bool hashed) {
  return pure_cell_word(PureTag::Struct, new_cell<StructCell>(std::move(fields),
                                                              next_struct_serial(), type_id, hashed));
}

PureValue make_complex_object(double re, double im) {
  auto* c = new_cell<ComplexObject>();
  c->re = re;
  c->im = im;
  return pure_cell_word(PureTag::Heap, c);
}

PureValue make_meta_object() { return pure_cell_word(PureTag::Heap, new_cell<MetaObject>()); }

PureValue make_module_object(std::string name, std::shared_ptr<PureModuleState> state) {
  return pure_cell_word(PureTag::Heap, new_cell<ModuleObject>(std::move(name), std::move(state)));
}

PureValue make_extension_object(std::string name, PureRef value) {
  auto* c = new_cell<ExtensionObject>();
  c->name = std::move(name);
  c->value = std::move(value);
  return pure_cell_word(PureTag::Heap, c);
}

// The cell takes over the handle: its destructor makes the drop_object call, so the caller must
// not drop the handle as well.
PureValue make_plugin_object(uint64_t handle, ObjectHooks hooks) {
  return pure_cell_word(PureTag::Heap, new_cell<PluginObject>(handle, std::move(hooks)));
}

// The tag is tested first because the word can be read as a heap object only under that tag. The
// returned pointer carries no reference, so the caller's word must stay alive while it is used.
PluginObject* plugin_object_of(PureValue v) {
  if (!v.is(PureTag::Heap) || !v.as_heap()->is(HeapKind::PluginObject)) return nullptr;
  return v.cell<PluginObject>();
}

// Presence of a bound value is kept in has_bound, separate from the value itself.
PureValue make_function(std::shared_ptr<const PureCodeObject> code, ScopeRef scope,
                        std::optional<PureRef> bound) {
  auto* f = new_cell<FunctionCell>();
  f->code = std::move(code);
  f->scope = std::move(scope);
  if (bound) {
    f->has_bound = true;
    f->bound = std::move(*bound);
  }
  return pure_cell_word(PureTag::Function, f);
}

// Takes over the item but only borrows the list. No other borrow of the list may be live, since
// growing can move its items.
void list_push(PureValue list, PureRef item) {
  ListCell* c = list.as_list();
  WriteBorrow w(c->borrow);
  c->items.push_back(std::move(item));
}

void dict_set(PureValue dict, HashKey key, PureRef value) {
  DictCell* c = dict.as_dict();
  // Declared outside the block so that it outlives the borrow. Inside, after w, it would be
  // destroyed first, with the dict still marked as being written.
  PureRef replaced;
  {
    WriteBorrow w(c->borrow);
    replaced = c->dict.set(std::move(key), std::move(value));
  }
  // The old value goes only after the borrow: its release may read this dict.
}

void set_add(PureValue set, HashKey member) {
  SetCell* c = set.as_set();
  WriteBorrow w(c->borrow);
  c->set.add(std::move(member));
}

}  // namespace velmor::engine
