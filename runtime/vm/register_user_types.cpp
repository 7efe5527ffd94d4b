// The Python classes of the user types: enum variants, unions, struct types, super proxies and
// the two method classes. Each is a hand-built type object, created on first use.
#include <pybind11/pybind11.h>

#include "runtime/enums/enum_variant_object.h"
#include "runtime/enums/union_type_object.h"
#include "runtime/module_registration.h"
#include "runtime/structs/struct_type_object.h"
#include "runtime/value/bound_method.h"

namespace velmor {

// The struct proxies' class and the module functions of the user types.
void register_struct_functions(pybind11::module_& m);

void register_user_types(pybind11::module_& m) {
  register_struct_functions(m);
  add_type_object(m, "VelmorEnumVariant", enums::velmor_enum_variant_type_object);
  add_type_object(m, "VelmorUnionType", enums::velmor_union_type_type_object);
  add_type_object(m, "VelmorStructType", structs::velmor_struct_type_type_object);
  add_type_object(m, "SuperProxy", structs::super_proxy_type_object);
  add_type_object(m, "VelmorMethod", vm::method_descriptor_type_object);
  add_type_object(m, "BoundVelmorMethod", vm::bound_method_type_object);
}

}  // namespace velmor
