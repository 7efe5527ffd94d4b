// The transformer helper classes of module _vorn: Call, Params, Member, CallMember,
// SetAttrTarget, Identifier and Lvalue. Plain data holders for the Python side of the package
// while it describes pieces of source; nothing native creates or reads them.
#pragma once

#include <pybind11/pybind11.h>

namespace velmor::transformer {

// Adds the seven classes in their registration order; throws the pending error.
void register_transformer_classes(pybind11::module_& m);

}  // namespace velmor::transformer
