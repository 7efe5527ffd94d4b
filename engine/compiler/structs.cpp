// The pure compiler's user type definitions: the shared constructs (construct_types.h) over its
// reader, whose descriptors are PureValue words and whose methods are compiled into
// function_codes and appear in the descriptors as function references.
#include "engine/compiler/structs.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/compiler/construct_types.h"
#include "engine/compiler/functions.h"
#include "engine/compiler/ir_shapes.h"
#include "engine/compiler/pure_construct_ops.h"

namespace velmor::engine {

namespace constructs {

using PureOps = ConstructOps<PureCompiler>;

// Fewer operands than a definition reads by position are malformed IR; a union needs only its
// name.
CompileStatus PureOps::require_definition_operands(ir::IROpCode which, size_t got) {
  using I = ir::IROpCode;
  // A trait is read up to its third operand, a struct or enum up to its second, so a struct with
  // just a name and fields passes while a trait of two operands is refused.
  const size_t needed = which == I::TraitDef ? 3 : which == I::UnionDef ? 1 : 2;
  return shapes::require_operands(ir::ir_opcode_name(which), needed, got);
}

// Three outcomes: a null pointer, which is not an error, for a node that is neither list nor
// tuple; an error for a list of fewer than two parts; otherwise the parts, still owned by the
// node.
CompileResult<const ir::NodeList*> PureOps::method_entry(const ir::IR& node) {
  const ir::NodeList* parts = shapes::list_or_tuple(node);
  if (!parts) return nullptr;
  if (auto r = shapes::require_operands("method entry", 2, parts->size()); !r) return tl::unexpected(std::move(r.error()));
  return parts;
}

// The opcode of an Op node is not checked: its first two operands are taken, as are the first two
// elements of a list or tuple. Anything shorter gives an empty optional rather than an error, and
// the pointers borrow from the node.
CompileResult<std::optional<std::pair<const ir::IR*, const ir::IR*>>> PureOps::method_function(const ir::IR& node) {
  using Shape = std::optional<std::pair<const ir::IR*, const ir::IR*>>;
  const ir::NodeList* children = node.is(ir::IRKind::Op) ? &node.op().args : shapes::list_or_tuple(node);
  if (!children || children->size() < 2) return Shape();
  return Shape(std::pair{&(*children)[0], &(*children)[1]});
}

CompileResult<PureRef> PureOps::compile_method(PureCompiler& c, std::string_view name, const ir::IR& params,
                                               const ir::IR& body) {
  auto ref = compile_function_code(c, params, body, std::string(name), false);
  if (!ref) return tl::unexpected(std::move(ref.error()));
  return PureRef::adopt(*ref);
}

// A bare name yields an empty type, and so does a pair whose second element is not a String, so
// callers can't tell the two apart. An empty optional means no name was found. The results are
// non-owning views, so the text behind them must outlive their use.
CompileResult<std::optional<std::pair<std::string_view, std::string_view>>> PureOps::union_field(const ir::IR& node) {
  using Field = std::optional<std::pair<std::string_view, std::string_view>>;
  if (auto name = shapes::name_text(node)) return Field(std::pair{*name, std::string_view{}});
  const ir::NodeList* typed = shapes::list_or_tuple(node);
  if (!typed || typed->empty()) return Field();
  auto name = shapes::name_text((*typed)[0]);
  if (!name) return Field();
  const bool has_type = typed->size() >= 2 && (*typed)[1].is(ir::IRKind::String);
  return Field(std::pair{*name, has_type ? std::string_view((*typed)[1].text()) : std::string_view{}});
}

}  // namespace constructs

// This and the three functions below only pick the shared routine, which reaches this compiler
// through the PureOps hooks above.
CompileStatus pure_compile_struct(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_struct(c, operands);
}

CompileStatus pure_compile_trait(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_trait(c, operands);
}

CompileStatus pure_compile_enum(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_enum(c, operands);
}

CompileStatus pure_compile_union(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_union(c, operands);
}

}  // namespace velmor::engine
