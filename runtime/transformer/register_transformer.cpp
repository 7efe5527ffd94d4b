/*
 * Hands the module to transformer::register_transformer_classes, which adds the transformer types
 * to it.
 */
#include "runtime/module_registration.h"
#include "runtime/transformer/transformer_classes.h"

namespace velmor {

void register_transformer(pybind11::module_& m) { transformer::register_transformer_classes(m); }

}  // namespace velmor
