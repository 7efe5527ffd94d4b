// Static type inference of expressions.
#include "core/semantic/type_inference.h"

#include "core/semantic/annotation_types.h"
#include "core/semantic/ir_shapes.h"
#include "core/semantic/ir_visitors.h"
#include "core/semantic/type_relations.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

StaticType unknown_static_type() { return StaticType::of(StaticTypeKind::Unknown); }

// The join of the element types of a list or set literal; a final Never (no elements) is
// Unknown, and one element without a type makes the whole Unknown.
StaticType joined_element_type(const SemanticAnalyzer& analyzer, std::span<const IR> elements) {
  // Never marks that nothing has been joined yet, which lets the last line tell an empty literal
  // from one whose elements have types.
  StaticType joined = StaticType::of(StaticTypeKind::Never);
  for (const IR& element : elements) {
    std::optional<StaticType> t = infer_type(analyzer, element);
    joined = t ? join_types(joined, *t) : unknown_static_type();
    // Unknown is final for the literal, so the remaining elements are not inferred.
    if (joined.is(StaticTypeKind::Unknown)) return joined;
  }
  return joined.is(StaticTypeKind::Never) ? unknown_static_type() : joined;
}

// Joins keys and values separately over the entries, each an Op with the key in args[0] and the
// value in args[1]. If a value has no inferable type, only the value side becomes Unknown and the
// keys go on being joined.
StaticType dict_literal_type(const SemanticAnalyzer& analyzer, std::span<const IR> entries) {
  StaticType key = StaticType::of(StaticTypeKind::Never);
  StaticType value = StaticType::of(StaticTypeKind::Never);
  auto join_into = [&](StaticType& slot, const ir::NodeList& args, std::size_t index) {
    // An entry too short to hold this index counts the same as one whose type cannot be inferred.
    std::optional<StaticType> t = index < args.size() ? infer_type(analyzer, args[index]) : std::nullopt;
    slot = t ? join_types(slot, *t) : unknown_static_type();
  };
  for (const IR& entry : entries) {
    // An entry that is no Op gives no key or value to look at, so whatever was joined so far is
    // dropped and both sides become Unknown.
    if (!entry.is(IRKind::Op)) return StaticType::dict(unknown_static_type(), unknown_static_type());
    const ir::NodeList& args = entry.op().args;
    // A side that is already Unknown is not joined again, so later entries cannot give it a type
    // back and their expressions are not inferred for it.
    if (!key.is(StaticTypeKind::Unknown)) join_into(key, args, 0);
    if (!value.is(StaticTypeKind::Unknown)) join_into(value, args, 1);
  }
  // Only an empty literal still has Never here; it becomes a dict of Unknown to Unknown, printed
  // as "dict".
  if (key.is(StaticTypeKind::Never)) key = unknown_static_type();
  if (value.is(StaticTypeKind::Never)) value = unknown_static_type();
  return StaticType::dict(std::move(key), std::move(value));
}

// A lambda is a Callable only when every parameter is (name, None, annotation): a default or a
// starred parameter makes its arity uncertain.
std::optional<StaticType> lambda_type(const SemanticAnalyzer& analyzer, const ir::OpNode& lambda) {
  std::vector<StaticType> params;
  if (!lambda.args.empty() && is_sequence(lambda.args[0])) {
    // Room for the result too, which callable() appends: one allocation per lambda.
    params.reserve(elements(lambda.args[0]).size() + 1);
    for (const IR& p : elements(lambda.args[0])) {
      // The size test comes first because it guards the reads of elements 1 and 2. One parameter
      // that fails leaves the whole lambda without a type, not just that parameter.
      if (!p.is(IRKind::Tuple) || elements(p).size() <= 2 || !elements(p)[1].is(IRKind::None)) return std::nullopt;
      params.push_back(annotation_type(analyzer, &elements(p)[2]));
    }
  }
  // The return annotation is the third argument; a lambda without one passes a null pointer on to
  // annotation_type.
  const IR* result = lambda.args.size() > 2 ? &lambda.args[2] : nullptr;
  return StaticType::callable(std::move(params), annotation_type(analyzer, result));
}

// Resolves the owner by name in a fixed order: enum, then union, then a variable whose type is a
// struct. For an enum or union the attribute itself is not checked. For a variable p of struct
// type Point with a field x of type Int, p.x goes through type_env to "Point", then through
// struct_fields to Int.
std::optional<StaticType> attribute_type(const SemanticAnalyzer& analyzer, const ir::OpNode& get_attr) {
  if (get_attr.args.empty() || !get_attr.args[0].is(IRKind::Ref)) return std::nullopt;
  const std::string& name = get_attr.args[0].ref().name;
  if (analyzer.enum_variants.contains(name)) return StaticType::enum_type(name);
  if (analyzer.union_variants.contains(name)) return StaticType::union_instance(name, {});
  auto owner = analyzer.type_env.find(name);
  if (owner == analyzer.type_env.end() || !owner->second.is(StaticTypeKind::Struct)) return std::nullopt;
  if (get_attr.args.size() < 2 || !get_attr.args[1].is(IRKind::String)) return std::nullopt;
  auto fields = analyzer.struct_fields.find(owner->second.name);
  if (fields == analyzer.struct_fields.end()) return std::nullopt;
  for (const auto& [field, type] : fields->second) {
    if (field == get_attr.args[1].text()) {
      // A field of Unknown type is reported as no type, so callers see a single form of "not
      // known".
      if (type.is_known()) return type;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// U.V(args...) of a known union: the type arguments are inferred from the positional arguments
// that stand for fields typed by a type parameter.
std::optional<StaticType> variant_constructor_type(const SemanticAnalyzer& analyzer, const ir::CallNode& call) {
  // Reading func as an Op relies on call_type having checked that it is a GetAttr.
  const ir::OpNode& callee = call.func.op();
  if (callee.args.size() < 2 || !callee.args[0].is(IRKind::Ref) || !callee.args[1].is(IRKind::String)) {
    return std::nullopt;
  }
  const std::string& union_name = callee.args[0].ref().name;
  if (!analyzer.union_variants.contains(union_name)) return std::nullopt;
  auto info = analyzer.union_defs.find(union_name);
  // Without a definition the number of type parameters is not known, so the instance carries no
  // type arguments.
  if (info == analyzer.union_defs.end()) return StaticType::union_instance(union_name, {});
  // One slot per type parameter, in declaration order. With two parameters and a variant whose
  // only field is typed by the first, variant_params holds [0]: a call with an Int argument joins
  // Int into slot 0, while slot 1 stays Never and ends as Unknown.
  std::vector<StaticType> slots(info->second.type_params.size(), StaticType::of(StaticTypeKind::Never));
  auto params = info->second.variant_params.find(callee.args[1].text());
  if (params != info->second.variant_params.end()) {
    // Stops at the shorter of the two lists, so surplus arguments and fields left without an
    // argument add nothing.
    for (std::size_t i = 0; i < params->second.size() && i < call.args.size(); ++i) {
      const std::optional<std::size_t>& slot = params->second[i];
      if (!slot || *slot >= slots.size()) continue;
      // An argument without a type leaves its slot as it was, unlike a list element, which would
      // make the result Unknown.
      if (std::optional<StaticType> t = infer_type(analyzer, call.args[i])) slots[*slot] = join_types(slots[*slot], *t);
    }
  }
  for (StaticType& slot : slots) {
    if (slot.is(StaticTypeKind::Never)) slot = unknown_static_type();
  }
  return StaticType::union_instance(union_name, std::move(slots));
}

// A GetAttr callee is tried as a union variant and nothing else. For a plain name, a struct of
// that name comes before any entry in type_env, and the arguments are not looked at.
std::optional<StaticType> call_type(const SemanticAnalyzer& analyzer, const ir::CallNode& call) {
  if (is_op(call.func, IROpCode::GetAttr)) return variant_constructor_type(analyzer, call);
  if (!call.func.is(IRKind::Ref)) return std::nullopt;
  const std::string& name = call.func.ref().name;
  if (analyzer.struct_fields.contains(name)) return StaticType::struct_type(name);
  auto known = analyzer.type_env.find(name);
  if (known == analyzer.type_env.end() || !known->second.is(StaticTypeKind::Callable)) return std::nullopt;
  // A name assigned anywhere may hold another function by the time of the call.
  if (analyzer.names.assigned(name)) return std::nullopt;
  const StaticType& result = known->second.callable_result();
  // An Unknown or Never result becomes no type, which keeps both out of what infer_type returns.
  if (!result.is_known()) return std::nullopt;
  return result;
}

// A list, set or dict literal gets a type even when its contents have none, since the container
// kind is certain; lambdas and attributes may still yield nothing.
std::optional<StaticType> op_type(const SemanticAnalyzer& analyzer, const ir::OpNode& op) {
  switch (op.opcode) {
    case IROpCode::ListLiteral: return StaticType::list(joined_element_type(analyzer, op.args));
    case IROpCode::SetLiteral: return StaticType::set(joined_element_type(analyzer, op.args));
    case IROpCode::TupleLiteral: return StaticType::tuple(element_types(op.args, analyzer));
    case IROpCode::DictLiteral: return dict_literal_type(analyzer, op.args);
    case IROpCode::OpLambda: return lambda_type(analyzer, op);
    case IROpCode::GetAttr: return attribute_type(analyzer, op);
    default: return std::nullopt;
  }
}

}  // namespace

// Entry point of the inference, which op_type and call_type call again for nested expressions. It
// only reads the analyzer, so the answer depends on how far the tables are filled. An empty
// optional is the only sign of "no type": given that type_env holds neither Unknown nor Never,
// neither comes back as the outermost kind, though Unknown may sit inside, as in a list of
// Unknown.
std::optional<StaticType> infer_type(const SemanticAnalyzer& analyzer, const IR& node) {
  switch (node.kind()) {
    case IRKind::Int: return StaticType::of(StaticTypeKind::Int);
    case IRKind::Float: return StaticType::of(StaticTypeKind::Float);
    case IRKind::String: return StaticType::of(StaticTypeKind::Str);
    case IRKind::Bool: return StaticType::of(StaticTypeKind::Bool);
    case IRKind::None: return StaticType::of(StaticTypeKind::NoneType);
    case IRKind::Ref: {
      auto known = analyzer.type_env.find(node.ref().name);
      if (known == analyzer.type_env.end()) return std::nullopt;
      return known->second;
    }
    case IRKind::Op: return op_type(analyzer, node.op());
    case IRKind::Call: return call_type(analyzer, node.call());
    default: return std::nullopt;
  }
}

}  // namespace velmor::semantic
