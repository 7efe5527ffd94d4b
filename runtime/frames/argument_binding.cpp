#include "runtime/frames/argument_binding.h"

#include <algorithm>
#include <string_view>

#include "runtime/value/py_convert.h"
#include "runtime/value/py_dict_items.h"

namespace velmor::vm {
namespace argument_binding_impl {

bool unfilled(Value v) { return v.is_nil() || v == kUnboundMarker; }

// Stores an owned word into a slot that may not exist (a hand-built code object).
void store(LocalSlots& locals, std::size_t slot, Value v, structs::StructRegistry* registry) {
  if (slot >= locals.size()) {
    release_value(registry, v);
    return;
  }
  release_value(registry, locals[slot]);
  locals[slot] = v;
}

// The surplus arguments (owned) as one Python list word; nil when the list cannot be made.
Value collect_varargs(Value* args, std::size_t from, std::size_t n, structs::StructRegistry* registry) {
  PyRef list = PyRef::steal(PyList_New(0));
  for (std::size_t i = from; i < n; ++i) {
    if (list) {
      PyRef item = to_pyobject(args[i]);
      if (PyList_Append(list.get(), item.get()) < 0) list.reset();
    }
    release_value(registry, args[i]);
  }
  if (!list) {
    PyErr_Clear();
    return kNil;
  }
  auto v = from_pyobject(list.get());
  return v ? *v : kNil;
}

void bind_keywords(Frame& frame, PyObject* kwargs, structs::StructRegistry* registry) {
  const SlotMap& slotmap = frame.code->slotmap;
  for_each_str_item(kwargs, [&](std::string_view name, PyObject* value) {
    auto it = slotmap.find(name);
    if (it == slotmap.end() || it->second >= frame.locals.size()) return;
    PyRef held = PyRef::borrow(value);
    auto converted = from_pyobject(held.get());
    store(frame.locals, static_cast<std::size_t>(it->second), converted ? *converted : kNil, registry);
  });
}

void apply_defaults(Frame& frame, std::size_t n, std::size_t positional) {
  const auto& defaults = frame.code->defaults;
  const std::size_t d = defaults.size();
  if (d == 0) return;
  const std::size_t base = d <= positional ? positional - d : 0;
  const std::size_t end = std::min(positional, frame.locals.size());
  for (std::size_t i = std::max(n, base); i < end; ++i) {
    if (!unfilled(frame.locals[i])) continue;
    std::size_t k = d <= positional ? i - base : i;
    if (k >= d) continue;
    Value w = defaults[k].get();
    // The marker tells the body to compute the default itself; it owns nothing.
    frame.locals[i] = w == kUnboundMarker ? w : clone_value(w);
  }
}

}  // namespace argument_binding_impl

void bind_arguments(Frame& frame, structs::StructRegistry* registry, Value* args, std::size_t n, PyObject* kwargs) {
  namespace impl = argument_binding_impl;
  const CodeObject& code = *frame.code;
  const bool variadic = code.vararg_idx >= 0;
  const std::size_t positional = variadic ? static_cast<std::size_t>(code.vararg_idx) : code.nargs;
  const std::size_t moved = std::min(n, positional);

  // The common call: positional arguments only, none missing a default, each slot present.
  // The frame is fresh, so every slot it fills still holds nil.
  if (!variadic && !kwargs && n <= positional && n <= frame.locals.size() &&
      (code.defaults.empty() || n == positional)) {
    Value* locals = frame.locals.data();
    for (std::size_t i = 0; i < n; ++i) {
      const Value old = locals[i];
      locals[i] = args[i];
      if (value_detail::owns_reference(old)) release_value(registry, old);
    }
    return;
  }

  for (std::size_t i = 0; i < moved; ++i) impl::store(frame.locals, i, args[i], registry);
  if (!variadic) {
    for (std::size_t i = moved; i < n; ++i) release_value(registry, args[i]);
  } else {
    Value rest = impl::collect_varargs(args, moved, n, registry);
    impl::store(frame.locals, positional, rest, registry);
  }
  if (kwargs && PyDict_Check(kwargs)) impl::bind_keywords(frame, kwargs, registry);
  impl::apply_defaults(frame, n, positional);
}

}  // namespace velmor::vm
