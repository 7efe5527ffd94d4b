// Texts of the declaration instructions (MakeStruct, MakeTrait, MakeEnum, MakeUnion), each
// written once.
#pragma once

#include <string_view>

#include "runtime/value/value_messages.h"

namespace velmor::vm::msg {

// The first slot takes the instruction's name, the second the not-an-instance text. An int
// constant under MakeEnum reads: MakeEnum: bad constant: 'int' object is not an instance of
// 'tuple'.
inline constexpr std::string_view kBadConstant = "{}: bad constant: {}";
// Slots are instruction, index and table size. Indices start at 0, so index 5 into 5 constants is
// the first one to fail.
inline constexpr std::string_view kConstantIndexOutside = "{}: constant index {} outside the {} constants";
inline constexpr std::string_view kDefaultsShort = "{}: {} default values on an operand stack of {} values";
inline constexpr std::string_view kRedefinesInheritedField = "Struct '{}' redefines inherited field '{}'";
inline constexpr std::string_view kMustImplementAbstract = "struct '{}' must implement abstract method(s): {}";
inline constexpr std::string_view kCannotBindStructType = "cannot bind struct type '{}': id {} is not registered here";
inline constexpr std::string_view kUnionExpectedTuple = "MakeUnion: expected (name, type_params, variants) tuple";
inline constexpr std::string_view kUnionBadVariant = "MakeUnion: bad variant: {}";
// For a variant tuple of fewer than two items, which lacks its name or its fields; the annotations
// are a third item and may be absent.
inline constexpr std::string_view kUnionVariantTooSmall = "MakeUnion: variant tuple too small";
inline constexpr std::string_view kUnionBadFields = "MakeUnion: bad fields: {}";
inline constexpr std::string_view kTraitsGlobal = "__traits__";
// Handed to PyImport_ImportModule through data(), which needs a terminating NUL. A string literal
// has one; a view into a longer text would not.
inline constexpr std::string_view kWeakrefModule = "weakref";
inline constexpr std::string_view kStrTypeName = "str";
inline constexpr std::string_view kTupleTypeName = "tuple";
inline constexpr std::string_view kCodeObjectTypeName = "CodeObject";

// Keys of a trait's description in `__traits__`.
inline constexpr const char* kTraitExtends = "extends";
inline constexpr const char* kTraitFields = "fields";
inline constexpr const char* kTraitMethods = "methods";
inline constexpr const char* kTraitStaticMethods = "static_methods";
inline constexpr const char* kTraitAbstractMethods = "abstract_methods";
inline constexpr const char* kTraitAbstractStaticMethods = "abstract_static_methods";

}  // namespace velmor::vm::msg
