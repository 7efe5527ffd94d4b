// The reads and fills of dict_tables.h, in the interpreter's own layout of a dict's table: the
// keys object, its index table, then its entries (a key and a value each, and the key's hash in
// a table that takes keys of any kind). A read answers only a key found by identity (the entry
// that holds the key object is the key's, however the table was probed), so that no answer
// rests on the order of the probes; a fill takes only a table that velmor_dict_entries_are
// looked at entry by entry.
#define Py_BUILD_CORE 1
#include <Python.h>

#include <string.h>

#include "runtime/value/dict_tables.h"

// The layout below is 3.11's. Built for another interpreter, every read goes to the dict's own
// lookup and no copy is accepted for a fill, so literals keep their general road.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#include "internal/pycore_dict.h"
#include "internal/pycore_gc.h"
#include "internal/pycore_long.h"

// The interpreter's own objects of the small ints, in order from the least; a dict built at
// small int keys holds these very objects.
PyLongObject* const velmor_small_int_objects = _PyLong_SMALL_INTS;
const int velmor_small_int_least = -_PY_NSMALLNEGINTS;
const int velmor_small_int_count = _PY_NSMALLNEGINTS + _PY_NSMALLPOSINTS;

// The probes of the table a read makes before it leaves the key to the dict's own lookup; the
// shift of the hash between probes, as the dict's own.
enum { kFastProbes = 8, kPerturbShift = 5 };

// The pairs of a new dict that velmor_dict_fill_new_str puts in: what the smallest table holds.
enum { kMostNewStrPairs = 5 };

static Py_ssize_t index_at(const PyDictKeysObject* keys, size_t i) {
  const int log2_size = DK_LOG_SIZE(keys);
  if (log2_size < 8) return ((const int8_t*)keys->dk_indices)[i];
  if (log2_size < 16) return ((const int16_t*)keys->dk_indices)[i];
#if SIZEOF_VOID_P > 4
  if (log2_size >= 32) return ((const int64_t*)keys->dk_indices)[i];
#endif
  return ((const int32_t*)keys->dk_indices)[i];
}

// The item of `key` found by identity in a table of strs only, at most kFastProbes probes in the
// dict's own order; the entries passed by are strs, whose comparisons with `key` the dict's own
// lookup would make without a trace.
static PyObject* str_table_item(PyDictKeysObject* keys, PyObject* key, Py_hash_t hash) {
  const PyDictUnicodeEntry* const entries = DK_UNICODE_ENTRIES(keys);
  const size_t mask = (size_t)DK_SIZE(keys) - 1;
  size_t perturb = (size_t)hash;
  size_t i = (size_t)hash & mask;
  for (int probe = 0; probe < kFastProbes; ++probe) {
    const Py_ssize_t ix = index_at(keys, i);
    if (ix >= 0 && entries[ix].me_key == key) return entries[ix].me_value;
    if (ix == DKIX_EMPTY) break;
    perturb >>= kPerturbShift;
    i = mask & (i * 5 + perturb + 1);
  }
  return NULL;
}

// The same in a table of keys of any kind, which stops at the first key of the same hash that is
// another object: the dict's own lookup compares that one by its __eq__, which may run code or
// fail, and so it is left to the dict.
static PyObject* any_table_item(PyDictKeysObject* keys, PyObject* key, Py_hash_t hash) {
  const PyDictKeyEntry* const entries = DK_ENTRIES(keys);
  const size_t mask = (size_t)DK_SIZE(keys) - 1;
  size_t perturb = (size_t)hash;
  size_t i = (size_t)hash & mask;
  for (int probe = 0; probe < kFastProbes; ++probe) {
    const Py_ssize_t ix = index_at(keys, i);
    if (ix >= 0) {
      if (entries[ix].me_key == key) return entries[ix].me_value;
      if (entries[ix].me_hash == hash) break;
    } else if (ix == DKIX_EMPTY) {
      break;
    }
    perturb >>= kPerturbShift;
    i = mask & (i * 5 + perturb + 1);
  }
  return NULL;
}

// Whether the exact strs `a` and `b` of the same hash are equal, as the dict compares two strs.
static int equal_strs(PyObject* a, PyObject* b) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
  const int kind = PyUnicode_KIND(a);
  return length == PyUnicode_GET_LENGTH(b) && kind == (int)PyUnicode_KIND(b) &&
         memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (size_t)length * (size_t)kind) == 0;
}

// The item of the exact str `key` in a table of strs only (all exact strs, whose comparisons run
// nothing), found by identity or by equality at the key's hash, as the dict's own lookup finds
// it, in at most kFastProbes probes; null with `*missing` set where the probes reach an empty
// slot first (the key is not in the dict), null alone where they give up.
static PyObject* str_table_lookup(PyDictKeysObject* keys, PyObject* key, Py_hash_t hash, int* missing) {
  const PyDictUnicodeEntry* const entries = DK_UNICODE_ENTRIES(keys);
  const size_t mask = (size_t)DK_SIZE(keys) - 1;
  size_t perturb = (size_t)hash;
  size_t i = (size_t)hash & mask;
  for (int probe = 0; probe < kFastProbes; ++probe) {
    const Py_ssize_t ix = index_at(keys, i);
    if (ix >= 0) {
      PyObject* const k = entries[ix].me_key;
      if (k == key || (((PyASCIIObject*)k)->hash == hash && equal_strs(k, key))) return entries[ix].me_value;
    } else if (ix == DKIX_EMPTY) {
      *missing = 1;
      return NULL;
    }
    perturb >>= kPerturbShift;
    i = mask & (i * 5 + perturb + 1);
  }
  return NULL;
}

// The same in a table of keys of any kind, where a key of the key's hash that is another exact
// str is compared as above and passed by when unequal, as the dict's own comparison of two strs
// would; the lookups give up at a key of another kind (its __eq__ may run code).
static PyObject* any_table_lookup(PyDictKeysObject* keys, PyObject* key, Py_hash_t hash, int* missing) {
  const PyDictKeyEntry* const entries = DK_ENTRIES(keys);
  const size_t mask = (size_t)DK_SIZE(keys) - 1;
  size_t perturb = (size_t)hash;
  size_t i = (size_t)hash & mask;
  for (int probe = 0; probe < kFastProbes; ++probe) {
    const Py_ssize_t ix = index_at(keys, i);
    if (ix >= 0) {
      PyObject* const k = entries[ix].me_key;
      if (k == key) return entries[ix].me_value;
      if (entries[ix].me_hash == hash) {
        if (!PyUnicode_CheckExact(k)) return NULL;
        if (equal_strs(k, key)) return entries[ix].me_value;
      }
    } else if (ix == DKIX_EMPTY) {
      *missing = 1;
      return NULL;
    }
    perturb >>= kPerturbShift;
    i = mask & (i * 5 + perturb + 1);
  }
  return NULL;
}

PyObject* velmor_dict_item_held(PyObject* dict, PyObject* key, Py_hash_t hash) {
  PyDictObject* const mp = (PyDictObject*)dict;
  PyDictKeysObject* const keys = mp->ma_keys;
  if (mp->ma_values != NULL) return NULL;
  return DK_IS_UNICODE(keys) ? str_table_item(keys, key, hash) : any_table_item(keys, key, hash);
}

PyObject* velmor_dict_str_item(PyObject* dict, PyObject* key, Py_hash_t hash) {
  PyDictObject* const mp = (PyDictObject*)dict;
  PyDictKeysObject* const keys = mp->ma_keys;
  // A str key is answered here, found or missing (a key counted at a word the dict has not seen
  // yet takes no second lookup).
  if (mp->ma_values == NULL) {
    int missing = 0;
    PyObject* const found = !PyUnicode_CheckExact(key)
                                ? (DK_IS_UNICODE(keys) ? str_table_item(keys, key, hash) : any_table_item(keys, key, hash))
                            : DK_IS_UNICODE(keys) ? str_table_lookup(keys, key, hash, &missing)
                                                  : any_table_lookup(keys, key, hash, &missing);
    if (found || missing) return found;
  }
  return _PyDict_GetItem_KnownHash(dict, key, hash);
}

// The template's table copied as PyDict_Copy copies a table of its own (the block of the keys
// object whole, then a reference to each key and value), into a dict that PyDict_New made with
// the shared empty table: without the copy's general checks and without a look at the copy's
// entries after it (they are the template's, which velmor_dict_entries_are accepted when it was
// made and which never changes). A build that counts references (Py_REF_DEBUG) keeps the public
// road, whose totals it checks.
static PyObject* cloned_template(PyObject* tmpl, Py_ssize_t count) {
#ifdef Py_REF_DEBUG
  (void)tmpl;
  (void)count;
  return NULL;
#else
  const PyDictObject* const from = (const PyDictObject*)tmpl;
  const PyDictKeysObject* const keys = from->ma_keys;
  // The entries a table of its size has room for, as the dict sizes them.
  const Py_ssize_t usable = (Py_ssize_t)(((size_t)DK_SIZE(keys) << 1) / 3);
  if (from->ma_values != NULL || !DK_IS_UNICODE(keys) || keys->dk_refcnt != 1 || keys->dk_nentries != count ||
      from->ma_used != count || keys->dk_usable + keys->dk_nentries != usable)
    return NULL;
  const size_t size =
      sizeof(PyDictKeysObject) + ((size_t)1 << keys->dk_log2_index_bytes) + (size_t)usable * sizeof(PyDictUnicodeEntry);
  PyObject* const dict = PyDict_New();
  if (!dict) return NULL;
  PyDictObject* const mp = (PyDictObject*)dict;
  PyDictKeysObject* const empty = mp->ma_keys;
  if (mp->ma_values != NULL || mp->ma_used != 0 || empty->dk_nentries != 0 || empty->dk_refcnt < 2) {
    Py_DECREF(dict);
    return NULL;
  }
  PyDictKeysObject* const copy = (PyDictKeysObject*)PyObject_Malloc(size);
  if (!copy) {
    Py_DECREF(dict);
    PyErr_NoMemory();
    return NULL;
  }
  memcpy(copy, keys, size);
  copy->dk_refcnt = 1;
  copy->dk_version = 0;
  PyDictUnicodeEntry* const entries = DK_UNICODE_ENTRIES(copy);
  for (Py_ssize_t k = 0; k < count; ++k) {
    Py_INCREF(entries[k].me_key);
    Py_INCREF(entries[k].me_value);
  }
  --empty->dk_refcnt;  // the shared empty table's reference, which PyDict_New took
  mp->ma_keys = copy;
  mp->ma_used = count;
  return dict;
#endif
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

Py_ssize_t velmor_dict_fill_new_str(PyObject* dict, PyObject* const* pairs, const Py_hash_t* hashes,
                                    Py_ssize_t count) {
  PyDictObject* const mp = (PyDictObject*)dict;
  if (count < 1 || count > kMostNewStrPairs || mp->ma_used != 0 || mp->ma_values != NULL ||
      mp->ma_keys->dk_nentries != 0)
    return 0;
  // Keys of the same hash would meet in the table (the same key twice among them): the dict's own
  // inserts decide those.
  for (Py_ssize_t a = 1; a < count; ++a)
    for (Py_ssize_t b = 0; b < a; ++b)
      if (hashes[a] == hashes[b]) return 0;
  // The first pair makes the table, as the dict's own insert into its empty table makes it (from
  // the interpreter's free list of smallest tables); a failure there is met again by the caller's
  // insert of the same pair, which reports it.
  if (_PyDict_SetItem_KnownHash(dict, pairs[0], pairs[1], hashes[0]) != 0) {
    PyErr_Clear();
    return 0;
  }
  Py_DECREF(pairs[0]);  // the dict holds its own references now
  Py_DECREF(pairs[1]);
  PyDictKeysObject* const keys = mp->ma_keys;
  if (mp->ma_values != NULL || !DK_IS_UNICODE(keys) || keys->dk_refcnt != 1 || keys->dk_nentries != 1 ||
      DK_LOG_SIZE(keys) >= 8 || keys->dk_usable < count - 1)
    return 1;
  int8_t* const indices = (int8_t*)keys->dk_indices;
  PyDictUnicodeEntry* const entries = DK_UNICODE_ENTRIES(keys);
  const size_t mask = (size_t)DK_SIZE(keys) - 1;
  int holds = 0;
  // Each pair in the next entry, its index where the dict's own insert would probe to: the first
  // empty place of the key's hash (the table has no deleted entries and no key of that hash).
  for (Py_ssize_t k = 1; k < count; ++k) {
    size_t perturb = (size_t)hashes[k];
    size_t i = (size_t)hashes[k] & mask;
    while (indices[i] != DKIX_EMPTY) {
      perturb >>= kPerturbShift;
      i = mask & (i * 5 + perturb + 1);
    }
    const Py_ssize_t entry = keys->dk_nentries;
    indices[i] = (int8_t)entry;
    entries[entry].me_key = pairs[2 * k];
    entries[entry].me_value = pairs[2 * k + 1];
    holds |= _PyObject_GC_MAY_BE_TRACKED(pairs[2 * k + 1]);
    ++keys->dk_nentries;
    --keys->dk_usable;
    ++mp->ma_used;
  }
  if (holds && !_PyObject_GC_IS_TRACKED(dict)) PyObject_GC_Track(dict);
  return count;
}

PyObject* velmor_dict_template_copy(PyObject* tmpl, PyObject* const* keys, Py_ssize_t count) {
  PyObject* const made = cloned_template(tmpl, count);
  if (made || PyErr_Occurred()) return made;
  return velmor_dict_template_copy_public(tmpl, keys, count);
}

#else

Py_ssize_t velmor_dict_fill_new_str(PyObject* dict, PyObject* const* pairs, const Py_hash_t* hashes,
                                    Py_ssize_t count) {
  (void)dict;
  (void)pairs;
  (void)hashes;
  (void)count;
  return 0;
}

PyLongObject* const velmor_small_int_objects = NULL;
const int velmor_small_int_least = 0;
const int velmor_small_int_count = 0;

PyObject* velmor_dict_item_held(PyObject* dict, PyObject* key, Py_hash_t hash) {
  (void)dict;
  (void)key;
  (void)hash;
  return NULL;
}

PyObject* velmor_dict_str_item(PyObject* dict, PyObject* key, Py_hash_t hash) {
  return _PyDict_GetItem_KnownHash(dict, key, hash);
}

int velmor_dict_entries_are(PyObject* dict, PyObject* const* keys, Py_ssize_t count) {
  (void)dict;
  (void)keys;
  (void)count;
  return 0;
}

void velmor_dict_fill_values(PyObject* dict, PyObject* const* values, Py_ssize_t count) {
  (void)dict;
  (void)values;
  (void)count;
  Py_FatalError("velmor_dict_fill_values: no copy is accepted on this interpreter");
}

PyObject* velmor_dict_template_copy(PyObject* tmpl, PyObject* const* keys, Py_ssize_t count) {
  return velmor_dict_template_copy_public(tmpl, keys, count);
}

#endif

PyObject* velmor_dict_template_copy_public(PyObject* tmpl, PyObject* const* keys, Py_ssize_t count) {
  PyObject* const dict = PyDict_Copy(tmpl);
  if (dict && !velmor_dict_entries_are(dict, keys, count)) {
    Py_DECREF(dict);
    return NULL;
  }
  return dict;
}
