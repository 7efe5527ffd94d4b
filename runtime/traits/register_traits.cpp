// The Python class TraitRegistry: a registry that Python code creates for itself. It guards
// the registry with a borrow flag as the module's other classes do; a conflicting call raises
// RuntimeError instead of touching a registry in use. The definitions leave the registry
// under the flag but are dropped after it, since dropping their functions runs Python code.
#include <pybind11/pybind11.h>

#include "runtime/module_registration.h"
#include "runtime/traits/trait_messages.h"
#include "runtime/traits/trait_registry.h"

namespace py = pybind11;

namespace velmor {
namespace traits {

class PyTraitRegistry {
 public:
  PyTraitRegistry() = default;
  PyTraitRegistry(const PyTraitRegistry&) = delete;
  PyTraitRegistry& operator=(const PyTraitRegistry&) = delete;

  void clear() {
    TraitRegistry::Map dropped;
    {
      Borrow borrow(*this, true);
      dropped = registry_.take_all();
    }
  }
  std::size_t len() {
    Borrow borrow(*this, false);
    return registry_.size();
  }
  bool is_empty() {
    Borrow borrow(*this, false);
    return registry_.empty();
  }

  TraitRegistry& registry() { return registry_; }

 private:
  // Readers count up, a writer marks -1.
  class Borrow {
   public:
    Borrow(PyTraitRegistry& owner, bool write) : owner_(owner), write_(write) {
      if (write_ ? owner_.borrows_ != 0 : owner_.borrows_ < 0) {
        PyErr_SetString(PyExc_RuntimeError,
                        write_ && owner_.borrows_ > 0 ? msg::kAlreadyBorrowed : msg::kAlreadyMutablyBorrowed);
        throw py::error_already_set();
      }
      owner_.borrows_ = write_ ? -1 : owner_.borrows_ + 1;
    }
    ~Borrow() { owner_.borrows_ = write_ ? 0 : owner_.borrows_ - 1; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

   private:
    PyTraitRegistry& owner_;
    bool write_;
  };

  TraitRegistry registry_;
  int64_t borrows_ = 0;
};

}  // namespace traits

void register_traits(py::module_& m) {
  namespace msg = traits::msg;
  py::options options;
  options.disable_function_signatures();
  py::class_<traits::PyTraitRegistry> trait_registry_class(m, "TraitRegistry", msg::kTraitRegistryDoc);
  define_members_on_first_use(trait_registry_class, +[](py::class_<traits::PyTraitRegistry>& cls) {
    cls.def(py::init<>())
        .def("clear", &traits::PyTraitRegistry::clear, msg::kClearDoc)
        .def("len", &traits::PyTraitRegistry::len, msg::kLenDoc)
        .def("is_empty", &traits::PyTraitRegistry::is_empty);
  });
  use_bare_class_name(m, "TraitRegistry");
}

}  // namespace velmor
