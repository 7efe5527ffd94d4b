// Dict reads at exact str keys and fills of a template's copy that look into an exact dict's own
// table, in the layout of the interpreter we are built for (its private headers, which only C
// can include: dict_tables.c). Each answers only what it can tell for certain and leaves the
// rest to the dict's own entry points; none runs Python code.
#pragma once

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

// The interpreter's cached objects of the small ints: velmor_small_int_count of them, the first
// that of velmor_small_int_least, one PyLongObject after another (none on an interpreter whose
// layout we do not read, where the objects are null and the count 0).
extern PyLongObject* const velmor_small_int_objects;
extern const int velmor_small_int_least;
extern const int velmor_small_int_count;

// The item of the exact dict `dict` at the exact str `key` of hash `hash`, borrowed: found in
// the dict's own table when it holds the key object itself (a record read at a constant key),
// else as _PyDict_GetItem_KnownHash finds it (null when missing, or with the error set).
PyObject* velmor_dict_str_item(PyObject* dict, PyObject* key, Py_hash_t hash);

// The same where the dict's own table holds the key object itself, and only there, for a key
// of any kind (an int key's the interpreter's cached object of a small int): null for a key
// missing or left to the dict's own lookup. Runs no Python code and sets no error, so that a
// read may take its answer without holding the dict or the key, or saying where it is.
PyObject* velmor_dict_item_held(PyObject* dict, PyObject* key, Py_hash_t hash);

// Whether the exact dict `dict` has a table of its own of `count` entries of str keys that are
// `keys` (borrowed), in order, with no entry gone: a dict copied from a template of a literal's
// keys, whose values velmor_dict_fill_values may then put in.
int velmor_dict_entries_are(PyObject* dict, PyObject* const* keys, Py_ssize_t count);

// Puts `values` (owned references, handed over) in the first `count` entries of `dict`, which
// velmor_dict_entries_are accepted, in place of the values there (whose references go), and has
// the collector track the dict once a value may hold others. Nothing else may have seen the dict.
void velmor_dict_fill_values(PyObject* dict, PyObject* const* values, Py_ssize_t count);

// Puts the first pairs of `pairs` (an exact str key, then its value, `count` times: owned
// references) in `dict`, new from PyDict_New and seen by nothing else, the keys' hashes being
// `hashes`: the first by the dict's own insert, which makes the table, each other one straight
// into the next entry of that table, where the dict's own insert would have put it. Returns how
// many pairs went in, their references handed over; 0 for more than five pairs, two keys of the
// same hash (the same key twice among them) or a dict in any other state. The caller puts the
// pairs after those in by the dict's own inserts (which report a failure to make the table).
// Runs no Python code.
Py_ssize_t velmor_dict_fill_new_str(PyObject* dict, PyObject* const* pairs, const Py_hash_t* hashes,
                                    Py_ssize_t count);

// A new dict of the template `tmpl` (a dict of the str keys `keys`, borrowed, each with the value
// None, that velmor_dict_entries_are accepts and that never changes) whose entries are the
// template's, ready for velmor_dict_fill_values; null where it cannot be made, with Python's
// error set when memory ran out and clear when the template's table is of no layout the copy
// takes. PyDict_New may run the collector: the copy is made before anything else is done.
PyObject* velmor_dict_template_copy(PyObject* tmpl, PyObject* const* keys, Py_ssize_t count);

// The same by the public road alone: PyDict_Copy, then a look at each of the copy's entries. The
// road of an interpreter whose tables we do not read (whose copies it never accepts), and of a
// template whose table the direct copy does not take.
PyObject* velmor_dict_template_copy_public(PyObject* tmpl, PyObject* const* keys, Py_ssize_t count);
#ifdef __cplusplus
}
#endif
