// Struct, trait, enum and union definitions in the pure compiler (construct_types.h). Each
// becomes one descriptor, a tuple constant, and one instruction (MakeStruct, MakeTrait, MakeEnum,
// MakeUnion) that the VM reads it from; methods are compiled into function_codes and appear in
// the descriptors as function references. Field defaults are ordinary code pushed before
// MakeStruct.
#pragma once

#include "core/ir/ir.h"
#include "engine/compiler/compile_error.h"
#include "engine/compiler/pure_compiler.h"

namespace velmor::engine {

// name, fields, then optionally traits, bases and methods.
CompileStatus pure_compile_struct(PureCompiler& c, const ir::NodeList& operands);
// name, parents, fields (must be empty), optional methods.
CompileStatus pure_compile_trait(PureCompiler& c, const ir::NodeList& operands);
// name, variants.
CompileStatus pure_compile_enum(PureCompiler& c, const ir::NodeList& operands);
// name, type parameters, variants, optional methods; the parts after the name may be missing.
CompileStatus pure_compile_union(PureCompiler& c, const ir::NodeList& operands);

}  // namespace velmor::engine
