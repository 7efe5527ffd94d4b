// Annotation texts to StaticType.
#include "core/semantic/annotation_types.h"

#include <algorithm>

#include "core/semantic/ir_visitors.h"
#include "core/vm/type_annotation.h"

namespace velmor::semantic {

namespace {

// Turns annotation text into a StaticType by recursive descent. read_annotation splits the text
// into union members and passes each one to parse_type_text, which tries callables, then generic
// containers, then recorded unions with arguments, then plain names. Type arguments go back
// through read_annotation, so a member or argument may itself be a union. The analyzer is taken by
// const reference and only its tables of enums, unions and structs are consulted, so the same text
// can read differently as the walk records definitions. Text that matches nothing ends up here as
// Unknown.
StaticType unknown_annotation() { return StaticType::of(StaticTypeKind::Unknown); }

StaticType read_generic_container(const SemanticAnalyzer& analyzer, std::string_view base,
                                  std::string_view text) {
  std::vector<std::string_view> arg_texts = vm::generic_type_args(text);
  // A bare "list", "set" or "dict" says nothing about its elements and reads as Unknown, so a
  // parameter annotated "list" is not checked; a bare "tuple" still means "some tuple".
  if (base == "tuple") {
    if (arg_texts.empty()) return StaticType::any_tuple();
    return StaticType::tuple(read_annotation_list(analyzer, arg_texts));
  }
  if (arg_texts.empty()) return unknown_annotation();
  // Only the first argument counts for a list or set; further ones are ignored.
  if (base == "list") return StaticType::list(read_annotation(analyzer, arg_texts[0]));
  if (base == "set") return StaticType::set(read_annotation(analyzer, arg_texts[0]));
  if (base == "dict") {
    // A dict with a single argument keeps its key type and gets an Unknown value type instead of
    // becoming Unknown as a whole.
    StaticType value = arg_texts.size() > 1 ? read_annotation(analyzer, arg_texts[1]) : unknown_annotation();
    return StaticType::dict(read_annotation(analyzer, arg_texts[0]), std::move(value));
  }
  return unknown_annotation();
}

StaticType parse_type_text(const SemanticAnalyzer& analyzer, std::string_view part) {
  std::string_view text = vm::trim_unicode(part);
  if (auto callable = vm::split_callable_annotation(text)) {
    return StaticType::callable(read_annotation_list(analyzer, callable->first),
                                read_annotation(analyzer, callable->second));
  }
  if (auto base = vm::generic_base_name(text)) return read_generic_container(analyzer, *base, text);
  // Reached only when generic_base_name did not claim the text. The base is what precedes the
  // first '[', so "Result[int, str]" looks up "Result"; if no such union is recorded, control
  // falls through to the plain names below.
  if (!text.empty() && text.back() == ']') {
    std::string base(vm::trim_unicode(text.substr(0, text.find('['))));
    if (analyzer.union_variants.contains(base)) {
      return StaticType::union_instance(std::move(base),
                                        read_annotation_list(analyzer, vm::generic_type_args(text)));
    }
  }
  if (text == "int") return StaticType::of(StaticTypeKind::Int);
  if (text == "float") return StaticType::of(StaticTypeKind::Float);
  if (text == "str") return StaticType::of(StaticTypeKind::Str);
  if (text == "bool") return StaticType::of(StaticTypeKind::Bool);
  if (text == "None") return StaticType::of(StaticTypeKind::NoneType);
  std::string name(text);
  // The order settles a name found in several tables: enum wins over union, union over struct. A
  // union named without brackets becomes an instance with an empty argument list.
  if (analyzer.enum_variants.contains(name)) return StaticType::enum_type(std::move(name));
  if (analyzer.union_variants.contains(name)) return StaticType::union_instance(std::move(name), {});
  if (analyzer.struct_fields.contains(name)) return StaticType::struct_type(std::move(name));
  return unknown_annotation();
}

}  // namespace

StaticType read_annotation(const SemanticAnalyzer& analyzer, std::string_view text) {
  std::vector<std::string_view> parts = vm::split_union_annotation(text);
  if (parts.size() == 1) return parse_type_text(analyzer, parts[0]);
  std::vector<StaticType> members;
  members.reserve(parts.size());
  for (std::string_view part : parts) {
    StaticType member = parse_type_text(analyzer, part);
    // Dropping just the unreadable member would leave a union narrower than the annotation, so the
    // first one ends the reading.
    if (!member.is_known()) return unknown_annotation();
    // Duplicates are dropped by type equality and first-seen order is kept: "int | str | int"
    // gives Int, Str.
    if (std::find(members.begin(), members.end(), member) == members.end()) members.push_back(std::move(member));
  }
  if (members.size() == 1) return std::move(members[0]);
  return StaticType::union_of(std::move(members));
}

StaticType annotation_type(const SemanticAnalyzer& analyzer, const ir::IR* node) {
  if (node == nullptr || !node->is(ir::IRKind::String)) return unknown_annotation();
  return read_annotation(analyzer, node->text());
}

}  // namespace velmor::semantic
