/*
 * Turns a call into one piece of text: the name, then in parentheses the repr of each positional
 * argument and name=repr for each keyword. memo_key_text drives two cursors, first over the tuple
 * and then over the dict; a step gives a value, an empty optional at the end, or the Python error
 * that stopped it. Arguments with equal reprs give equal text, and keywords keep the dict's order.
 */
#include "runtime/jit/memo_key.h"

#include <fmt/format.h>

#include "runtime/value/py_ref.h"

namespace velmor::jit {
namespace {

using vm::PyError;
using vm::PyRef;

// str(repr(item)) as UTF-8.
tl::expected<std::string, PyError> repr_text(PyObject* item) {
  PyRef repr = PyRef::steal(PyObject_Repr(item));
  if (!repr) return tl::unexpected(PyError::fetch());
  PyRef text = PyRef::steal(PyObject_Str(repr.get()));
  if (!text) return tl::unexpected(PyError::fetch());
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (!utf8) return tl::unexpected(PyError::fetch());
  return std::string(utf8, static_cast<std::size_t>(n));
}

}  // namespace

tl::expected<std::optional<std::string>, PyError> memo_key_args_next(MemoArgsCursor& cursor) {
  if (!cursor.args || cursor.index >= PyTuple_GET_SIZE(cursor.args)) return std::nullopt;
  // The index moves on before repr runs, so it already counts the item being returned.
  PyRef item = PyRef::borrow(PyTuple_GET_ITEM(cursor.args, cursor.index++));
  return repr_text(item.get()).map([](std::string s) { return std::optional<std::string>(std::move(s)); });
}

tl::expected<std::optional<std::pair<std::string, std::string>>, PyError> memo_key_kwargs_next(
    MemoKwargsCursor& cursor) {
  PyObject *key = nullptr, *value = nullptr;
  if (!cursor.kwargs || !PyDict_Next(cursor.kwargs, &cursor.position, &key, &value)) return std::nullopt;
  // Held because str and repr can run Python code that removes the entry from the dict.
  PyRef held_key = PyRef::borrow(key);
  PyRef held_value = PyRef::borrow(value);
  PyRef name = PyRef::steal(PyObject_Str(held_key.get()));
  if (!name) return tl::unexpected(PyError::fetch());
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (!utf8) return tl::unexpected(PyError::fetch());
  auto text = repr_text(held_value.get());
  if (!text) return tl::unexpected(std::move(text.error()));
  return std::make_pair(std::string(utf8, static_cast<std::size_t>(n)), std::move(*text));
}

tl::expected<std::string, PyError> memo_key_text(std::string_view name, PyObject* args, PyObject* kwargs) {
  std::string positional, keywords;
  MemoArgsCursor a{args};
  for (;;) {
    auto next = memo_key_args_next(a);
    if (!next) return tl::unexpected(std::move(next.error()));
    if (!*next) break;
    // The index test covers a first argument whose repr is empty text: positional is still empty
    // at the second one, but a comma is due.
    if (!positional.empty() || a.index > 1) positional += ',';
    positional += **next;
  }
  MemoKwargsCursor k{kwargs};
  bool first = true;
  for (;;) {
    auto next = memo_key_kwargs_next(k);
    if (!next) return tl::unexpected(std::move(next.error()));
    if (!*next) break;
    if (!first) keywords += ',';
    first = false;
    keywords += fmt::format("{}={}", (*next)->first, (*next)->second);
  }
  // A call f(1, x=2) gives f(1,x=2); with only one kind of argument no joining comma is added.
  const bool both = args && PyTuple_GET_SIZE(args) > 0 && !first;
  return fmt::format("{}({}{}{})", name, positional, both ? "," : "", keywords);
}

}  // namespace velmor::jit
