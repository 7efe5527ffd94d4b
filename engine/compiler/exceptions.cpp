// try/except/finally, raise and the unwinding of early exits in the pure compiler: the shared
// construct compilers (construct_exceptions.h) over the IR reader.
#include "engine/compiler/exceptions.h"

#include "engine/compiler/construct_exceptions.h"
#include "engine/compiler/pure_construct_ops.h"

namespace velmor::engine {

CompileStatus pure_compile_try(PureCompiler& c, const ir::NodeList& operands) { return constructs::compile_try(c, operands); }
CompileStatus pure_compile_raise(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_raise(c, operands);
}
CompileStatus pure_emit_finally_unwind(PureCompiler& c, size_t depth) { return constructs::emit_finally_unwind(c, depth); }

}  // namespace velmor::engine
