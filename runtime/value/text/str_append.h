// Growing a str that only its caller holds: `s = s + t` where nothing else can see `s` change.
// The common case, an ASCII str growing by an ASCII str, is resized and copied here without
// CPython's general append (which dispatches on the kinds of both strs, fills through a generic
// copy and checks again what the caller already knows); every other case is CPython's.
//
// Never runs Python code and never moves a reference count but that of a str it replaces.
#pragma once

#include <Python.h>

#include <cstring>

namespace velmor::vm {

namespace str_append_detail {

// The layout assumptions below hold for the release builds of the versions with the legacy
// wide-character cache (3.11 and earlier): the ASCII data follows the header, and nothing but
// the header's length and the terminating zero depends on the size.
#if PY_VERSION_HEX < 0x030C0000 && !defined(Py_REF_DEBUG) && !defined(Py_TRACE_REFS)
inline constexpr bool kInPlaceAscii = true;
#else
inline constexpr bool kInPlaceAscii = false;
#endif

// What CPython would also grow where it is: a compact ASCII str with no cached hash (a str
// that has been hashed may be a dict key), not interned and without a wide-character copy.
inline bool growable_ascii(PyObject* s) {
  if (!PyUnicode_IS_COMPACT_ASCII(s) || reinterpret_cast<PyASCIIObject*>(s)->hash != -1 ||
      PyUnicode_CHECK_INTERNED(s) != SSTATE_NOT_INTERNED)
    return false;
#if PY_VERSION_HEX < 0x030C0000
  if (reinterpret_cast<PyASCIIObject*>(s)->wstr != nullptr) return false;
#endif
  return true;
}

// The characters of a compact ASCII str, which follow its header.
inline char* ascii_data(PyObject* s) { return reinterpret_cast<char*>(reinterpret_cast<PyASCIIObject*>(s) + 1); }

}  // namespace str_append_detail

// Appends the str `tail` to `*left`, an exact str whose only reference the caller holds; as
// PyUnicode_Append, `*left` may move, and on failure it is null with the error set.
inline void append_to_sole_str(PyObject** left, PyObject* tail) {
  using namespace str_append_detail;
  PyObject* s = *left;
  if constexpr (kInPlaceAscii) {
    if (Py_REFCNT(s) == 1 && PyUnicode_CheckExact(tail) && PyUnicode_IS_COMPACT_ASCII(tail) && growable_ascii(s)) {
      const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
      const Py_ssize_t more = PyUnicode_GET_LENGTH(tail);
      if (more == 0) return;
      // The bound CPython's resize keeps: header, characters and the terminating zero in a size.
      constexpr Py_ssize_t kRoom = PY_SSIZE_T_MAX - static_cast<Py_ssize_t>(sizeof(PyASCIIObject)) - 1;
      if (length > 0 && length <= kRoom - more) {
        PyObject* grown = static_cast<PyObject*>(PyObject_Realloc(s, sizeof(PyASCIIObject) + length + more + 1));
        if (grown) {
          _Py_NewReference(grown);  // as CPython's resize: the allocation tracer follows the move
          char* data = ascii_data(grown);
          std::memcpy(data + length, ascii_data(tail), static_cast<std::size_t>(more));
          data[length + more] = '\0';
          reinterpret_cast<PyASCIIObject*>(grown)->length = length + more;
          *left = grown;
          return;
        }
        // Out of memory with `s` unchanged: CPython's append reports it.
      }
    }
  }
  PyUnicode_Append(left, tail);
}

}  // namespace velmor::vm
