// Inserts and looks up a million integer keys in the engine's native dict and in a Python dict,
// and prints the time of each and their ratio. The Python dict is measured twice: driven from
// Python code (what a script pays) and through the C API with pre-built int objects (the
// dict alone). Ratios above 1 mean the native dict is faster.
//
// Keys run 0..n-1 in order, then in a shuffled order. In order, Python's identity hash of
// small ints walks its table sequentially, while SipHash (keyed per map, so the order of a
// dict never depends on its hash) scatters them; shuffled keys make both pay for the scatter.
#include <Python.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "engine/collections/accessors.h"
#include "engine/collections/pure_dict.h"
#include "engine/hash_key.h"
#include "engine/pure_builders.h"

namespace py = pybind11;
using namespace velmor::engine;

namespace {

constexpr int64_t kKeys = 1'000'000;
constexpr int kRounds = 5;

template <class F>
double best_seconds(F&& run) {
  double best = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

struct KeyOrder {
  std::vector<int64_t> insert;
  std::vector<int64_t> lookup;
};

KeyOrder key_order(bool shuffled) {
  KeyOrder o{std::vector<int64_t>(kKeys), {}};
  std::iota(o.insert.begin(), o.insert.end(), 0);
  o.lookup = o.insert;
  if (shuffled) {
    std::mt19937_64 rng(12345);
    std::shuffle(o.insert.begin(), o.insert.end(), rng);
    std::shuffle(o.lookup.begin(), o.lookup.end(), rng);
  }
  return o;
}

double native_dict(const KeyOrder& o) {
  int64_t found = 0;
  double t = best_seconds([&] {
    PureRef d = PureRef::adopt(make_dict());
    for (int64_t i : o.insert) {
      PureValue k = pure_small_int(i);
      dict_set(d.get(), *to_hash_key(k), PureRef::adopt(k));
    }
    const DictCell& cell = *d->as_dict();
    for (int64_t i : o.lookup) found += dict_get(cell, HashKey::from_int(i)).has_value();
  });
  if (found != kKeys * kRounds) std::fprintf(stderr, "native dict lost keys\n");
  return t;
}

double python_code_dict(const KeyOrder& o) {
  py::dict scope;
  py::exec(R"(
def run(insert, lookup):
    d = {}
    for i in insert:
        d[i] = i
    for i in lookup:
        d[i]
)", scope);
  py::object run = scope["run"];
  py::list insert = py::cast(o.insert);
  py::list lookup = py::cast(o.lookup);
  return best_seconds([&] { run(insert, lookup); });
}

double python_capi_dict(const KeyOrder& o) {
  // The same int objects serve both passes, as in a Python program that reuses its keys.
  std::vector<PyObject*> ints(kKeys);
  for (int64_t i = 0; i < kKeys; ++i) ints[i] = PyLong_FromLongLong(i);
  double t = best_seconds([&] {
    PyObject* d = PyDict_New();
    for (int64_t i : o.insert) PyDict_SetItem(d, ints[i], ints[i]);
    for (int64_t i : o.lookup)
      if (!PyDict_GetItemWithError(d, ints[i])) std::fprintf(stderr, "python dict lost a key\n");
    Py_DECREF(d);
  });
  for (PyObject* k : ints) Py_DECREF(k);
  return t;
}

void report(const char* title, bool shuffled) {
  KeyOrder o = key_order(shuffled);
  double native = native_dict(o);
  double code = python_code_dict(o);
  double capi = python_capi_dict(o);
  std::printf("%s\n", title);
  std::printf("  native dict           %8.1f ms\n", native * 1e3);
  std::printf("  Python dict (code)    %8.1f ms   ratio %.2f\n", code * 1e3, code / native);
  std::printf("  Python dict (C API)   %8.1f ms   ratio %.2f\n", capi * 1e3, capi / native);
}

}  // namespace

int main() {
  py::scoped_interpreter interpreter;
  std::printf("%lld int keys, insert then look up each, best of %d\n",
              static_cast<long long>(kKeys), kRounds);
  report("keys in order", false);
  report("keys shuffled", true);
  return 0;
}
