// The compiled match pattern kept in a code object's pattern table. The variant numbers are
// those of the Python pattern classes' `pattern_tag` and of the pickled forms, so they are fixed.
// A pattern owns its texts, lists and literal; copying is deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/vm/constant.h"

namespace velmor::vm {

enum class PatternKind : uint8_t {
  Wildcard = 0,
  Literal = 1,
  Capture = 2,
  Or = 3,
  Tuple = 4,
  Struct = 5,
  Enum = 6,
  // Not a pattern of its own: a starred element of a Tuple, collecting the rest into
  // `star_slot` (−1: matched and discarded).
  Star = 7,
};

template <ConstantTraits Traits>
struct BasicVMPattern {
  PatternKind kind = PatternKind::Wildcard;
  OwnedConstant<Traits> literal;                       // Literal
  uint64_t slot = 0;                                   // Capture
  int64_t star_slot = -1;                              // Star
  std::vector<BasicVMPattern> items;                   // Or alternatives, Tuple elements
  std::string name;                                    // Struct name, Enum enum name
  std::vector<std::pair<std::string, uint64_t>> fields;  // Struct (field, slot)
  std::optional<std::string> variant;                  // Struct variant, Enum variant name

  static BasicVMPattern wildcard() { return {}; }
  static BasicVMPattern literal_of(OwnedConstant<Traits> v) {
    BasicVMPattern p;
    p.kind = PatternKind::Literal;
    p.literal = std::move(v);
    return p;
  }
  static BasicVMPattern capture(uint64_t s) {
    BasicVMPattern p;
    p.kind = PatternKind::Capture;
    p.slot = s;
    return p;
  }
  static BasicVMPattern or_of(std::vector<BasicVMPattern> alternatives) {
    BasicVMPattern p;
    p.kind = PatternKind::Or;
    p.items = std::move(alternatives);
    return p;
  }
  static BasicVMPattern tuple_of(std::vector<BasicVMPattern> elements) {
    BasicVMPattern p;
    p.kind = PatternKind::Tuple;
    p.items = std::move(elements);
    return p;
  }
  static BasicVMPattern star(int64_t s) {
    BasicVMPattern p;
    p.kind = PatternKind::Star;
    p.star_slot = s;
    return p;
  }
  static BasicVMPattern struct_of(std::string type_name, std::vector<std::pair<std::string, uint64_t>> f,
                                  std::optional<std::string> variant_name) {
    BasicVMPattern p;
    p.kind = PatternKind::Struct;
    p.name = std::move(type_name);
    p.fields = std::move(f);
    p.variant = std::move(variant_name);
    return p;
  }
  static BasicVMPattern enum_of(std::string enum_name, std::string variant_name) {
    BasicVMPattern p;
    p.kind = PatternKind::Enum;
    p.name = std::move(enum_name);
    p.variant = std::move(variant_name);
    return p;
  }
};

}  // namespace velmor::vm
