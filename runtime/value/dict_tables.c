// The reads and fills of dict_tables.h, in the interpreter's own layout of a dict's table: the
// keys object, its index table, then its entries (a key and a value each, and the key's hash in
// a table that takes keys of any kind). A read answers only a key found by identity (the entry
// that holds the key object is the key's, however the table was probed), so that no answer
// rests on the order of the probes; a fill takes only a table that velmor_dict_entries_are
// looked at entry by entry.
#define Py_BUILD_CORE 1
#include <Python.h>

#include "internal/pycore_dict.h"
#include "runtime/value/dict_tables.h"

// The probes of the table a read makes before it leaves the key to the dict's own lookup; the
// shift of the hash between probes, as the dict's own.
enum { kFastProbes = 8, kPerturbShift = 5 };

static Py_ssize_t index_at(const PyDictKeysObject* keys, size_t i) {
  const int log2_size = DK_LOG_SIZE(keys);
  if (log2_size < 8) return ((const int8_t*)keys->dk_indices)[i];
  if (log2_size < 16) return ((const int16_t*)keys->dk_indices)[i];
#if SIZEOF_VOID_P > 4
  if (log2_size >= 32) return ((const int64_t*)keys->dk_indices)[i];
#endif
  return ((const int32_t*)keys->dk_indices)[i];
}

// The entry of `key` in `keys` (of any kind, `Entry` its entries' type) by identity, at most
// kFastProbes probes in the dict's own order; null where none was found.
#define FIND_BY_IDENTITY(Entry, entries)                         \
  do {                                                           \
    const Entry* const all = (entries);                          \
    const size_t mask = (size_t)DK_SIZE(keys) - 1;               \
    size_t perturb = (size_t)hash;                               \
    size_t i = (size_t)hash & mask;                              \
    for (int probe = 0; probe < kFastProbes; ++probe) {          \
      const Py_ssize_t ix = index_at(keys, i);                   \
      if (ix >= 0 && all[ix].me_key == key) return all[ix].me_value; \
      if (ix == DKIX_EMPTY) break;                               \
      perturb >>= kPerturbShift;                                 \
      i = mask & (i * 5 + perturb + 1);                          \
    }                                                            \
  } while (0)

PyObject* velmor_dict_str_item(PyObject* dict, PyObject* key, Py_hash_t hash) {
  PyDictObject* const mp = (PyDictObject*)dict;
  PyDictKeysObject* const keys = mp->ma_keys;
  if (mp->ma_values == NULL) {
    // A table of strs only holds entries of a key and a value, any other a hash beside them.
    if (DK_IS_UNICODE(keys)) FIND_BY_IDENTITY(PyDictUnicodeEntry, DK_UNICODE_ENTRIES(keys));
    else FIND_BY_IDENTITY(PyDictKeyEntry, DK_ENTRIES(keys));
  }
  return _PyDict_GetItem_KnownHash(dict, key, hash);
}

int velmor_dict_entries_are(PyObject* dict, PyObject* const* keys, Py_ssize_t count) {
  PyDictObject* const mp = (PyDictObject*)dict;
  PyDictKeysObject* const table = mp->ma_keys;
  if (mp->ma_values != NULL || !DK_IS_UNICODE(table) || table->dk_refcnt != 1 || table->dk_nentries != count ||
      mp->ma_used != count)
    return 0;
  const PyDictUnicodeEntry* const entries = DK_UNICODE_ENTRIES(table);
  for (Py_ssize_t k = 0; k < count; ++k)
    if (entries[k].me_key != keys[k] || entries[k].me_value == NULL) return 0;
  return 1;
}

void velmor_dict_fill_values(PyObject* dict, PyObject* const* values, Py_ssize_t count) {
  PyDictUnicodeEntry* const entries = DK_UNICODE_ENTRIES(((PyDictObject*)dict)->ma_keys);
  int holds = 0;
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyObject* const old = entries[k].me_value;
    entries[k].me_value = values[k];
    holds |= PyType_IS_GC(Py_TYPE(values[k]));
    Py_DECREF(old);
  }
  if (holds && !PyObject_GC_IsTracked(dict)) PyObject_GC_Track(dict);
}
