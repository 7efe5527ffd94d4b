// PyRef: the one owner type of a strong PyObject* reference in the runtime. Its destructor
// gives the reference back through release_pyobject, which decrements at once when the thread
// holds the interpreter lock and queues the object otherwise, so a PyRef may die anywhere
// (a parallel worker, a table release done without the lock).
//
// Making a PyRef from a borrowed pointer or copying one needs the interpreter lock.
#pragma once

#include <Python.h>

#include <utility>

namespace velmor::vm {

// Drops one reference now when this thread holds the interpreter lock, else queues it for the
// next thread that takes the lock (deferred_decref.h).
void release_pyobject(PyObject* object) noexcept;

class PyRef {
 public:
  PyRef() = default;
  // Adopts a new reference (a C API result); null stays empty.
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Takes one more reference to a borrowed object.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  PyRef clone() const { return borrow(p_); }
  void reset() noexcept {
    if (PyObject* p = std::exchange(p_, nullptr)) release_pyobject(p);
  }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller (for example as a C API return value).
  [[nodiscard]] PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  explicit PyRef(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace velmor::vm
