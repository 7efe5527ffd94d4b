// The user types in the module: their instructions, installed for the loop, and their Python
// classes: enum variants, unions, struct types, super proxies and the two method classes. Each
// class is a hand-built type object, created on first use.
#include <pybind11/pybind11.h>

#include "runtime/enums/enum_variant_object.h"
#include "runtime/enums/union_type_object.h"
#include "runtime/module_registration.h"
#include "runtime/structs/struct_type_object.h"
#include "runtime/user_types/enum_declaration.h"
#include "runtime/user_types/struct_construction.h"
#include "runtime/user_types/struct_declaration.h"
#include "runtime/user_types/struct_equality.h"
#include "runtime/value/bound_method.h"
#include "runtime/vm/user_type_arms.h"

namespace velmor {

// The struct proxies' class and the module functions of the user types.
void register_struct_functions(pybind11::module_& m);

void install_user_type_instructions() {
  vm::UserTypeArms arms{};
  arms.make_struct = &vm::make_struct_instruction;
  arms.make_trait = &vm::make_trait_instruction;
  arms.make_enum = &vm::make_enum_instruction;
  arms.make_union = &vm::make_union_instruction;
  arms.construct = &vm::construct_struct;
  arms.construct_kw = &vm::construct_struct_kw;
  arms.instances_equal = &vm::struct_instances_equal;
  vm::install_user_type_arms(arms);
}

void register_user_types(pybind11::module_& m) {
  install_user_type_instructions();
  register_struct_functions(m);
  add_type_object(m, "VelmorEnumVariant", enums::velmor_enum_variant_type_object);
  add_type_object(m, "VelmorUnionType", enums::velmor_union_type_type_object);
  add_type_object(m, "VelmorStructType", structs::velmor_struct_type_type_object);
  add_type_object(m, "SuperProxy", structs::super_proxy_type_object);
  add_type_object(m, "VelmorMethod", vm::method_descriptor_type_object);
  add_type_object(m, "BoundVelmorMethod", vm::bound_method_type_object);
}

}  // namespace velmor
