// Equality, compatibility, subtyping, assignability and join over StaticType.
#include "core/semantic/type_relations.h"

#include "core/semantic/ir_visitors.h"

namespace velmor::semantic {

namespace {

bool type_is_open(const StaticType& t) { return !t.is_known(); }

// Both sides of the kind, or neither.
bool both_are(const StaticType& a, const StaticType& b, StaticTypeKind kind) { return a.is(kind) && b.is(kind); }

// The arguments reach the relation as (a[i], b[i]), so for a one-way relation the declared list
// has to come first. Lists of different length never match, two empty lists always do, and the
// first failing pair ends the walk.
template <class Relation>
bool pairwise(std::span<const StaticType> a, std::span<const StaticType> b, Relation relation) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!relation(a[i], b[i])) return false;
  }
  return true;
}

// Subtyping of the parts of two composite types. An Unknown or Never part on either side
// accepts: nothing is known about it, and a check must never fail on what it does not know.
bool part_is_subtype(const StaticType& declared, const StaticType& actual) {
  return type_is_open(declared) || type_is_open(actual) || is_subtype(declared, actual);
}

// The elements of a collection literal against the declared element type: through nested
// literal containers down to the subtype test.
bool literal_element_assignable(const StaticType& declared, const StaticType& actual) {
  if (type_is_open(declared) || type_is_open(actual)) return true;
  // Example: for [[True]] against list[list[int]] this is entered with list[int] and list[bool],
  // steps down to int and bool, and is_subtype accepts that pair.
  if (both_are(declared, actual, StaticTypeKind::List) || both_are(declared, actual, StaticTypeKind::Set)) {
    return literal_element_assignable(declared.element(), actual.element());
  }
  if (both_are(declared, actual, StaticTypeKind::Dict)) {
    return literal_element_assignable(declared.key(), actual.key()) &&
           literal_element_assignable(declared.value(), actual.value());
  }
  return is_subtype(declared, actual);
}

bool element_assignable(const StaticType& declared, const StaticType& actual, bool literal) {
  if (type_is_open(declared) || type_is_open(actual)) return true;
  return literal ? literal_element_assignable(declared, actual) : types_compatible(declared, actual);
}

}  // namespace

bool types_equal(const StaticType& a, const StaticType& b) { return a == b; }

// Recurses through matching composite kinds and falls back to plain equality, so int against bool
// fails here although is_subtype takes it.
bool types_compatible(const StaticType& a, const StaticType& b) {
  if (type_is_open(a) || type_is_open(b)) return true;
  if (both_are(a, b, StaticTypeKind::List) || both_are(a, b, StaticTypeKind::Set)) {
    return types_compatible(a.element(), b.element());
  }
  if (both_are(a, b, StaticTypeKind::Dict)) {
    return types_compatible(a.key(), b.key()) && types_compatible(a.value(), b.value());
  }
  if (both_are(a, b, StaticTypeKind::Tuple)) {
    // A tuple type without recorded elements says nothing about its length or parts, so it matches
    // every tuple.
    if (!a.has_elements || !b.has_elements) return true;
    return pairwise(a.args, b.args, types_compatible);
  }
  if (both_are(a, b, StaticTypeKind::UnionInstance)) {
    if (a.name != b.name) return false;
    // Missing type arguments mean they are not known, so the shared name is enough. Only when both
    // sides carry arguments are they compared, and then their number must agree too.
    if (a.args.empty() || b.args.empty()) return true;
    return pairwise(a.args, b.args, types_compatible);
  }
  if (both_are(a, b, StaticTypeKind::Callable)) {
    return pairwise(a.callable_params(), b.callable_params(), types_compatible) &&
           types_compatible(a.callable_result(), b.callable_result());
  }
  return a == b;
}

// Tries equality, then the rule for the declared kind, then the members of a union. Unlike
// types_compatible it does not accept a lone Unknown or Never against another type;
// part_is_subtype adds that latitude for nested parts.
bool is_subtype(const StaticType& declared, const StaticType& actual) {
  if (declared == actual) return true;
  // A case that does not apply breaks instead of returning false, because the actual type may
  // still be a union whose members each fit. Declared int against a union of int and bool gets its
  // answer only below the switch.
  switch (declared.kind) {
    case StaticTypeKind::Int:
      if (actual.is(StaticTypeKind::Bool)) return true;
      break;
    case StaticTypeKind::Float:
      // Bool is named here because the rules are not chained: nothing leads from float through int
      // to bool.
      if (actual.is(StaticTypeKind::Int) || actual.is(StaticTypeKind::Bool)) return true;
      break;
    case StaticTypeKind::List:
    case StaticTypeKind::Set:
      if (actual.is(declared.kind)) return part_is_subtype(declared.element(), actual.element());
      break;
    case StaticTypeKind::Dict:
      if (actual.is(StaticTypeKind::Dict)) {
        return part_is_subtype(declared.key(), actual.key()) && part_is_subtype(declared.value(), actual.value());
      }
      break;
    case StaticTypeKind::Tuple:
      if (actual.is(StaticTypeKind::Tuple)) {
        if (!declared.has_elements || !actual.has_elements) return true;
        return pairwise(declared.args, actual.args, part_is_subtype);
      }
      break;
    case StaticTypeKind::UnionInstance:
      if (actual.is(StaticTypeKind::UnionInstance)) {
        if (declared.name != actual.name) return false;
        if (declared.args.empty() || actual.args.empty()) return true;
        return pairwise(declared.args, actual.args, part_is_subtype);
      }
      break;
    case StaticTypeKind::Callable:
      if (actual.is(StaticTypeKind::Callable)) {
        // Contravariant parameters: the actual function must take what the declared one is given.
        auto param_accepts = [](const StaticType& d, const StaticType& a) { return part_is_subtype(a, d); };
        // Example: declared (bool) -> float accepts actual (int) -> int. The swapped parameter
        // test asks whether bool fits int, and the result test whether int fits float. A different
        // number of parameters fails.
        return pairwise(declared.callable_params(), actual.callable_params(), param_accepts) &&
               part_is_subtype(declared.callable_result(), actual.callable_result());
      }
      break;
    default:
      break;
  }
  // The actual union must be split before the declared one. With declared float | str and actual
  // int | str, int finds float and str finds str; splitting the declared side first would fail, as
  // neither float nor str alone takes both members.
  if (actual.is(StaticTypeKind::Union)) {
    for (const StaticType& member : actual.args) {
      if (!is_subtype(declared, member)) return false;
    }
    return true;
  }
  if (declared.is(StaticTypeKind::Union)) {
    for (const StaticType& member : declared.args) {
      if (is_subtype(member, actual)) return true;
    }
  }
  return false;
}

// For lists, sets and dicts the literal flag picks the element rule: a variable of type list[bool]
// does not fit list[int], while the literal [True] does. At the top level a bool still fits int
// either way.
bool is_assignable(const StaticType& declared, const StaticType& actual, bool literal) {
  if (declared == actual) return true;
  if (both_are(declared, actual, StaticTypeKind::List) || both_are(declared, actual, StaticTypeKind::Set)) {
    return element_assignable(declared.element(), actual.element(), literal);
  }
  if (both_are(declared, actual, StaticTypeKind::Dict)) {
    return element_assignable(declared.key(), actual.key(), literal) &&
           element_assignable(declared.value(), actual.value(), literal);
  }
  // Unions are split here and not left to is_subtype, so that the flag reaches each member's
  // container check.
  if (actual.is(StaticTypeKind::Union)) {
    for (const StaticType& member : actual.args) {
      if (!is_assignable(declared, member, literal)) return false;
    }
    return true;
  }
  if (declared.is(StaticTypeKind::Union)) {
    for (const StaticType& member : declared.args) {
      if (is_assignable(member, actual, literal)) return true;
    }
    // Must not fall through to is_subtype, whose containers are covariant: it would let a
    // list[bool] variable into list[int] | str, which the loop has just refused.
    return false;
  }
  return is_subtype(declared, actual);
}

// Never is tested before Unknown, so joining two Nevers stays Never, and Never with Unknown gives
// Unknown.
StaticType join_types(const StaticType& a, const StaticType& b) {
  if (a.is(StaticTypeKind::Never)) return b;
  if (b.is(StaticTypeKind::Never)) return a;
  if (a.is(StaticTypeKind::Unknown) || b.is(StaticTypeKind::Unknown)) return StaticType::of(StaticTypeKind::Unknown);
  if (a == b) return a;
  // Only the differing part is lost: list[int] and list[str] join to list[Unknown], which still
  // fails against a dict but fits any list.
  if (both_are(a, b, StaticTypeKind::List)) return StaticType::list(join_types(a.element(), b.element()));
  if (both_are(a, b, StaticTypeKind::Set)) return StaticType::set(join_types(a.element(), b.element()));
  if (both_are(a, b, StaticTypeKind::Dict)) {
    return StaticType::dict(join_types(a.key(), b.key()), join_types(a.value(), b.value()));
  }
  if (both_are(a, b, StaticTypeKind::Tuple)) {
    if (a.has_elements && b.has_elements && a.args.size() == b.args.size()) {
      return StaticType::tuple(join_type_lists(a.args, b.args, 0, a.args.size()));
    }
    // Tuples of different length, or with unrecorded elements on either side, keep only the fact
    // that they are tuples.
    return StaticType::any_tuple();
  }
  if (both_are(a, b, StaticTypeKind::UnionInstance) && a.name == b.name) {
    if (a.args.size() == b.args.size()) {
      return StaticType::union_instance(a.name, join_type_lists(a.args, b.args, 0, a.args.size()));
    }
    // Argument lists of different length are dropped and the name is kept; the checks read the
    // empty list as matching any arguments.
    return StaticType::union_instance(a.name, {});
  }
  if (both_are(a, b, StaticTypeKind::Callable) && a.args.size() == b.args.size()) {
    // Parameters and the return type sit in one list, so one element-wise join covers both.
    StaticType joined = StaticType::of(StaticTypeKind::Callable);
    joined.args = join_type_lists(a.args, b.args, 0, a.args.size());
    return joined;
  }
  // No union is ever built from two differing types: int and str end here, as do callables with
  // different parameter counts.
  return StaticType::of(StaticTypeKind::Unknown);
}

}  // namespace velmor::semantic
